#include "server/web_server.h"

#include "engine/offline.h"
#include "runtime/logging.h"
#include "runtime/text.h"
#include "server/http_parse.h"
#include "server/responses.h"

#include <fcntl.h>

#include <array>
#include <charconv>
#include <future>

namespace tarnwick::server {

using asio::ip::tcp;

struct WebServer::State {
    ServerOptions options;
    ServerContext context;
    Router router = build_router();
    std::optional<tcp::acceptor> acceptor;
};

namespace {

// Sockets must not leak into the processes the application starts (the worker, a restarted instance).
void set_close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

struct ReadOutcome {
    std::size_t bytes = 0;  // 0 with !idle: end of stream or a failed read
    bool idle = false;      // nothing arrived within the idle limit
};

// The idle limit of one connection: one timer re-armed for every read. A generation number keeps a wake-up that was
// already queued when its read completed from touching a later read, and `socket` is cleared when the connection
// ends, so a late wake-up never reaches a closed socket.
struct IdleWatch {
    IdleWatch(tcp::socket& s, std::chrono::steady_clock::duration limit)
        : socket(&s), timer(s.get_executor()), idle(limit) {}
    tcp::socket* socket;
    asio::steady_timer timer;
    std::chrono::steady_clock::duration idle;
    std::uint64_t generation = 0;
    bool fired = false;
};

// Reads one connection. Every read first asks the socket directly (non-blocking) and waits for readiness only once
// the socket itself has said it has nothing: asio's edge-triggered reactor stops reading speculatively after a short
// read, so a peer's end of stream that arrived together with its last bytes would otherwise raise no new event and
// leave the read waiting for the idle limit. The end of the stream, once seen, is remembered for later reads.
class Reader {
public:
    Reader(tcp::socket& socket, std::chrono::steady_clock::duration idle)
        : watch_(std::make_shared<IdleWatch>(socket, idle)) {
        std::error_code ignored;
        socket.non_blocking(true, ignored);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() {
        watch_->socket = nullptr;
        ++watch_->generation;
        watch_->timer.cancel();
    }

    runtime::Task<ReadOutcome> read_some(std::array<char, kReadChunkBytes>& buf) {
        if (ended_) co_return ReadOutcome{};
        for (;;) {
            std::error_code ec;
            const std::size_t n = watch_->socket->read_some(asio::buffer(buf), ec);
            if (!ec) co_return ReadOutcome{n, false};
            if (ec != asio::error::would_block && ec != asio::error::try_again) {
                ended_ = true;  // end of stream or a failed read
                co_return ReadOutcome{};
            }
            if (!co_await wait_readable()) co_return ReadOutcome{0, true};
        }
    }

private:
    // Waits until the socket has something to read (or has ended); false when the idle limit passed first.
    runtime::Task<bool> wait_readable() {
        const std::uint64_t generation = ++watch_->generation;
        watch_->timer.expires_after(watch_->idle);
        watch_->timer.async_wait([watch = watch_, generation](const std::error_code& ec) {
            if (ec || watch->generation != generation || watch->socket == nullptr) return;
            watch->fired = true;
            std::error_code ignored;
            watch->socket->cancel(ignored);
        });
        std::error_code ec;
        co_await watch_->socket->async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        ++watch_->generation;
        watch_->timer.cancel();
        co_return !watch_->fired;
    }

    std::shared_ptr<IdleWatch> watch_;
    bool ended_ = false;
};

runtime::Task<bool> write_all(tcp::socket& socket, std::string_view bytes) {
    std::error_code ec;
    co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

// After an early refusal the client may still be sending; reading a bounded amount before closing keeps the kernel
// from resetting the connection before the client has read the reply.
runtime::Task<void> refuse(tcp::socket& socket, Reader& reader, std::string reply) {
    if (!co_await write_all(socket, reply)) co_return;
    std::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, kReadChunkBytes> buf{};
    constexpr std::size_t kDrainLimit = 1024 * 1024;
    std::size_t drained = 0;
    while (drained < kDrainLimit) {
        const auto got = co_await reader.read_some(buf);
        if (got.bytes == 0) break;
        drained += got.bytes;
    }
}

runtime::Task<void> stream_events(tcp::socket& socket, runtime::BroadcastReceiver& receiver) {
    for (;;) {
        auto message = co_await receiver.recv();
        if (!message) co_return;  // lagged or closed: the page's client reconnects with a fresh receiver
        if (!co_await write_all(socket, event_frame(*message))) co_return;
    }
}

// The first value of a header in the head, or an empty text.
std::string first_header(std::string_view request_text, std::string_view name) {
    auto values = header_values(request_text, name);
    return values.empty() ? std::string() : std::move(values.front());
}

runtime::Task<void> serve_connection(std::shared_ptr<WebServer::State> state, tcp::socket socket,
                                     runtime::BroadcastReceiver receiver) {
    Reader reader(socket, state->options.idle_timeout);
    std::array<char, kReadChunkBytes> buf{};
    std::string received;

    // The head: until CR LF CR LF, the end of the stream, or the cap.
    std::optional<std::size_t> head_end;
    for (;;) {
        const auto got = co_await reader.read_some(buf);
        if (got.idle) co_return;
        if (got.bytes == 0) break;
        const std::size_t scan_from = received.size() >= 3 ? received.size() - 3 : 0;
        received.append(buf.data(), got.bytes);
        head_end = find_head_end(received, scan_from);
        if (head_end || received.size() > kMaxHeadBytes) break;
    }
    const std::size_t head_bytes = head_end ? *head_end + 4 : received.size();
    if (head_bytes > kMaxHeadBytes) {
        co_await refuse(socket, reader, head_too_large());
        co_return;
    }

    const std::string text = runtime::utf8_lossy(received);
    auto line = parse_request_line(text);
    if (!line) co_return;

    const std::uint64_t declared = declared_content_length(text);
    if (declared > kMaxBodyBytes) {
        co_await refuse(socket, reader, body_too_large());
        co_return;
    }
    const std::size_t start = body_start(received);
    auto body_received = [&] { return received.size() > start ? received.size() - start : std::size_t{0}; };
    while (body_received() < declared) {
        const auto got = co_await reader.read_some(buf);
        if (got.idle) co_return;
        if (got.bytes == 0) break;
        received.append(buf.data(), got.bytes);
    }

    Request request{std::move(line->method), std::move(line->path),
                    start < received.size() ? runtime::utf8_lossy(std::string_view(received).substr(start)) : "",
                    first_header(text, "range")};
    received.clear();
    received.shrink_to_fit();

    Reply reply;
    if (!sender_allowed(text, state->context.port)) {
        reply = forbidden();
    } else if (const Handler* handler = state->router.find(request.method, request.path)) {
        if (const auto* sync = std::get_if<SyncHandler>(handler)) {
            reply = (*sync)(request, state->context);
        } else {
            reply = co_await std::get<AsyncHandler>(*handler)(request, state->context);
        }
    } else {
        reply = not_found();
    }

    if (!co_await write_all(socket, reply.bytes)) co_return;
    if (!reply.tail.empty() && !co_await write_all(socket, reply.tail)) co_return;
    if (reply.event_stream) {
        co_await stream_events(socket, receiver);
        co_return;
    }
    if (reply.after_write) reply.after_write();
    std::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
}

runtime::Task<void> accept_loop(std::shared_ptr<WebServer::State> state) {
    auto& acceptor = *state->acceptor;
    for (;;) {
        std::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            acceptor.close(ec);
            co_return;
        }
        set_close_on_exec(socket.native_handle());
        runtime::spawn(state->context.executor,
                       serve_connection(state, std::move(socket), state->context.events.subscribe()), "connection");
    }
}

// "127.0.0.1:19842" -> endpoint.
runtime::Result<tcp::endpoint> parse_socket_address(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return runtime::fail("invalid socket address syntax");
    std::error_code ec;
    const auto address = asio::ip::make_address_v4(text.substr(0, colon), ec);
    std::uint16_t port = 0;
    const char* first = text.data() + colon + 1;
    const char* last = text.data() + text.size();
    const auto [end, perr] = std::from_chars(first, last, port);
    if (ec || perr != std::errc() || end != last || first == last) return runtime::fail("invalid socket address syntax");
    return tcp::endpoint(address, port);
}

runtime::Error os_error(const char* what, const std::error_code& ec) {
    return runtime::Error(what, runtime::Error(ec.message()));
}

}  // namespace

WebServer::WebServer(config::SharedConfigHandle config, runtime::BroadcastSender events,
                     history::HistoryManager history, std::uint16_t port, ServerOptions options)
    : state_(std::make_shared<State>()) {
    state_->options = options;
    state_->context.config = std::move(config);
    state_->context.events = std::move(events);
    state_->context.history = std::move(history);
    state_->context.port = port;
    state_->context.preload_model = [](std::string model) { engine::OfflineEngine::preload_model(std::move(model)); };
}

ServerContext& WebServer::context() { return state_->context; }
std::uint16_t WebServer::port() const { return state_->context.port; }

runtime::Status WebServer::start(const runtime::Executor& executor) {
    auto endpoint = parse_socket_address("127.0.0.1:" + std::to_string(state_->context.port));
    if (!endpoint) return std::unexpected(endpoint.error());

    tcp::acceptor acceptor(executor);
    std::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (ec) return std::unexpected(os_error("Failed to create the listening socket", ec));
    set_close_on_exec(acceptor.native_handle());
    std::error_code ignored;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
    acceptor.bind(*endpoint, ec);
    if (ec) return std::unexpected(os_error("Failed to bind the listening socket", ec));
    acceptor.listen(1024, ec);
    if (ec) return std::unexpected(os_error("Failed to listen", ec));

    state_->context.port = acceptor.local_endpoint(ignored).port();
    state_->context.executor = executor;
    state_->acceptor.emplace(std::move(acceptor));
    state_->context.close_listener = [weak = std::weak_ptr<State>(state_), executor] {
        auto done = std::make_shared<std::promise<void>>();
        auto closed = done->get_future();
        asio::post(executor, [weak, done] {
            if (auto state = weak.lock()) {
                std::error_code ec;
                if (state->acceptor) state->acceptor->close(ec);
            }
            done->set_value();
        });
        closed.wait_for(std::chrono::seconds(1));
    };

    runtime::logger("tarnwick_engine::server")
        ->info("🌐 Tarnwick Settings Dashboard running at: http://127.0.0.1:{}", state_->context.port);
    runtime::spawn(executor, accept_loop(state_), "accept loop");
    return {};
}

}  // namespace tarnwick::server
