#include "config/vocabulary.h"

#include "runtime/text.h"

namespace tarnwick::config {

namespace {

// A line break or other control character would let an entry leave its line inside a prompt.
bool breaks_lines(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = runtime::decode_utf8_at(text, i);
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029) return true;
    }
    return false;
}

// The first characters of an entry, for a message that names it.
std::string quoted_start(std::string_view text) {
    std::string out;
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size() && count < 30; ++count) {
        const std::size_t from = i;
        runtime::decode_utf8_at(text, i);
        out.append(text.substr(from, i - from));
    }
    if (count == 30 && out.size() < text.size()) out += "…";
    return "\"" + out + "\"";
}

std::string count_text(std::size_t n) { return std::to_string(n); }

}  // namespace

std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) runtime::decode_utf8_at(text, i);
    return count;
}

std::optional<std::string> word_lists_problem(const AppConfig& config) {
    if (config.vocabulary.size() > kMaxVocabularyEntries) {
        return "The vocabulary holds at most " + count_text(kMaxVocabularyEntries) + " entries.";
    }
    std::size_t total = 0;
    for (const std::string& entry : config.vocabulary) {
        if (breaks_lines(entry)) return "Vocabulary entry " + quoted_start(entry) + " must fit on one line.";
        const std::size_t length = character_count(runtime::trim_unicode(entry));
        if (length > kMaxVocabularyEntryLength) {
            return "Vocabulary entry " + quoted_start(entry) + " is longer than " +
                   count_text(kMaxVocabularyEntryLength) + " characters.";
        }
        total += length;
    }
    if (total > kMaxVocabularyTotalLength) {
        return "The vocabulary entries add up to more than " + count_text(kMaxVocabularyTotalLength) +
               " characters.";
    }
    if (config.replacements.size() > kMaxReplacements) {
        return "At most " + count_text(kMaxReplacements) + " replacement rules are allowed.";
    }
    for (const Replacement& rule : config.replacements) {
        if (breaks_lines(rule.from) || breaks_lines(rule.to)) {
            return "Replacement " + quoted_start(rule.from) + " must fit on one line.";
        }
        if (character_count(runtime::trim_unicode(rule.from)) > kMaxReplacementFromLength) {
            return "Replacement " + quoted_start(rule.from) + ": what you say is longer than " +
                   count_text(kMaxReplacementFromLength) + " characters.";
        }
        if (character_count(rule.to) > kMaxReplacementToLength) {
            return "Replacement " + quoted_start(rule.from) + ": what is written is longer than " +
                   count_text(kMaxReplacementToLength) + " characters.";
        }
    }
    return std::nullopt;
}

std::vector<std::string> within_vocabulary_limits(std::vector<std::string> entries) {
    std::vector<std::string> kept;
    std::size_t total = 0;
    for (std::string& entry : entries) {
        if (kept.size() == kMaxVocabularyEntries) break;
        std::string trimmed = runtime::trim_unicode(entry);
        const std::size_t length = character_count(trimmed);
        if (length == 0 || length > kMaxVocabularyEntryLength || breaks_lines(trimmed)) continue;
        if (total + length > kMaxVocabularyTotalLength) break;
        total += length;
        kept.push_back(std::move(trimmed));
    }
    return kept;
}

std::vector<Replacement> within_replacement_limits(std::vector<Replacement> rules) {
    std::vector<Replacement> kept;
    for (Replacement& rule : rules) {
        if (kept.size() == kMaxReplacements) break;
        if (breaks_lines(rule.from) || breaks_lines(rule.to)) continue;
        if (character_count(runtime::trim_unicode(rule.from)) > kMaxReplacementFromLength) continue;
        if (character_count(rule.to) > kMaxReplacementToLength) continue;
        kept.push_back(std::move(rule));
    }
    return kept;
}

}  // namespace tarnwick::config
