/*
 * Loads and saves PNG images through libpng's simplified png_image interface. read_png gathers the
 * whole file in memory and hands it to decode_png, so both share one decoding path; write_png goes
 * straight from the pixels to a file.
 */
#include "shell/png.hpp"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace corvina::kit {

std::string_view png_error_text(PngError e) {
  switch (e) {
    case PngError::Open: return "cannot open the PNG file";
    case PngError::Decode: return "cannot decode the PNG image";
    case PngError::Encode: return "cannot write the PNG image";
  }
  return "PNG error";
}

std::expected<RgbaImage, PngError> decode_png(std::span<const std::uint8_t> bytes) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return std::unexpected(PngError::Decode);
  // Set after the header read, which fills in the file's own format, and before PNG_IMAGE_SIZE,
  // which depends on it: a 3 × 2 image then takes 3 * 2 * 4 = 24 bytes.
  img.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = int(img.width);
  out.height = int(img.height);
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::unexpected(PngError::Decode);
  }
  return out;
}

std::expected<RgbaImage, PngError> read_png(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::unexpected(PngError::Open);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return decode_png(bytes);
}

std::expected<void, PngError> write_png(const std::string& path, const RgbaImage& image) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = png_uint_32(image.width);
  img.height = png_uint_32(image.height);
  img.format = PNG_FORMAT_RGBA;
  // libpng gets a bare pointer, so rgba must hold width * height * 4 bytes; stride 0 means rows
  // packed without gaps.
  if (!png_image_write_to_file(&img, path.c_str(), 0, image.rgba.data(), 0, nullptr))
    return std::unexpected(PngError::Encode);
  return {};
}

}  // namespace corvina::kit
