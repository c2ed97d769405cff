#include "platform/linux/wayland/paste_terminal.h"

#include "platform/linux/wayland/focus_role_atspi.h"

#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

namespace tarnwick::platform::wayland {

namespace {

using nlohmann::json;

// A compositor that does not answer within this time is treated as "not a terminal": the paste must not stall.
constexpr int kAnswerTimeoutMs = 300;
// The accessibility bus takes a few calls per object between the focused window and its focused part, each answered
// by that application's main loop: about 100 ms for a terminal window on an idle machine, five times that on a busy
// one. A wrong answer sends a shell Control+V (a literal control character), so it is given longer.
constexpr std::chrono::milliseconds kAccessibilityTimeout{1000};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A connected stream socket at `path`, with send and receive time bounds; -1 when nothing listens there.
int connect_unix(const std::string& path) {
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval bound{0, kAnswerTimeoutMs * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly `size` bytes, or until the peer closes when `size` is nullopt.
std::optional<std::string> receive(int fd, std::optional<std::size_t> size) {
    std::string data;
    char chunk[8192];
    while (!size || data.size() < *size) {
        const std::size_t want = size ? std::min(sizeof chunk, *size - data.size()) : sizeof chunk;
        const ssize_t n = ::recv(fd, chunk, want, 0);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        data.append(chunk, static_cast<std::size_t>(n));
    }
    if (size && data.size() != *size) return std::nullopt;
    return data;
}

// sway's IPC: a message is the magic "i3-ipc", the payload length and the message type (native byte order), then
// the payload; the reply has the same header. Type 4 asks for the layout tree.
std::optional<json> sway_tree(const std::string& socket_path) {
    constexpr std::uint32_t kGetTree = 4;
    const int fd = connect_unix(socket_path);
    if (fd < 0) return std::nullopt;
    std::string request = "i3-ipc";
    const std::uint32_t header[2] = {0, kGetTree};
    request.append(reinterpret_cast<const char*>(header), sizeof header);
    std::optional<json> tree;
    if (send_all(fd, request)) {
        auto reply_header = receive(fd, 6 + sizeof header);
        if (reply_header && reply_header->compare(0, 6, "i3-ipc") == 0) {
            std::uint32_t length = 0;
            std::memcpy(&length, reply_header->data() + 6, sizeof length);
            if (auto payload = receive(fd, length)) {
                json parsed = json::parse(*payload, nullptr, false);
                if (!parsed.is_discarded()) tree = std::move(parsed);
            }
        }
    }
    ::close(fd);
    return tree;
}

// The focused node's app_id, or its X11 class for an XWayland window.
std::optional<std::string> focused_app_in(const json& node) {
    if (!node.is_object()) return std::nullopt;
    if (node.value("focused", false)) {
        if (auto id = node.find("app_id"); id != node.end() && id->is_string()) return id->get<std::string>();
        if (auto props = node.find("window_properties"); props != node.end() && props->is_object()) {
            if (auto cls = props->find("class"); cls != props->end() && cls->is_string()) return cls->get<std::string>();
        }
        return std::string();
    }
    for (const char* children : {"nodes", "floating_nodes"}) {
        auto list = node.find(children);
        if (list == node.end() || !list->is_array()) continue;
        for (const json& child : *list) {
            if (auto found = focused_app_in(child)) return found;
        }
    }
    return std::nullopt;
}

// Hyprland answers "j/activewindow" on its request socket with the focused window as JSON, then closes.
std::optional<std::string> hyprland_active_class(const std::string& signature) {
    std::vector<std::string> candidates;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
        candidates.push_back(std::string(runtime) + "/hypr/" + signature + "/.socket.sock");
    }
    candidates.push_back("/tmp/hypr/" + signature + "/.socket.sock");  // before Hyprland 0.40
    for (const std::string& path : candidates) {
        const int fd = connect_unix(path);
        if (fd < 0) continue;
        std::optional<std::string> answer;
        if (send_all(fd, "j/activewindow")) answer = receive(fd, std::nullopt);
        ::close(fd);
        if (!answer) return std::nullopt;
        json window = json::parse(*answer, nullptr, false);
        if (window.is_object() && window.contains("class") && window["class"].is_string()) {
            return window["class"].get<std::string>();
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

bool is_terminal_app(const std::string& app_id) {
    static const char* const kTerminals[] = {
        "foot", "footclient", "org.codeberg.dnkl.foot", "alacritty", "kitty", "wezterm", "org.wezfurlong.wezterm",
        "org.gnome.terminal", "gnome-terminal", "gnome-terminal-server", "org.gnome.console", "kgx",
        "org.gnome.ptyxis", "ptyxis", "org.kde.konsole", "konsole", "org.kde.yakuake", "yakuake", "xterm", "uxterm",
        "urxvt", "rxvt", "st", "st-256color", "com.mitchellh.ghostty", "ghostty", "com.gexperts.tilix", "tilix",
        "xfce4-terminal", "terminator", "lxterminal", "mate-terminal", "qterminal", "sakura", "terminology",
        "guake", "tilda", "cool-retro-term", "eterm", "contour", "org.contourterminal.contour", "rio"};
    const std::string id = lower(app_id);
    return std::any_of(std::begin(kTerminals), std::end(kTerminals), [&](const char* t) { return id == t; });
}

// The compositor's own answer, when it has an interface that names the focused window and it answered.
std::optional<bool> compositor_says_terminal() {
    if (const char* sway = std::getenv("SWAYSOCK"); sway != nullptr && *sway != '\0') {
        if (auto tree = sway_tree(sway)) {
            if (auto app = focused_app_in(*tree)) return is_terminal_app(*app);
        }
    }
    if (const char* hypr = std::getenv("HYPRLAND_INSTANCE_SIGNATURE"); hypr != nullptr && *hypr != '\0') {
        if (auto app = hyprland_active_class(hypr)) return is_terminal_app(*app);
    }
    return std::nullopt;
}

bool focused_window_is_terminal() {
    if (auto said = compositor_says_terminal()) return *said;
    return atspi_focus_is_terminal(kAccessibilityTimeout).value_or(false);
}

}  // namespace tarnwick::platform::wayland
