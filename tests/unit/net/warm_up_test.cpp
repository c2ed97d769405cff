// The connection warm-up: it connects to the host through the client's connection cache and sends nothing; an
// unreachable host makes no difference to the requests that follow.
#include "net/http_client.h"

#include "support/async_test.h"
#include "support/mock_http_server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tarnwick::net {
namespace {

using testing::MockHttpServer;
using testing::MockReply;

std::shared_ptr<HttpClient> make_client() {
    auto client = HttpClient::create(ClientSettings{.request_timeout = std::chrono::seconds(10)});
    EXPECT_TRUE(client.has_value());
    return *client;
}

template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A loopback port nothing listens on.
std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

TEST(WarmUpTest, ConnectsWithoutSendingAnyRequest) {
    MockHttpServer server;
    server.set_default(MockReply::json(200, R"({"ok":true})"));
    const auto client = make_client();
    client->warm_up(server.base_url() + "/v1beta/models/m:generateContent");
    ASSERT_TRUE(eventually([&] { return server.connections() == 1; })) << "the warm-up never connected";
    // Plain HTTP/1.1 cannot keep a connection on which no request went: it ends, empty.
    ASSERT_TRUE(server.wait_for_client_close(1));
    EXPECT_TRUE(server.requests().empty());

    auto reply = testing::run_task(client->send(Request::post_json(server.base_url() + "/v1/x", "{}")));
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, "{}");
}

TEST(WarmUpTest, AnUnreachableHostChangesNothing) {
    MockHttpServer server;
    server.set_default(MockReply::json(200, R"({"ok":true})"));
    const auto client = make_client();
    for (const std::string& url : {"http://127.0.0.1:" + std::to_string(closed_port()) + "/",
                                   std::string("http://unreachable-host.invalid/"), std::string("not a url")}) {
        SCOPED_TRACE(url);
        client->warm_up(url);
        auto reply = testing::run_task(client->send(Request::get(server.base_url() + "/after")));
        ASSERT_TRUE(reply.has_value()) << reply.error().message();
        EXPECT_EQ(reply->status, 200);
    }
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.connections(), 1);  // the requests shared one connection, untouched by the failed warm-ups
}

}  // namespace
}  // namespace tarnwick::net
