// Streamed HTTP GET for the updater (libcurl): the manifest and the update image. Blocking: run it on the blocking
// pool (runtime::run_blocking), never on the core-engine thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tarnwick::updater {

struct GetHandlers {
    // Once, when the final response's head is in: its status code and Content-Length (-1 when none was sent).
    // Returning false ends the transfer.
    std::function<bool(long status, std::int64_t content_length)> on_response;
    // Each piece of the body as it arrives. Returning false ends the transfer.
    std::function<bool(std::string_view chunk)> on_chunk;
};

struct GetFailure {
    enum class Stage {
        setup,    // the client could not be built
        stopped,  // a handler returned false
        connect,  // no response arrived (connection, TLS, time-out before the head)
        body,     // the body stream failed after the head
    };
    Stage stage = Stage::connect;
    std::string message;  // the client's description
};

// Follows redirects; `timeout` covers the whole request, body included.
std::expected<void, GetFailure> http_get(const std::string& url, std::chrono::seconds timeout,
                                         const GetHandlers& handlers);

// "404 Not Found": the code and its standard reason phrase.
std::string status_text(long status);

}  // namespace tarnwick::updater
