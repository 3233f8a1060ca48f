/*
 * Converts 8-bit colours between straight and premultiplied alpha and between sRGB and linear
 * light, and scales them by a factor.
 */
#include "toolkit/geometry.hpp"

namespace corvina::kit {
namespace {
std::uint8_t round_byte(double v) {
  // Written negated so that NaN also gives 0 and never reaches the cast.
  if (!(v > 0.0)) return 0;
  if (v >= 255.0) return 255;
  return static_cast<std::uint8_t>(std::floor(v + 0.5));
}
}  // namespace

Color32 Color32::from_rgba_unmultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                        std::uint8_t a) {
  if (a == 0) return transparent();
  if (a == 255) return {r, g, b, 255};
  auto mul = [a](std::uint8_t x) { return round_byte(double(x) * a / 255.0); };
  return {mul(r), mul(g), mul(b), a};
}

std::array<std::uint8_t, 4> Color32::to_rgba_unmultiplied() const {
  if (a == 0) return {0, 0, 0, 0};
  if (a == 255) return {r, g, b, a};
  // Rounding loses detail: 200 at alpha 128 is stored as 100 and comes back as 199. A channel
  // above alpha clamps to 255.
  auto div = [this](std::uint8_t x) { return round_byte(double(x) * 255.0 / a); };
  return {div(r), div(g), div(b), a};
}

float linear_from_srgb_byte(std::uint8_t byte) {
  const double c = byte / 255.0;
  return float(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
}

std::uint8_t srgb_byte_from_linear(float linear) {
  const double l = linear;
  if (!(l > 0.0)) return 0;
  if (l >= 1.0) return 255;
  const double c = l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
  return round_byte(c * 255.0);
}

Color32 Color32::linear_multiply(float factor) const {
  if (!(factor > 0.0f)) return transparent();
  // Colour is scaled in linear light but alpha directly, so a factor of 0.5 takes 255 to 188 in a
  // channel and to 128 in alpha.
  auto ch = [factor](std::uint8_t x) { return srgb_byte_from_linear(linear_from_srgb_byte(x) * factor); };
  return {ch(r), ch(g), ch(b), round_byte(double(a) * factor)};
}

Color32 Color32::gamma_multiply(float factor) const {
  if (!(factor > 0.0f)) return transparent();
  // Unlike linear_multiply, this never brightens.
  if (factor >= 1.0f) return *this;
  auto ch = [factor](std::uint8_t x) { return round_byte(double(x) * factor); };
  return {ch(r), ch(g), ch(b), ch(a)};
}

}  // namespace corvina::kit
