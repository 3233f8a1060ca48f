/*
 * Pins the JSON text form of the settings record in both directions: write_document turns a record
 * into text, and read_document turns text into a record or an error string. The tests compare
 * exact text, round trips and full messages, so field order, number format, wording and column
 * numbers are all part of the contract. Reading leaves absent fields at their defaults and checks
 * syntax, types and integer range, but applies no usable limits, which is why an octave of -3
 * passes here. Tests share only the constant default document, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "startup/settings_json.hpp"

namespace corvina::startup {
namespace {

using settings_json::read_document;
using settings_json::write_document;

// An opening brace, thirteen fields and a closing brace make fifteen lines, with no newline after
// the last. The array form of the document uses the same field order, so adding or moving a field
// here also changes array positions, the expected field indexes and the limit of thirteen
// elements.
constexpr const char* kDefaultDocument =
    "{\n"
    "  \"schema_version\": 3,\n"
    "  \"theme\": \"system\",\n"
    "  \"locale\": \"system\",\n"
    "  \"ui_scale\": 1.0,\n"
    "  \"computer_velocity\": 0.78,\n"
    "  \"computer_base_octave\": 4,\n"
    "  \"master_gain\": 0.72,\n"
    "  \"selected_patch\": \"studio-grand\",\n"
    "  \"show_note_labels\": true,\n"
    "  \"show_keyboard_hints\": true,\n"
    "  \"preferred_audio_output\": null,\n"
    "  \"audio_buffer_frames\": 512,\n"
    "  \"preferred_midi_port\": null\n"
    "}";

// The byte comparison fixes the layout, and reading the same text back shows that the writer's own
// output is accepted. The has_value assertions come before each dereference because they end the
// test on failure.
TEST(SettingsDocumentWrite, DefaultRecordIsFifteenExactLines) {
  auto text = write_document(AppSettings{});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kDefaultDocument);
  auto back = read_document(*text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, AppSettings{});
}

// Uses values at the edges of what the format can hold, not what the program would accept as
// settings: -3 for the octave and the largest 32-bit unsigned number for the buffer must come back
// unchanged.
TEST(SettingsDocumentWrite, ValuesAndEscapesRoundTrip) {
  AppSettings s;
  s.theme = ThemeChoice::Light;
  s.locale = LocaleChoice::TraditionalChinese;
  s.ui_scale = 1.25f;
  s.computer_velocity = 0.05f;
  s.computer_base_octave = -3;
  s.master_gain = 0.0f;
  s.selected_patch = PatchId::GlassPiano;
  s.show_note_labels = false;
  s.preferred_audio_output = std::string("Studio \"A\" \\ m\xC3\xBCsic/\x7F\x01\t\n");
  s.audio_buffer_frames = 4294967295u;
  s.preferred_midi_port = std::string("");
  auto text = write_document(s);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\"computer_base_octave\": -3,"), std::string::npos);
  EXPECT_NE(text->find("\"master_gain\": 0.0,"), std::string::npos);
  EXPECT_NE(text->find("\"computer_velocity\": 0.05,"), std::string::npos);
  EXPECT_NE(text->find("\"audio_buffer_frames\": 4294967295,"), std::string::npos);
  EXPECT_NE(text->find("\"preferred_audio_output\": \"Studio \\\"A\\\" \\\\ m\xC3\xBCsic/\x7F\\u0001\\t\\n\","),
            std::string::npos)
      << *text;
  // An empty name is written as a pair of quotes, not null, so it stays distinct from no name. The
  // search text also proves that the last field has no comma after it.
  EXPECT_NE(text->find("\"preferred_midi_port\": \"\"\n}"), std::string::npos);
  auto back = read_document(*text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, s);
}

// The text must be the shortest that gives back the same single-precision value, so 0.8f is
// written 0.8 and not the longer digits it has as a double. Whole numbers keep a ".0", as in 2.0.
TEST(SettingsDocumentWrite, FloatsAreShortestAndNeverBareIntegers) {
  struct Case {
    float value;
    const char* text;
  };
  // NaN has no JSON number and is written as null. The reader refuses null for ui_scale, so a
  // record holding NaN does not survive a round trip.
  const Case cases[] = {{2.0f, "2.0"}, {0.8f, "0.8"}, {-1.5f, "-1.5"}, {1e20f, "1e+20"},
                        {std::numeric_limits<float>::quiet_NaN(), "null"}};
  for (const auto& c : cases) {
    AppSettings s;
    s.ui_scale = c.value;
    auto text = write_document(s);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find(std::string("\"ui_scale\": ") + c.text + ","), std::string::npos) << c.text;
  }
}

// A document may be an object or an array, and either may be incomplete. An enum is accepted as a
// plain string or as an object with one variant name whose value is null. Unknown keys are
// skipped, even when repeated, unlike a repeated known key, which is an error.
TEST(SettingsDocumentRead, AcceptedForms) {
  AppSettings defaults;
  // Expected result of the three-element array: positions 0 to 2 set version, theme and locale,
  // and the other ten fields keep their defaults. Version 2 is kept because reading does not
  // upgrade it.
  AppSettings seq_v2 = defaults;
  seq_v2.schema_version = 2;
  seq_v2.theme = ThemeChoice::Dark;
  seq_v2.locale = LocaleChoice::German;
  AppSettings light = defaults;
  light.theme = ThemeChoice::Light;
  AppSettings low_octave = defaults;
  low_octave.computer_base_octave = -3;
  // A JSON integer is accepted for a float field, though the reverse is refused: 512.5 and even
  // 1e3 fail for an unsigned field.
  AppSettings integer_scale = defaults;
  integer_scale.ui_scale = 2.0f;
  AppSettings empty_name = defaults;
  empty_name.preferred_audio_output = std::string();
  AppSettings patch = defaults;
  patch.selected_patch = PatchId::ClassicEp;
  patch.locale = LocaleChoice::Russian;
  AppSettings no_version = defaults;
  no_version.ui_scale = 1.5f;
  struct Case {
    const char* text;
    AppSettings expected;
  };
  const Case cases[] = {
      {"{}", defaults},
      {"[]", defaults},
      {" \t\r\n{ \"x\": 1, \"x\": [1, {\"y\": null}] } \n", defaults},
      {"[2, \"dark\", \"german\"]", seq_v2},
      {"{\"theme\": {\"light\": null}}", light},
      {"{\"computer_base_octave\": -3}", low_octave},
      {"{\"ui_scale\": 2}", integer_scale},
      {"{\"preferred_audio_output\": \"\"}", empty_name},
      {"{\"selected_patch\": \"classic-ep\", \"locale\": {\"russian\" : null }}", patch},
      {"{\"ui_scale\": 1.5}", no_version},
      {"{\"schema_version\": -0}", [] {
         // Negative zero is the one signed form shown to fit an unsigned field. It reads as 0,
         // while -1 is refused as an invalid value.
         AppSettings s;
         s.schema_version = 0;
         return s;
       }()},
  };
  for (const auto& c : cases) {
    auto read = read_document(c.text);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

// Values beyond single precision are rounded, not refused: 1e-50 lies below the smallest float and
// becomes 0, and -1e300 becomes minus infinity. A number too large even for a double, such as
// 1e999, is an error instead.
TEST(SettingsDocumentRead, FloatsAreNearestSingle) {
  auto read = read_document("{\"master_gain\": 0.72, \"computer_velocity\": 1e-50, \"ui_scale\": -1e300}");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->master_gain, 0.72f);
  EXPECT_EQ(read->computer_velocity, 0.0f);
  EXPECT_EQ(read->ui_scale, -std::numeric_limits<float>::infinity());
}

// Messages are compared whole, position included. Columns start at 1. After a complete but
// unacceptable value the column is usually one past its end: in {"theme": "Dark"} the closing
// quote is column 16 and the error says 17. Syntax errors tend to point at the character that
// broke the rule, as in {"a": 1,}, where the brace after the comma is column 9.
TEST(SettingsDocumentRead, RefusalsNameTheFault) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"{\"theme\": \"Dark\"}",
       "unknown variant `Dark`, expected one of `system`, `dark`, `light` at line 1 column 17"},
      {"{\"computer_base_octave\": 200}", "invalid value: integer `200`, expected i8 at line 1 column 29"},
      {"{\"audio_buffer_frames\": 512.5}",
       "invalid type: floating point `512.5`, expected u32 at line 1 column 30"},
      {"{\"audio_buffer_frames\": -1}", "invalid value: integer `-1`, expected u32 at line 1 column 27"},
      {"{\"schema_version\": 1e3}", "invalid type: floating point `1000.0`, expected u32 at line 1 column 23"},
      {"{\"schema_version\": 4294967296}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {"{\"ui_scale\": \"1.0\"}", "invalid type: string \"1.0\", expected f32 at line 1 column 19"},
      {"{\"ui_scale\": null}", "invalid type: null, expected f32 at line 1 column 18"},
      {"{\"show_note_labels\": 1}", "invalid type: integer `1`, expected a boolean at line 1 column 23"},
      {"{\"preferred_midi_port\": false}",
       "invalid type: boolean `false`, expected a string at line 1 column 30"},
      {"{\"theme\": {\"light\": 0}}", "invalid type: integer `0`, expected null at line 1 column 22"},
      {"{\"theme\": {}}", "expected value at line 1 column 12"},
      {"{\"theme\": {\"light\": null, \"dark\": null}}", "expected value at line 1 column 25"},
      {"{\"theme\": 1}", "expected value at line 1 column 11"},
      {"{\"locale\": \"simplified_chinese\"}",
       "unknown variant `simplified_chinese`, expected one of `system`, `english`, `simplified-chinese`, "
       "`traditional-chinese`, `japanese`, `korean`, `german`, `french`, `spanish`, `portuguese`, `russian` "
       "at line 1 column 32"},
      {"{\"selected_patch\": \"grand\"}",
       "unknown variant `grand`, expected one of `studio-grand`, `felt-room`, `classic-ep`, `glass-piano` at "
       "line 1 column 27"},
      {"{\"theme\": \"dark\",\n \"theme\": \"dark\"}", "duplicate field `theme` at line 2 column 10"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\"settings\"", "invalid type: string \"settings\", expected struct AppSettings at line 1 column 11"},
      {"42", "invalid type: integer `42`, expected struct AppSettings at line 1 column 3"},
      {"null", "invalid type: null, expected struct AppSettings at line 1 column 5"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 2"},
      {"[3,", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\": 1 \"b\": 2}", "expected `,` or `}` at line 1 column 9"},
      {"[3 \"dark\"]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {"[3,]", "trailing comma at line 1 column 4"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"{\"a\": tru}", "expected ident at line 1 column 10"},
      {"{\"a\": \"\\q\"}", "invalid escape at line 1 column 9"},
      {"{\"a\": \"x", "EOF while parsing a string at line 1 column 9"},
      {"{\"a\": \"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"{\"a\": \"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 14"},
      {"{\"a\": \"\\ud800x\"}", "unexpected end of hex escape at line 1 column 14"},
      {"{\"a\": \"\\ud800\\u0041\"}", "invalid unicode code point at line 1 column 20"},
      {"{\"a\": \"\xFF\"}", "invalid unicode code point at line 1 column 8"},
      {"{\"a\": 01}", "invalid number at line 1 column 8"},
      {"{\"a\": 1.}", "invalid number at line 1 column 9"},
      {"{\"a\": -}", "invalid number at line 1 column 8"},
      {"{\"a\": 1e999}", "number out of range at line 1 column 12"},
      {"{\"a\": @}", "expected value at line 1 column 7"},
  };
  for (const auto& c : cases) {
    auto read = read_document(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

// A runaway string in the file costs nothing later: a device name is kept
// only as long as a device name can be, and a refused text is quoted in the
// notice only up to that length, whichever field holds it.
TEST(SettingsDocumentRead, EveryStringIsCappedWhereItIsRead) {
  // One mebibyte of text.
  const std::string huge = std::string(1 << 20, 'n');
  // Cut inside a three-byte character: the cut falls before it.
  const std::string cjk = std::string(kMaxSettingsTextBytes - 1, 'a') + "\xE9\x9F\xB3" + huge;
  const std::string capped(kMaxSettingsTextBytes, 'n');
  // The ellipsis marks a cut in a quoted error only. It comes on top of the cap, and a kept device
  // name is cut without it.
  const std::string quoted_cap = capped + "\u2026";
  struct Case {
    std::string document;
    std::optional<std::string> audio, midi;  // kept names, for documents that read
    std::string error;                        // the error otherwise
  };
  // Adds quotes but no escapes, so it suits only text without quotes, backslashes or control
  // characters.
  auto string = [](const std::string& text) { return "\"" + text + "\""; };
  auto col = [](std::size_t column) { return " at line 1 column " + std::to_string(column); };
  const std::string variants = "`system`, `dark`, `light`";
  // Columns still count the full text although the quote is cut. For theme, ten characters precede
  // the opening quote at column 11, the text ends at size + 11, the closing quote is size + 12,
  // and the error is reported one past it, at size + 13. In the array case the long names sit at
  // positions 10 and 12, and the second comes back one byte short of the cap because the
  // three-byte character does not fit.
  const Case cases[] = {
      {"{\"preferred_audio_output\": " + string(huge) + "}", capped, std::nullopt, ""},
      {"{\"preferred_midi_port\": " + string(huge) + "}", std::nullopt, capped, ""},
      {"[3,\"system\",\"system\",1.0,0.78,4,0.72,\"studio-grand\",true,true," + string(huge) + ",512," +
           string(cjk) + "]",
       capped, std::string(kMaxSettingsTextBytes - 1, 'a'), ""},
      {"{\"theme\": " + string(huge) + "}", {}, {},
       "unknown variant `" + quoted_cap + "`, expected one of " + variants + col(huge.size() + 13)},
      {"{\"theme\": {" + string(huge) + ": null}}", {}, {},
       "unknown variant `" + quoted_cap + "`, expected one of " + variants + col(huge.size() + 14)},
      {"{\"ui_scale\": " + string(huge) + "}", {}, {},
       "invalid type: string \"" + quoted_cap + "\", expected f32" + col(huge.size() + 16)},
      {"{\"show_note_labels\": " + string(huge) + "}", {}, {},
       "invalid type: string \"" + quoted_cap + "\", expected a boolean" + col(huge.size() + 24)},
      {"{\"schema_version\": " + string(huge) + "}", {}, {},
       "invalid type: string \"" + quoted_cap + "\", expected u32" + col(huge.size() + 22)},
      {string(huge), {}, {},
       "invalid type: string \"" + quoted_cap + "\", expected struct AppSettings" + col(huge.size() + 3)},
  };
  for (const auto& c : cases) {
    // Only the start of the document is traced, since a failure would otherwise print about a
    // megabyte.
    SCOPED_TRACE(c.document.substr(0, 40));
    auto read = read_document(c.document);
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().substr(0, 200);
      EXPECT_EQ(read->preferred_audio_output, c.audio);
      EXPECT_EQ(read->preferred_midi_port, c.midi);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

// Thirteen elements fill the record exactly. After a further comma the next character decides the
// message: a closing bracket gives "trailing comma", and a fourteenth value gives "trailing
// characters".
TEST(SettingsDocumentRead, SequenceOfMoreThanThirteenIsRefused) {
  std::string thirteen = "[3,\"system\",\"system\",1.0,0.78,4,0.72,\"studio-grand\",true,true,null,512,null";
  auto exact = read_document(thirteen + "]");
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(*exact, AppSettings{});
  auto comma = read_document(thirteen + ",]");
  ASSERT_FALSE(comma.has_value());
  EXPECT_TRUE(comma.error().starts_with("trailing comma at line 1")) << comma.error();
  auto more = read_document(thirteen + ",0]");
  ASSERT_FALSE(more.has_value());
  EXPECT_TRUE(more.error().starts_with("trailing characters at line 1")) << more.error();
}

// The limit also holds inside a value that is skipped because its key is unknown. nested(127) is
// one object around 126 arrays and passes; nested(128) has 127 arrays and is refused.
TEST(SettingsDocumentRead, NestingStopsAtOneHundredTwentySevenLevels) {
  auto nested = [](int levels) {
    // The document's own object is the first level.
    return "{\"skip\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  auto deepest = read_document(nested(127));
  EXPECT_TRUE(deepest.has_value()) << deepest.error();
  auto deeper = read_document(nested(128));
  ASSERT_FALSE(deeper.has_value());
  EXPECT_TRUE(deeper.error().starts_with("recursion limit exceeded at line 1")) << deeper.error();
}

// Indexes start at 0, so the last of thirteen fields is 12. Matching is case-sensitive: "Theme"
// finds nothing.
TEST(SettingsDocumentRead, FieldIndexFollowsDeclaredOrder) {
  EXPECT_EQ(settings_json::field_index("schema_version"), 0u);
  EXPECT_EQ(settings_json::field_index("preferred_midi_port"), 12u);
  EXPECT_EQ(settings_json::field_index("Theme"), std::nullopt);
  EXPECT_EQ(settings_json::locale_variant_name(LocaleChoice::Portuguese), "portuguese");
  EXPECT_EQ(settings_json::patch_variant_name(PatchId::FeltRoom), "felt-room");
}

}  // namespace
}  // namespace corvina::startup
