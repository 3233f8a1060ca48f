/*
 * Pins the exact text of fill, display and debug_form. The cases compare whole strings, so a
 * change in digits, spelling or quoting fails here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "sync/text.hpp"

using corvina::sync::debug_form;
using corvina::sync::display;
using corvina::sync::fill;

TEST(Fill, HolesTakeValuesInOrder) {
  EXPECT_EQ(fill("stereo sample channel lengths differ: left={}, right={}", 3, 4),
            "stereo sample channel lengths differ: left=3, right=4");
  EXPECT_EQ(fill("no holes"), "no holes");
  // Holes and values need not match in number: a hole left without a value stays as "{}", and a
  // spare value is dropped.
  EXPECT_EQ(fill("{} and {}", 1), "1 and {}");
  EXPECT_EQ(fill("{}", 1, 2), "1");
  EXPECT_EQ(fill("{}{}", std::uint64_t{18446744073709551615ull}, -5), "18446744073709551615-5");
}

TEST(Display, NumbersAreDecimal) {
  // A row holds both spellings; debug_form keeps ".0" on whole finite numbers.
  struct Case {
    double value;
    bool f32;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {1.0, false, "1", "1.0"},
      {0.5, true, "0.5", "0.5"},
      {0.1, true, "0.1", "0.1"},
      {-2.25, false, "-2.25", "-2.25"},
      {1e20, false, "100000000000000000000", "100000000000000000000.0"},
      {std::numeric_limits<double>::infinity(), false, "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), true, "-inf", "-inf"},
      {std::nan(""), false, "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    // 0.1 must go through float: widened to double, its nearest float is no longer the shortest
    // "0.1".
    if (c.f32) {
      EXPECT_EQ(display(static_cast<float>(c.value)), c.display);
      EXPECT_EQ(debug_form(static_cast<float>(c.value)), c.debug);
    } else {
      EXPECT_EQ(display(c.value), c.display);
      EXPECT_EQ(debug_form(c.value), c.debug);
    }
  }
  EXPECT_EQ(display(true), "true");
  EXPECT_EQ(debug_form(std::string_view("a\"b")), "\"a\\\"b\"");
}
