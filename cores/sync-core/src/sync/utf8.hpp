#pragma once
// UTF-8 decoding and encoding, and the Unicode White_Space set with the
// trimming built on it. Decoding is strict: only well-formed UTF-8 yields a
// scalar value, so a reader that must say where bad bytes stand keeps its
// own position and asks `decode` at that position.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvina::sync::utf8 {

struct Decoded {
  char32_t scalar;
  std::size_t length;  // bytes taken, 1 to 4
};

// The scalar value encoded at `text[pos]` (pos < text.size()). None for a
// continuation or impossible lead byte, a sequence cut short by the end of
// the text or by a byte that does not continue it, an overlong form, a
// surrogate and a value past U+10FFFF.
std::optional<Decoded> decode(std::string_view text, std::size_t pos);

bool is_valid(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, one for each
// maximal subpart (the longest start of a well-formed sequence), as Unicode
// recommends; valid text comes back unchanged. For text from outside that is
// shown or written where only UTF-8 may stand.
std::string to_valid(std::string_view text);

// Appends the UTF-8 form of `scalar`, which must be a Unicode scalar value.
void append(std::string& out, char32_t scalar);

// The characters with the Unicode White_Space property: U+0009 to U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
bool is_white_space(char32_t c);

// Drop Unicode white space from the start, the end or both ends; inner white
// space stays. Bytes that are not valid UTF-8 stop the trimming where they
// stand, so a text that is not entirely white space never trims to empty.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

// The longest start of `text` of at most `max_bytes` bytes that does not end
// inside a well-formed character; the whole text when it is short enough.
std::string_view head(std::string_view text, std::size_t max_bytes);

// A value from outside that stands for a text (an environment variable):
// trimmed of Unicode white space; none when it is not valid UTF-8 or
// nothing is left.
std::optional<std::string> trimmed_text(std::string_view raw);

// For fixed keywords and device names, where only ASCII space and letters
// carry meaning: drops ' ', \t, \n, \v, \f and \r from both ends, and
// lowers A to Z only.
std::string_view trim_ascii(std::string_view text);
std::string ascii_lower(std::string_view text);
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace corvina::sync::utf8
