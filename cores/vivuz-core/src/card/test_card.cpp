/*
 * Paints a fixed scene of shapes, text and an image, and lists the colours expected at sample
 * points of it. setup has to run on a context before paint, since it installs the fonts whose
 * families paint names and stores the texture that paint looks up. paint and probes share colour
 * constants but repeat many positions as plain numbers, so moving a shape in paint means moving
 * its probes too.
 */
#include "card/test_card.hpp"

#include "fonts/kit_fonts.hpp"
#include "theme/theme.hpp"
#include "toolkit/painter.hpp"
#include "toolkit/ui.hpp"

namespace corvina::kit::card {
namespace {

constexpr Color32 kPanelA = Color32::hex(0x3A6FD8);
constexpr Color32 kStrokeA = Color32::hex(0xF2F2F2);
constexpr Color32 kPanelB = Color32::hex(0x2E8B57);
constexpr Color32 kStrokeB = Color32::hex(0xFFB000);
constexpr Color32 kPanelC = Color32::hex(0xE0E0E0);
constexpr Color32 kDot = Color32::hex(0xD04090);
constexpr std::string_view kSample = "Corvina Kit 88";

}  // namespace

Theme card_theme() {
  Theme t;
  t.background = kBackground;
  t.surface = Color32::hex(0x1C1F24);
  t.raised_surface = Color32::hex(0x23272E);
  t.text = Color32::hex(0xF4F5F7);
  t.muted_text = Color32::hex(0x9AA1AD);
  t.border = Color32::hex(0x30353E);
  t.accent = Color32::hex(0x4C8DFF);
  t.accent_strong = Color32::hex(0x7AABFF);
  t.on_accent = Color32::white();
  // Derived from surface and accent, so both must be assigned before this line.
  t.selection_fill = mix_color(t.surface, t.accent, 0.16f);
  t.hover_fill = Color32::hex(0x262A31);
  t.danger = Color32::hex(0xF05252);
  t.success = Color32::hex(0x34D399);
  t.warning = Color32::hex(0xF5A524);
  t.dark = 1;
  t.comfortable_density = 1;
  return t;
}

// The context hands out its style as shared and const, so the fonts are installed into a copy,
// which is then put back whole together with the definitions.
void install_card_fonts(Context& ctx) {
  FontDefinitions defs = FontDefinitions::defaults();
  Style style = *ctx.style();
  install_fonts(defs, style);
  ctx.set_fonts(std::move(defs));
  ctx.set_style(std::make_shared<const Style>(std::move(style)));
}

void setup(Context& ctx) {
  install_card_fonts(ctx);
  install_theme(card_theme(), ctx);
  // Two texels, straight alpha: opaque cyan and half-transparent white.
  const std::uint8_t swatch[] = {0, 200, 220, 255, 255, 255, 255, 128};
  // paint finds this handle by the same Id, so the two "card-swatch" Id strings must stay equal.
  ctx.memory().insert_temp(Id::make("card-swatch"),
                           ctx.load_texture("card-swatch", ColorImage::from_rgba_unmultiplied(2, 1, swatch)));
}

// Built on the first call and kept, so the returned reference stays valid. The order matters:
// paint pairs row i with entry i of its own list of families.
const std::vector<TextRow>& text_rows() {
  static const std::vector<TextRow> rows = {
      {"vivuz-inter-regular", {{20, 210}, {380, 240}}},
      {"vivuz-inter-button", {{20, 245}, {380, 275}}},
      {"vivuz-inter-emphasis", {{20, 280}, {380, 310}}},
      {"monospace", {{20, 320}, {380, 350}}},
  };
  return rows;
}

void paint(Context& ctx) {
  central_panel(ctx, [&](Ui& ui) {
    Painter& p = ui.painter();
    // Four different corner radii, stroke inside.
    p.rect({{20, 20}, {180, 120}}, {0, 8, 16, 24}, kPanelA, {4, kStrokeA}, StrokeKind::Inside);
    // Even radii, stroke outside.
    p.rect({{220, 20}, {380, 120}}, CornerRadius::same(12), kPanelB, {6, kStrokeB}, StrokeKind::Outside);
    // Soft shadow under a light panel.
    p.shadow(kShadowPanel, CornerRadius::same(10), {{0, 8}, 24, 0, Color32{0, 0, 0, 160}});
    // Drawn after the shadow so that it covers the part lying under the panel.
    p.rect_filled(kShadowPanel, CornerRadius::same(10), kPanelC);
    // Vertex-coloured mesh from opaque red to fully transparent.
    Mesh m;
    const Rect f = kFadeRect;
    // Corners go in clockwise from the top left as indices 0 to 3, and the two triangles share the
    // diagonal 0-2. The left pair is opaque and the right pair transparent, so the colour fades
    // from left to right.
    m.colored_vertex(f.min, kFade);
    m.colored_vertex({f.max.x, f.min.y}, Color32::transparent());
    m.colored_vertex(f.max, Color32::transparent());
    m.colored_vertex({f.min.x, f.max.y}, kFade);
    m.add_triangle(0, 1, 2);
    m.add_triangle(0, 2, 3);
    p.mesh(std::move(m));
    p.circle({500, 200}, 30, kDot, {2, Color32::white()});
    // Without setup there is no stored handle, and the image is simply left out.
    if (const auto* swatch = ctx.memory().get_temp<TextureHandle>(Id::make("card-swatch")))
      p.image(swatch->id, kSwatchRect, {{0, 0}, {1, 1}}, Color32::white());
    // Text rows: one string in each face, left-aligned in its row.
    const FontFamily families[] = {FontFamily::proportional(), FontFamily::named("vivuz-button"),
                                   FontFamily::named("vivuz-emphasis"), FontFamily::monospace()};
    // families has four entries, so text_rows() must not grow beyond four without a matching
    // family here.
    for (std::size_t i = 0; i < text_rows().size(); ++i) {
      const Rect r = text_rows()[i].rect;
      Ui row = ui.child_ui(r, Layout::left_to_right(Align::Center));
      row.label_with(std::string(kSample), FontId{20, families[i]}, Color32::white());
    }
    // A laid-out paragraph at half opacity, wrapped.
    auto para = ctx.layout("Wrapped text at half opacity over the card background.", FontId{13, FontFamily::proportional()},
                           Color32::white(), 200, WrapMode::Wrap);
    p.galley({420, 250}, para, 0.5f);
  });
}

// Points are chosen well inside the feature they test. Panel B's outside stroke is 6 wide and
// covers x 214 to 220, so 217 is its middle, 211 is background and 223 is fill. The swatch is 40
// wide for two texels, so 430 and 450 are texel centres. The translucent one gives 128 + 20 × (1 −
// 128/255) ≈ 138 in red over the background's 20.
const std::vector<Probe>& probes() {
  static const std::vector<Probe> list = {
      {"background", {610, 380}, kBackground, 2},
      {"panel A fill", {100, 70}, kPanelA, 2},
      {"panel A inside stroke", {22, 70}, kStrokeA, 8},
      {"outside panel A", {16, 70}, kBackground, 2},
      {"panel A square corner", {21, 21}, kStrokeA, 8},
      {"panel A round corner cut", {178, 118}, kBackground, 2},
      {"panel B fill", {300, 70}, kPanelB, 2},
      {"panel B outside stroke", {217, 70}, kStrokeB, 8},
      {"panel B edge stays fill", {223, 70}, kPanelB, 2},
      {"outside panel B stroke", {211, 70}, kBackground, 2},
      {"shadow panel fill", {510, 70}, kPanelC, 2},
      {"fade start", {21, 170}, kFade, 8},
      {"fade end", {379, 170}, kBackground, 8},
      {"circle", {500, 200}, kDot, 2},
      {"image, opaque texel", {430, 330}, Color32::from_rgb(0, 200, 220), 8},
      // premultiplied on upload: (128,128,128,128) over the background
      {"image, translucent texel", {450, 330}, Color32::from_rgb(138, 139, 141), 8},
  };
  return list;
}

}  // namespace corvina::kit::card
