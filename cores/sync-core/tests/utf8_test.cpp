#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "sync/utf8.hpp"

namespace utf8 = corvina::sync::utf8;

namespace {

constexpr char32_t kNone = 0xFFFFFFFF;

TEST(Utf8Decode, TakesWellFormedScalarsAndRefusesTheRest) {
  struct Case {
    std::string_view bytes;
    std::size_t pos;
    char32_t scalar;  // kNone: refused
    std::size_t length;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"A"sv, 0, U'A', 1},
      {"\0"sv, 0, 0, 1},
      {"\x7F"sv, 0, 0x7F, 1},
      {"\xC2\x80"sv, 0, 0x80, 2},
      {"\xDF\xBF"sv, 0, 0x7FF, 2},
      {"\xE0\xA0\x80"sv, 0, 0x800, 3},
      {"\xED\x9F\xBF"sv, 0, 0xD7FF, 3},
      {"\xEE\x80\x80"sv, 0, 0xE000, 3},
      {"\xEF\xBF\xBF"sv, 0, 0xFFFF, 3},
      {"\xF0\x90\x80\x80"sv, 0, 0x10000, 4},
      {"\xF4\x8F\xBF\xBF"sv, 0, 0x10FFFF, 4},
      {"a\xE2\x80\xA8z"sv, 1, 0x2028, 3},       // decoded where asked, not from the start
      {"\xC3\xA9" "b"sv, 0, 0xE9, 2},           // stops at the end of its own sequence
      // Lone continuation and impossible lead bytes.
      {"\x80"sv, 0, kNone, 0},
      {"\xBF"sv, 0, kNone, 0},
      {"\xF8\x88\x80\x80\x80"sv, 0, kNone, 0},
      {"\xFF"sv, 0, kNone, 0},
      {"\xC3\xA9"sv, 1, kNone, 0},              // the middle of a character
      // Overlong forms.
      {"\xC0\x80"sv, 0, kNone, 0},
      {"\xC1\xBF"sv, 0, kNone, 0},
      {"\xC0\xA0"sv, 0, kNone, 0},              // an overlong space
      {"\xE0\x9F\xBF"sv, 0, kNone, 0},
      {"\xF0\x8F\xBF\xBF"sv, 0, kNone, 0},
      // Surrogates and values past U+10FFFF.
      {"\xED\xA0\x80"sv, 0, kNone, 0},
      {"\xED\xBF\xBF"sv, 0, kNone, 0},
      {"\xF4\x90\x80\x80"sv, 0, kNone, 0},
      {"\xF5\x80\x80\x80"sv, 0, kNone, 0},
      // Cut short by the end or by a byte that does not continue it.
      {"\xC3"sv, 0, kNone, 0},
      {"\xE2\x80"sv, 0, kNone, 0},
      {"\xF0\x9F\x8E"sv, 0, kNone, 0},
      {"\xC2\x20"sv, 0, kNone, 0},
      {"\xE2\x80" "A"sv, 0, kNone, 0},
      {"\xF0\x9F\x8E\xC2\xB9"sv, 0, kNone, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)) + " at " + std::to_string(c.pos));
    const auto got = utf8::decode(c.bytes, c.pos);
    if (c.scalar == kNone) {
      EXPECT_FALSE(got.has_value());
      EXPECT_FALSE(utf8::is_valid(c.bytes.substr(c.pos)));
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(static_cast<std::uint32_t>(got->scalar), static_cast<std::uint32_t>(c.scalar));
      EXPECT_EQ(got->length, c.length);
    }
  }
}

TEST(Utf8Valid, WholeTexts) {
  EXPECT_TRUE(utf8::is_valid(""));
  EXPECT_TRUE(utf8::is_valid("Grand \xE2\x80\x94 \xE9\x8B\xBC\xE7\x90\xB4 \xF0\x9F\x8E\xB9"));
  EXPECT_FALSE(utf8::is_valid("Grand \xE2\x80"));       // cut at the end
  EXPECT_FALSE(utf8::is_valid("\xC3\xA9\xA9"));         // one continuation too many
  EXPECT_FALSE(utf8::is_valid("ok\xED\xA0\x80" "ok"));  // a surrogate in the middle
}

// One U+FFFD per maximal subpart, the form Unicode recommends (Table 3-8).
TEST(Utf8ToValid, ReplacesEachMaximalSubpart) {
  using namespace std::string_view_literals;
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string_view in;
    std::string out;
  } cases[] = {
      {"plain \xC3\xA9 text"sv, "plain \xC3\xA9 text"},
      {""sv, ""},
      {"a\0b"sv, std::string("a\0b", 3)},
      {"/bank/\xFF.ogg"sv, "/bank/" + r + ".ogg"},
      {"\x80\xBF"sv, r + r},                               // lone continuations: one each
      {"\xC0\xAF"sv, r + r},                               // C0 never leads
      {"\xE0\x80\x80"sv, r + r + r},                      // overlong: E0 needs A0..BF next
      {"\xED\xA0\x80"sv, r + r + r},                      // surrogate
      {"\xF4\x90\x80\x80"sv, r + r + r + r},              // past U+10FFFF
      {"\xE2\x82"sv, r},                                  // cut short by the end
      {"\xE2\x82z"sv, r + "z"},                           // cut short by a byte that does not continue it
      {"\xF0\x9F\x98\xE2\x82\xAC"sv, r + "\xE2\x82\xAC"},  // the next sequence stays whole
      {"\xF5\x80"sv, r + r},
  };
  for (const auto& c : cases) {
    const std::string got = utf8::to_valid(c.in);
    EXPECT_EQ(got, c.out) << testing::PrintToString(std::string(c.in));
    EXPECT_TRUE(utf8::is_valid(got));
  }
}

TEST(Utf8Append, EncodesEveryLengthAndDecodesBack) {
  struct Case {
    char32_t scalar;
    std::string_view bytes;
  };
  const Case cases[] = {
      {0x00, std::string_view("\0", 1)},
      {U'a', "a"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F3B9, "\xF0\x9F\x8E\xB9"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.scalar));
    std::string out = "x";
    utf8::append(out, c.scalar);
    EXPECT_EQ(out, "x" + std::string(c.bytes));
    const auto back = utf8::decode(out, 1);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(static_cast<std::uint32_t>(back->scalar), static_cast<std::uint32_t>(c.scalar));
    EXPECT_EQ(back->length, c.bytes.size());
  }
}

TEST(Utf8WhiteSpace, ExactlyTheWhiteSpaceProperty) {
  const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                            0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : white) EXPECT_TRUE(utf8::is_white_space(c)) << static_cast<std::uint32_t>(c);
  // Neighbours of the set, and look-alikes that do not have the property:
  // U+180E (Mongolian vowel separator), U+200B (zero width space), U+2060
  // (word joiner), U+FEFF (byte order mark).
  const char32_t other[] = {0x00, 0x08, 0x0E, 0x1F, 0x21, U'a', 0x84, 0x86, 0x9F, 0xA1, 0x167F, 0x1681,
                            0x180E, 0x1FFF, 0x200B, 0x2027, 0x202A, 0x202E, 0x2030, 0x205E, 0x2060,
                            0x2FFF, 0x3001, 0xFEFF, 0x10FFFF};
  for (char32_t c : other) EXPECT_FALSE(utf8::is_white_space(c)) << static_cast<std::uint32_t>(c);
}

TEST(Utf8Trim, DropsWhiteSpaceAtTheEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view start;  // trim_start
    std::string_view end;    // trim_end
    std::string_view both;   // trim
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"name", "name", "name", "name"},
      {" \t\r\nname \x0B\x0C", "name \x0B\x0C", " \t\r\nname", "name"},
      {"two  words", "two  words", "two  words", "two  words"},
      {"  ", "", "", ""},
      // Multi-byte white space at either end: U+00A0, U+3000, U+2029, U+0085.
      {"\xC2\xA0" "Grand\xE3\x80\x80", "Grand\xE3\x80\x80", "\xC2\xA0" "Grand", "Grand"},
      {"\xE2\x80\xA9\xC2\x85", "", "", ""},
      {"\xE3\x80\x80 mid\xE3\x80\x80" "dle ", "mid\xE3\x80\x80" "dle ", "\xE3\x80\x80 mid\xE3\x80\x80" "dle",
       "mid\xE3\x80\x80" "dle"},
      // Non-white multi-byte characters at the ends stay whole.
      {" \xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9 ", " \xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x8E\xB9", "\xF0\x9F\x8E\xB9", "\xF0\x9F\x8E\xB9", "\xF0\x9F\x8E\xB9"},
      // Zero width space and the byte order mark are not white space.
      {"\xE2\x80\x8B" "a\xEF\xBB\xBF", "\xE2\x80\x8B" "a\xEF\xBB\xBF", "\xE2\x80\x8B" "a\xEF\xBB\xBF",
       "\xE2\x80\x8B" "a\xEF\xBB\xBF"},
      // Invalid bytes stop the trimming where they stand, and are never taken
      // for white space: a stray continuation byte, an overlong space, a
      // no-break space with a broken continuation, a cut-off sequence.
      {" \x80 ", "\x80 ", " \x80", "\x80"},
      {"\xC0\xA0", "\xC0\xA0", "\xC0\xA0", "\xC0\xA0"},
      {"\xC2 x", "\xC2 x", "\xC2 x", "\xC2 x"},
      {" x\xA0 ", "x\xA0 ", " x\xA0", "x\xA0"},
      {" \xE3\x80", "\xE3\x80", " \xE3\x80", "\xE3\x80"},
      {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80 ", "\x80\x80\x80\x80", "\x80\x80\x80\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(utf8::trim_start(c.text), c.start);
    EXPECT_EQ(utf8::trim_end(c.text), c.end);
    EXPECT_EQ(utf8::trim(c.text), c.both);
  }
}

// A text cut to a byte budget never ends inside a character; bytes that are
// not UTF-8 count one by one.
TEST(Utf8Head, CutsOnlyBetweenCharacters) {
  struct Case {
    std::string_view text;
    std::size_t max;
    std::string_view head;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"grand", 5, "grand"},
      {"grand", 9, "grand"},
      {"grand", 3, "gra"},
      {"gr\xC3\xBC\xC3\x9F", 3, "gr"},                   // ü cut after its lead byte
      {"gr\xC3\xBC\xC3\x9F", 4, "gr\xC3\xBC"},
      {"a\xE9\x9F\xB3", 3, "a"},                          // 音 cut after two of three
      {"a\xE9\x9F\xB3", 2, "a"},
      {"a\xF0\x9F\x8E\xB9" "b", 4, "a"},                  // 🎹 cut after three of four
      {"a\xF0\x9F\x8E\xB9" "b", 5, "a\xF0\x9F\x8E\xB9"},
      {"\xF0\x9F\x8E\xB9", 0, ""},
      {"x\x80\x80\x80\x80", 3, "x\x80\x80"},             // stray continuation bytes
      {"x\xE9\x9Fy", 2, "x\xE9"},                          // a sequence broken already
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " to " + std::to_string(c.max));
    EXPECT_EQ(utf8::head(c.text, c.max), c.head);
  }
}

// Keywords and device names: only ASCII space goes, and only A..Z lower, so a
// no-break space or a non-ASCII capital is kept as the byte it is.
TEST(Utf8Ascii, TrimsAndLowersAsciiOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
    std::string_view lowered;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\r\n\x0B\x0C Default \n", "Default", " \t\r\n\x0B\x0C default \n"},
      {"\xC2\xA0hw:0\xC2\xA0", "\xC2\xA0hw:0\xC2\xA0", "\xC2\xA0hw:0\xC2\xA0"},
      {" \xC3\x89" "CHO ", "\xC3\x89" "CHO", " \xC3\x89" "cho "},
      {"[@Z`a{", "[@Z`a{", "[@z`a{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(utf8::trim_ascii(c.text), c.trimmed);
    EXPECT_EQ(utf8::ascii_lower(c.text), c.lowered);
  }
  EXPECT_TRUE(utf8::ascii_equal_ignoring_case("DeFault", "default"));
  EXPECT_FALSE(utf8::ascii_equal_ignoring_case("default ", "default"));
  EXPECT_FALSE(utf8::ascii_equal_ignoring_case("\xC3\x89", "\xC3\xA9"));
}

}  // namespace
