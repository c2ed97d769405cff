#include "platform/linux/wayland/paste_session.h"
#include "platform/linux/wayland/paste_terminal.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace tarnwick::platform::wayland {
namespace {

TEST(WaylandSession, IsClassifiedFromTheSessionVariables) {
    struct Case {
        SessionFacts facts;
        Desktop expected;
    };
    const Case cases[] = {
        {{"wayland", "wayland-0", "GNOME"}, Desktop::gnome},
        {{"wayland", "wayland-0", "ubuntu:GNOME"}, Desktop::gnome},
        {{"wayland", "", "KDE"}, Desktop::other},
        {{"", "wayland-1", "sway"}, Desktop::other},
        {{"tty", "wayland-1", "Hyprland"}, Desktop::other},  // a compositor started from a text console
        {{"x11", "wayland-1", "GNOME"}, Desktop::x11},       // a nested compositor inside an X11 session
        {{"x11", "", "GNOME"}, Desktop::x11},
        {{"", "", ""}, Desktop::x11},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify(c.facts), c.expected)
            << c.facts.session_type << "|" << c.facts.wayland_display << "|" << c.facts.current_desktop;
    }
}

TEST(WaylandTerminals, AreKnownByAppIdWithoutCase) {
    for (const char* terminal : {"foot", "org.gnome.Terminal", "Alacritty", "org.kde.konsole", "XTerm", "kitty"}) {
        EXPECT_TRUE(is_terminal_app(terminal)) << terminal;
    }
    for (const char* other : {"firefox", "org.gnome.TextEditor", "", "footer", "tarnwick-text-probe"}) {
        EXPECT_FALSE(is_terminal_app(other)) << other;
    }
}

// A stand-in for sway's IPC socket: answers one request with `tree` and keeps the request it got.
class FakeSwayIpc {
public:
    explicit FakeSwayIpc(std::string tree) : tree_(std::move(tree)) {
        char folder[] = "/tmp/tarnwick-swayipc-XXXXXX";
        folder_ = ::mkdtemp(folder);
        path_ = folder_ + "/ipc.sock";
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        server_ = std::thread([this] { serve(); });
    }
    ~FakeSwayIpc() {
        ::shutdown(listener_, SHUT_RDWR);
        server_.join();
        ::close(listener_);
        ::unlink(path_.c_str());
        ::rmdir(folder_.c_str());
    }
    const std::string& path() const { return path_; }
    std::string request;

private:
    void serve() {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        char header[14];
        if (::recv(fd, header, sizeof header, MSG_WAITALL) == static_cast<ssize_t>(sizeof header)) {
            request.assign(header, sizeof header);
            std::string reply = "i3-ipc";
            const std::uint32_t fields[2] = {static_cast<std::uint32_t>(tree_.size()), 4};
            reply.append(reinterpret_cast<const char*>(fields), sizeof fields);
            reply += tree_;
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
    }

    std::string tree_;
    std::string folder_;
    std::string path_;
    int listener_ = -1;
    std::thread server_;
};

std::string tree_with_focused(const std::string& focused_node) {
    return R"({"type":"root","focused":false,"nodes":[{"type":"output","focused":false,"nodes":[)"
           R"({"type":"workspace","focused":false,"nodes":[{"type":"con","focused":false,"app_id":"firefox"}],)"
           R"("floating_nodes":[)" + focused_node + "]}]}]}";
}

TEST(WaylandTerminals, TheFocusedWindowIsAskedOfSwaysIpc) {
    struct Case {
        const char* focused_node;
        bool terminal;
    };
    const Case cases[] = {
        {R"({"type":"con","focused":true,"app_id":"foot"})", true},
        {R"({"type":"con","focused":true,"app_id":"org.gnome.TextEditor"})", false},
        // An XWayland window has no app_id; its X11 class names it.
        {R"({"type":"con","focused":true,"app_id":null,"window_properties":{"class":"XTerm"}})", true},
    };
    for (const Case& c : cases) {
        FakeSwayIpc ipc(tree_with_focused(c.focused_node));
        ::setenv("SWAYSOCK", ipc.path().c_str(), 1);
        EXPECT_EQ(focused_window_is_terminal(), c.terminal) << c.focused_node;
        ::unsetenv("SWAYSOCK");
        // The request: the magic, an empty payload, and message type 4 (the layout tree).
        const std::uint32_t expected_fields[2] = {0, 4};
        EXPECT_EQ(ipc.request, std::string("i3-ipc") +
                                   std::string(reinterpret_cast<const char*>(expected_fields), sizeof expected_fields));
    }
}

TEST(WaylandTerminals, AnUnreachableCompositorWithoutAnAccessibilityBusMeansControlV) {
    ::setenv("SWAYSOCK", "/nonexistent/sway-ipc.sock", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    EXPECT_FALSE(focused_window_is_terminal());
    ::unsetenv("SWAYSOCK");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace tarnwick::platform::wayland
