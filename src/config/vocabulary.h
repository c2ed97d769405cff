// The bounds on the user's vocabulary and replacement rules. Every engine request carries the vocabulary, so its
// size is kept to what a prompt can hold; the settings route refuses a record beyond the bounds with a message the
// page shows, and a file edited by hand is cut back to them on load. Lengths count characters (code points), so an
// Arabic word counts the same as an English one of as many letters. Pure functions, callable from any thread.
#pragma once

#include "config/app_config.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::config {

inline constexpr std::size_t kMaxVocabularyEntries = 200;
inline constexpr std::size_t kMaxVocabularyEntryLength = 100;
// All entries together: the transcription prompt of the cloud engine keeps only its last couple of hundred words.
inline constexpr std::size_t kMaxVocabularyTotalLength = 3000;
inline constexpr std::size_t kMaxReplacements = 200;
inline constexpr std::size_t kMaxReplacementFromLength = 100;
inline constexpr std::size_t kMaxReplacementToLength = 500;

// Characters (code points) in valid UTF-8 text.
std::size_t character_count(std::string_view text);

// The message for the first bound the record's vocabulary or replacement rules break, or nullopt when within them.
std::optional<std::string> word_lists_problem(const AppConfig& config);

// The entries trimmed, blank ones, line-breaking ones and over-long ones dropped, cut to the count and total bounds.
std::vector<std::string> within_vocabulary_limits(std::vector<std::string> entries);
// The rules cut to the count bound; rules with an over-long or line-breaking side dropped.
std::vector<Replacement> within_replacement_limits(std::vector<Replacement> rules);

}  // namespace tarnwick::config
