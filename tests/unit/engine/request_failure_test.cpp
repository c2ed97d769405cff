#include "engine/request_failure.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnwick::engine {
namespace {

using namespace std::chrono_literals;
using Kind = RequestFailure::Kind;

net::Response reply(long status, std::vector<net::Header> headers = {}) {
    net::Response r;
    r.status = status;
    r.headers = std::move(headers);
    return r;
}

TEST(RequestFailure, TransportErrorsAsLibcurlWordsThem) {
    const std::vector<std::pair<std::string, Kind>> cases = {
        {"Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server", Kind::Connect},
        {"Could not resolve host: generativelanguage.googleapis.com", Kind::Connect},
        {"Recv failure: Connection reset by peer", Kind::Reset},
        {"Empty reply from server", Kind::Reset},
        {"transfer closed with 120 bytes remaining to read", Kind::Reset},
        {"Operation timed out after 20001 milliseconds with 0 bytes received", Kind::Timeout},
        {"invalid HTTP header name 'x y'", Kind::None},
    };
    for (const auto& [text, kind] : cases) {
        EXPECT_EQ(transport_failure("Gemini", runtime::Error(text)).kind, kind) << text;
    }
}

TEST(RequestFailure, ReasonsInTheUsersWords) {
    const std::vector<std::pair<RequestFailure, std::string>> cases = {
        {status_failure("Gemini", reply(500), R"({"error":{"code":500,"status":"INTERNAL"}})"),
         "Gemini answered 500 Internal"},
        {status_failure("OpenAI", reply(502), "<html>bad gateway</html>"), "OpenAI answered 502 Bad Gateway"},
        {status_failure("Gemini", reply(401), "{}"), "The Gemini key was refused"},
        {status_failure("Gemini", reply(400), R"({"error":{"details":[{"reason":"API_KEY_INVALID"}]}})"),
         "The Gemini key was refused"},
        {status_failure("Claude", reply(403), "{}"), "The Claude key was refused"},
        {status_failure("OpenAI", reply(429), "{}"), "Quota exceeded, try again later"},
        {transport_failure("Gemini", runtime::Error("Couldn't connect to server")), "No network connection"},
        {transport_failure("OpenAI", runtime::Error("Operation timed out")), "OpenAI did not answer in time"},
        {transport_failure("Claude", runtime::Error("Connection reset by peer")),
         "The connection to Claude was lost"},
        {RequestFailure::of("Gemini", Kind::EmptyKey), "No Gemini key is set: add it in Settings"},
        {RequestFailure{}, "the engine's own message"},
    };
    for (const auto& [failure, words] : cases) EXPECT_EQ(describe(failure, "the engine's own message"), words);
}

TEST(RequestFailure, OnlyTransientFailuresAreWorthAnotherAttempt) {
    for (long status : {408L, 429L, 500L, 502L, 503L, 504L}) {
        EXPECT_TRUE(is_transient(status_failure("Gemini", reply(status), "{}"))) << status;
    }
    for (long status : {400L, 401L, 403L, 404L, 413L, 501L}) {
        EXPECT_FALSE(is_transient(status_failure("Gemini", reply(status), "{}"))) << status;
    }
    // A refused key stays refused, whatever status carried it.
    EXPECT_FALSE(is_transient(status_failure("Gemini", reply(500), "API_KEY_INVALID")));
    for (Kind kind : {Kind::Connect, Kind::Reset, Kind::Timeout}) EXPECT_TRUE(is_transient(RequestFailure::of("x", kind)));
    for (Kind kind : {Kind::None, Kind::EmptyKey}) EXPECT_FALSE(is_transient(RequestFailure::of("x", kind)));
}

TEST(RetryPolicy, TwoMoreAttemptsWithinTheBudgetHonouringRetryAfter) {
    const RequestFailure busy = status_failure("Gemini", reply(503), "{}");
    const RequestFailure told = status_failure("Gemini", reply(429, {{"Retry-After", " 3 "}}), "{}");
    const RequestFailure told_long = status_failure("Gemini", reply(429, {{"retry-after", "120"}}), "{}");
    const RequestFailure refused = status_failure("Gemini", reply(401), "{}");
    struct Case {
        const RequestFailure* failure;
        int attempts;
        std::chrono::milliseconds elapsed;
        std::optional<std::chrono::milliseconds> wait;
    };
    const std::vector<Case> cases = {
        {&busy, 1, 2s, 1s},         // backoff 1 s, then 2 s
        {&busy, 2, 5s, 2s},
        {&busy, 3, 6s, std::nullopt},  // three attempts in all
        {&busy, 1, 19500ms, 500ms},    // capped at what is left of the 20 s
        {&busy, 1, 20s, std::nullopt},
        {&told, 1, 1s, 3s},
        {&told_long, 1, 4s, 16s},      // Retry-After capped at the budget
        {&refused, 1, 0s, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(retry_delay(*c.failure, c.attempts, c.elapsed), c.wait)
            << c.failure->status << " after " << c.attempts << " at " << c.elapsed.count();
    }
}

TEST(RetryPolicy, RetryAfterIsReadAsSecondsOnly) {
    EXPECT_EQ(parse_retry_after("7"), std::chrono::milliseconds(7000));
    EXPECT_EQ(parse_retry_after("0"), std::chrono::milliseconds(0));
    for (const char* other : {"", "-1", "1.5", "Wed, 21 Oct 2026 07:28:00 GMT", "9999999999"}) {
        EXPECT_EQ(parse_retry_after(other), std::nullopt) << other;
    }
}

}  // namespace
}  // namespace tarnwick::engine
