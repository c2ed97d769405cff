#include "app/text_replacements.h"

#include "runtime/text.h"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace tarnwick::app {

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// Punctuation and symbol blocks (and the Arabic script's own punctuation) that end a word. Everything else outside
// ASCII counts as part of a word: letters and digits of every script, and the combining marks (Arabic vowel signs
// among them) that sit on them.
constexpr Range kNonWordRanges[] = {
    {0x80, 0xBF},       // Latin-1 controls, punctuation and signs
    {0xD7, 0xD7},       // multiplication sign
    {0xF7, 0xF7},       // division sign
    {0x37E, 0x37E},     // Greek question mark
    {0x387, 0x387},     // Greek ano teleia
    {0x55A, 0x55F},     // Armenian punctuation
    {0x589, 0x58A},
    {0x5BE, 0x5BE},     // Hebrew punctuation
    {0x5C0, 0x5C0},
    {0x5C3, 0x5C3},
    {0x5F3, 0x5F4},
    {0x600, 0x60F},     // Arabic number signs, comma, date separator, signs
    {0x61B, 0x61F},     // Arabic semicolon, triple dot, question mark
    {0x66A, 0x66D},     // Arabic percent sign, separators, five-pointed star
    {0x6D4, 0x6D4},     // Arabic full stop
    {0x6DD, 0x6DE},
    {0x6E9, 0x6E9},
    {0x2000, 0x200B},   // spaces
    {0x2010, 0x206F},   // general punctuation (the zero-width joiners 200C/200D stay inside words)
    {0x20A0, 0x20CF},   // currency
    {0x2190, 0x2BFF},   // arrows, mathematical and technical symbols, box drawing, shapes, dingbats
    {0x2E00, 0x2E7F},   // supplemental punctuation
    {0x3000, 0x303F},   // CJK punctuation
    {0xFD3E, 0xFD3F},   // ornate parentheses
    {0xFE10, 0xFE1F},
    {0xFE30, 0xFE6F},   // compatibility and small forms
    {0xFF01, 0xFF0F},   // full-width punctuation
    {0xFF1A, 0xFF20},
    {0xFF3B, 0xFF40},
    {0xFF5B, 0xFF65},
    {0xFFF9, 0xFFFD},
    {0x1F000, 0x1FAFF}, // emoji and pictographs
};

bool in_ranges(char32_t c) {
    return std::any_of(std::begin(kNonWordRanges), std::end(kNonWordRanges),
                       [c](const Range& r) { return c >= r.first && c <= r.last; });
}

// One rule's spoken side, folded: a code point to match, or kSpace for a run of white space.
constexpr char32_t kSpace = 0xFFFFFFFF;

std::vector<char32_t> decode(std::string_view text, std::vector<std::size_t>* offsets = nullptr) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        if (offsets) offsets->push_back(i);
        out.push_back(runtime::decode_utf8_at(text, i));
    }
    if (offsets) offsets->push_back(text.size());
    return out;
}

std::vector<char32_t> spoken_pattern(std::string_view from) {
    std::vector<char32_t> out;
    for (char32_t c : decode(runtime::trim_unicode(from))) {
        if (runtime::is_unicode_space(c)) {
            if (out.empty() || out.back() != kSpace) out.push_back(kSpace);
        } else {
            out.push_back(fold_case(c));
        }
    }
    return out;
}

struct Match {
    std::size_t start;  // in code points of the text
    std::size_t end;
    std::size_t rule;
};

// Where `pattern` matches the folded text at `start` as a whole phrase: the end of the match.
std::optional<std::size_t> match_at(const std::vector<char32_t>& text, const std::vector<char32_t>& folded,
                                    std::size_t start, const std::vector<char32_t>& pattern) {
    std::size_t j = start;
    for (char32_t p : pattern) {
        if (p == kSpace) {
            if (j == text.size() || !runtime::is_unicode_space(text[j])) return std::nullopt;
            while (j < text.size() && runtime::is_unicode_space(text[j])) ++j;
        } else {
            if (j == text.size() || folded[j] != p) return std::nullopt;
            ++j;
        }
    }
    if (is_word_character(pattern.front()) && start > 0 && is_word_character(text[start - 1])) return std::nullopt;
    if (is_word_character(pattern.back()) && j < text.size() && is_word_character(text[j])) return std::nullopt;
    return j;
}

}  // namespace

bool is_word_character(char32_t c) {
    if (c < 0x80) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    }
    if (runtime::is_unicode_space(c)) return false;
    return !in_ranges(c);
}

char32_t fold_case(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 0x20;
    if (c < 0xC0) return c;
    if (c <= 0xDE) return c == 0xD7 ? c : c + 0x20;  // Latin-1 capitals
    if (c >= 0x100 && c <= 0x17F) {                   // Latin Extended-A: pairs, with three runs offset by one
        if (c == 0x130) return 'i';
        if (c == 0x178) return 0xFF;
        if (c == 0x17F) return 's';
        const bool odd_capitals = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (c == 0x138 || c == 0x149) return c;
        return odd_capitals ? ((c % 2 == 1) ? c + 1 : c) : ((c % 2 == 0) ? c + 1 : c);
    }
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;  // Greek capitals
    if (c == 0x3C2) return 0x3C3;                                 // final sigma
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 0x25;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 0x3F;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;  // Cyrillic capitals
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x1E00 && c <= 0x1E95) ||
        (c >= 0x1EA0 && c <= 0x1EFF)) {
        return (c % 2 == 0) ? c + 1 : c;
    }
    return c;
}

std::string apply_replacements(std::string_view text, const std::vector<config::Replacement>& rules) {
    std::vector<std::vector<char32_t>> patterns;
    std::vector<std::size_t> rule_of_pattern;
    for (std::size_t r = 0; r < rules.size(); ++r) {
        if (runtime::is_blank(rules[r].from) || runtime::is_blank(rules[r].to)) continue;
        patterns.push_back(spoken_pattern(rules[r].from));
        rule_of_pattern.push_back(r);
    }
    if (patterns.empty()) return std::string(text);

    std::vector<std::size_t> offsets;
    const std::vector<char32_t> chars = decode(text, &offsets);
    std::vector<char32_t> folded(chars.size());
    std::transform(chars.begin(), chars.end(), folded.begin(), fold_case);

    std::vector<Match> matches;
    for (std::size_t start = 0; start < chars.size(); ++start) {
        for (std::size_t p = 0; p < patterns.size(); ++p) {
            if (auto end = match_at(chars, folded, start, patterns[p])) {
                matches.push_back({start, *end, rule_of_pattern[p]});
            }
        }
    }
    // Longest first, then leftmost, then the rule listed first; each taken match blocks those it overlaps.
    std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
        if (a.end - a.start != b.end - b.start) return a.end - a.start > b.end - b.start;
        return a.start < b.start;
    });
    std::vector<bool> taken(chars.size(), false);
    std::vector<Match> chosen;
    for (const Match& m : matches) {
        if (std::any_of(taken.begin() + static_cast<std::ptrdiff_t>(m.start),
                        taken.begin() + static_cast<std::ptrdiff_t>(m.end), [](bool t) { return t; })) {
            continue;
        }
        std::fill(taken.begin() + static_cast<std::ptrdiff_t>(m.start),
                  taken.begin() + static_cast<std::ptrdiff_t>(m.end), true);
        chosen.push_back(m);
    }
    std::sort(chosen.begin(), chosen.end(), [](const Match& a, const Match& b) { return a.start < b.start; });

    std::string out;
    std::size_t copied = 0;  // code points of the text already written
    for (const Match& m : chosen) {
        out.append(text.substr(offsets[copied], offsets[m.start] - offsets[copied]));
        out += rules[m.rule].to;
        copied = m.end;
    }
    out.append(text.substr(offsets[copied]));
    return out;
}

}  // namespace tarnwick::app
