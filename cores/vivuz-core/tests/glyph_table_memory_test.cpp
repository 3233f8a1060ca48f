// The faces find their glyphs through small paged indexes: a far code point
// in a face's ranges (a CJK fallback's full-width comma) costs a page, not a
// flat table to it for every face and size, and every code point still
// finds the glyph (or the fallback) the atlas library's own table gives.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdint>
#include <vector>

#include "fonts/kit_fonts.hpp"
#include "kit_test_support.hpp"
#include "toolkit/containers.hpp"
#include "toolkit/glyph_index.hpp"

namespace corvina::kit {
namespace {

TEST(GlyphIndex, FindsWhatAFlatTableWould) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> codepoints;  // glyph i's code point
  };
  const Case cases[] = {
      {"empty", {}},
      {"one page", {0x20, 0x41, 0x7E}},
      {"far apart", {0x41, 0x3001, 0xAC00, 0xFF0C, 0xFFFF}},
      {"a repeat keeps the later glyph", {0x41, 0x42, 0x41}},
      {"page edges", {0xFF, 0x100, 0x1FF, 0x0}},
      {"beyond 16 bits is left out", {0x41, 0x1F600, 0x10000}},
  };
  for (const Case& c : cases) {
    std::vector<int> flat(0x10000, -1);
    for (std::size_t i = 0; i < c.codepoints.size(); ++i)
      if (c.codepoints[i] <= 0xFFFF) flat[c.codepoints[i]] = int(i);
    const GlyphIndex index(c.codepoints);
    for (std::uint32_t cp = 0; cp <= 0xFFFF; ++cp) {
      const auto found = index.find(cp);
      ASSERT_EQ(found ? int(*found) : -1, flat[cp]) << c.name << " at U+" << std::hex << cp;
    }
    for (std::uint32_t far : {0x10000u, 0x1F600u, 0xFFFFFFFFu}) EXPECT_FALSE(index.find(far)) << c.name;
  }
}

TEST(GlyphIndex, PagesOnlyWhereTheFaceHasGlyphs) {
  const std::vector<std::uint32_t> latin_and_far = {0x41, 0x42, 0xE9, 0xFF0C};
  const GlyphIndex index(latin_and_far);
  // Two pages of 256 and the page list, far below a flat table to U+FF0C.
  EXPECT_LE(index.bytes(), (256u + 2u * 256u) * 2u);
  EXPECT_EQ(GlyphIndex().bytes(), 0u);
}

constexpr float kSizes[] = {12.5f, 16.0f, 22.0f};
constexpr std::uint32_t kFar = 0xFB01;  // "ﬁ", which DejaVu Sans has

// The kit's defaults with the proportional face also rasterised for kFar.
FontDefinitions with_far_glyph() {
  FontDefinitions defs = FontDefinitions::defaults();
  defs.font_data["dejavu-sans"].extra_ranges = {kFar, kFar};
  return defs;
}

// Two frames laying out text at each size: the faces asked for in the first
// are built by the second.
void build_faces(Context& ctx, double& time) {
  for (int i = 0; i < 2; ++i)
    testing::frame(ctx, time += 1.0 / 60.0, {}, [&](Ui&) {
      for (float size : kSizes) ctx.layout("Corvina", FontId{size, FontFamily::proportional()}, Color32{});
    });
}

std::string utf8(std::uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += char(cp);
  } else if (cp < 0x800) {
    s += char(0xC0 | (cp >> 6));
    s += char(0x80 | (cp & 0x3F));
  } else {
    s += char(0xE0 | (cp >> 12));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  }
  return s;
}

ImFont* atlas_font(float px) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  for (ImFont* f : atlas->Fonts)
    if (f->FontSize == px) return f;
  return nullptr;
}

TEST(GlyphTableMemory, AFarCodePointCostsAPageNotAFlatTablePerFace) {
  Context ctx;
  ctx.set_fonts(with_far_glyph());
  double time = 0.0;
  build_faces(ctx, time);
  int faces = 0;
  testing::frame(ctx, time += 1.0 / 60.0, {}, [&](Ui&) { faces = ImGui::GetIO().Fonts->Fonts.Size; });
  ASSERT_GE(faces, 3);  // the sizes laid out and the style's own
  // A flat table to U+FB01 is 6 bytes a code point: 377 KiB a face.
  EXPECT_LT(ctx.glyph_table_bytes(), std::uint64_t(faces) * 64u * 1024u);
  EXPECT_GT(ctx.glyph_table_bytes(), 0u);
}

TEST(GlyphTableMemory, EveryCodePointFindsTheGlyphOfTheWholeTable) {
  Context ctx;
  ctx.set_fonts(with_far_glyph());
  double time = 0.0;
  build_faces(ctx, time);
  testing::frame(ctx, time += 1.0 / 60.0, {}, [&](Ui&) {
    for (float size : kSizes) {
      ImFont* font = atlas_font(size);
      ASSERT_NE(font, nullptr) << size;
      ImFont whole = *font;  // the library's own table, rebuilt on a copy
      whole.BuildLookupTable();
      ASSERT_NE(whole.FindGlyphNoFallback(ImWchar(kFar)), nullptr);
      const FontId id{size, FontFamily::proportional()};
      for (std::uint32_t cp = 0; cp <= 0xFFFF; ++cp) {
        const ImFontGlyph* g = whole.FindGlyph(ImWchar(cp));
        ASSERT_EQ(ctx.glyph_width(id, char32_t(cp)), g ? g->AdvanceX : 0.0f) << size << " U+" << std::hex << cp;
      }
      // Missing glyphs are counted as the whole table has them.
      std::size_t missing = 0;
      std::string text;
      for (std::uint32_t cp : {0x41u, 0xE9u, kFar, 0x4E2Du, 0x0378u, 0xFFFDu, 0xFB02u}) {
        missing += whole.FindGlyphNoFallback(ImWchar(cp)) == nullptr;
        text += utf8(cp);
      }
      EXPECT_EQ(ctx.layout(text, id, Color32{})->missing_glyphs, missing) << size;
      EXPECT_GE(missing, 2u);
    }
  });
}

TEST(GlyphTableMemory, ATextFieldGetsItsFaceWholeTableBack) {
  Context ctx;
  ctx.set_fonts(with_far_glyph());
  double time = 0.0;
  build_faces(ctx, time);
  const std::uint64_t before = ctx.glyph_table_bytes();
  std::string text = "ﬁle";
  for (int i = 0; i < 2; ++i)
    testing::frame(ctx, time += 1.0 / 60.0, {}, [&](Ui& ui) {
      text_edit_singleline(ui, text, {.font = FontId{16.0f, FontFamily::proportional()}});
    });
  testing::frame(ctx, time += 1.0 / 60.0, {}, [&](Ui&) {
    // ImGui's field finds glyphs through the face's own table.
    ImFont* field = atlas_font(16.0f);
    ASSERT_NE(field, nullptr);
    const ImFontGlyph* g = field->FindGlyph(ImWchar(kFar));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->Codepoint, kFar) << "the field would draw the fallback box";
    ImFont* other = atlas_font(22.0f);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->FindGlyphNoFallback(ImWchar(kFar)), nullptr) << "only the field's face is whole";
  });
  // A flat table to kFar for the field's face alone.
  EXPECT_GE(ctx.glyph_table_bytes(), before + 5u * kFar);
  EXPECT_LT(ctx.glyph_table_bytes(), before + 7u * kFar);
}

}  // namespace
}  // namespace corvina::kit
