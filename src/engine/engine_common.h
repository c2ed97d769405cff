// Small pieces shared by the cloud engines: the result type, the latency rule, reading JSON replies, keeping keys
// out of error texts, and the Base64 step. Pure functions, callable from any thread.
#pragma once

#include "engine/offline.h"
#include "net/http_client.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick::engine {

// A clip: one complete WAV file image (16 kHz mono 16-bit).
using Audio = std::vector<std::uint8_t>;

// Whole milliseconds elapsed since `start`, always rounded down.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// Called between the requests of one clip. An abort reaches a task as a posted cancellation, so a reply that woke
// the task just before an abort was requested would let it start its next request anyway: yielding once lets such an
// abort land first, and the task then stops here (with the runtime's abort) instead of sending anything more.
runtime::Task<void> stop_if_aborted();

// Standard Base64 (with "+", "/" and "=" padding, no line breaks) of `bytes`, appended to `out`.
void append_base64(std::string& out, const std::uint8_t* bytes, std::size_t size);
std::string base64(const Audio& bytes);

// A reply body as text: invalid UTF-8 replaced; empty when the body could not be read completely.
std::string body_text(const net::Response& response);

// Follows object keys (strings) and array indexes (integers) from `root`; nullptr when a key is missing, a step
// indexes the wrong kind of value or an array is too short.
using JsonStep = std::variant<std::string_view, std::size_t>;
const nlohmann::json* json_path(const nlohmann::json& root, std::initializer_list<JsonStep> steps);

// Parses a reply body as JSON; the error carries the parser's message.
runtime::Result<nlohmann::json> parse_reply_json(const std::string& body);

// Compact JSON with invalid UTF-8 replaced rather than thrown on (program-built request bodies).
std::string dump_compact(const nlohmann::json& value);

// `text` with every occurrence of the (trimmed) key replaced by "[redacted]", so a reply that echoes the key cannot
// carry it into an error text or a log line. Keys shorter than 8 characters are left alone: they would match
// ordinary words.
std::string redact_key(std::string text, std::string_view key);

}  // namespace tarnwick::engine
