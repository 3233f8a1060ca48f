#pragma once
// Small UTF-8 helpers shared by the settings code: validation, the Unicode
// White_Space set used for trimming, and ASCII-only lower-casing.
#include <string>
#include <string_view>

namespace corvina::startup {

bool is_valid_utf8(std::string_view text);

// The characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Drops leading and trailing Unicode white space; inner white space stays.
// Bytes that are not valid UTF-8 stop the trimming where they stand.
std::string_view trim_unicode(std::string_view text);

// Lower-cases A to Z only.
std::string ascii_lower(std::string_view text);

}  // namespace corvina::startup
