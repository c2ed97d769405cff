// Pure parsing of one request head: where the head ends, the request line, the declared body length (with its
// lenient rules), header lookup, and the check that a request comes from this machine's own pages or a local tool.
// No I/O here, so every rule can be exercised byte by byte (and fuzzed). Callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::server {

inline constexpr std::size_t kReadChunkBytes = 4096;
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
inline constexpr std::uint64_t kMaxBodyBytes = 16 * 1024 * 1024;

// Position of the first CR LF CR LF in `bytes`, searching from `from` (callers pass the previous end minus 3 so a
// terminator split across reads is still found).
std::optional<std::size_t> find_head_end(std::string_view bytes, std::size_t from = 0);

// Where the body begins: the first CR LF CR LF plus 4, or the byte count plus 4 when there is none (so the body is
// empty). May lie beyond the end of `bytes`.
std::size_t body_start(std::string_view bytes);

struct RequestLine {
    std::string method;
    std::string path;
};

// The first two white-space-separated words of the first line of the decoded request text; nullopt when there are
// fewer than two (the connection is then closed without a reply).
std::optional<RequestLine> parse_request_line(std::string_view request_text);

// The declared body length: every line of the text (body lines included) is looked at; the last one starting with
// "content-length:" in any letter case wins; its value (between the first and second colon, trimmed, an optional
// "+") that is not an unsigned 64-bit decimal number counts as 0.
std::uint64_t declared_content_length(std::string_view request_text);

// The trimmed values of every header named `name` (ASCII case-insensitive) in the head, that is the lines after the
// request line and before the first empty line.
std::vector<std::string> header_values(std::string_view request_text, std::string_view name);

// True when every Host header names this server (127.0.0.1:port or localhost:port) and every Origin header is
// http://127.0.0.1:port or http://localhost:port. A request with neither header is allowed.
bool sender_allowed(std::string_view request_text, std::uint16_t port);

}  // namespace tarnwick::server
