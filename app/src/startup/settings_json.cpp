/*
 * Converts the settings record to JSON text and back. Writing emits the fields in a fixed order.
 * Reading starts in read_document(), which picks the object or the list form; both forms turn a
 * key or a position into a field index and hand it to read_field(), which calls the reader for
 * that field's type. One Reader carries the position through all of these, and the first error is
 * passed straight up. Values are checked for type and not for sensible range, so sanitize()
 * remains the caller's task.
 */
#include "startup/settings_json.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <span>

#include "sync/text.hpp"
#include "sync/utf8.hpp"

namespace corvina::startup::settings_json {

namespace {

// ---- writing ----

void append_float(std::string& out, float value) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  out += text;
  // to_chars gives the shortest text that reads back to the same float, so 1.0 comes out as "1"
  // and gets ".0" added to stay recognisable as a float. A text with an exponent is left alone,
  // since ".0" after it would not be valid JSON.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// The widening matters for the octave: std::int8_t is a character type and could otherwise be
// taken for a letter instead of a number.
template <typename T>
void append_integer(std::string& out, T value) {
  out += sync::display(static_cast<long long>(value));
}

void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::append_string(out, *text);
  } else {
    out += "null";
  }
}

// ---- reading ----

using json::Reader;
using json::Result;

// A text read from the file as an error shows it: cut to the reader's limit,
// so that a runaway string in the file cannot make a notice of megabytes.
std::string shown(std::string_view text) {
  std::string out(sync::utf8::head(text, kMaxSettingsTextBytes));
  if (out.size() < text.size()) out += "\u2026";
  return out;
}

// Always returns an error. The offending value is read first so that it can be named, and if it is
// itself malformed, that fault is reported instead. Strings are handled here rather than by
// describe_value() so that shown() can shorten them.
template <typename T>
Result<T> invalid_type(Reader& reader, std::string_view expected) {
  Result<std::string> found;
  if (reader.peek() == '"') {
    auto text = reader.read_string();
    if (!text) return std::unexpected(text.error());
    found = "string " + json::quoted(shown(*text));
  } else {
    found = reader.describe_value();
  }
  if (!found) return std::unexpected(found.error());
  return reader.fail<T>(sync::fill("invalid type: {}, expected {}", *found, expected));
}

bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

// Tells two faults apart: a number written as a float is an invalid type, while an integer outside
// the range of Int is an invalid value. For std::int8_t, 5.0 is the former and 128 the latter.
template <typename Int>
Result<Int> read_integer(Reader& reader, std::string_view type_name) {
  if (!starts_number(reader.peek())) return invalid_type<Int>(reader, type_name);
  auto number = reader.read_number();
  if (!number) return std::unexpected(number.error());
  using Kind = json::Number::Kind;
  if (number->kind == Kind::Float) {
    return reader.fail<Int>(
        sync::fill("invalid type: {}, expected {}", json::describe_number(*number), type_name));
  }
  constexpr auto lo = std::numeric_limits<Int>::min();
  constexpr auto hi = std::numeric_limits<Int>::max();
  // Each kind is compared within its own 64-bit type, before any narrowing. For std::uint32_t the
  // lower limit is 0, so -1 fails the signed comparison instead of wrapping to a large number. Int
  // must be a type whose limits fit in std::int64_t.
  bool fits = number->kind == Kind::Unsigned
                  ? number->unsigned_value <= static_cast<std::uint64_t>(hi)
                  : number->signed_value >= static_cast<std::int64_t>(lo) &&
                        number->signed_value <= static_cast<std::int64_t>(hi);
  if (!fits) {
    return reader.fail<Int>(
        sync::fill("invalid value: {}, expected {}", json::describe_number(*number), type_name));
  }
  return number->kind == Kind::Unsigned ? static_cast<Int>(number->unsigned_value)
                                        : static_cast<Int>(number->signed_value);
}

Result<float> read_f32(Reader& reader) {
  if (!starts_number(reader.peek())) return invalid_type<float>(reader, "f32");
  auto number = reader.read_number();
  if (!number) return std::unexpected(number.error());
  // Straight from the text, so the result is the nearest 32-bit float.
  float value = 0.0f;
  const char* first = number->token.data();
  const char* last = first + number->token.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec == std::errc() && ptr == last) return value;
  // Reached when from_chars cannot give a 32-bit result, as for a number too large or too small.
  // The value already parsed by the reader then decides: 1e39 becomes infinity and -1e39 negative
  // infinity, while 1e-50 is narrowed to zero. The magnitude is tested first because converting a
  // double beyond the range of float is undefined.
  double wide = number->kind == json::Number::Kind::Float      ? number->float_value
                : number->kind == json::Number::Kind::Unsigned ? static_cast<double>(number->unsigned_value)
                                                               : static_cast<double>(number->signed_value);
  if (std::fabs(wide) > static_cast<double>(std::numeric_limits<float>::max())) {
    return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(std::signbit(wide) ? -1 : 1));
  }
  return static_cast<float>(wide);
}

Result<bool> read_flag(Reader& reader) {
  char c = reader.peek();
  if (c != 't' && c != 'f') return invalid_type<bool>(reader, "a boolean");
  return reader.read_bool();
}

Result<std::optional<std::string>> read_optional_text(Reader& reader) {
  // A null yields an empty optional, which counts as a successful read, and the field is then set
  // to hold no name.
  char c = reader.peek();
  if (c == 'n') {
    if (auto ok = reader.read_null(); !ok) return std::unexpected(ok.error());
    return std::optional<std::string>();
  }
  if (c != '"') return invalid_type<std::optional<std::string>>(reader, "a string");
  auto text = reader.read_string();
  if (!text) return std::unexpected(text.error());
  // No device has a longer name: the rest of a longer one is dropped here.
  text->resize(sync::utf8::head(*text, kMaxSettingsTextBytes).size());
  return std::optional<std::string>(std::move(*text));
}

// The position in the table is cast directly to the enumeration, so the table must list its names
// in enumerator order: "dark" is at index 1 of the theme names and gives ThemeChoice::Dark. The
// match is exact, including case. On a miss the error lists the whole table.
template <typename E, std::size_t N>
Result<E> lookup_variant(Reader& reader, const std::string& name, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  std::string expected = "one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) expected += ", ";
    expected += '`';
    expected += names[i];
    expected += '`';
  }
  return reader.fail<E>(sync::fill("unknown variant `{}`, expected {}", shown(name), expected));
}

// Accepts a variant either as a plain string or as an object with one key and a null value, so
// "dark" and {"dark": null} mean the same.
template <typename E, std::size_t N>
Result<E> read_enum(Reader& reader, const std::array<std::string_view, N>& names) {
  char c = reader.peek();
  if (c == 0) return reader.fail<E>("EOF while parsing a value");
  if (c == '"') {
    auto name = reader.read_string();
    if (!name) return std::unexpected(name.error());
    return lookup_variant<E>(reader, *name, names);
  }
  if (c != '{') return reader.fail<E>("expected value");
  // enter() is matched by leave() only on the successful path. The error paths skip it because
  // reading ends at the first fault and the depth is not used again.
  if (auto ok = reader.enter(); !ok) return std::unexpected(ok.error());
  reader.advance();
  char key = reader.peek();
  if (key == 0) return reader.fail<E>("EOF while parsing an object");
  if (key == '}') return reader.fail<E>("expected value");
  if (key != '"') return reader.fail<E>("key must be a string");
  auto name = reader.read_string();
  if (!name) return std::unexpected(name.error());
  // The name is looked up before the colon is examined, so an unknown variant is reported ahead of
  // any fault that follows it.
  auto value = lookup_variant<E>(reader, *name, names);
  if (!value) return value;
  char colon = reader.peek();
  if (colon == 0) return reader.fail<E>("EOF while parsing an object");
  if (colon != ':') return reader.fail<E>("expected `:`");
  reader.advance();
  if (reader.peek() != 'n') return invalid_type<E>(reader, "null");
  if (auto ok = reader.read_null(); !ok) return std::unexpected(ok.error());
  char close = reader.peek();
  if (close == 0) return reader.fail<E>("EOF while parsing an object");
  // A second key is refused, since an enumeration holds just one variant.
  if (close == ',') return reader.fail<E>("expected value");
  if (close != '}') return reader.fail<E>("expected `,` or `}`");
  reader.advance();
  reader.leave();
  return value;
}

// Leaves the field untouched when the read failed, and passes the error on without its value type.
template <typename T>
Result<void> assign(Result<T> value, T& field) {
  if (!value) return std::unexpected(value.error());
  field = std::move(*value);
  return {};
}

// The index is both the place of the key in kFieldNames and the position in the list form, so
// these cases must follow that table. Moving one without the other would put values into the wrong
// fields. A new field needs a case here, a name in the table and a higher kSettingsFieldCount.
Result<void> read_field(Reader& reader, std::size_t index, AppSettings& s) {
  switch (index) {
    case 0: return assign(read_integer<std::uint32_t>(reader, "u32"), s.schema_version);
    case 1: return assign(read_theme(reader), s.theme);
    case 2: return assign(read_locale(reader), s.locale);
    case 3: return assign(read_f32(reader), s.ui_scale);
    case 4: return assign(read_f32(reader), s.computer_velocity);
    case 5: return assign(read_integer<std::int8_t>(reader, "i8"), s.computer_base_octave);
    case 6: return assign(read_f32(reader), s.master_gain);
    case 7: return assign(read_patch(reader), s.selected_patch);
    case 8: return assign(read_flag(reader), s.show_note_labels);
    case 9: return assign(read_flag(reader), s.show_keyboard_hints);
    case 10: return assign(read_optional_text(reader), s.preferred_audio_output);
    case 11: return assign(read_integer<std::uint32_t>(reader, "u32"), s.audio_buffer_frames);
    case 12: return assign(read_optional_text(reader), s.preferred_midi_port);
  }
  return reader.fail<void>("expected value");
}

// Fields whose keys are absent keep what s already holds, which is the default when called from
// read_document(). Keys may come in any order.
Result<void> read_object_form(Reader& reader, AppSettings& s) {
  if (auto ok = reader.enter(); !ok) return ok;
  reader.advance();
  if (reader.peek() == '}') {
    reader.advance();
    reader.leave();
    return {};
  }
  bool seen[kSettingsFieldCount] = {};
  while (true) {
    char key = reader.peek();
    if (key == 0) return reader.fail<void>("EOF while parsing an object");
    if (key != '"') return reader.fail<void>("key must be a string");
    auto name = reader.read_string();
    if (!name) return std::unexpected(name.error());
    char colon = reader.peek();
    if (colon == 0) return reader.fail<void>("EOF while parsing an object");
    if (colon != ':') return reader.fail<void>("expected `:`");
    reader.advance();
    if (auto index = field_index(*name)) {
      // Tested before the value is read, so a repeated key is reported even if its second value is
      // malformed. Unknown keys are not tracked and may repeat; their values must still be well
      // formed, as skip_value() reads through them.
      if (seen[*index]) return reader.fail<void>(sync::fill("duplicate field `{}`", kFieldNames[*index]));
      seen[*index] = true;
      if (auto ok = read_field(reader, *index, s); !ok) return ok;
    } else if (auto ok = reader.skip_value(); !ok) {
      return ok;
    }
    char next = reader.peek();
    if (next == 0) return reader.fail<void>("EOF while parsing an object");
    if (next == '}') {
      reader.advance();
      reader.leave();
      return {};
    }
    if (next != ',') return reader.fail<void>("expected `,` or `}`");
    reader.advance();
    // The comma has been consumed by now, so a closing brace here can only follow a trailing
    // comma. Without this test it would be reported as a key that is not a string.
    if (reader.peek() == '}') return reader.fail<void>("trailing comma");
  }
}

// Reads values by position, so [3, "dark"] sets the schema version and the theme. A shorter list
// is accepted and leaves the remaining fields as they were.
Result<void> read_sequence_form(Reader& reader, AppSettings& s) {
  if (auto ok = reader.enter(); !ok) return ok;
  reader.advance();
  if (reader.peek() == ']') {
    reader.advance();
    reader.leave();
    return {};
  }
  for (std::size_t index = 0;; ++index) {
    // Reached only after a comma that follows the last field, so a list with one value too many is
    // refused before read_field() sees an index it has no case for.
    if (index == kSettingsFieldCount) return reader.fail<void>("trailing characters");
    if (reader.peek() == 0) return reader.fail<void>("EOF while parsing a list");
    if (auto ok = read_field(reader, index, s); !ok) return ok;
    char next = reader.peek();
    if (next == 0) return reader.fail<void>("EOF while parsing a list");
    if (next == ']') {
      reader.advance();
      reader.leave();
      return {};
    }
    if (next != ',') return reader.fail<void>("expected `,` or `]`");
    reader.advance();
    if (reader.peek() == ']') return reader.fail<void>("trailing comma");
  }
}

}  // namespace

// The record is written as it stands, without being sanitised. The names must match kFieldNames: a
// key the reader does not know is skipped without an error, and its field would come back as the
// default.
std::expected<std::string, std::string> write_document(const AppSettings& s) {
  std::string out = "{\n";
  auto field = [&](std::string_view name) {
    out += "  \"";
    out += name;
    out += "\": ";
  };
  auto next = [&] { out += ",\n"; };
  // The comma operator runs name, value and separator from left to right. The last field leaves
  // out next(), because the reader refuses a trailing comma.
  field("schema_version"), append_integer(out, s.schema_version), next();
  field("theme"), json::append_string(out, theme_name(s.theme)), next();
  field("locale"), json::append_string(out, locale_name(s.locale)), next();
  field("ui_scale"), append_float(out, s.ui_scale), next();
  field("computer_velocity"), append_float(out, s.computer_velocity), next();
  field("computer_base_octave"), append_integer(out, s.computer_base_octave), next();
  field("master_gain"), append_float(out, s.master_gain), next();
  field("selected_patch"), json::append_string(out, patch_name(s.selected_patch)), next();
  field("show_note_labels"), out += s.show_note_labels ? "true" : "false", next();
  field("show_keyboard_hints"), out += s.show_keyboard_hints ? "true" : "false", next();
  field("preferred_audio_output"), append_optional(out, s.preferred_audio_output), next();
  field("audio_buffer_frames"), append_integer(out, s.audio_buffer_frames), next();
  field("preferred_midi_port"), append_optional(out, s.preferred_midi_port);
  out += "\n}";
  return out;
}

// Starts from a default record, which supplies the fields the text leaves out. On an error that
// partly filled record is dropped and only the message is returned.
std::expected<AppSettings, std::string> read_document(std::string_view text) {
  Reader reader(text, kSettingsDialect);
  AppSettings settings;
  Result<void> body;
  switch (reader.peek()) {
    case 0: body = reader.fail<void>("EOF while parsing a value"); break;
    case '{': body = read_object_form(reader, settings); break;
    case '[': body = read_sequence_form(reader, settings); break;
    default: body = invalid_type<void>(reader, "struct AppSettings"); break;
  }
  // Looks for leftover text only after a successful body, so that an earlier fault is not
  // replaced.
  if (body && !reader.at_end()) body = reader.fail<void>("trailing characters");
  if (!body) return std::unexpected(body.error().text());
  return settings;
}

json::Result<ThemeChoice> read_theme(json::Reader& reader) { return read_enum<ThemeChoice>(reader, kThemeNames); }
json::Result<LocaleChoice> read_locale(json::Reader& reader) {
  return read_enum<LocaleChoice>(reader, kLocaleNames);
}
json::Result<PatchId> read_patch(json::Reader& reader) { return read_enum<PatchId>(reader, kPatchNames); }

std::string_view locale_variant_name(LocaleChoice locale) { return locale_name(locale); }
std::string_view patch_variant_name(PatchId patch) { return patch_name(patch); }

// An empty result marks an unknown key, whose value read_object_form() then skips.
std::optional<std::size_t> field_index(std::string_view key) {
  for (std::size_t i = 0; i < kSettingsFieldCount; ++i) {
    if (kFieldNames[i] == key) return i;
  }
  return std::nullopt;
}

}  // namespace corvina::startup::settings_json
