// The font atlas reads each face's bytes where the definitions hold them:
// no copy of a font file per face and size, and none of those bytes freed
// by the atlas (embedded faces are static data), across rebuilds at new
// sizes, new definitions and the context's end.
#include <gtest/gtest.h>
#include <imgui.h>

#include <memory>
#include <set>

#include "fonts/kit_fonts.hpp"
#include "kit_test_support.hpp"
#include "toolkit/embedded.hpp"

namespace corvina::kit {
namespace {

// The faces' bytes the atlas reads during a frame laying out text at each size.
std::set<const void*> atlas_inputs(Context& ctx, std::initializer_list<float> sizes, double& time) {
  std::set<const void*> inputs;
  testing::frame(ctx, time += 1.0 / 60.0, {}, [&](Ui&) {
    for (float size : sizes) ctx.layout("Corvina piano", FontId{size, FontFamily::proportional()}, Color32{});
  });
  // Faces asked for mid-frame are built by the next frame.
  testing::frame(ctx, time += 1.0 / 60.0, {}, [&](Ui&) {
    const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    for (const ImFontConfig& c : atlas->ConfigData) inputs.insert(c.FontData);
  });
  return inputs;
}

TEST(FontAtlasMemory, FacesAreReadInPlaceAcrossRebuilds) {
  // A face loaded from a file (heap bytes) before the embedded ones.
  auto loaded = std::make_shared<const std::vector<std::uint8_t>>(embedded::inter_medium().begin(),
                                                                 embedded::inter_medium().end());
  FontDefinitions defs = FontDefinitions::defaults();
  Style style;
  install_fonts(defs, style);
  defs.font_data["loaded"] = FontData{std::span<const std::uint8_t>(*loaded), loaded, 0, {}, {}};
  defs.families[FontFamily::proportional()].insert(defs.families[FontFamily::proportional()].begin() + 1, "loaded");
  std::set<const void*> held;
  for (const auto& [name, data] : defs.font_data) held.insert(data.bytes.data());

  double time = 0.0;
  auto ctx = std::make_unique<Context>();
  ctx->set_fonts(defs);
  const auto first = atlas_inputs(*ctx, {12.5f, 16.0f, 22.0f}, time);
  ASSERT_FALSE(first.empty());
  for (const void* p : first) EXPECT_TRUE(held.contains(p)) << "the atlas reads a copy of a face";
  EXPECT_TRUE(first.contains(loaded->data()));

  // A new scale rebuilds every face; new definitions drop the loaded one.
  ctx->set_zoom_factor(1.5f);
  for (const void* p : atlas_inputs(*ctx, {12.5f, 30.0f}, time)) EXPECT_TRUE(held.contains(p));
  FontDefinitions plain = FontDefinitions::defaults();
  install_fonts(plain, style);
  ctx->set_fonts(plain);
  loaded.reset();  // the definitions' copy keeps the bytes while the old faces are cleared
  defs = {};
  const auto last = atlas_inputs(*ctx, {14.0f}, time);
  for (const auto& [name, data] : plain.font_data) held.insert(data.bytes.data());
  for (const void* p : last) EXPECT_TRUE(held.contains(p));
  ctx.reset();  // freeing static face bytes here would abort
}

}  // namespace
}  // namespace corvina::kit
