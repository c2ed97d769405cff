// The replacement rules on a dictation's final text: whole words only in every script, case ignored on the spoken
// side and kept on the written side, overlapping rules, punctuation beside the words, and rules that must not fire.
#include "app/text_replacements.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::app {
namespace {

using config::Replacement;

struct Case {
    const char* name;
    std::string text;
    std::vector<Replacement> rules;
    std::string expected;
};

TEST(TextReplacements, TableOfCases) {
    const std::vector<Case> cases = {
        {"whole word, written as typed", "send it to tarnwick today", {{"tarnwick", "TarnWick"}},
         "send it to TarnWick today"},
        {"case of the spoken side ignored", "CAT and Cat and cat", {{"cat", "dog"}}, "dog and dog and dog"},
        {"never inside a longer word", "concatenate the cats, cat", {{"cat", "dog"}}, "concatenate the cats, dog"},
        {"digits continue a word", "cat5 and 5cat and cat", {{"cat", "dog"}}, "cat5 and 5cat and dog"},
        {"underscore continues a word", "my_var and var", {{"var", "value"}}, "my_var and value"},
        {"punctuation next to the word", "(cat), cat. \"cat\"! cat?", {{"cat", "dog"}}, "(dog), dog. \"dog\"! dog?"},
        {"a phrase matches across any white space", "new\u00A0line and new \t line", {{"new line", "\\n"}},
         "\\n and \\n"},
        {"a phrase needs its whole words", "renew line and new liner", {{"new line", "X"}}, "renew line and new liner"},
        {"Arabic word replaced", "\u0623\u0631\u0633\u0644 \u0627\u0644\u062A\u0642\u0631\u064A\u0631 \u0627\u0644\u0622\u0646",
         {{"\u0627\u0644\u062A\u0642\u0631\u064A\u0631", "report.pdf"}},
         "\u0623\u0631\u0633\u0644 report.pdf \u0627\u0644\u0622\u0646"},
        {"Arabic word not replaced inside a longer word (with a prefix)",
         "\u0648\u0627\u0644\u062A\u0642\u0631\u064A\u0631 \u0647\u0646\u0627",
         {{"\u0627\u0644\u062A\u0642\u0631\u064A\u0631", "X"}}, "\u0648\u0627\u0644\u062A\u0642\u0631\u064A\u0631 \u0647\u0646\u0627"},
        {"Arabic word with a vowel mark is a longer word", "\u0643\u062A\u0628\u064E \u0643\u062A\u0628",
         {{"\u0643\u062A\u0628", "K"}}, "\u0643\u062A\u0628\u064E K"},
        {"Arabic punctuation ends a word", "\u0645\u0631\u062D\u0628\u0627\u060C \u0645\u0631\u062D\u0628\u0627\u061F",
         {{"\u0645\u0631\u062D\u0628\u0627", "Hi"}}, "Hi\u060C Hi\u061F"},
        {"mixed Arabic and English in one phrase", "\u0627\u0641\u062A\u062D Git Hub \u0627\u0644\u0622\u0646",
         {{"git hub", "GitHub"}, {"\u0627\u0641\u062A\u062D", "open"}}, "open GitHub \u0627\u0644\u0622\u0646"},
        {"English word glued to Arabic letters is inside a word", "\u0627\u0644api api",
         {{"api", "API"}}, "\u0627\u0644api API"},
        {"non-ASCII capitals fold", "\u00C9COLE \u00E9cole \u0394\u0395\u039B\u03A4\u0391 \u041C\u041E\u0421\u041A\u0412\u0410",
         {{"\u00E9cole", "school"}, {"\u03B4\u03B5\u03BB\u03C4\u03B1", "delta"}, {"\u043C\u043E\u0441\u043A\u0432\u0430", "Moscow"}},
         "school school delta Moscow"},
        {"longest rule wins at the same start", "new york city is big",
         {{"new york", "NY"}, {"new york city", "NYC"}}, "NYC is big"},
        {"longest rule wins over one starting earlier", "the new york city hall",
         {{"the new", "X"}, {"new york city", "NYC"}}, "the NYC hall"},
        {"equal lengths: the leftmost wins", "a b c", {{"b c", "2"}, {"a b", "1"}}, "1 c"},
        {"replacements are not replaced again", "one two", {{"one", "two"}, {"two", "three"}}, "two three"},
        {"rules with a blank side are ignored", "keep every word",
         {{"", "x"}, {"   ", "x"}, {"keep", ""}, {"every", "  "}}, "keep every word"},
        {"spoken side trimmed", "say hello", {{"  hello ", "hi"}}, "say hi"},
        {"a spoken side that starts with a symbol", "use c++ and c", {{"c++", "C++"}, {"c", "C"}}, "use C++ and C"},
        {"no rules: the text as it came", "unchanged \xF0\x9F\x98\x80 text", {}, "unchanged \xF0\x9F\x98\x80 text"},
        {"an emoji ends a word", "cat\xF0\x9F\x98\x80", {{"cat", "dog"}}, "dog\xF0\x9F\x98\x80"},
        {"whole text", "cat", {{"cat", "dog"}}, "dog"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(apply_replacements(c.text, c.rules), c.expected) << c.name;
    }
}

TEST(TextReplacements, WordCharactersAndCaseFolding) {
    for (char32_t c : {U'a', U'Z', U'5', U'_', U'\u0628', U'\u064E', U'\u0661', U'\u00E9', U'\u200D', U'\u4E2D'}) {
        EXPECT_TRUE(is_word_character(c)) << static_cast<std::uint32_t>(c);
    }
    for (char32_t c : {U' ', U'.', U'-', U'\'', U'\u00A0', U'\u060C', U'\u061F', U'\u06D4', U'\u2014', U'\u201C',
                       U'\u3001', U'\U0001F600'}) {
        EXPECT_FALSE(is_word_character(c)) << static_cast<std::uint32_t>(c);
    }
    const std::vector<std::pair<char32_t, char32_t>> folds = {
        {U'A', U'a'}, {U'\u00C0', U'\u00E0'}, {U'\u00D7', U'\u00D7'}, {U'\u0100', U'\u0101'}, {U'\u0139', U'\u013A'},
        {U'\u0178', U'\u00FF'}, {U'\u0391', U'\u03B1'}, {U'\u03C2', U'\u03C3'}, {U'\u0401', U'\u0451'},
        {U'\u0410', U'\u0430'}, {U'\u1EA0', U'\u1EA1'}, {U'\u0628', U'\u0628'}, {U'\u00DF', U'\u00DF'},
    };
    for (const auto& [upper, lower] : folds) {
        EXPECT_EQ(fold_case(upper), lower) << static_cast<std::uint32_t>(upper);
        EXPECT_EQ(fold_case(lower), lower) << static_cast<std::uint32_t>(lower);
    }
}

}  // namespace
}  // namespace tarnwick::app
