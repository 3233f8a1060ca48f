// Fonts and theme application: the CJK fallback search, the kit theme from
// the palette, zoom clamping, shadows and the palette by resolved look.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/runtime_theme.hpp"
#include "fonts/kit_fonts.hpp"
#include "texts/text_catalog.hpp"
#include "ui/color.hpp"
#include "ui/texts.hpp"
#include "corvina_testing/needs.hpp"

namespace fs = std::filesystem;
using namespace corvina;

namespace {

// Checks how the program prepares its drawing kit: which font fills in for characters the built-in
// faces lack, and which colours, spacing and zoom the kit is given. Font search runs on small
// files in a temporary directory, which Scratch creates and removes again, so paths from it are
// good only while it lives. The glyph tests install fonts into a context, lay out texts and count
// the glyphs that were missing. The theme tests apply a choice to a fresh context, run frames and
// read the style back. A new zoom or fallback language takes effect at the next frame, so frames
// must be run before results are read.
struct Scratch {
  fs::path root;
  Scratch() {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char tmpl[] = "/tmp/corvina-theme-XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  // Takes everything in the directory along, including the subdirectory one test creates.
  ~Scratch() { fs::remove_all(root); }
  std::string file(const char* name, const char* bytes) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are on file
    // before the path is returned.
    std::ofstream(root / name) << bytes;
    return (root / name).string();
  }
};

}  // namespace

TEST(CjkFont, FirstReadableCandidateWinsWithItsFace) {
  Scratch s;
  // The files hold a few letters and no font data, so the search is expected to accept a file it
  // can read without parsing it.
  const std::string noto = s.file("noto.ttc", "noto"), sc = s.file("sc.otf", "sc"), wqy = s.file("wqy.ttc", "wqy");
  const std::string missing = (s.root / "missing.ttc").string();
  // A directory named like a font exists but has no bytes to read, so the search must pass over it
  // and go on to the next candidate.
  fs::create_directories(s.root / "dir.ttc");
  const std::string dir = (s.root / "dir.ttc").string();
  struct Case {
    const char* name;
    std::vector<app::FontCandidate> candidates;
    std::optional<std::string> want_path;
    std::uint32_t want_face;
  } cases[] = {
      {"collection first", {{noto, 2}, {sc, 0}}, noto, 2},
      {"only the third", {{missing, 2}, {dir, 0}, {wqy, 0}}, wqy, 0},
      {"none readable", {{missing, 2}}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto found = app::find_cjk_font(c.candidates);
    // Asserts, because the lines below dereference both optionals.
    ASSERT_EQ(found.has_value(), c.want_path.has_value()) << c.name;
    if (!found) continue;
    EXPECT_EQ(found->path, *c.want_path) << c.name;
    EXPECT_EQ(found->face, c.want_face) << c.name;
    EXPECT_FALSE(found->bytes->empty()) << c.name;
  }
  // The first readable candidate wins, so the head of the program's own list decides on a machine
  // with several of these fonts. Only the list is read here; the file need not exist.
  EXPECT_EQ(app::cjk_font_candidates().front().path, "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
  EXPECT_EQ(app::cjk_font_candidates().front().face, 2u);
}

// The context adds up what the atlas lacked, which the shell logs.
TEST(CjkFont, CharactersWithoutAGlyphAreCountedByTheContext) {
  kit::Context ctx;
  (void)app::install_app_fonts(ctx, std::nullopt);
  (void)ctx.layout("Corvina", {13.0f, kit::FontFamily::proportional()}, kit::Color32::white());
  // Without any fallback font installed, Latin letters must already be covered.
  EXPECT_EQ(ctx.missing_glyphs_seen(), 0u);
  // Two private-use characters no face of the program draws.
  (void)ctx.layout("a\xEE\x80\x80" "b\xEE\x80\x81", {13.0f, kit::FontFamily::proportional()}, kit::Color32::white());
  // The text above holds U+E000 and U+E001 between ordinary letters, hence 2. Its literal is split
  // before the "b", which would otherwise be read as a further hex digit of the escape.
  EXPECT_EQ(ctx.missing_glyphs_seen(), 2u);
}

// Whatever face the machine has: the search of the program itself. The
// fallback is rasterised for the language the window writes in, and for
// another one once it is chosen (from the next frame).
TEST(CjkFont, TheFallbackFaceHoldsEveryCodePointOfTheLanguageInUse) {
  auto font = app::find_cjk_font();
  CORVINA_NEEDS(font, "a CJK font the program's search finds (fonts-wqy-microhei)");
  kit::Context ctx;
  ASSERT_EQ(app::install_app_fonts(ctx, font, 1), font->path);
  const ui::UiTexts& japanese = ui::ui_texts_for(4);
  // Kana begin with the byte E3 in UTF-8, while Latin letters and Hangul syllables do not.
  ASSERT_EQ(japanese.patches[0].name.find("\xE3"), 0u) << "the record at index 4 is Japanese";
  // Runs a whole frame for each text, so a language chosen just before is in force when the layout
  // is made. It returns the count of this one layout, not the sum kept by the context.
  auto missing = [&](std::string_view text, kit::FontId font_id) {
    kit::RawInput in;
    ctx.begin_frame(std::move(in));
    auto g = ctx.layout(std::string(text), font_id, kit::Color32::white());
    (void)ctx.end_frame();
    // A layout without glyphs would also report none missing, so an empty result must not pass as
    // success.
    EXPECT_GT(g->glyph_count(), 0u) << text;
    return g->missing_glyphs;
  };
  EXPECT_GT(missing(japanese.tagline, {13.0f, kit::FontFamily::proportional()}), 0u)
      << "English does not rasterise the other scripts";
  // The picker lists every language at once, so these names must be drawable while English is
  // still the language in use.
  for (std::string_view name : ui::language_own_names())
    EXPECT_EQ(missing(name, {13.0f, kit::FontFamily::proportional()}), 0u) << "the language picker shows " << name;
  const kit::FontFamily families[] = {kit::FontFamily::proportional(), kit::FontFamily::monospace(),
                                      kit::FontFamily::named(std::string(kit::kEmphasisFamily)),
                                      kit::FontFamily::named(std::string(kit::kButtonFamily))};
  // Counts locale indexes: 0 is the system's choice and is left out, and the last language sits at
  // kLanguageCount itself, hence the <=.
  for (std::size_t locale = 1; locale <= ui::kLanguageCount; ++locale) {
    app::set_fallback_language(ctx, locale);
    for (const auto& family : families)
      EXPECT_EQ(missing(ui::ui_texts_for(locale).tagline, {13.0f, family}), 0u) << locale;
    for (std::string_view field : ui::ui_texts_for(locale).fields())
      EXPECT_EQ(missing(field, {12.5f, kit::FontFamily::proportional()}), 0u) << locale << ": " << field;
    // The kit's own texts in that language (its languages are one lower).
    std::span<const kit::TextEntry> table = kit::TextCatalog::english();
    // The English table stands unless a translated one matches. A table whose language number is 3
    // serves locale 4, and only its first entry_count entries are used.
    for (const kit::TranslatedTable& t : kit::TextCatalog::translated())
      if (std::size_t(t.language) + 1 == locale) table = t.entries.first(t.entry_count);
    for (const kit::TextEntry& e : table) {
      ASSERT_TRUE(e.text.has_value()) << e.key;
      EXPECT_EQ(missing(*e.text, {12.5f, kit::FontFamily::proportional()}), 0u) << e.key << ": " << *e.text;
    }
  }
}

TEST(AppTheme, KitThemeFromThePalette) {
  const auto dark = app::theme_from_palette(ui::Palette::dark(), false);
  const auto light = app::theme_from_palette(ui::Palette::light(), true);
  EXPECT_EQ(dark.dark, 1);
  EXPECT_EQ(light.dark, 0);
  EXPECT_EQ(light.reduced_motion, 1);
  // Selection moves the surface towards the accent, by 16 percent in the dark palette and 10
  // percent in the light one.
  EXPECT_EQ(dark.selection_fill, ui::blend_color(ui::Palette::dark().surface, ui::Palette::dark().accent, 0.16f));
  EXPECT_EQ(light.selection_fill, ui::blend_color(ui::Palette::light().surface, ui::Palette::light().accent, 0.10f));
  // Hover mixes 6 percent into surface_2 in both palettes, but the light one takes the accent and
  // the dark one the text colour.
  EXPECT_EQ(light.hover_fill, ui::blend_color(ui::Palette::light().surface_2, ui::Palette::light().accent, 0.06f));
  EXPECT_EQ(dark.hover_fill, ui::blend_color(ui::Palette::dark().surface_2, ui::Palette::dark().text, 0.06f));
  EXPECT_EQ(dark.muted_text, ui::Palette::dark().text_2);
  EXPECT_EQ(light.comfortable_density, 1);
}

TEST(AppTheme, ChoiceZoomOnTheDisplayScaleAndShadows) {
  struct Case {
    startup::ThemeChoice choice;
    bool reduced;
    // The zoom asked for, which is held between 0.8 and 1.5: the rows with 2.0 and 0.5 expect
    // those limits.
    float scale;
    float display_scale;  // what the window shell reports for the display
    bool want_dark;
    float want_zoom;
    // Zoom after clamping times the display scale: 1.25 on a display of 2 gives 2.5.
    float want_ppp;
    std::uint8_t want_shadow_alpha;
    float want_blur;
  } cases[] = {
      {startup::ThemeChoice::Dark, false, 2.0f, 1.0f, true, 1.5f, 1.5f, 128, 36},
      {startup::ThemeChoice::Light, false, 0.5f, 1.0f, false, 0.8f, 0.8f, 32, 28},
      {startup::ThemeChoice::Light, true, 1.0f, 1.0f, false, 1.0f, 1.0f, 0, 0},
      {startup::ThemeChoice::Dark, false, 1.25f, 2.0f, true, 1.25f, 2.5f, 128, 36},
      {startup::ThemeChoice::Dark, false, 1.0f, 2.0f, true, 1.0f, 2.0f, 128, 36},
  };
  for (const auto& c : cases) {
    kit::Context ctx;
    const ui::Palette p = app::apply_app_theme(ctx, c.choice, c.reduced, c.scale);
    EXPECT_EQ(p.is_dark(), c.want_dark);
    EXPECT_EQ(p.background, c.want_dark ? ui::Palette::dark().background : ui::Palette::light().background);
    // Two frames: the zoom applies from the next one and stays.
    for (int frame = 0; frame < 2; ++frame) {
      kit::RawInput in;
      in.pixels_per_point = c.display_scale;  // as the window shell passes it, every frame
      ctx.begin_frame(in);
      EXPECT_FLOAT_EQ(ctx.zoom_factor(), c.want_zoom) << c.scale;
      // The second frame gets the bare display scale again. Had the zoom been multiplied into an
      // earlier result, 2.5 would have grown to 3.125 by now.
      EXPECT_FLOAT_EQ(ctx.pixels_per_point(), c.want_ppp) << c.scale << " on " << c.display_scale;
      EXPECT_FLOAT_EQ(ctx.input().pixels_per_point(), c.want_ppp);
      ctx.end_frame();
    }
    // Half opaque on dark, fainter on light, and no shadow at all in the row with reduced effects.
    EXPECT_EQ(ctx.style()->visuals.window_shadow.color.a, c.want_shadow_alpha);
    EXPECT_FLOAT_EQ(ctx.style()->visuals.window_shadow.blur, c.want_blur);
    EXPECT_EQ(ctx.style()->spacing.item_spacing, (kit::Vec2{8, 8}));
    EXPECT_EQ(ctx.style()->spacing.window_margin, kit::Margin::same(16));
    EXPECT_EQ(ctx.style()->spacing.menu_margin, kit::Margin::same(5)) << "menus keep the kit's margin";
    EXPECT_TRUE(ctx.style()->spacing.scroll.floating);
    EXPECT_FALSE(ctx.style()->spacing.scroll.foreground_color);
  }
}

TEST(Palette, BlendColorMixesStoredChannelsAndIsDarkByRed) {
  EXPECT_TRUE(ui::Palette::dark().is_dark());
  EXPECT_FALSE(ui::Palette::light().is_dark());
  const ui::Rgba a = ui::Rgba::hex(0x000000), b = ui::Rgba::hex(0xFF8040);
  // Each channel is mixed and rounded on its own: half of 255, 128 and 64 is 127.5, 64 and 32, and
  // 127.5 becomes 128.
  EXPECT_EQ(ui::blend_color(a, b, 0.5f), ui::Rgba::from_rgb(128, 64, 32));
  // The weight is clamped, so 3 acts as 1 and gives b, and -1 acts as 0 and gives a.
  EXPECT_EQ(ui::blend_color(a, b, 3.0f), b);
  EXPECT_EQ(ui::blend_color(a, b, -1.0f), a);
  // A translucent result is premultiplied.
  EXPECT_EQ(ui::blend_color(ui::Rgba{}, ui::Rgba::hex(0xFFFFFF), 0.5f), (ui::Rgba{64, 64, 64, 128}));
  // Alpha is scaled along with the colour: 139 halves to 69.5 and is stored as 70, and 255 becomes
  // 128.
  EXPECT_EQ(ui::scaled(ui::Rgba::hex(0x8B5CF6), 0.5f), (ui::Rgba{70, 46, 123, 128}));
}
