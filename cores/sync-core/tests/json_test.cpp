/*
 * Pins the exact wording and position of the JSON reader's errors, how it sorts numbers into
 * kinds, and how strings are quoted and written. The dialect tests run the same input under two
 * dialects to show where the answers part; the others use one reader setup and compare whole
 * texts. A change of wording or column in the reader therefore shows up here as a failed
 * comparison.
 */
#include "sync/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using corvina::sync::json::append_string;
using corvina::sync::json::describe_number;
using corvina::sync::json::Dialect;
using corvina::sync::json::Number;
using corvina::sync::json::quoted;
using corvina::sync::json::Reader;

// The manifest's dialect is the default; the settings file's differs at
// every point the flags name.
constexpr Dialect kManifest{};
// The three flags are matched by position, so reordering the members of Dialect can change what
// they switch on without a compile error.
constexpr Dialect kSettings{Dialect::Positions::Cursor, true, true, true};

std::string skip_text(std::string_view text, Dialect dialect) {
  Reader reader(text, dialect);
  auto skipped = reader.skip_value();
  return skipped ? std::string("ok") : skipped.error().text();
}

TEST(JsonDialect, EachPointAnswersAsItsDocumentPins) {
  // Deep enough to pass the settings limit, which is reported at the 128th bracket, while the
  // manifest skips all 200 levels.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    const char* name;
    std::string text;
    std::string manifest;
    std::string settings;
  };
  // Columns differ by dialect: in [1e999] the number ends at column 6, and the settings answer
  // names column 7, the byte after it.
  const Case cases[] = {
      {"empty text", "", "EOF while parsing a value at line 1 column 0",
       "EOF while parsing a value at line 1 column 1"},
      {"pair with no trailing surrogate", "\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 14",
       "invalid unicode code point at line 1 column 14"},
      {"skipped number out of range", "[1e999]", "ok", "number out of range at line 1 column 7"},
      {"skipped deep nesting", deep, "ok", "recursion limit exceeded at line 1 column 128"},
      {"fault on a line feed", "[1,\n\n x]", "expected value at line 3 column 2", "expected value at line 3 column 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skip_text(c.text, kManifest), c.manifest) << c.name;
    EXPECT_EQ(skip_text(c.text, kSettings), c.settings) << c.name;
  }
}

TEST(JsonDialect, MinusZeroAndErrorsAfterAValue) {
  Reader manifest("-0", kManifest);
  auto m = manifest.read_number();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, Number::Kind::Float);
  // -0.0 compares equal to 0.0, so only the sign bit tells them apart.
  EXPECT_TRUE(std::signbit(m->float_value));
  EXPECT_EQ(describe_number(*m), "floating point `-0.0`");
  // Both readers have taken two bytes: this one names the last byte taken, column 2, and the
  // settings one the next, column 3.
  EXPECT_EQ(manifest.fail_after<void>("x").error().column, 2u);

  Reader settings("-0", kSettings);
  auto s = settings.read_number();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, Number::Kind::Signed);
  EXPECT_EQ(describe_number(*s), "integer `0`");
  EXPECT_EQ(settings.fail_after<void>("x").error().column, 3u);
}

TEST(JsonReader, NumbersAndTheirWords) {
  struct Case {
    const char* text;
    const char* word;
  };
  // 18446744073709551615 is the largest unsigned 64-bit value and -9223372036854775808 the
  // smallest signed one; one step past either becomes a double, printed as its shortest digits
  // padded with zeros. A value too small for a double turns into zero and keeps its sign, whereas
  // 1e400 below is an error.
  const Case cases[] = {
      {"60.0", "floating point `60.0`"},
      {"6e1", "floating point `60.0`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"-9223372036854775809", "floating point `-9223372036854776000.0`"},
      {"1e-6", "floating point `0.000001`"},
      {"1e-400", "floating point `0.0`"},
      {"-1e-400", "floating point `-0.0`"},
  };
  for (const auto& c : cases) {
    Reader reader(c.text);
    auto number = reader.read_number();
    ASSERT_TRUE(number) << c.text << ": " << number.error().text();
    EXPECT_EQ(describe_number(*number), c.word) << c.text;
  }
  Reader over("1e400");
  EXPECT_EQ(over.read_number().error().text(), "number out of range at line 1 column 5");
  Reader cut("-");
  EXPECT_EQ(cut.read_number().error().description, "EOF while parsing a value");
}

TEST(JsonReader, ANulByteIsNotTheEnd) {
  // The explicit length keeps the NUL in the view; built from the bare literal it would hold only
  // the space.
  Reader reader(std::string_view(" \0", 2));
  EXPECT_EQ(reader.peek(), '\0');
  EXPECT_FALSE(reader.at_end());
  EXPECT_EQ(reader.describe_value().error().description, "expected value");
}

TEST(JsonText, QuotedFoundWordsAndWrittenStrings) {
  EXPECT_EQ(quoted("a\"b\\\n\x01\x1f\x7f"), "\"a\\\"b\\\\\\n\\u{1}\\u{1f}\\u{7f}\"");
  std::string out;
  append_string(out, "\b\x1f\"\xff/");
  EXPECT_EQ(out, "\"\\b\\u001f\\\"\xEF\xBF\xBD/\"");
  Reader back(out);
  auto read = back.read_string();
  ASSERT_TRUE(read) << read.error().text();
  // The byte FF was written as U+FFFD, so it comes back as EF BF BD and not as itself.
  EXPECT_EQ(*read, "\b\x1f\"\xEF\xBF\xBD/");
}

}  // namespace
