#include "updater/version.h"

#include <charconv>

namespace tarnwick::updater {

std::vector<std::uint64_t> parse_ver(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    std::vector<std::uint64_t> numbers;
    auto take_piece = [&numbers](std::string_view piece) {
        if (piece.empty()) return;
        for (char c : piece) {
            if (c < '0' || c > '9') return;
        }
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (error == std::errc() && end == piece.data() + piece.size()) numbers.push_back(value);
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.' || text[i] == '-' || text[i] == '+') {
            take_piece(text.substr(start, i - start));
            start = i + 1;
        }
    }
    while (numbers.size() < 3) numbers.push_back(0);
    return numbers;
}

bool is_newer_version(std::string_view a, std::string_view b) {
    // Lexicographic order on the number lists is exactly the rule: first difference decides, else longer wins.
    return parse_ver(a) > parse_ver(b);
}

}  // namespace tarnwick::updater
