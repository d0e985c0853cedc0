#pragma once
// Unicode helpers: white space is the White_Space property, "characters" are scalar values.
#include <cstddef>
#include <string>
#include <string_view>

namespace porvane::text {

bool is_white_space(char32_t c);
// Removes White_Space characters from both ends of UTF-8 text (invalid bytes are not space).
std::string_view trim(std::string_view s);
bool valid_utf8(std::string_view s);
// Number of Unicode scalar values (an invalid byte counts as one).
std::size_t char_count(std::string_view s);
// The first n characters.
std::string_view first_chars(std::string_view s, std::size_t n);
// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i. Invalid bytes give U+FFFD
// and advance by one.
char32_t next_char(std::string_view s, std::size_t& i);
std::string encode_utf8(char32_t c);

}  // namespace porvane::text
