/*
 * Decodes embedded PNG images, uploads them as textures named after their keys and finds them
 * again by key. While kRelated is empty, loading uploads the program's own artwork alone, and a
 * lookup in the loaded set falls back to it.
 */
#include "ui/about/artwork.hpp"

#include "shell/png.hpp"
#include "sync/fatal.hpp"
#include "sync/text.hpp"

namespace corvina::ui {

namespace {

// The related entries' images, in their fixed order. The other-apps tab
// lists placeholders without pictures, so there are none to load.
struct EmbeddedImage {
  std::string_view key;
  // A function and not the bytes themselves, so the table holds no image data and the span is
  // fetched when loading reaches the entry.
  std::span<const std::uint8_t> (*png)();
};
constexpr std::span<const EmbeddedImage> kRelated{};

kit::TextureId upload(kit::Context& ctx, std::string_view key, std::span<const std::uint8_t> bytes) {
  const std::string name = "about-" + std::string(key);
  auto image = kit::decode_png(bytes);
  if (!image) sync::fatal(sync::fill("bundled product icon {} is invalid: {}", name, kit::png_error_text(image.error())));
  return ctx.load_texture(name, kit::ColorImage::from_rgba_unmultiplied(image->width, image->height,
                                                                        image->rgba.data()))
      .id;
}

}  // namespace

AboutArtwork AboutArtwork::load(kit::Context& ctx) {
  AboutArtwork a;
  a.own = upload(ctx, "corvina", about_artwork_png());
  for (const auto& r : kRelated) a.related.emplace_back(std::string(r.key), upload(ctx, r.key, r.png()));
  return a;
}

kit::TextureId AboutArtwork::texture_for(std::string_view key) const {
  // Compares whole keys in load order, so the first of two equal keys would win.
  for (const auto& [k, texture] : related)
    if (k == key) return texture;
  return own;
}

}  // namespace corvina::ui
