// HTTP client on libcurl, shared by the cloud engines, the model download and the update download.
// A client holds a connection cache (a curl share handle) so that requests of one module reuse pooled keep-alive
// connections; every transfer runs on the blocking pool and the calling task resumes on its own executor.
//
// Threads: a client is created once and may then be used from any number of tasks and threads at once. send() and
// get_streamed() are coroutines for the core-engine runtime (or any asio executor). Aborting the awaiting task stops
// the wait at once and makes the transfer itself stop within about a second on its pool thread.
//
// Usage:
//   static auto client = HttpClient::create_or_default({.request_timeout = std::chrono::seconds(20)});
//   auto reply = co_await client->send(Request::post_json(url, body_text).with_header("x-api-key", key, true));
//   if (!reply) ...             // transport failure: reply.error().message() is the client's error text
//   reply->status;              // the final response's status (redirects already followed)
//   reply->body_error;          // set when the status and headers arrived but reading the body failed
//
// Streamed download (the body never sits in memory; chunks go to the callback on a pool thread):
//   auto reply = co_await client->get_streamed(Request::get(url), [&](std::string_view chunk,
//                                                                     std::optional<std::uint64_t> total) {
//       file.write(chunk); sha.update(chunk); return true;   // false stops the transfer
//   });
// Only the body of a 2xx final response is streamed; the body of any other status is collected in reply->body.
// To stream a body into a file (with progress and an optional SHA-256), use net/file_download.h.
#pragma once

#include "runtime/error.h"
#include "runtime/runtime.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::net {

struct Header {
    std::string name;
    std::string value;
    // Sensitive headers (API keys, Authorization) are not sent on to another origin when a redirect leads there.
    bool sensitive = false;
};

// One part of a multipart/form-data body. A part with a file name is sent as a file with its content type; a part
// without one is a plain text field (no Content-Type line).
struct FormPart {
    std::string name;
    std::string data;
    std::string filename;
    std::string content_type;
};

struct Request {
    std::string method = "GET";  // "GET" or "POST" (any token curl accepts)
    std::string url;
    std::vector<Header> headers;
    std::string body;               // raw body; sent with `content_type` when method is POST
    std::string content_type;       // Content-Type of `body`; empty: none
    std::vector<FormPart> form;     // non-empty: a multipart/form-data body in this order (`body` is ignored)

    static Request get(std::string url);
    static Request post_json(std::string url, std::string json_text);
    static Request post_form(std::string url, std::vector<FormPart> parts);
    Request&& with_header(std::string name, std::string value, bool sensitive = false) &&;
    Request& with_header(std::string name, std::string value, bool sensitive = false) &;
};

struct Response {
    long status = 0;
    std::vector<Header> headers;  // the final response's header lines in arrival order, names as sent
    std::string body;             // whole body (empty for a streamed 2xx body)
    // The status line and headers arrived but the body could not be read completely (time-out, connection lost,
    // size limit). `body` then holds what did arrive.
    std::optional<runtime::Error> body_error;

    // First header with this name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    // "404 Not Found": the number and the standard reason phrase from reason_phrase().
    std::string status_text() const;
};

// The standard reason phrase of a status code ("Not Found"), or an empty text for a code without one. Taken from a
// fixed table: the server's own status line text is never used.
std::string_view reason_phrase(long status);
// "{status} {reason}", or just the number when the code has no standard phrase.
std::string status_text(long status);

struct ClientSettings {
    // Whole request: connect, send, receive the full body (redirects included). Zero: no limit.
    std::chrono::milliseconds request_timeout{0};
    // Connecting alone. Zero: curl's default (300 s), still bounded by request_timeout.
    std::chrono::milliseconds connect_timeout{0};
    // Stall detection: the transfer fails when fewer than low_speed_bytes_per_s bytes per second move for
    // low_speed_time. Zero time: off.
    std::size_t low_speed_bytes_per_s = 1;
    std::chrono::seconds low_speed_time{0};
    // Pooled idle connections older than this are not reused.
    std::chrono::seconds pool_idle_timeout{90};
    // TCP keep-alive probes after this idle time (and at this interval). Zero: off.
    std::chrono::seconds tcp_keepalive{60};
    // Redirects followed (http and https only). Zero: a 3xx is returned as the response.
    int max_redirects = 10;
    // Largest body kept in memory; a longer body ends with body_error.
    std::size_t max_body_bytes = 64u << 20;
};

// Receives each chunk of a streamed 2xx body on a pool thread, with the total size when the server declared it.
// Returning false stops the transfer (the request then fails with "transfer stopped by the receiver").
// After an abort of the awaiting task a chunk already being delivered still completes on the pool thread, so the
// callback must own (or share ownership of) whatever it writes to.
using ChunkFn = std::function<bool(std::string_view chunk, std::optional<std::uint64_t> total)>;

// Always held by std::shared_ptr (the factories return one): a transfer keeps its client alive.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
    // Fails only when libcurl cannot provide a connection cache.
    static runtime::Result<std::shared_ptr<HttpClient>> create(const ClientSettings& settings);
    // The client with `settings`, or else one with the default settings (and, if even the cache fails, one
    // without pooling). Never fails.
    static std::shared_ptr<HttpClient> create_or_default(const ClientSettings& settings);

    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Performs the request (following redirects) and returns the final response, or the transport error (could not
    // connect, time-out before the headers arrived, invalid URL or header value, too many redirects).
    runtime::Task<runtime::Result<Response>> send(Request request) const;
    // As send(), but a 2xx body goes chunk by chunk to `on_chunk` instead of into Response::body.
    runtime::Task<runtime::Result<Response>> get_streamed(Request request, ChunkFn on_chunk) const;

    // The same transfers, blocking the calling thread (for code that already runs on the blocking pool).
    // `cancelled`, when given, is polled and stops the transfer once it turns true.
    runtime::Result<Response> send_blocking(const Request& request, const ChunkFn* on_chunk = nullptr,
                                            const std::atomic<bool>* cancelled = nullptr) const;

    // Opens a connection to `url`'s host in the background (name lookup, TCP, TLS) into the connection cache and
    // returns at once, so that a request about to be sent there skips those round trips. No request is sent: the
    // attempt stops once connected. A connection the server multiplexes (HTTP/2) stays in the cache for the next
    // request; for HTTP/1.1 the name and the TLS session stay cached. Failures are ignored; while one warm-up runs
    // another is skipped, and it gives up after WARM_UP_CONNECT_LIMIT.
    void warm_up(std::string url) const;
    static constexpr std::chrono::milliseconds WARM_UP_CONNECT_LIMIT{5000};

    const ClientSettings& settings() const { return settings_; }
    // True when this client pools connections (false only for the last-resort fallback).
    bool pooled() const;

private:
    struct Share;
    HttpClient(ClientSettings settings, std::unique_ptr<Share> share);
    runtime::Task<runtime::Result<Response>> perform(Request request, const ChunkFn* on_chunk) const;

    ClientSettings settings_;
    std::unique_ptr<Share> share_;
    mutable std::atomic<bool> warming_{false};
};

}  // namespace tarnwick::net
