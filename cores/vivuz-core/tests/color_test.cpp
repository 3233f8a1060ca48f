/*
 * Checks the byte-level colour conversions against fixed tables. Each table row is an input and
 * the bytes it must give, so a change of rounding by a single step fails. Alpha scaling of stored
 * bytes, its inverse and the scaling in linear light are tested apart, then the sRGB curve is run
 * there and back over all 256 byte values.
 */
#include <gtest/gtest.h>

#include "toolkit/geometry.hpp"

namespace corvina::kit {
namespace {

struct Bytes {
  std::uint8_t r, g, b, a;
};
// Exact on all four channels, with no tolerance.
bool same(Color32 c, Bytes e) { return c.r == e.r && c.g == e.g && c.b == e.b && c.a == e.a; }

TEST(ColorBytes, PremultiplyRoundsToNearest) {
  struct Case { Bytes in; Bytes out; };
  const Case cases[] = {
      {{200, 100, 51, 128}, {100, 50, 26, 128}},  // 100.39, 50.20, 25.60
      {{255, 255, 255, 1}, {1, 1, 1, 1}},
      {{254, 3, 128, 127}, {127, 1, 64, 127}},    // 126.50 rounds up, 1.49 down
      {{90, 80, 70, 0}, {0, 0, 0, 0}},            // alpha 0 clears everything
      {{90, 80, 70, 255}, {90, 80, 70, 255}},
  };
  for (const Case& c : cases) {
    const Color32 got = Color32::from_rgba_unmultiplied(c.in.r, c.in.g, c.in.b, c.in.a);
    // The int casts matter: a std::uint8_t streams as a character, not as a number.
    EXPECT_TRUE(same(got, c.out)) << int(got.r) << " " << int(got.g) << " " << int(got.b) << " " << int(got.a);
  }
}

TEST(ColorBytes, UnpremultiplyRoundsAndClamps) {
  struct Case { Bytes in; Bytes out; };
  const Case cases[] = {
      {{100, 50, 26, 128}, {199, 100, 52, 128}},  // 199.2, 99.6, 51.8: the round trip loses a step
      {{1, 0, 1, 1}, {255, 0, 255, 1}},
      {{0, 0, 0, 0}, {0, 0, 0, 0}},
      {{12, 34, 56, 255}, {12, 34, 56, 255}},
  };
  for (const Case& c : cases) {
    const auto got = Color32::from_rgba_premultiplied(c.in.r, c.in.g, c.in.b, c.in.a).to_rgba_unmultiplied();
    EXPECT_EQ(got[0], c.out.r);
    EXPECT_EQ(got[1], c.out.g);
    EXPECT_EQ(got[2], c.out.b);
    EXPECT_EQ(got[3], c.out.a);
  }
}

// Colour bytes are scaled in linear light but alpha directly: at factor 0.25, alpha 128 becomes 32
// while red 128 becomes 66.
TEST(ColorBytes, LinearMultiplyWorksInLinearLight) {
  struct Case { Bytes in; float factor; Bytes out; };
  const Case cases[] = {
      // Half of white in linear light is sRGB 187.5 → 188, not 128.
      {{255, 255, 255, 255}, 0.5f, {188, 188, 188, 128}},
      {{128, 64, 0, 128}, 0.25f, {66, 30, 0, 32}},
      {{10, 200, 30, 255}, 0.8f, {8, 181, 26, 204}},
      {{10, 200, 30, 255}, 1.0f, {10, 200, 30, 255}},
      {{10, 200, 30, 255}, 0.0f, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const Color32 got = Color32::from_rgba_premultiplied(c.in.r, c.in.g, c.in.b, c.in.a).linear_multiply(c.factor);
    EXPECT_TRUE(same(got, c.out)) << c.factor << ": " << int(got.r) << " " << int(got.g) << " " << int(got.b)
                                  << " " << int(got.a);
  }
}

TEST(ColorBytes, SrgbTransferInvertsOnEveryByte) {
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) EXPECT_EQ(srgb_byte_from_linear(linear_from_srgb_byte(std::uint8_t(b))), b);
}

}  // namespace
}  // namespace corvina::kit
