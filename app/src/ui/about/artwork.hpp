#pragma once
// The About page's images: the program's own artwork and one texture per
// related entry, decoded and uploaded once when the application starts.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/context.hpp"

namespace corvina::ui {

// The 128 x 128 RGBA PNG of the program's artwork, held in the program.
std::span<const std::uint8_t> about_artwork_png();

struct AboutArtwork {
  kit::TextureId own{};
  std::vector<std::pair<std::string, kit::TextureId>> related;

  // A broken embedded image is fatal: only a broken build has one.
  static AboutArtwork load(kit::Context& ctx);
  // The related entry's texture whose key is exactly `key`, else the own.
  kit::TextureId texture_for(std::string_view key) const;
};

}  // namespace corvina::ui
