/*
 * Tests test_connection, which sends one small probe request for a provider and key and reports
 * success, an error text and a latency, along with parse_test_request and to_json_text for its
 * request and reply bodies. Each probe case queues a reply on the matching local server, runs the
 * coroutine to completion and inspects the single request it recorded. Keys are trimmed of
 * surrounding whitespace before they are sent, and are redacted from error texts. Provider names
 * must match exactly, or nothing is sent.
 */
#include "engine/connection_test.h"

#include "cloud_fixture.h"

namespace tarnwick::engine::test {
namespace {

class ConnectionTest : public CloudTest {
protected:
    // Drives the probe coroutine to completion on the test runtime, so each call returns only
    // after its request and reply are done.
    ConnectionTestResult run(TestRequest request) { return testing::run_task(test_connection(std::move(request))); }
};

// Each case queues one 200 reply on the provider's server, runs the probe and checks the one
// request it adds: method, target, exact body, the headers it must carry and the ones it must not.
TEST_F(ConnectionTest, SendsEachProvidersExactProbe) {
    struct Case {
        TestRequest request;
        MockHttpServer* server;
        std::string method, target, body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::vector<std::string> absent_headers;
    };
    const std::vector<Case> cases = {
        {{"gemini", "  " + gemini_key + "  ", std::nullopt}, &gemini, "POST",
         "/v1beta/models/gemini-2.5-flash:generateContent",
         R"({"contents":[{"parts":[{"text":"ping"}]}],"generationConfig":{"maxOutputTokens":2}})",
         {{"x-goog-api-key", gemini_key}, {"Content-Type", "application/json"}}, {"Authorization"}},
        {{"gemini", gemini_key, "gemini-2.5-pro"}, &gemini, "POST", "/v1beta/models/gemini-2.5-pro:generateContent",
         R"({"contents":[{"parts":[{"text":"ping"}]}],"generationConfig":{"maxOutputTokens":2}})",
         {{"x-goog-api-key", gemini_key}}, {}},
        {{"openai", " " + openai_key, "ignored"}, &openai, "GET", "/v1/models", "",
         {{"Authorization", "Bearer " + openai_key}}, {"Content-Type"}},
        {{"claude", claude_key + "\n", "ignored-model"}, &claude, "POST", "/v1/messages",
         R"({"max_tokens":2,"messages":[{"content":"ping","role":"user"}],"model":"claude-3-5-haiku-20241022"})",
         {{"x-api-key", claude_key}, {"anthropic-version", "2023-06-01"}, {"Content-Type", "application/json"}},
         {"Authorization"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.provider + " " + c.target);
        // The servers are shared across cases (Gemini appears twice), so the count is taken before
        // each run and must grow by exactly one.
        const auto before = c.server->requests().size();
        c.server->push(MockReply::json(200, R"({"ok":true})"));
        const auto result = run(c.request);
        EXPECT_TRUE(result.success);
        EXPECT_FALSE(result.error.has_value());
        const auto requests = c.server->requests();
        ASSERT_EQ(requests.size(), before + 1);
        const auto& r = requests.back();
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.body, c.body);
        for (const auto& [name, value] : c.headers) EXPECT_EQ(r.header(name), value) << name;
        for (const auto& name : c.absent_headers) EXPECT_FALSE(r.header(name).has_value()) << name;
    }
}

TEST_F(ConnectionTest, OutcomesForEachProvider) {
    for (const std::string provider : {"gemini", "openai", "claude"}) {
        SCOPED_TRACE(provider);
        MockHttpServer& server = provider == "gemini" ? gemini : provider == "openai" ? openai : claude;
        const std::string key = provider == "gemini" ? gemini_key : provider == "openai" ? openai_key : claude_key;

        // The reply body echoes the key itself; the error must show the status with its reason
        // phrase and the key replaced by [redacted].
        server.push(MockReply::json(401, R"({"error":"invalid key )" + key + R"("})"));
        auto rejected = run({provider, key, std::nullopt});
        EXPECT_FALSE(rejected.success);
        EXPECT_EQ(rejected.error, R"(HTTP 401 Unauthorized: {"error":"invalid key [redacted]"})");

        // The 0xff byte is not valid UTF-8 and must come back as the U+FFFD replacement character,
        // encoded EF BF BD.
        server.push(MockReply::text(503, "bad \xff byte"));
        auto busy = run({provider, key, std::nullopt});
        EXPECT_EQ(busy.error, "HTTP 503 Service Unavailable: bad \xEF\xBF\xBD byte");

        // Close drops the connection without any reply; the error must be present, non-empty and
        // free of the key.
        server.push(MockReply::of(MockReply::Action::Close));
        auto dropped = run({provider, key, std::nullopt});
        EXPECT_FALSE(dropped.success);
        ASSERT_TRUE(dropped.error.has_value());
        EXPECT_FALSE(dropped.error->empty());
        expect_no_key(*dropped.error);
    }

    // Provider names are exact: nothing is sent for anything else.
    for (const std::string provider : {"Gemini", "anthropic", "", " openai"}) {
        auto unknown = run({provider, gemini_key, std::nullopt});
        EXPECT_FALSE(unknown.success);
        EXPECT_EQ(unknown.error, "Unknown provider");
    }
    // Three providers times three replies each makes 9; the unknown names added none.
    EXPECT_EQ(gemini.requests().size() + openai.requests().size() + claude.requests().size(), 9u);

    // Nothing listening.
    std::string refused;
    {
        // The server is destroyed at the end of this scope, leaving a base URL with nothing
        // listening on it, which the OpenAI probe is then pointed at.
        MockHttpServer gone;
        refused = gone.base_url();
    }
    ::setenv("TARNWICK_OPENAI_BASE_URL", refused.c_str(), 1);
    auto unreachable = run({"openai", openai_key, std::nullopt});
    EXPECT_FALSE(unreachable.success);
    ASSERT_TRUE(unreachable.error.has_value());
    // Searching for "onnect" matches the word whether it starts with a capital or not.
    EXPECT_NE(unreachable.error->find("onnect"), std::string::npos) << *unreachable.error;
}

// Accepted bodies need string provider and key; model may be absent, null or a string, extra
// fields are ignored and surrounding whitespace is allowed, while trailing text, duplicate keys, a
// non-object or an empty body are rejected.
TEST(ConnectionTestBody, ParsesTheRequestStrictly) {
    struct Case {
        std::string body;
        bool ok;
        std::optional<std::string> model;
    };
    const std::vector<Case> cases = {
        {R"({"provider":"gemini","key":"k"})", true, std::nullopt},
        {R"({"provider":"gemini","key":"k","model":"m","extra":[1]})", true, "m"},
        {R"({"provider":"gemini","key":"k","model":null})", true, std::nullopt},
        {R"( {"provider":"gemini","key":"k"} )", true, std::nullopt},
        {R"({"provider":"gemini"})", false, std::nullopt},
        {R"({"provider":"gemini","key":5})", false, std::nullopt},
        {R"({"provider":"gemini","key":"k","model":3})", false, std::nullopt},
        {R"({"provider":"gemini","key":"k"} x)", false, std::nullopt},
        {R"({"provider":"gemini","key":"k","key":"j"})", false, std::nullopt},
        {R"(["gemini","k"])", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_test_request(c.body);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.body;
        if (parsed) {
            EXPECT_EQ(parsed->provider, "gemini");
            EXPECT_EQ(parsed->key, "k");
            EXPECT_EQ(parsed->model, c.model) << c.body;
        }
    }
}

TEST(ConnectionTestBody, ReplyObjectHasAscendingKeys) {
    // Fields are given as error, latency, success; the text lists keys in ascending order, with an
    // absent error written as null.
    EXPECT_EQ(to_json_text({std::nullopt, 42, true}), R"({"error":null,"latency_ms":42,"success":true})");
    EXPECT_EQ(to_json_text({"HTTP 401 Unauthorized: \"no\"", 7, false}),
              R"({"error":"HTTP 401 Unauthorized: \"no\"","latency_ms":7,"success":false})");
}

}  // namespace
}  // namespace tarnwick::engine::test
