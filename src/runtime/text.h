// UTF-8 text helpers shared by the modules: validation, lossy decoding, Unicode white space.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::runtime {

bool is_valid_utf8(std::string_view text);
// Replaces every invalid UTF-8 sequence with U+FFFD (one replacement per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);
// Unicode White_Space property.
bool is_unicode_space(char32_t code_point);
// Leading and trailing Unicode white space removed. Invalid UTF-8 bytes count as non-space.
std::string trim_unicode(std::string_view text);
// True when the text is empty after trim_unicode.
bool is_blank(std::string_view text);
// ASCII white space trim (space, \t, \n, \r, \f, \v).
std::string trim_ascii(std::string_view text);

// The UTF-8 bytes of one code point.
std::string encode_utf8(char32_t code_point);

// Decodes the code point at `i` (advancing it); returns U+FFFD for an invalid sequence, consuming one byte.
char32_t decode_utf8_at(std::string_view text, std::size_t& i);

}  // namespace tarnwick::runtime
