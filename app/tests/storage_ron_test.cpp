/*
 * Pins the text form of a string-to-string map from both sides: the exact bytes the writer emits,
 * the variants the reader accepts and the errors it returns. The write test also feeds its output
 * back through the reader, so a change to escaping on one side alone fails here.
 */
#include <gtest/gtest.h>

#include <string>

#include "startup/ron.hpp"

namespace corvina::startup {
namespace {

TEST(RonWrite, PrettyLayout) {
  EXPECT_EQ(ron::write_text_map({}), "{}");
  ron::TextMap map{{"corvina.settings.v1", "{\n  \"a\": \"b\\\\\"\n}"}, {"egui", "tab\there\x01\x7F\xC3\xA9"}};
  EXPECT_EQ(ron::write_text_map(map),
            "{\n"
            "    \"corvina.settings.v1\": \"{\\n  \\\"a\\\": \\\"b\\\\\\\\\\\"\\n}\",\n"
            "    \"egui\": \"tab\\there\\u{01}\\u{7f}\xC3\xA9\",\n"
            "}");
  auto back = ron::read_text_map(ron::write_text_map(map));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, map);
}

TEST(RonRead, AcceptedForms) {
  struct Case {
    const char* text;
    ron::TextMap expected;
  };
  // The NUL is appended apart because a std::string built from a C string ends at the first NUL.
  // The literal is split before A, which the hex escape would otherwise swallow as another digit.
  const Case cases[] = {
      {"{}", {}},
      {" // comment\n{ /* a /* nested */ block */ \"k\" : \"v\" } \n", {{"k", "v"}}},
      {"{\"k\": \"v\",}", {{"k", "v"}}},
      {"{\"k\": r#\"raw \"quoted\" \\n\"#, \"j\": r\"x\"}", {{"k", "raw \"quoted\" \\n"}, {"j", "x"}}},
      {"{\"e\": \"\\u{e9}\\x41\\'\\0\"}", {{"e", std::string("\xC3\xA9" "A'") + '\0'}}},
      {"{\"k\": \"a\", \"k\": \"b\"}", {{"k", "b"}}},
  };
  for (const auto& c : cases) {
    auto read = ron::read_text_map(c.text);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

TEST(RonRead, RefusalsCarryLineAndColumn) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1 and point at the offending token after skipped spaces.
  const Case cases[] = {
      {"", "1:1: unexpected end of the text, expected a map"},
      {"[\"a\"]", "1:1: expected a map"},
      {"{\"k\" \"v\"}", "1:6: expected `:`"},
      {"{\"k\": 3}", "1:7: expected a string"},
      {"{\n  \"k\": \"v\"\n  \"j\": \"w\"}", "3:3: expected `,` or `}`"},
      {"{\"k\": \"v", "1:9: unexpected end of the text inside a string"},
      {"{\"k\": \"\\q\"}", "1:8: invalid escape sequence"},
      {"{\"k\": \"\\u{d800}\"}", "1:8: invalid escape sequence"},
      {"{} x", "1:4: trailing characters"},
      {"{\"k\": \"v\"", "1:10: unexpected end of the text inside a map"},
      {"/* open", "1:1: unterminated block comment"},
  };
  for (const auto& c : cases) {
    auto read = ron::read_text_map(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace corvina::startup
