// The one form of the Range header the local server answers: a single "bytes=a-b", "bytes=a-" or "bytes=-n" over a
// file of known size (what an audio element asks for while it plays and seeks). Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick::server {

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

enum class RangeAnswer { Whole, Partial, Unsatisfiable };

struct RangeDecision {
    RangeAnswer answer = RangeAnswer::Whole;
    ByteRange range;  // Partial only
};

// An empty header, or one this server does not take (several ranges, another unit, a malformed value), is answered
// with the whole file, as HTTP lets a server do; a well-formed range that lies outside the file is unsatisfiable.
RangeDecision decide_range(std::string_view header, std::uint64_t size);

}  // namespace tarnwick::server
