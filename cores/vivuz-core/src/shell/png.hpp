/*
 * Defines the pixel buffer that decoding fills and encoding reads, with a failure handed back as a
 * PngError inside std::expected.
 */
#pragma once
// PNG files through libpng: straight (unmultiplied) 8-bit RGBA.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace corvina::kit {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // row-major, 4 bytes a pixel
  std::array<std::uint8_t, 4> at(int x, int y) const {
    // x and y must lie inside the image. With width 3, pixel (1, 1) starts at byte (1 * 3 + 1) * 4
    // = 16.
    const std::size_t i = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
  }
};

enum class PngError : std::uint8_t { Open, Decode, Encode };
std::string_view png_error_text(PngError e);

std::expected<RgbaImage, PngError> decode_png(std::span<const std::uint8_t> bytes);
std::expected<RgbaImage, PngError> read_png(const std::string& path);
std::expected<void, PngError> write_png(const std::string& path, const RgbaImage& image);

}  // namespace corvina::kit
