#include "server/byte_range.h"

#include <algorithm>
#include <charconv>

namespace tarnwick::server {

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::optional<std::uint64_t> number(std::string_view text) {
    text = trimmed(text);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

RangeDecision decide_range(std::string_view header, std::uint64_t size) {
    header = trimmed(header);
    constexpr std::string_view kUnit = "bytes=";
    if (header.size() < kUnit.size() || header.substr(0, kUnit.size()) != kUnit) return {};
    const std::string_view spec = trimmed(header.substr(kUnit.size()));
    if (spec.find(',') != std::string_view::npos) return {};
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return {};
    const std::string_view from = trimmed(spec.substr(0, dash));
    const std::string_view to = trimmed(spec.substr(dash + 1));
    RangeDecision out;
    if (from.empty()) {
        // The last n bytes.
        const auto count = number(to);
        if (!count) return {};
        if (*count == 0 || size == 0) return {RangeAnswer::Unsatisfiable, {}};
        const std::uint64_t n = std::min(*count, size);
        return {RangeAnswer::Partial, {size - n, size - 1}};
    }
    const auto first = number(from);
    if (!first) return {};
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!to.empty()) {
        const auto given = number(to);
        if (!given || *given < *first) return {};
        last = std::min(*given, last);
    }
    if (*first >= size) return {RangeAnswer::Unsatisfiable, {}};
    out.answer = RangeAnswer::Partial;
    out.range = {*first, last};
    return out;
}

}  // namespace tarnwick::server
