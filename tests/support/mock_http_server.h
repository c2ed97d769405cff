// A scripted HTTP/1.1 server on 127.0.0.1 (port 0) standing in for the cloud APIs, the model hub and the update
// server in C++ tests. It records every request exactly as received (method, target, headers, body, connection
// number), answers with scripted replies in order, keeps connections alive like the real services, and can
// misbehave on purpose: hang before or after the headers, cut the body short, or close without a reply.
// The status line carries the reason "Mock" unless a reply sets one, so a client that shows the server's own
// reason text instead of the standard one is caught.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick::testing {

// One parsed request. The body holds exactly Content-Length bytes; a request without that header
// has an empty body.
struct RecordedRequest {
    std::string method;
    std::string target;  // path and query exactly as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int connection = 0;  // 1-based number of the TCP connection it arrived on

    // Header names match without regard to case, and the value of the first match is returned; a
    // later duplicate is ignored here but counted by header_count.
    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [k, v] : headers) {
            if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                })) {
                return v;
            }
        }
        return std::nullopt;
    }
    std::size_t header_count(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& [k, v] : headers) {
            std::string lower = k;
            std::string wanted = name;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            for (auto& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower == wanted) ++n;
        }
        return n;
    }
};

// A script entry: status, headers and body for Respond. The other actions reuse the body to decide
// how much to send before stalling or closing.
struct MockReply {
    enum class Action {
        Respond,           // a whole reply
        Hang,              // read the request, never answer
        HangAfterHeaders,  // send the head (with the full Content-Length) and part of the body, then stall
        TruncateBody,      // declare the full length, send half the body, close
        Close,             // close the connection without a reply
    };
    int status = 200;
    std::string reason = "Mock";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Action action = Action::Respond;
    std::chrono::milliseconds delay{0};  // waited before answering

    static MockReply json(int status, std::string body) {
        MockReply r;
        r.status = status;
        r.body = std::move(body);
        r.headers.emplace_back("Content-Type", "application/json");
        return r;
    }
    static MockReply text(int status, std::string body) {
        MockReply r;
        r.status = status;
        r.body = std::move(body);
        r.headers.emplace_back("Content-Type", "text/plain");
        return r;
    }
    // No body is set, so the reply carries Content-Length 0.
    static MockReply redirect(int status, std::string location) {
        MockReply r;
        r.status = status;
        r.headers.emplace_back("Location", std::move(location));
        return r;
    }
    static MockReply of(Action action, std::string body = {}) {
        MockReply r;
        r.action = action;
        r.body = std::move(body);
        return r;
    }
};

class MockHttpServer {
public:
    // Binding port 0 lets the kernel choose a free port, which getsockname then reads back. The
    // stop pipe exists before the accept thread starts, since that thread polls it from its first
    // pass.
    MockHttpServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (listen_fd_ < 0) throw std::runtime_error("mock server: socket failed");
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 64) != 0) {
            ::close(listen_fd_);
            throw std::runtime_error("mock server: bind/listen failed");
        }
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        if (::pipe(stop_pipe_) != 0) throw std::runtime_error("mock server: pipe failed");
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    ~MockHttpServer() { stop(); }
    MockHttpServer(const MockHttpServer&) = delete;
    MockHttpServer& operator=(const MockHttpServer&) = delete;

    // The exchange makes a second call, including the one from the destructor, return at once. The
    // single byte written is never read, so the pipe stays readable and wakes every poller: the
    // accept loop and each connection waiting in wait_readable. Connection threads are joined only
    // after the accept thread, so no new one can be added to the list in between.
    void stop() {
        if (stopped_.exchange(true)) return;
        char b = 'x';
        (void)!::write(stop_pipe_[1], &b, 1);
        if (accept_thread_.joinable()) accept_thread_.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(connection_threads_);
        }
        for (auto& t : threads) t.join();
        ::close(listen_fd_);
        ::close(stop_pipe_[0]);
        ::close(stop_pipe_[1]);
    }

    std::uint16_t port() const { return port_; }
    // The port comes from the kernel, so the URL differs from run to run.
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Replies are used in the order pushed; once they run out every request gets the default reply.
    void push(MockReply reply) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::move(reply));
    }
    void set_default(MockReply reply) {
        std::lock_guard lock(mutex_);
        default_reply_ = std::move(reply);
    }

    // A copy taken under the lock, so callers can read it while connections keep recording.
    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int connections() const { return connections_.load(); }
    // Connections whose client has hung up (seen while the server waited on them).
    int closed_by_client() const { return closed_by_client_.load(); }

    // Blocks until at least n requests have arrived or `limit` passes; true when they arrived.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
    }
    bool wait_for_client_close(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        // note_client_close raises the count under mutex_ for the same reason, even though the
        // counter is atomic.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return closed_by_client_.load() >= n; });
    }

private:
    void accept_loop() {
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
            // A failed poll, such as one cut short by a signal, simply retries.
            if (::poll(fds, 2, -1) < 0) continue;
            // The stop pipe is checked first, so stopping wins even when a connection is also
            // waiting.
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & POLLIN) == 0) continue;
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) continue;
            // The count rises before the thread starts, so connections are numbered 1, 2, 3 in
            // accept order.
            const int number = ++connections_;
            std::lock_guard lock(mutex_);
            connection_threads_.emplace_back([this, fd, number] { serve(fd, number); });
        }
    }

    // Waits for input on fd; false when the server stops first.
    bool wait_readable(int fd) {
        // Any event on fd, hang-up or error included, returns true; the following recv then sees
        // the end or the error.
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0) {
        }
        return fds[1].revents == 0;
    }

    void note_client_close() {
        {
            std::lock_guard lock(mutex_);
            ++closed_by_client_;
        }
        changed_.notify_all();
    }

    // Stalls until the client hangs up or the server stops.
    void hang(int fd) {
        char buf[4096];
        for (;;) {
            if (!wait_readable(fd)) return;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                note_client_close();
                return;
            }
        }
    }

    static bool send_all(int fd, const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
            const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // One thread per connection, serving requests in turn on it. Bytes read past one request stay
    // in buffer and begin the next, so pipelined requests are handled in order.
    void serve(int fd, int number) {
        std::string buffer;
        char chunk[65536];
        for (;;) {
            // Head.
            std::size_t head_end;
            while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
                if (!wait_readable(fd)) return finish(fd);
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    // End of stream with nothing buffered is a client hanging up between requests.
                    // A head cut off midway closes the socket without being counted.
                    if (buffer.empty()) note_client_close();
                    return finish(fd);
                }
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            RecordedRequest request;
            request.connection = number;
            const std::string head = buffer.substr(0, head_end);
            std::size_t line_end = head.find("\r\n");
            const std::string first = head.substr(0, line_end);
            const auto sp1 = first.find(' ');
            // The target is the text between the first two spaces: for "GET /a?b=1 HTTP/1.1" it is
            // "/a?b=1".
            const auto sp2 = first.find(' ', sp1 + 1);
            request.method = first.substr(0, sp1);
            request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
            std::size_t content_length = 0;
            bool close_after = false;
            // Each pass takes the line after the previous CRLF; the last line has no CRLF of its
            // own because the head was cut before "\r\n\r\n".
            while (line_end != std::string::npos && line_end < head.size()) {
                const std::size_t start = line_end + 2;
                line_end = head.find("\r\n", start);
                const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos
                                                                                          : line_end - start);
                const auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string name = line.substr(0, colon);
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                std::string lower = name;
                for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (lower == "content-length") content_length = std::stoull(value);
                // Only the exact value "close" ends the connection after the reply.
                if (lower == "connection" && value == "close") close_after = true;
                request.headers.emplace_back(std::move(name), std::move(value));
            }
            // The four bytes of the blank line are dropped together with the head.
            buffer.erase(0, head_end + 4);
            while (buffer.size() < content_length) {
                if (!wait_readable(fd)) return finish(fd);
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    note_client_close();
                    return finish(fd);
                }
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            request.body = buffer.substr(0, content_length);
            buffer.erase(0, content_length);

            MockReply reply;
            {
                std::lock_guard lock(mutex_);
                // The request is recorded before the reply is chosen or sent, so wait_for_requests
                // can return while a delayed or hanging reply is still pending.
                requests_.push_back(request);
                if (!script_.empty()) {
                    reply = std::move(script_.front());
                    script_.pop_front();
                } else {
                    reply = default_reply_;
                }
            }
            changed_.notify_all();

            using Action = MockReply::Action;
            // The delay comes after recording and applies to every action.
            if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
            if (reply.action == Action::Hang) {
                hang(fd);
                return finish(fd);
            }
            if (reply.action == Action::Close) return finish(fd);
            std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
            for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
            // Content-Length always comes last and always gives the full body size, whatever the
            // action.
            out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
            if (reply.action == Action::HangAfterHeaders || reply.action == Action::TruncateBody) {
                // Half the body, rounded down: a 10-byte body sends 5 bytes, a 7-byte body sends
                // 3.
                out += reply.body.substr(0, reply.body.size() / 2);
                send_all(fd, out);
                if (reply.action == Action::HangAfterHeaders) hang(fd);
                return finish(fd);
            }
            out += reply.body;
            // A failed send closes the connection; otherwise the loop waits on it for the next
            // request.
            if (!send_all(fd, out) || close_after) return finish(fd);
        }
    }

    static void finish(int fd) { ::close(fd); }

    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<bool> stopped_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> closed_by_client_{0};
    std::thread accept_thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::thread> connection_threads_;
    std::deque<MockReply> script_;
    // Once the script runs out, each request gets a 500 whose body says no scripted reply is left.
    MockReply default_reply_ = MockReply::text(500, "no scripted reply left");
    std::vector<RecordedRequest> requests_;
};

}  // namespace tarnwick::testing
