// The user's "when I say X, write Y" rules applied to a dictation's final text, before it is pasted and kept in the
// history. Pure functions, callable from any thread.
//
// A rule fires on whole words or phrases only: where the spoken phrase begins or ends with a letter or digit, the
// text next to it must not continue the word (so "cat" never fires inside "concatenate", nor an Arabic word inside a
// longer one). The match ignores case (Latin, Greek and Cyrillic letters; Arabic has none) and treats any run of
// white space as one space; the written text goes in exactly as typed. Where matches overlap, the longest wins, then
// the one further left. Rules with a blank side are ignored.
#pragma once

#include "config/app_config.h"

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::app {

std::string apply_replacements(std::string_view text, const std::vector<config::Replacement>& rules);

// A letter, digit, combining mark or joiner: anything that continues a word (punctuation, symbols and spaces end it).
bool is_word_character(char32_t code_point);
// The simple lower-case form used for matching.
char32_t fold_case(char32_t code_point);

}  // namespace tarnwick::app
