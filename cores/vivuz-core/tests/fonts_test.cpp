/*
 * Checks how the kit's faces are installed into font definitions and a style, and how text is then
 * laid out in them. The first tests work on plain FontDefinitions and Style values and compare the
 * resulting family lists, where the order is the order of preference. The next ones cover the
 * choice of a family for a Ui, the variation tags and the embedded face data. The KitText fixture
 * at the end installs the fonts into a live Context and measures real layouts, comparing widths,
 * rows and glyph counts rather than fixed pixel values.
 */
#include <gtest/gtest.h>

#include "fonts/kit_fonts.hpp"
#include "kit_test_support.hpp"
#include "toolkit/embedded.hpp"

namespace corvina::kit {
namespace {

using Names = std::vector<std::string>;

// Looks up with at(), which throws for a family that is not defined; operator[] would not compile
// on the const map, and would hide the gap by adding an empty list.
const Names& family(const FontDefinitions& d, const FontFamily& f) { return d.families.at(f); }

TEST(KitFonts, FamiliesAfterOneInstallation) {
  FontDefinitions d = FontDefinitions::defaults();
  Style s;
  install_fonts(d, s);
  const Names defaults = FontDefinitions::defaults().families.at(FontFamily::proportional());
  // The kit's face goes in front and the default faces keep their order behind it as fallbacks.
  Names prop{"vivuz-inter-regular"};
  prop.insert(prop.end(), defaults.begin(), defaults.end());
  EXPECT_EQ(family(d, FontFamily::proportional()), prop);
  Names button{"vivuz-inter-button"}, emphasis{"vivuz-inter-emphasis"};
  button.insert(button.end(), defaults.begin(), defaults.end());
  emphasis.insert(emphasis.end(), defaults.begin(), defaults.end());
  EXPECT_EQ(family(d, FontFamily::named("vivuz-button")), button);
  EXPECT_EQ(family(d, FontFamily::named("vivuz-emphasis")), emphasis);
  EXPECT_EQ(family(d, FontFamily::monospace()), FontDefinitions::defaults().families.at(FontFamily::monospace()));
  EXPECT_EQ(s.text_styles.at(TextStyle::Button).family, FontFamily::named("vivuz-button"));
  EXPECT_EQ(s.text_styles.at(TextStyle::Heading).family, FontFamily::named("vivuz-emphasis"));
  // Installing changes the family of a text style, not its size.
  EXPECT_EQ(s.text_styles.at(TextStyle::Heading).size, Style().text_styles.at(TextStyle::Heading).size);
  EXPECT_EQ(s.text_styles.at(TextStyle::Body).family, FontFamily::proportional());
}

TEST(KitFonts, SecondInstallationChangesNothing) {
  FontDefinitions once = FontDefinitions::defaults();
  Style s1;
  install_fonts(once, s1);
  // Starts from the installed state, so the second call meets its own results as input.
  FontDefinitions twice = once;
  Style s2 = s1;
  install_fonts(twice, s2);
  EXPECT_EQ(twice, once);
  EXPECT_EQ(s2, s1);
  const Names& prop = family(twice, FontFamily::proportional());
  // Needed beside the equality above: a duplicate already made by the first installation would be
  // in both copies and compare equal.
  EXPECT_EQ(std::count(prop.begin(), prop.end(), "vivuz-inter-regular"), 1);
}

// A kit face already listed moves or stays without being repeated: the regular face goes from
// third place to the front, while the other two keep their order. The button and emphasis families
// take only "cjk" as a fallback from that list, because kit faces are left out there.
TEST(KitFonts, KitFacesInTheProportionalListStayOutOfTheFallbacks) {
  FontDefinitions d = FontDefinitions::defaults();
  d.families[FontFamily::proportional()] = {"cjk", "vivuz-inter-button", "vivuz-inter-regular", "vivuz-inter-emphasis"};
  Style s;
  install_fonts(d, s);
  EXPECT_EQ(family(d, FontFamily::proportional()),
            (Names{"vivuz-inter-regular", "cjk", "vivuz-inter-button", "vivuz-inter-emphasis"}));
  EXPECT_EQ(family(d, FontFamily::named("vivuz-button")), (Names{"vivuz-inter-button", "cjk"}));
  EXPECT_EQ(family(d, FontFamily::named("vivuz-emphasis")), (Names{"vivuz-inter-emphasis", "cjk"}));
}

TEST(KitFonts, UndefinedTextStylesStayUndefined) {
  Style s;
  // Erased before the call, so an implementation that writes through operator[] would bring the
  // heading back and fail.
  s.text_styles.erase(TextStyle::Heading);
  text_style::apply_kit_families(s);
  EXPECT_FALSE(s.text_styles.contains(TextStyle::Heading));
  EXPECT_EQ(s.text_styles.at(TextStyle::Button).family, FontFamily::named("vivuz-button"));
}

TEST(KitFonts, FontIdFamilyRules) {
  Context ctx;
  struct Case {
    const char* name;
    std::function<void(Style&)> edit;
    FontFamily want;
  };
  const Case cases[] = {
      {"heading defined", [](Style& s) { text_style::apply_kit_families(s); }, FontFamily::named("vivuz-emphasis")},
      {"override wins", [](Style& s) {
         text_style::apply_kit_families(s);
         // Size 10 differs from the 17 asked for below, which shows that the override gives its
         // family but not its size.
         s.override_font_id = FontId{10, FontFamily::monospace()};
       }, FontFamily::monospace()},
      {"body when no heading", [](Style& s) {
         s.text_styles.erase(TextStyle::Heading);
         s.text_styles[TextStyle::Body].family = FontFamily::named("x");
       }, FontFamily::named("x")},
      {"proportional when neither", [](Style& s) {
         s.text_styles.erase(TextStyle::Heading);
         s.text_styles.erase(TextStyle::Body);
       }, FontFamily::proportional()},
  };
  testing::frame(ctx, 0.0, {}, [&](Ui& root) {
    for (const Case& c : cases) {
      // Each case edits its own copy of the root's style, so the styles one case erases are still
      // there for the next.
      auto s = std::make_shared<Style>(*root.style());
      c.edit(*s);
      // The edited style is set on a child, which leaves the root's style as it was for the
      // following cases.
      Ui ui = root.child_ui(root.max_rect(), root.layout());
      ui.set_style(s);
      const FontId id = text_style::font_id(ui, 17.0f);
      EXPECT_EQ(id.family, c.want) << c.name;
      EXPECT_EQ(id.size, 17.0f) << c.name;
    }
  });
}

TEST(KitFonts, VariationTags) {
  struct Case { std::string_view tag; bool valid; };
  // A valid tag has one to four printable characters, with spaces only at the end. The
  // bad-character literals are split in two because a hex escape takes in all hex digits that
  // follow: "\x01c" would be the single character 0x1C.
  const Case cases[] = {{"wght", true}, {"opsz", true}, {"ab  ", true}, {"x", true}, {"", false},
                        {" abc", false}, {"a bc", false}, {"abcde", false}, {"ab\x01" "c", false}, {"ab\x7f" "c", false}};
  for (const Case& c : cases) EXPECT_EQ(is_valid_variation_tag(c.tag), c.valid) << c.tag;
  // The first character lands in the highest byte: 'w' is 0x77, 'g' 0x67, 'h' 0x68, 't' 0x74.
  EXPECT_EQ(variation_tag("wght"), 0x77676874u);
  // Short tags are padded with spaces (0x20) up to four bytes.
  EXPECT_EQ(variation_tag("ab"), 0x61622020u);
  // An invalid tag ends the process instead of returning a value; the death test runs the call in
  // a child process and matches the message on its stderr.
  EXPECT_DEATH(variation_tag("a b"), "Invalid variation axis tag");
}

TEST(KitFonts, FontDataPerWeight) {
  const FontData regular = kit_font_data(400), button = kit_font_data(500), emphasis = kit_font_data(600);
  // Compares addresses, not contents: the font data must point at the embedded bytes themselves,
  // so a copy would fail.
  EXPECT_EQ(regular.bytes.data(), embedded::inter_regular().data());
  EXPECT_EQ(button.bytes.data(), embedded::inter_medium().data());
  EXPECT_EQ(emphasis.bytes.data(), embedded::inter_semibold().data());
  EXPECT_EQ(emphasis.variations, (std::vector<VariationCoord>{{variation_tag("wght"), 600}, {variation_tag("opsz"), 14}}));
  EXPECT_EQ(regular.index, 0);
  for (auto blob : {embedded::inter_regular(), embedded::inter_medium(), embedded::inter_semibold()}) {
    // An assertion that stops the test, since the next check reads the first four bytes of the
    // blob.
    ASSERT_GT(blob.size(), 100000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob.data()), 4), "OTTO");  // CFF OpenType
  }
}

// Text layout in the installed faces.
class KitText : public ::testing::Test {
 protected:
  // Runs before each KitText test on a new Context. Definitions and style go in together, because
  // the style names families that only the installed definitions contain.
  void SetUp() override {
    FontDefinitions d = FontDefinitions::defaults();
    Style s = *ctx.style();
    install_fonts(d, s);
    ctx.set_fonts(d);
    ctx.set_style(std::make_shared<const Style>(s));
  }
  Context ctx;
  const FontId body{14, FontFamily::proportional()};
};

TEST_F(KitText, HeavierWeightsAreWider) {
  const std::string text = "Corvina Piano";
  const float w400 = ctx.layout(text, body, Color32::white())->size.x;
  const float w500 = ctx.layout(text, {14, FontFamily::named("vivuz-button")}, Color32::white())->size.x;
  const float w600 = ctx.layout(text, {14, FontFamily::named("vivuz-emphasis")}, Color32::white())->size.x;
  EXPECT_LT(w400, w500);
  EXPECT_LT(w500, w600);
  // Double the size gives about double the width, within a tenth of the small one: if the text is
  // 100 wide at 14, it must be 190 to 210 at 28.
  EXPECT_NEAR(ctx.layout(text, {28, FontFamily::proportional()}, Color32::white())->size.x, 2 * w400, 0.1 * w400);
}

TEST_F(KitText, SingleLineWrappedAndTruncated) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  const auto line = ctx.layout(text, body, Color32::white());
  ASSERT_EQ(line->rows.size(), 1u);
  EXPECT_FALSE(line->elided);
  const float row_h = line->size.y;
  EXPECT_GT(row_h, 10.0f);

  // At this width two rows hold at most 2 / 2.5 = 80 % of the line, so wrapping needs at least
  // three.
  const float width = line->size.x / 2.5f;
  const auto wrapped = ctx.layout(text, body, Color32::white(), width, WrapMode::Wrap);
  EXPECT_GE(wrapped->rows.size(), 3u);
  EXPECT_FLOAT_EQ(wrapped->size.y, row_h * float(wrapped->rows.size()));
  std::size_t glyphs = 0;
  for (const auto& r : wrapped->rows) {
    EXPECT_LE(r.width, width + 1e-3f);
    EXPECT_NE(r.glyphs.front().codepoint, U' ');  // rows never start with the broken space
    glyphs += r.glyphs.size();
  }
  // Not an equality, because spaces at the breaks may be dropped. The text is ASCII, so its byte
  // count is its character count.
  EXPECT_LE(glyphs, text.size());

  // Truncation keeps one row, and the ellipsis itself has to fit within the width.
  const auto cut = ctx.layout(text, body, Color32::white(), width, WrapMode::Truncate);
  ASSERT_EQ(cut->rows.size(), 1u);
  EXPECT_TRUE(cut->elided);
  EXPECT_EQ(cut->rows[0].glyphs.back().codepoint, U'\u2026');
  EXPECT_LE(cut->size.x, width + 1e-3f);
  const auto fits = ctx.layout("Short", body, Color32::white(), 500.0f, WrapMode::Truncate);
  EXPECT_FALSE(fits->elided);
  EXPECT_EQ(fits->glyph_count(), 5u);

  const auto lines = ctx.layout("one\ntwo", body, Color32::white());
  EXPECT_EQ(lines->rows.size(), 2u);
  // The text would fit in 500, yet it counts as elided because truncating stops at the line break.
  const auto first_line_only = ctx.layout("one\ntwo", body, Color32::white(), 500.0f, WrapMode::Truncate);
  EXPECT_TRUE(first_line_only->elided);
  EXPECT_EQ(first_line_only->glyph_count(), 4u);  // "one…"
}

TEST_F(KitText, LongWordBreaksAcrossRows) {
  // There is no space to break at, so the word is split between letters. None is dropped: all 20
  // must be found across the rows.
  const auto g = ctx.layout("Supercalifragilistic", body, Color32::white(), 40.0f, WrapMode::Wrap);
  EXPECT_GT(g->rows.size(), 1u);
  for (const auto& r : g->rows) EXPECT_LE(r.width, 40.0f + 1e-3f);
  EXPECT_EQ(g->glyph_count(), 20u);
}

}  // namespace
}  // namespace corvina::kit
