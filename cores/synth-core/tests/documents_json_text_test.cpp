// The JSON text form: number texts, strings, layout, and the shortest
// round-trip property of every float text.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "synth/documents/json_text.hpp"

namespace corvina::synth {
namespace {

TEST(JsonNumber, TextForms) {
  struct Case {
    double value;
    bool binary32;
    const char* text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Plain or exponent notation depends on the size of the value and on the precision. 1e12 is
  // plain and 1e13 is not in binary32, while binary64 stays plain at 1e15 and switches by 1e16. At
  // the small end 0.000001 is plain in binary32 but 1e-6 in binary64. Whole numbers in plain
  // notation keep ".0", and NaN and the infinities become null.
  const Case cases[] = {
      {0.1, true, "0.1"},
      {0.1, false, "0.1"},
      {1.0, true, "1.0"},
      {1200.0, true, "1200.0"},
      {0.25, true, "0.25"},
      {16777216.0, true, "16777216.0"},
      {1e13, true, "1e+13"},
      {1e13, false, "10000000000000.0"},
      {1e12, true, "1000000000000.0"},
      {1e15, false, "1000000000000000.0"},
      {1e16, false, "1e+16"},
      {0.000001, true, "0.000001"},
      {0.00001, false, "0.00001"},
      {0.000001, false, "1e-6"},
      {1e-7, true, "1e-7"},
      {1.5e20, true, "1.5e+20"},
      {3.4028234663852886e38, true, "3.4028235e+38"},
      {123.456, false, "123.456"},
      {-2.5, true, "-2.5"},
      {0.0, true, "0.0"},
      {-0.0, true, "-0.0"},
      {-0.0, false, "-0.0"},
      {5e-324, false, "5e-324"},
      {nan, true, "null"},
      {nan, false, "null"},
      {inf, true, "null"},
      {-inf, false, "null"},
  };
  for (const Case& c : cases) {
    // Narrowing comes first, so the binary32 text has to be the shortest for the nearest float:
    // 0.1 must not show the digits that float has when widened to double.
    const std::string text = c.binary32 ? json_number_f32(static_cast<float>(c.value)) : json_number_f64(c.value);
    EXPECT_EQ(text, c.text) << c.value << (c.binary32 ? " binary32" : " binary64");
  }
}

// Digits and exponent of a text in either notation: "12.5" -> ("125", 1).
std::pair<std::string, int> digits_of(const std::string& text) {
  std::string digits;
  int exponent = 0;
  const std::size_t e = text.find('e');
  const std::string mantissa = text.substr(text[0] == '-' ? 1 : 0, e == std::string::npos ? std::string::npos : e - (text[0] == '-'));
  const std::size_t point = mantissa.find('.');
  int int_digits = static_cast<int>(point);
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  if (e != std::string::npos) exponent = std::atoi(text.c_str() + e + 1);
  // Strip leading zeros, adjusting the leading-digit exponent.
  std::size_t lead = 0;
  while (lead + 1 < digits.size() && digits[lead] == '0') ++lead;
  // The result is the power of ten of the first significant digit. For "0.0025" there is one
  // integer digit and three leading zeros, so it is 1 - 1 - 3 = -3 with digits "25", meaning
  // 2.5e-3.
  int d = int_digits - 1 - static_cast<int>(lead) + exponent;
  digits = digits.substr(lead);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return {digits, d};
}

template <typename T>
T parse(const std::string& text) {
  // Reading a float with strtof rounds once; going through double could round twice and land on a
  // neighbouring float.
  if constexpr (std::is_same_v<T, float>)
    return std::strtof(text.c_str(), nullptr);
  else
    return std::strtod(text.c_str(), nullptr);
}

template <typename T>
void check_shortest(T value, const std::string& text) {
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  // Compares bits rather than values, so a lost sign on zero would fail. The assertion leaves only
  // this helper, and the caller's loop goes on.
  ASSERT_EQ(std::bit_cast<Bits>(parse<T>(text)), std::bit_cast<Bits>(value)) << text;
  const auto [digits, d] = digits_of(text);
  if (digits.size() <= 1) return;
  // The two nearest texts one digit shorter must both read back differently.
  const std::string sign = std::signbit(value) ? "-" : "";
  // Dropping the last digit gives the shorter neighbour nearer to zero, and adding one in the last
  // place gives the one farther away. For 12.5 the digits are "125", so the candidates are 12 and
  // 13.
  std::string lower = digits.substr(0, digits.size() - 1);
  for (const bool up : {false, true}) {
    std::string candidate = lower;
    int exponent = d;
    if (up) {
      // Carries through trailing nines: "199" becomes "200". If all digits were nines, "99" turns
      // into "00", gets a leading 1 and the exponent rises by one.
      int i = static_cast<int>(candidate.size()) - 1;
      while (i >= 0 && candidate[i] == '9') candidate[i--] = '0';
      if (i < 0) {
        candidate.insert(candidate.begin(), '1');
        ++exponent;
      } else {
        ++candidate[i];
      }
    }
    // The extra 0 keeps a digit after the point when the candidate has a single one, as in
    // "1.0e1".
    const std::string shorter = sign + candidate.substr(0, 1) + "." + candidate.substr(1) + "0e" + std::to_string(exponent);
    EXPECT_NE(parse<T>(shorter), value) << text << " vs " << shorter;
  }
}

TEST(JsonNumber, EveryFloatTextIsTheShortestThatReadsBack) {
  // A fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 random(0x5eed);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns reach the whole exponent range, subnormals included. NaN and infinity
    // are skipped because their text is null and cannot be read back.
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    if (std::isfinite(f)) check_shortest(f, json_number_f32(f));
    const double g = std::bit_cast<double>(random());
    if (std::isfinite(g)) check_shortest(g, json_number_f64(g));
    // Values near the plain-notation window edges, too.
    const double near = std::ldexp(static_cast<double>(random() % 1000000) / 1e6 + 1.0, static_cast<int>(random() % 120) - 60);
    // The value lies between 2^-60 and 2^60, roughly 1e-18 to 1e18, which spans the notation
    // switches of both precisions.
    check_shortest(static_cast<float>(near), json_number_f32(static_cast<float>(near)));
    check_shortest(near, json_number_f64(near));
  }
}

TEST(JsonText, StringsEscapeQuotesBackslashesAndControlCharacters) {
  JsonText out;
  out.string(std::string("a\"b\\c\b\t\n\f\r\x01\x1f\x7f", 13) + std::string(1, '\0') + "é");
  EXPECT_EQ(out.str(), std::string("\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\\u0000é\""));
}

TEST(JsonText, IllFormedUtf8IsReplacedNotCopied) {
  JsonText out;
  // The literal is split because a hex escape would otherwise take the following b as another
  // digit. 0xff can never occur in UTF-8, and 0xc3 opens a two-byte sequence that the end of the
  // text cuts off; each is replaced by one U+FFFD.
  out.string("a\xff" "b\xc3");
  EXPECT_EQ(out.str(), "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\"");
}

TEST(JsonText, PrettyAndCompactLayouts) {
  // One sequence of calls feeds both styles, so the two results differ in whitespace alone. The
  // empty object and array are there because they stay on one line even in the pretty style.
  const auto fill = [](JsonText& out) {
    out.begin_object();
    out.key("a");
    out.begin_array();
    out.unsigned_integer(1);
    out.integer(-2);
    out.end_array();
    out.key("e");
    out.begin_object();
    out.end_object();
    out.key("l");
    out.begin_array();
    out.end_array();
    out.key("o");
    out.begin_object();
    out.key("t");
    out.boolean(true);
    out.key("n");
    out.null();
    out.end_object();
    out.end_object();
  };
  JsonText pretty(JsonText::Style::Pretty);
  fill(pretty);
  EXPECT_EQ(pretty.str(),
            "{\n  \"a\": [\n    1,\n    -2\n  ],\n  \"e\": {},\n  \"l\": [],\n  \"o\": {\n    \"t\": true,\n"
            "    \"n\": null\n  }\n}");
  JsonText compact(JsonText::Style::Compact);
  fill(compact);
  EXPECT_EQ(compact.str(), "{\"a\":[1,-2],\"e\":{},\"l\":[],\"o\":{\"t\":true,\"n\":null}}");
}

}  // namespace
}  // namespace corvina::synth
