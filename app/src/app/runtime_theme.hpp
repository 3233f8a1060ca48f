#pragma once
// Fonts and theme of the application: the CJK fallback search, the font
// installation, and the theme application that gives the palette in force.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "startup/settings.hpp"
#include "theme/theme.hpp"
#include "toolkit/context.hpp"
#include "ui/palette.hpp"

namespace corvina::app {

struct FontCandidate {
  std::string path;
  std::uint32_t face = 0;
};

// A font file mapped read-only: FreeType reads the tables and the outlines
// of the glyphs it rasterises, so only those pages come into memory (a CJK
// face is megabytes, the program draws a few hundred of its glyphs), and
// they are the file's pages, which the system can drop and read again.
class FontFileBytes {
 public:
  // A regular file within the size cap, or none.
  static std::shared_ptr<const FontFileBytes> map(const std::string& path);
  ~FontFileBytes();
  FontFileBytes(const FontFileBytes&) = delete;
  FontFileBytes& operator=(const FontFileBytes&) = delete;
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  static constexpr std::uint64_t kMaxBytes = std::uint64_t(256) << 20;

 private:
  FontFileBytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

struct CjkFontFile {
  std::string path;
  std::shared_ptr<const FontFileBytes> bytes;
  std::uint32_t face = 0;
};

// The fixed system paths, then two under WINDIR when it is set.
std::vector<FontCandidate> cjk_font_candidates();
// The first candidate that can be read; its content is not checked.
std::optional<CjkFontFile> find_cjk_font(const std::vector<FontCandidate>& candidates = cjk_font_candidates());

// Installs the kit's faces and, last in both families, the CJK fallback,
// rasterised for what the window writes in the language of `locale` (a
// locale index 1..10, English by default). Gives the fallback's path text.
std::optional<std::string> install_app_fonts(kit::Context& ctx, const std::optional<CjkFontFile>& cjk,
                                             std::size_t locale = 1);
// Rasterises the installed CJK fallback for another language from the next
// frame on (the atlas is built again once); nothing without a fallback.
void set_fallback_language(kit::Context& ctx, std::size_t locale);

// The kit theme filled from the palette.
kit::Theme theme_from_palette(const ui::Palette& palette, bool reduced_motion);

// Theme preference, zoom, palette of the resolved look, kit theme and the
// style adjustments. Gives the palette in force.
ui::Palette apply_app_theme(kit::Context& ctx, startup::ThemeChoice choice, bool reduced_motion, float ui_scale);

}  // namespace corvina::app
