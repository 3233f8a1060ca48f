#pragma once
// Reader and writer for the storage file's text: a RON map of text keys to
// text values.
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace corvina::startup::ron {

using TextMap = std::map<std::string, std::string, std::less<>>;

// Accepts white space, line and (nested) block comments, trailing commas,
// escaped and raw strings. Errors read "{line}:{column}: {what}". A key that
// occurs twice keeps its last value.
std::expected<TextMap, std::string> read_text_map(std::string_view text);

// Pretty layout: "{", one line per entry indented by four spaces ending in a
// comma, "}"; "{}" for an empty map; no line break after the closing brace.
std::string write_text_map(const TextMap& map);

}  // namespace corvina::startup::ron
