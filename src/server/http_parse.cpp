#include "server/http_parse.h"

#include "runtime/text.h"

#include <algorithm>
#include <charconv>

namespace tarnwick::server {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Splits at LF; one CR before each LF is dropped. A final line without LF is included when not empty.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!fn(line)) return;
        if (last) return;
        start = end + 1;
    }
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// An unsigned 64-bit decimal number with an optional leading '+', nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::size_t> find_head_end(std::string_view bytes, std::size_t from) {
    if (bytes.size() < kHeadEnd.size() || from > bytes.size()) return std::nullopt;
    const std::size_t at = bytes.find(kHeadEnd, from);
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

std::size_t body_start(std::string_view bytes) {
    if (auto end = find_head_end(bytes)) return *end + kHeadEnd.size();
    return bytes.size() + kHeadEnd.size();
}

std::optional<RequestLine> parse_request_line(std::string_view request_text) {
    std::string_view first = request_text.substr(0, std::min(request_text.find('\n'), request_text.size()));
    std::vector<std::string> words;
    std::size_t i = 0;
    std::size_t word_start = std::string_view::npos;
    while (i < first.size() && words.size() < 2) {
        const std::size_t at = i;
        const char32_t cp = runtime::decode_utf8_at(first, i);
        if (runtime::is_unicode_space(cp)) {
            if (word_start != std::string_view::npos) {
                words.emplace_back(first.substr(word_start, at - word_start));
                word_start = std::string_view::npos;
            }
        } else if (word_start == std::string_view::npos) {
            word_start = at;
        }
    }
    if (words.size() < 2 && word_start != std::string_view::npos) words.emplace_back(first.substr(word_start));
    if (words.size() < 2) return std::nullopt;
    return RequestLine{std::move(words[0]), std::move(words[1])};
}

std::uint64_t declared_content_length(std::string_view request_text) {
    constexpr std::string_view kName = "content-length:";
    std::uint64_t length = 0;
    for_each_line(request_text, [&](std::string_view line) {
        if (line.size() < kName.size() || !iequals(line.substr(0, kName.size()), kName)) return true;
        std::string_view value = line.substr(kName.size());
        value = value.substr(0, std::min(value.find(':'), value.size()));
        length = parse_u64(runtime::trim_unicode(value)).value_or(0);
        return true;
    });
    return length;
}

std::vector<std::string> header_values(std::string_view request_text, std::string_view name) {
    std::vector<std::string> values;
    bool first_line = true;
    for_each_line(request_text, [&](std::string_view line) {
        if (first_line) {
            first_line = false;
            return true;
        }
        if (line.empty()) return false;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        if (iequals(runtime::trim_ascii(line.substr(0, colon)), name)) {
            values.push_back(runtime::trim_ascii(line.substr(colon + 1)));
        }
        return true;
    });
    return values;
}

bool sender_allowed(std::string_view request_text, std::uint16_t port) {
    const std::string port_text = std::to_string(port);
    for (const auto& host : header_values(request_text, "host")) {
        const std::string h = lower_ascii(host);
        if (h != "127.0.0.1:" + port_text && h != "localhost:" + port_text) return false;
    }
    for (const auto& origin : header_values(request_text, "origin")) {
        const std::string o = lower_ascii(origin);
        if (o != "http://127.0.0.1:" + port_text && o != "http://localhost:" + port_text) return false;
    }
    return true;
}

}  // namespace tarnwick::server
