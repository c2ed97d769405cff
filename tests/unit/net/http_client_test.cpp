#include "net/http_client.h"

#include "support/async_test.h"
#include "support/mock_http_server.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarnwick::net {
namespace {

using runtime::Result;
using testing::MockHttpServer;
using testing::MockReply;
using testing::run_task;
using Action = MockReply::Action;

std::shared_ptr<HttpClient> make_client(ClientSettings settings = {}) {
    auto client = HttpClient::create(settings);
    EXPECT_TRUE(client.has_value());
    return *client;
}

Result<Response> send(const HttpClient& client, Request request) { return run_task(client.send(std::move(request))); }

// The multipart body split at its boundary: (head lines, data) per part.
std::vector<std::pair<std::string, std::string>> split_multipart(const std::string& content_type,
                                                                 const std::string& body) {
    const auto at = content_type.find("boundary=");
    EXPECT_NE(at, std::string::npos);
    const std::string boundary = "--" + content_type.substr(at + 9);
    std::vector<std::pair<std::string, std::string>> parts;
    std::size_t pos = body.find(boundary);
    while (pos != std::string::npos) {
        pos += boundary.size();
        if (body.compare(pos, 2, "--") == 0) break;
        pos += 2;  // CR LF
        const auto head_end = body.find("\r\n\r\n", pos);
        const auto next = body.find("\r\n" + boundary, head_end);
        parts.emplace_back(body.substr(pos, head_end - pos), body.substr(head_end + 4, next - head_end - 4));
        pos = next + 2;
    }
    return parts;
}

TEST(HttpClient, PostsJsonAndReportsTheStandardReasonPhrase) {
    MockHttpServer server;
    server.push(MockReply::json(404, R"({"error":"gone"})"));
    auto client = make_client();
    auto reply = send(*client, Request::post_json(server.base_url() + "/v1/x?y=1", R"({"a":1})")
                                   .with_header("x-api-key", "secret-1", true));
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->status_text(), "404 Not Found");  // the mock's own reason is "Mock"
    EXPECT_EQ(reply->body, R"({"error":"gone"})");
    EXPECT_EQ(reply->header("content-type"), "application/json");
    EXPECT_FALSE(reply->body_error.has_value());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/x?y=1");
    EXPECT_EQ(requests[0].body, R"({"a":1})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("x-api-key"), "secret-1");
    EXPECT_FALSE(requests[0].header("Expect").has_value());
    EXPECT_FALSE(requests[0].header("Authorization").has_value());
}

TEST(HttpClient, StatusTextTable) {
    const std::vector<std::pair<long, std::string>> cases = {
        {200, "200 OK"},           {401, "401 Unauthorized"},      {429, "429 Too Many Requests"},
        {500, "500 Internal Server Error"}, {503, "503 Service Unavailable"}, {599, "599"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text) << status;
}

TEST(HttpClient, SendsMultipartPartsInOrder) {
    MockHttpServer server;
    server.push(MockReply::json(200, "{}"));
    auto client = make_client();
    const std::string audio("RIFF\0\x01\x02 binary", 15);
    auto reply = send(*client, Request::post_form(server.base_url() + "/v1/audio/transcriptions",
                                                  {{"model", "whisper-1", "", ""},
                                                   {"temperature", "0.2", "", ""},
                                                   {"file", audio, "audio.wav", "audio/wav"}}));
    ASSERT_TRUE(reply.has_value());
    const auto request = server.requests().at(0);
    const auto content_type = request.header("Content-Type").value_or("");
    ASSERT_TRUE(content_type.starts_with("multipart/form-data; boundary=")) << content_type;
    const auto parts = split_multipart(content_type, request.body);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].first, "Content-Disposition: form-data; name=\"model\"");
    EXPECT_EQ(parts[0].second, "whisper-1");
    EXPECT_EQ(parts[1].first, "Content-Disposition: form-data; name=\"temperature\"");
    EXPECT_EQ(parts[1].second, "0.2");
    EXPECT_EQ(parts[2].first,
              "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\nContent-Type: audio/wav");
    EXPECT_EQ(parts[2].second, audio);
}

TEST(HttpClient, ReusesOnePooledConnectionPerClient) {
    MockHttpServer server;
    server.set_default(MockReply::json(200, "{}"));
    auto first = make_client();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(*first, Request::get(server.base_url() + "/a")).has_value());
    EXPECT_EQ(server.connections(), 1);
    // Another client has its own pool.
    auto second = make_client();
    ASSERT_TRUE(send(*second, Request::get(server.base_url() + "/b")).has_value());
    EXPECT_EQ(server.connections(), 2);
}

TEST(HttpClient, FollowsRedirectsWithTheMethodRulesOfEachStatus) {
    struct Case {
        int status;
        std::string expected_method;
        bool body_kept;
    };
    for (const Case& c : {Case{307, "POST", true}, Case{308, "POST", true}, Case{302, "GET", false},
                          Case{301, "GET", false}, Case{303, "GET", false}}) {
        MockHttpServer server;
        server.push(MockReply::redirect(c.status, "/moved"));
        server.push(MockReply::json(200, "done"));
        auto client = make_client();
        auto reply = send(*client, Request::post_json(server.base_url() + "/start", "{\"k\":1}")
                                       .with_header("Authorization", "Bearer sk-1", true));
        ASSERT_TRUE(reply.has_value()) << c.status;
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, "done");
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u) << c.status;
        EXPECT_EQ(requests[1].target, "/moved");
        EXPECT_EQ(requests[1].method, c.expected_method) << c.status;
        EXPECT_EQ(requests[1].body, c.body_kept ? "{\"k\":1}" : "") << c.status;
        // Same origin: the credentials go along.
        EXPECT_EQ(requests[1].header("Authorization"), "Bearer sk-1") << c.status;
    }
}

TEST(HttpClient, CredentialsNeverFollowARedirectToAnotherOrigin) {
    MockHttpServer origin;
    MockHttpServer elsewhere;
    origin.push(MockReply::redirect(307, elsewhere.base_url() + "/steal"));
    elsewhere.push(MockReply::json(200, "ok"));
    auto client = make_client();
    auto reply = send(*client, Request::post_json(origin.base_url() + "/v1/messages", "{}")
                                   .with_header("x-api-key", "sk-ant-secret", true)
                                   .with_header("anthropic-version", "2023-06-01"));
    ASSERT_TRUE(reply.has_value());
    const auto received = elsewhere.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_FALSE(received[0].header("x-api-key").has_value());
    EXPECT_EQ(received[0].header("anthropic-version"), "2023-06-01");
}

TEST(HttpClient, RedirectLoopsAndUnfollowedRedirects) {
    MockHttpServer server;
    server.set_default(MockReply::redirect(302, "/again"));
    auto client = make_client({.max_redirects = 3});
    auto reply = send(*client, Request::get(server.base_url() + "/start"));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message(), "too many redirects (more than 3)");
    EXPECT_EQ(server.requests().size(), 4u);

    auto no_follow = make_client({.max_redirects = 0});
    auto raw = send(*no_follow, Request::get(server.base_url() + "/start"));
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->status, 302);
    EXPECT_EQ(raw->header("Location"), "/again");
}

TEST(HttpClient, TransportFailuresAreErrorsAndBodyFailuresKeepTheStatus) {
    // A port that nothing listens on.
    std::string refused_url;
    {
        MockHttpServer gone;
        refused_url = gone.base_url() + "/x";
    }
    auto client = make_client({.request_timeout = std::chrono::milliseconds(300)});
    auto refused = send(*client, Request::get(refused_url));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find("onnect"), std::string::npos) << refused.error().message();

    MockHttpServer server;
    server.push(MockReply::of(Action::Hang));
    server.push(MockReply::of(Action::HangAfterHeaders, std::string(1000, 'x')));
    server.push(MockReply::of(Action::TruncateBody, std::string(1000, 'y')));
    server.push(MockReply::of(Action::Close));

    auto silent = send(*client, Request::get(server.base_url() + "/silent"));
    ASSERT_FALSE(silent.has_value());
    EXPECT_NE(silent.error().message().find("timed out"), std::string::npos) << silent.error().message();

    auto stalled = send(*client, Request::get(server.base_url() + "/stalled"));
    ASSERT_TRUE(stalled.has_value());
    EXPECT_EQ(stalled->status, 200);
    ASSERT_TRUE(stalled->body_error.has_value());
    EXPECT_NE(stalled->body_error->message().find("timed out"), std::string::npos);
    EXPECT_EQ(stalled->body, std::string(500, 'x'));

    auto cut = send(*client, Request::get(server.base_url() + "/cut"));
    ASSERT_TRUE(cut.has_value());
    EXPECT_TRUE(cut->body_error.has_value());

    auto closed = send(*client, Request::get(server.base_url() + "/closed"));
    EXPECT_FALSE(closed.has_value());
}

TEST(HttpClient, OversizedBodyIsABodyError) {
    MockHttpServer server;
    server.push(MockReply::text(200, std::string(20u << 20, 'z')));  // 20 MB
    auto client = make_client({.max_body_bytes = 1u << 20});
    auto reply = send(*client, Request::get(server.base_url() + "/big"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    ASSERT_TRUE(reply->body_error.has_value());
    EXPECT_EQ(reply->body_error->message(), "response body exceeds 1048576 bytes");
}

TEST(HttpClient, RefusesHeaderValuesThatWouldInjectLines) {
    MockHttpServer server;
    auto client = make_client();
    for (const std::string& bad : std::vector<std::string>{"key\r\nX-Evil: 1", "key\nmore", std::string("k\0y", 3)}) {
        auto reply = send(*client, Request::get(server.base_url() + "/").with_header("x-api-key", bad, true));
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error().message(), "invalid value for HTTP header 'x-api-key'");
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, StreamsA2xxBodyInChunksWithTheTotal) {
    MockHttpServer server;
    std::string payload;
    for (int i = 0; i < 300000; ++i) payload += static_cast<char>('a' + i % 26);
    server.push(MockReply::text(200, payload));
    server.push(MockReply::text(404, "missing"));
    server.push(MockReply::text(200, payload));
    auto client = make_client();

    std::string received;
    std::vector<std::optional<std::uint64_t>> totals;
    auto reply = run_task(client->get_streamed(Request::get(server.base_url() + "/file"),
                                               [&](std::string_view chunk, std::optional<std::uint64_t> total) {
                                                   received.append(chunk);
                                                   totals.push_back(total);
                                                   return true;
                                               }));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(reply->body.empty());
    EXPECT_EQ(received, payload);
    ASSERT_GT(totals.size(), 1u);
    for (const auto& t : totals) EXPECT_EQ(t, payload.size());

    bool called = false;
    auto missing = run_task(client->get_streamed(Request::get(server.base_url() + "/missing"),
                                                 [&](std::string_view, std::optional<std::uint64_t>) {
                                                     called = true;
                                                     return true;
                                                 }));
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "missing");
    EXPECT_FALSE(called);

    auto stopped = run_task(client->get_streamed(Request::get(server.base_url() + "/file"),
                                                 [](std::string_view, std::optional<std::uint64_t>) { return false; }));
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().message(), "transfer stopped by the receiver");
}

// A coroutine's arguments live in its frame (a capturing lambda's captures would not).
runtime::Task<void> send_then_flag(std::shared_ptr<HttpClient> client, Request request, bool* completed) {
    auto reply = co_await client->send(std::move(request));
    (void)reply;
    *completed = true;
}

TEST(HttpClient, AbortingTheTaskStopsWaitingAndEndsTheTransfer) {
    MockHttpServer server;
    server.push(MockReply::of(Action::Hang));
    auto client = make_client();  // no time-out: only the abort can end this request
    auto& context = testing::test_context();
    context.restart();
    bool completed = false;
    auto handle = runtime::spawn(context.get_executor(),
                                 send_then_flag(client, Request::get(server.base_url() + "/slow"), &completed));
    std::thread aborter([&] {
        ASSERT_TRUE(server.wait_for_requests(1));
        handle.abort();
    });
    context.run();  // returns once the task has ended
    aborter.join();
    EXPECT_TRUE(handle.finished());
    EXPECT_FALSE(completed);
    // The transfer on the pool notices the abort and hangs up.
    EXPECT_TRUE(server.wait_for_client_close(1));
}

}  // namespace
}  // namespace tarnwick::net
