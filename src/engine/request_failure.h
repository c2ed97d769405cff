// Why a cloud engine's request failed, kept apart from the error text: enough to tell the user in plain words what
// went wrong ("The Gemini key was refused") and to decide whether sending the clip again may help (a dropped
// connection, a busy server) or cannot (a refused key, a bad request). Pure functions; any thread.
#pragma once

#include "net/http_client.h"
#include "runtime/error.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::engine {

struct RequestFailure {
    enum class Kind {
        None,      // nothing known (a local failure, or no request made)
        Connect,   // the host could not be reached (refused, unreachable, no name)
        Reset,     // the connection broke while the request or its answer was under way
        Timeout,   // no complete answer in time
        Status,    // the API answered with an error status
        EmptyKey,  // no key set for the engine
    };
    Kind kind = Kind::None;
    std::string engine;  // "Gemini", "OpenAI", "Claude"
    long status = 0;     // Kind::Status
    // The API's own status word ("INTERNAL", "UNAVAILABLE") when its error body names one.
    std::string api_status;
    bool key_refused = false;
    std::optional<std::chrono::milliseconds> retry_after;

    static RequestFailure of(std::string engine, Kind kind = Kind::None, long status = 0) {
        RequestFailure failure;
        failure.engine = std::move(engine);
        failure.kind = kind;
        failure.status = status;
        return failure;
    }
};

// A transport error (the HTTP client's text for a failed transfer) as a failure.
RequestFailure transport_failure(std::string engine, const runtime::Error& error);
// An error status with its body (the key already redacted) as a failure; reads Retry-After.
RequestFailure status_failure(std::string engine, const net::Response& reply, std::string_view body);

// Retry-After as delta-seconds; an HTTP date or anything else gives nothing.
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value);

// A failure worth sending the clip again for: connection refused or reset, time-out, 408, 429, 500, 502, 503, 504.
bool is_transient(const RequestFailure& failure);

// The reason in a user's words; `fallback` (the error's own message) where the failure tells nothing more.
std::string describe(const RequestFailure& failure, std::string_view fallback);

struct RetryPolicy {
    int max_attempts = 3;                      // the first and two more
    std::chrono::milliseconds budget{20000};   // counted from the release of the key
    std::chrono::milliseconds first_backoff{1000};
};

// The wait before the next attempt after `attempts_made` attempts, `elapsed` after the release; nothing when the
// clip should not be sent again. Retry-After is honoured, capped at what is left of the budget.
std::optional<std::chrono::milliseconds> retry_delay(const RequestFailure& failure, int attempts_made,
                                                     std::chrono::milliseconds elapsed, const RetryPolicy& policy = {});

}  // namespace tarnwick::engine
