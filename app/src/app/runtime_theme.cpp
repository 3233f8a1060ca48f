/*
 * Finds a CJK fallback font, installs the window's fonts and applies its theme. The first
 * candidate that maps becomes a CjkFontFile, whose bytes install_app_fonts registers under
 * kCjkFontKey; set_fallback_language looks that key up again, so it has an effect only after an
 * install with a fallback. Colours go from the palette through theme_from_palette to the kit, and
 * apply_app_theme then adjusts the resulting style. The context carries the state from one call to
 * the next.
 */
#include "app/runtime_theme.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "fonts/kit_fonts.hpp"
#include "ui/color.hpp"
#include "ui/texts.hpp"

namespace corvina::app {

// List order is the order of preference, since find_cjk_font stops at the first file it can map.
// The number is the face index inside the file, which matters for collections (.ttc).
std::vector<FontCandidate> cjk_font_candidates() {
  std::vector<FontCandidate> out = {
      {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 2},
      {"/usr/share/fonts/opentype/noto/NotoSansCJKsc-Regular.otf", 0},
      {"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", 0},
      {"/System/Library/Fonts/PingFang.ttc", 0},
      {"/System/Library/Fonts/STHeiti Medium.ttc", 0},
  };
  // An empty WINDIR would give the relative path Fonts/msyh.ttc, looked up in the working
  // directory.
  if (const char* windir = std::getenv("WINDIR"); windir && *windir) {
    std::filesystem::path fonts = std::filesystem::path(windir) / "Fonts";
    out.push_back({(fonts / "msyh.ttc").string(), 0});
    out.push_back({(fonts / "segoeui.ttf").string(), 0});
  }
  return out;
}

std::shared_ptr<const FontFileBytes> FontFileBytes::map(const std::string& path) {
  // c_str() would end at an embedded zero byte and open a different, shorter path.
  if (path.find('\0') != std::string::npos) return nullptr;
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; S_ISREG below then turns it
  // away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Tests the open descriptor, not the path, so the file checked is the file mapped.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
                       std::uint64_t(st.st_size) <= kMaxBytes;
  void* p = MAP_FAILED;
  // mmap refuses a length of zero, so an empty file becomes an object with null data and size 0.
  if (regular && st.st_size > 0) p = ::mmap(nullptr, std::size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);  // the mapping keeps the file
  if (!regular || (st.st_size > 0 && p == MAP_FAILED)) return nullptr;
  if (st.st_size == 0) return std::shared_ptr<const FontFileBytes>(new FontFileBytes(nullptr, 0));
  return std::shared_ptr<const FontFileBytes>(new FontFileBytes(static_cast<const std::uint8_t*>(p), std::size_t(st.st_size)));
}

FontFileBytes::~FontFileBytes() {
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

std::optional<CjkFontFile> find_cjk_font(const std::vector<FontCandidate>& candidates) {
  // A directory, a device or a file that cannot be mapped is skipped like
  // any unreadable file.
  for (const auto& c : candidates)
    if (auto bytes = FontFileBytes::map(c.path)) return CjkFontFile{c.path, std::move(bytes), c.face};
  return std::nullopt;
}

namespace {
constexpr const char* kCjkFontKey = "corvina-cjk";
}  // namespace

std::optional<std::string> install_app_fonts(kit::Context& ctx, const std::optional<CjkFontFile>& cjk,
                                             std::size_t locale) {
  kit::FontDefinitions defs = kit::FontDefinitions::defaults();
  if (cjk) {
    kit::FontData data;
    // Shares ownership of the mapping: the span below only points into it, so the pages must stay
    // mapped while the font data is in use.
    data.owned = cjk->bytes;
    data.bytes = cjk->bytes->empty() ? std::span<const std::uint8_t>()
                                     : std::span<const std::uint8_t>(cjk->bytes->data(), cjk->bytes->size());
    data.index = static_cast<int>(cjk->face);
    // The face is rasterised for what the program writes, not whole scripts.
    data.extra_ranges = ui::text_code_point_ranges(locale);
    defs.font_data[kCjkFontKey] = std::move(data);
    defs.families[kit::FontFamily::proportional()].push_back(kCjkFontKey);
    defs.families[kit::FontFamily::monospace()].push_back(kCjkFontKey);
  }
  kit::Style copy = *ctx.style();
  kit::install_fonts(defs, copy);
  // Strong text (headings, "オクターブ 4") stays strong in the CJK scripts.
  kit::embolden_in_strong_families(defs, kCjkFontKey);
  ctx.set_fonts(std::move(defs));
  // Both looks are updated, so a switch between dark and light keeps the same button and heading
  // text styles. A missing style or entry is left alone.
  for (auto look : {kit::ThemeLook::Dark, kit::ThemeLook::Light}) {
    auto current = ctx.style_of(look);
    if (!current) continue;
    kit::Style s = *current;
    for (auto ts : {kit::TextStyle::Button, kit::TextStyle::Heading}) {
      auto from = copy.text_styles.find(ts);
      auto to = s.text_styles.find(ts);
      if (from != copy.text_styles.end() && to != s.text_styles.end()) to->second = from->second;
    }
    ctx.set_style_of(look, std::make_shared<const kit::Style>(std::move(s)));
  }
  if (!cjk) return std::nullopt;
  return cjk->path;
}

void set_fallback_language(kit::Context& ctx, std::size_t locale) {
  kit::FontDefinitions defs = ctx.fonts();
  bool found = false;
  // The strong face is a separate entry with its own ranges; if only the plain one changed, strong
  // text would keep the previous language's glyphs.
  for (const std::string& key : {std::string(kCjkFontKey), kit::strong_face_name(kCjkFontKey)}) {
    auto cjk = defs.font_data.find(key);
    if (cjk == defs.font_data.end()) continue;
    cjk->second.extra_ranges = ui::text_code_point_ranges(locale);
    found = true;
  }
  if (!found) return;
  ctx.set_fonts(std::move(defs));
  ctx.request_repaint();
}

kit::Theme theme_from_palette(const ui::Palette& p, bool reduced_motion) {
  const bool dark = p.is_dark();
  kit::Theme t;
  t.background = p.background;
  t.surface = p.surface;
  t.raised_surface = p.raised;
  t.text = p.text;
  t.muted_text = p.text_2;
  t.border = p.border;
  t.accent = p.accent;
  t.accent_strong = p.accent_strong;
  t.on_accent = p.on_accent;
  // Selection and hover are mixed here: the dark look takes more accent in the selection (0.16
  // against 0.10) and hovers towards the text colour instead of the accent.
  t.selection_fill = ui::blend_color(p.surface, p.accent, dark ? 0.16f : 0.10f);
  t.hover_fill = ui::blend_color(p.surface_2, dark ? p.text : p.accent, 0.06f);
  t.danger = p.danger;
  t.success = p.success;
  t.warning = p.warning;
  t.reduced_motion = reduced_motion ? 1 : 0;
  t.dark = dark ? 1 : 0;
  t.comfortable_density = 1;
  return t;
}

ui::Palette apply_app_theme(kit::Context& ctx, startup::ThemeChoice choice, bool reduced_motion, float ui_scale) {
  const std::uint8_t preference = choice == startup::ThemeChoice::Dark    ? 0
                                  : choice == startup::ThemeChoice::Light ? 1
                                                                          : 2;
  kit::set_theme_preference(ctx, preference);
  // Holds the zoom within 0.8 to 1.5: 2.0 becomes 1.5 and 0.5 becomes 0.8. NaN fails the >= test
  // and so ends at 0.8 too.
  const float zoom = ui_scale >= 0.8f ? (ui_scale > 1.5f ? 1.5f : ui_scale) : 0.8f;
  ctx.set_zoom_factor(zoom);  // on top of the display's own scale
  // Read after the preference is set, since under System the context resolves the look that
  // decides the palette.
  const bool dark = ctx.theme() == kit::ThemeLook::Dark;
  const ui::Palette palette = dark ? ui::Palette::dark() : ui::Palette::light();
  kit::install_theme(theme_from_palette(palette, reduced_motion), ctx);
  if (choice == startup::ThemeChoice::System) kit::set_theme_preference(ctx, 2);

  // Copied after install_theme, so the adjustments build on the style it leaves; made earlier,
  // they could be overwritten.
  kit::Style s = *ctx.style();
  s.spacing.item_spacing = {8, 8};
  s.spacing.button_padding = {12, 6};
  s.spacing.interact_size = {36, 34};
  s.spacing.window_margin = kit::Margin::same(16);  // menus keep theirs
  s.visuals.window_corner_radius = kit::CornerRadius::same(12);
  s.visuals.menu_corner_radius = kit::CornerRadius::same(10);
  kit::Shadow shadow{{0, 12}, dark ? 36.0f : 28.0f, 0.0f, kit::Color32{0, 0, 0, std::uint8_t(dark ? 128 : 32)}};
  // Reduced motion also drops the shadows of windows and popups.
  if (reduced_motion) shadow = {};
  s.visuals.window_shadow = shadow;
  s.visuals.popup_shadow = shadow;
  s.visuals.extreme_bg_color = ui::blend_color(palette.background, palette.surface, dark ? 0.45f : 0.55f);
  s.visuals.code_bg_color = ui::blend_color(palette.surface, palette.accent, dark ? 0.08f : 0.05f);
  auto& sc = s.spacing.scroll;
  sc.floating = true;
  sc.bar_width = 7;
  sc.handle_min_length = 12;
  sc.bar_inner_margin = 4;
  sc.bar_outer_margin = 0;
  sc.floating_width = 5;
  sc.floating_allocated_width = 7;
  sc.dormant_background_opacity = 0.1f;
  sc.active_background_opacity = 0.2f;
  sc.interact_background_opacity = 0.36f;
  sc.dormant_handle_opacity = 0.78f;
  sc.active_handle_opacity = 0.88f;
  sc.interact_handle_opacity = 1.0f;
  sc.foreground_color = false;
  ctx.set_style(std::make_shared<const kit::Style>(std::move(s)));
  return palette;
}

}  // namespace corvina::app
