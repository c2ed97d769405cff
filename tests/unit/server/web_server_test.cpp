// The server in-process on a free loopback port, driven by blocking client sockets: replies and their order of
// effects, the caps, the idle limit, and the event stream's end on lag.
#include "server/app_control.h"
#include "server/http_parse.h"
#include "server/responses.h"
#include "server/settings_writer.h"
#include "server/web_server.h"

#include "config/app_config.h"
#include "hotkey/hotkey_config.h"
#include "hotkey/watchdog.h"
#include "runtime/files.h"
#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace tarnwick::server {
namespace {

class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        timeval tv{10, 0};  // a hung server fails the test instead of hanging it
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void close_write() { ::shutdown(fd_, SHUT_WR); }
    // Up to `count` bytes (fewer at the end of the stream).
    std::string read_exactly(std::size_t count) {
        std::string out;
        char buf[4096];
        while (out.size() < count) {
            const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, count - out.size()), 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    std::string read_all() { return read_exactly(std::string::npos); }

private:
    int fd_ = -1;
    bool connected_ = false;
};

class WebServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = std::filesystem::temp_directory_path() / ("tarnwick-server-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home_);
        if (const char* old = std::getenv("HOME")) old_home_ = old;
        ::setenv("HOME", home_.c_str(), 1);
        config_ = std::make_shared<config::SharedConfig>(config::AppConfig{});
        auto [sender, first] = runtime::make_broadcast_channel(32);
        sender_ = sender;
        ServerOptions options;
        options.idle_timeout = std::chrono::milliseconds(50);
        server_.emplace(config_, sender, history::HistoryManager::create(), 0, options);
        server_->context().preload_model = [this](std::string model) {
            std::lock_guard lock(preload_mutex_);
            preloads_.push_back(std::move(model));
        };
        ASSERT_TRUE(server_->start(context_.get_executor()));
        port_ = server_->port();
        runner_ = std::thread([this] { context_.run(); });
    }
    void TearDown() override {
        context_.stop();
        runner_.join();
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
        std::filesystem::remove_all(home_);
    }
    std::string exchange(std::string_view request) {
        Client client(port_);
        client.send(request);
        return client.read_all();
    }
    // Blocks the server's runtime thread until the returned promise is fulfilled.
    std::promise<void> stall_runtime() {
        std::promise<void> release;
        std::promise<void> stalled;
        asio::post(context_, [gate = release.get_future().share(), &stalled] {
            stalled.set_value();
            gate.wait();
        });
        stalled.get_future().wait();
        return release;
    }
    std::vector<std::string> preloads() {
        std::lock_guard lock(preload_mutex_);
        return preloads_;
    }

    std::filesystem::path home_;
    std::optional<std::string> old_home_;
    config::SharedConfigHandle config_;
    runtime::BroadcastSender sender_;
    asio::io_context context_;
    std::optional<WebServer> server_;
    std::uint16_t port_ = 0;
    std::thread runner_;
    std::mutex preload_mutex_;
    std::vector<std::string> preloads_;
};

std::string config_body(const std::string& mode, const std::string& preset) {
    config::AppConfig c;
    c.mode = mode;
    c.hotkey_preset = preset;
    c.offline_model = "small";
    return config::to_json(c).dump();
}

std::string post(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(WebServerTest, ConfigurationSaveStoresSavesSwitchesAnnouncesAndPreloadsOnlyOffline) {
    Client listener(port_);
    listener.send("GET /api/events HTTP/1.1\r\n\r\n");
    ASSERT_EQ(listener.read_exactly(event_stream_head().size()), event_stream_head());

    EXPECT_EQ(exchange(post("/api/config", config_body("gemini", "ctrl"))), json_status("ok"));
    EXPECT_EQ(config_->get().mode, "gemini");
    EXPECT_EQ(hotkey::get_hotkey_preset(), "ctrl");
    EXPECT_EQ(exchange(post("/api/config", config_body("offline", "fn"))), json_status("ok"));
    EXPECT_EQ(listener.read_exactly(36), "data: config:ctrl\n\ndata: config:fn\n\n");

    // The preload runs as its own task after the reply; a later request is ordered after it on the runtime.
    EXPECT_EQ(exchange("POST /api/window/closed HTTP/1.1\r\n\r\n"), json_status("acknowledged"));
    EXPECT_EQ(preloads(), std::vector<std::string>{"small"});
    auto saved = config::parse_config_text(runtime::read_file(config::AppConfig::config_path()).value());
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->mode, "offline");
}

TEST_F(WebServerTest, ExitPromptChoiceReachesTheLiveRecordAndNoLaterSaveUndoesIt) {
    Client listener(port_);
    listener.send("GET /api/events HTTP/1.1\r\n\r\n");
    ASSERT_EQ(listener.read_exactly(event_stream_head().size()), event_stream_head());
    install_as_settings_editor(config_, sender_);
    struct Uninstall {
        ~Uninstall() { config::install_settings_editor(nullptr); }
    } uninstall;

    // "Remember my choice" in the native prompt, on the shell's thread.
    tarnwick_set_exit_behavior("background");
    EXPECT_EQ(config_->get().exit_behavior, "background");
    EXPECT_EQ(config::AppConfig::load().exit_behavior, "background");
    EXPECT_EQ(listener.read_exactly(17), "data: config:fn\n\n");

    // The page re-reads the record it was told about and saves a change of its own; then the banner is dismissed.
    const std::string reply = exchange("GET /api/config HTTP/1.1\r\n\r\n");
    auto page = config::parse_config_text(reply.substr(reply.find("\r\n\r\n") + 4));
    ASSERT_TRUE(page.has_value());
    page->hold_threshold_ms = 650;
    EXPECT_EQ(exchange(post("/api/config", config::to_json(*page).dump())), json_status("ok"));
    EXPECT_EQ(exchange("POST /api/permissions/dismiss HTTP/1.1\r\n\r\n"), json_status("ok"));
    const config::AppConfig saved = config::AppConfig::load();
    EXPECT_EQ(saved.exit_behavior, "background");
    EXPECT_EQ(saved.hold_threshold_ms, 650u);
    EXPECT_TRUE(saved.permissions_dismissed);
    EXPECT_EQ(config_->get(), saved);
    // The saved threshold is the running listener's from the next press on.
    EXPECT_EQ(hotkey::hold_threshold(), std::chrono::milliseconds(650));
    EXPECT_EQ(listener.read_exactly(34), "data: config:fn\n\ndata: config:fn\n\n");
}

TEST_F(WebServerTest, BodyIsReadToItsDeclaredLengthAcrossPiecesOrUntilTheClientStops) {
    const std::string body = config_body("claude", "fn");
    {
        Client client(port_);
        client.send("POST /api/config HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        client.send(body.substr(0, 10));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        client.send(body.substr(10));
        EXPECT_EQ(client.read_all(), json_status("ok"));
        EXPECT_EQ(config_->get().mode, "claude");
    }
    {
        // Declared longer than sent: the client's half-close ends the body, and what arrived is handled.
        Client client(port_);
        client.send("POST /api/config HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + config_body("openai", "fn"));
        client.close_write();
        EXPECT_EQ(client.read_all(), json_status("ok"));
        EXPECT_EQ(config_->get().mode, "openai");
    }
}

TEST_F(WebServerTest, CapsAndIdleLimit) {
    const std::string filler(kMaxHeadBytes, 'a');
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\nX: " + filler + "\r\n\r\n"), head_too_large());
    {
        Client endless(port_);  // a head that never ends is cut at the cap, not buffered forever
        endless.send("GET / HTTP/1.1\r\nX: " + filler + filler);
        EXPECT_EQ(endless.read_exactly(head_too_large().size()), head_too_large());
    }
    // A head just at the cap is served.
    const std::string head = "GET /api/permissions HTTP/1.1\r\nX: ";
    const std::string fitted = head + std::string(kMaxHeadBytes - head.size() - 4, 'b') + "\r\n\r\n";
    ASSERT_EQ(fitted.size(), kMaxHeadBytes);
    EXPECT_EQ(exchange(fitted).substr(0, 15), "HTTP/1.1 200 OK");

    EXPECT_EQ(exchange("POST /api/config HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n{}"), body_too_large());
    {
        Client at_cap(port_);  // at the cap the body is read, then judged
        at_cap.send("POST /api/config HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n{}");
        at_cap.close_write();
        EXPECT_EQ(at_cap.read_all(), bad_request());
    }

    // Silent clients are dropped without a reply, before the head and while the body is awaited.
    Client silent(port_);
    EXPECT_EQ(silent.read_all(), "");
    Client half(port_);
    half.send("POST /api/config HTTP/1.1\r\nContent-Length: 50\r\n\r\n{");
    EXPECT_EQ(half.read_all(), "");
    // Meanwhile and afterwards others are served.
    EXPECT_EQ(exchange("POST /api/app/closed HTTP/1.1\r\n\r\n"), json_status("acknowledged"));
}

TEST_F(WebServerTest, StalledListenerEndsAfterFallingBehindWhileAFreshOneGoesOn) {
    Client stalled(port_);
    stalled.send("GET /api/events HTTP/1.1\r\n\r\n");
    ASSERT_EQ(stalled.read_exactly(event_stream_head().size()), event_stream_head());
    {
        auto release = stall_runtime();
        for (int i = 0; i < 40; ++i) sender_.send("vol:0." + std::to_string(i));
        release.set_value();
    }
    EXPECT_EQ(stalled.read_all(), "");  // lagged at its next receive: closed without the overwritten messages

    Client fresh(port_);
    fresh.send("GET /api/events HTTP/1.1\r\n\r\n");
    ASSERT_EQ(fresh.read_exactly(event_stream_head().size()), event_stream_head());
    sender_.send("transcribing");
    sender_.send(R"({"hint":"Shift to lock • Esc to cancel","state":"listening"})");
    EXPECT_EQ(fresh.read_exactly(70 + 20),
              "data: transcribing\n\n"
              "data: {\"hint\":\"Shift to lock • Esc to cancel\",\"state\":\"listening\"}\n\n");
}

TEST_F(WebServerTest, PermissionsNameTheGlobeKeysOwnActionOnlyWhenItHasOne) {
    auto& shell = tarnwick::testing::fake_shell();
    // (what the platform reads, what the reply carries: absent when the key does nothing else or does not exist)
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"", std::nullopt}, {"emoji", "emoji"}, {"input_source", "input_source"}, {"dictation", "dictation"}};
    for (const auto& [read, reported] : cases) {
        SCOPED_TRACE(read);
        shell.globe_key_action = read;
        const std::string reply = exchange("GET /api/permissions HTTP/1.1\r\n\r\n");
        const auto body = nlohmann::json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
        EXPECT_EQ(body.contains("globe_key"), reported.has_value());
        if (reported) {
            EXPECT_EQ(body["globe_key"], *reported);
        }
        EXPECT_EQ(body["os"], "linux");
    }
    shell.globe_key_action = "";
}

TEST_F(WebServerTest, MalformedRequestsCloseSilentlyAndDoNotDisturbOthers) {
    for (const std::string request : {"GARBAGE\r\n\r\n", "\r\n\r\n", "", "   \r\n\r\n"}) {
        Client client(port_);
        client.send(request);
        client.close_write();
        EXPECT_EQ(client.read_all(), "") << request;
    }
    // A head cut short by the client is still answered.
    Client cut(port_);
    cut.send("GET /api/permissions HTTP/1.1\r\n");
    cut.close_write();
    // The fake platform's session has a clipboard route and no key route: the reply names both and what to allow.
    EXPECT_EQ(cut.read_all(),
              json_ok_body(R"({"accessibility":false,"microphone":false,"os":"linux","paste":{"clipboard":)"
                           R"j("wl-copy (data-control)","keys":"","session":"Wayland","to_allow":"install wtype"}})j"));
}

TEST(Responses, TemplatesAreExact) {
    EXPECT_EQ(json_error("disk \"full\""),
              "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nContent-Length: 25\r\n"
              "Connection: close\r\n\r\n{\"error\":\"disk \\\"full\\\"\"}");
    EXPECT_EQ(json_status("ok"),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
              "{\"status\":\"ok\"}");
    EXPECT_EQ(not_found(), "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot Found");
    EXPECT_EQ(image_head("image/png", 7),
              "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 7\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(event_stream_head(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
              "Connection: keep-alive\r\n\r\n");
    // Keys of assembled objects ascend; non-ASCII stays UTF-8; a text that is not UTF-8 gives an empty body.
    EXPECT_EQ(json_ok(nlohmann::json{{"b", 1}, {"a", "é"}}), json_ok_body("{\"a\":\"é\",\"b\":1}"));
    EXPECT_EQ(json_ok(nlohmann::json{{"a", std::string("\xff")}}), json_ok_body(""));
    // Content-Length counts bytes, not characters.
    EXPECT_NE(json_error("•").find("Content-Length: 15\r\n"), std::string::npos);
}

TEST(Restart, ReopensTheBundleThatHoldsTheExecutableOrTheInstalledOne) {
    struct Case {
        std::string_view exe;
        std::string_view os;
        std::vector<std::string> command;
    };
    const std::vector<Case> cases = {
        {"/Applications/Tarnwick.app/Contents/MacOS/tarnwick", "macos", {"open", "-n", "/Applications/Tarnwick.app"}},
        // Cut after the first ".app", even when it is part of a longer folder name.
        {"/Users/a/x.apps/Tarnwick.app/Contents/MacOS/t", "macos", {"open", "-n", "/Users/a/x.app"}},
        {"/usr/local/bin/tarnwick", "macos", {"open", "-n", "/Applications/Tarnwick.app"}},
        {"/opt/Tarnwick.app/bin/tarnwick", "linux", {"/opt/Tarnwick.app/bin/tarnwick"}},
    };
    for (const auto& c : cases) EXPECT_EQ(restart_command(c.exe, c.os), c.command) << c.exe;
}

TEST(Router, ExactRoutesFirstThenPrefixesAndOnlyTheRegisteredMethod) {
    Router router;
    router.add("GET", "/a", [](const Request&, const ServerContext&) -> Reply { return std::string("exact"); });
    router.add_prefix("GET", "/a", [](const Request&, const ServerContext&) -> Reply { return std::string("pre"); });
    const ServerContext ctx;
    auto call = [&](std::string_view method, std::string_view path) -> std::string {
        const Handler* h = router.find(method, path);
        if (!h) return "none";
        return std::get<SyncHandler>(*h)(Request{}, ctx).bytes;
    };
    EXPECT_EQ(call("GET", "/a"), "exact");
    EXPECT_EQ(call("GET", "/a?x"), "pre");
    EXPECT_EQ(call("GET", "/ab"), "pre");
    EXPECT_EQ(call("POST", "/a"), "none");
    EXPECT_EQ(call("GET", "/"), "none");
    EXPECT_EQ(call("GET", "/A"), "none");
}

}  // namespace
}  // namespace tarnwick::server
