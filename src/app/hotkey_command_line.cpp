// The hold-key command line: one POST to the local server over a plain loopback socket (no logging, no runtime:
// the process only relays the command and ends).
#include "app/hotkey_command_line.h"

#include "hotkey/virtual_keys.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tarnwick::app {

namespace {

constexpr int kConnectTimeoutMs = 2000;
constexpr int kReplyTimeoutMs = 5000;
constexpr std::uint16_t kServerPort = 19842;

// Linux has a send() flag against SIGPIPE, macOS and the BSDs a socket option; whichever the system has is used.
#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// A socket that is closed on exec, never blocks and never raises SIGPIPE, or -1. The flags are set after creation:
// the creation flags for them are Linux's alone, and this process starts no child that could inherit it meanwhile.
int open_stream_socket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const int status_flags = ::fcntl(fd, F_GETFL);
    bool ready = ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && status_flags >= 0 &&
                 ::fcntl(fd, F_SETFL, status_flags | O_NONBLOCK) == 0;
#if defined(SO_NOSIGPIPE)
    const int on = 1;
    ready = ready && ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on)) == 0;
#endif
    if (!ready) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A connected socket to 127.0.0.1:port, or -1.
int connect_loopback(std::uint16_t port) {
    const int fd = open_stream_socket();
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    pollfd ready{fd, POLLOUT, 0};
    int failure = 0;
    socklen_t length = sizeof(failure);
    if (::poll(&ready, 1, kConnectTimeoutMs) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) < 0 ||
        failure != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, kReplyTimeoutMs) != 1) return false;
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), kSendFlags);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// The reply up to the server's close (every reply carries Connection: close).
std::string read_reply(int fd) {
    std::string reply;
    char buffer[4096];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, kReplyTimeoutMs) != 1) break;
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    return reply;
}

}  // namespace

CommandLineResult send_hotkey_command(std::string_view action, std::uint16_t port) {
    if (!hotkey::parse_hotkey_command(action)) {
        return {2, "usage: tarnwick --hotkey press|release|toggle|cancel"};
    }
    const int fd = connect_loopback(port);
    if (fd < 0) {
        return {1, fmt::format("tarnwick: no running Tarnwick answers on 127.0.0.1:{}; start Tarnwick first", port)};
    }
    const std::string body = fmt::format(R"({{"action":"{}"}})", action);
    const std::string request = fmt::format(
        "POST /api/hotkey HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        port, body.size(), body);
    const bool sent = write_all(fd, request);
    const std::string reply = sent ? read_reply(fd) : std::string();
    ::close(fd);
    const std::string_view status_line = std::string_view(reply).substr(0, reply.find("\r\n"));
    if (status_line.starts_with("HTTP/1.1 200")) return {0, ""};
    if (status_line.empty()) {
        return {1, fmt::format("tarnwick: the program on 127.0.0.1:{} did not answer the hotkey command", port)};
    }
    return {1, fmt::format("tarnwick: the running Tarnwick refused the hotkey command ({})", status_line)};
}

int run_hotkey_command_line(int argc, char** argv) {
    const std::string_view action = argc == 3 ? std::string_view(argv[2]) : std::string_view();
    const CommandLineResult result = send_hotkey_command(action, kServerPort);
    if (!result.message.empty()) std::fprintf(stderr, "%s\n", result.message.c_str());
    return result.exit_code;
}

}  // namespace tarnwick::app
