// The window's fonts: every screen draws its text with faces rasterised
// before the first frame (a face first asked for later rebuilds the whole
// atlas, which holds the window, and the keys read in that frame, for a
// long time on a software renderer), and the CJK fallback follows the
// language the window writes in.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "app/runtime.hpp"
#include "app/runtime_theme.hpp"
#include "fonts/kit_fonts.hpp"
#include "input/keyboard_map.hpp"
#include "ui/texts.hpp"
#include "ui/window_faces.hpp"
#include "ui/workspace.hpp"
#include "corvina_testing/needs.hpp"
#include "ui_frame_support.hpp"

using namespace corvina;

namespace {

std::string describe(const kit::FontId& f) {
  std::ostringstream out;
  out << f.size << " pt ";
  switch (f.family.kind) {
    case kit::FontFamily::Kind::Proportional: out << "proportional"; break;
    case kit::FontFamily::Kind::Monospace: out << "monospace"; break;
    case kit::FontFamily::Kind::Named: out << '"' << f.family.name << '"'; break;
  }
  return out.str();
}

// The main window headless, in a context set up as the application object
// sets up the window's (without a CJK face, which adds glyphs, not faces).
struct Window {
  startup::AppSettings settings;
  app::PerformanceStatus status = app::PerformanceStatus::waiting();
  app::KeyboardMap map = app::keyboard_map::build(app::KEY_BINDINGS, 4);
  ui::UiDraft draft;
  ui::Palette palette;
  bool draw = false;  // off for a first frame that only rasterises what was asked for
  ui_testing::Frames frames;

  explicit Window(kit::Vec2 size)
      : frames(size, [this](kit::Ui& root) {
          if (!draw) return;
          ui::WorkspaceView view;
          view.settings = &settings;
          view.status = &status;
          view.keyboard_map = &map;
          (void)ui::workspace::show(root, palette, view, draft);
        }) {
    (void)app::install_app_fonts(frames.ctx, std::nullopt);
    palette = app::apply_app_theme(frames.ctx, startup::ThemeChoice::Dark, false, 1.0f);
    ui::prepare_window_faces(frames.ctx);
  }
  // Enough frames for the transitions and the density to settle.
  void settle() {
    for (int i = 0; i < 8; ++i) frames.run();
  }
  // Opens each pop-up field of the frame in turn (a click, a frame with the
  // list, Escape) and hovers each button long enough for its tooltip.
  void visit_popups_and_tooltips() {
    const std::vector<kit::AccessNode> nodes = frames.last.accessibility;
    for (const kit::AccessNode& n : nodes) {
      if (n.role == kit::AccessRole::ComboBox) {
        frames.click(n.rect.center());
        frames.run();
        frames.run({kit::Event::key_press(kit::Key::Escape)});
      } else if (n.role == kit::AccessRole::Button) {
        frames.run({kit::Event::pointer_moved(n.rect.center())});
        for (int i = 0; i < 12; ++i) frames.run();  // the tooltip's half second
      }
    }
    frames.run({kit::Event::pointer_moved({-1, -1})});
  }
};

}  // namespace

TEST(WindowFonts, EveryScreenDrawsWithFacesPreparedBeforeTheFirstFrame) {
  struct Size {
    const char* name;
    kit::Vec2 points;
  } sizes[] = {
      {"roomy", {1280, 620}},
      {"medium", {900, 520}},
      {"compact (900 x 520 at scale 1.5)", {600, 346}},
      {"maximised at scale 0.8", {1750, 1000}},
  };
  for (const Size& s : sizes) {
    Window w(s.points);
    // What the first frame rasterises before it draws anything: the
    // prepared faces and the style's.
    w.frames.run();
    w.draw = true;
    std::vector<kit::FontId> prepared = w.frames.ctx.font_faces();
    std::vector<std::string> late;
    auto check = [&](const std::string& state) {
      for (const kit::FontId& f : w.frames.ctx.font_faces()) {
        if (std::find(prepared.begin(), prepared.end(), f) != prepared.end()) continue;
        late.push_back(describe(f) + " first in: " + state);
        prepared.push_back(f);
      }
    };
    w.settle();
    check("the idle window");
    app::AudioState::Ready ready;
    ready.device_name = "default";
    ready.sample_rate = 48000;
    w.status.audio = {ready};
    w.status.output_devices = {{"default", true}, {"paced", false}};
    w.status.midi = app::MidiLifecycleStatus::interrupted("USB MIDI keyboard", "MIDI device disconnected: USB MIDI keyboard; reconnecting");
    w.settle();
    check("the window with its devices");
    w.visit_popups_and_tooltips();
    check("the window's pop-ups and tooltips");
    for (int note : {60, 64, 67}) w.status.keybed.keys[std::size_t(note - 21)] = {0.8f, 1, 0};
    w.settle();
    check("a chord held");
    w.status.keybed.any_sustain = true;
    w.status.sustain = true;
    w.settle();
    check("a chord under the sustain pedal");
    w.status.keybed = {};
    w.status.sustain = false;
    w.status.audio = app::AudioState::error("no sound card");
    w.settle();
    check("the audio notice");
    for (std::uint8_t section = 0; section < 4; ++section) {
      w.draft.overlay = ui::OverlayKind::Settings;
      w.draft.settings_section = section;
      w.settle();
      w.visit_popups_and_tooltips();
      check("settings section " + std::to_string(section));
    }
    for (std::uint8_t tab = 0; tab < 2; ++tab) {
      for (std::uint8_t category = 0; category < 4; ++category) {
        w.draft = {};
        w.draft.overlay = ui::OverlayKind::About;
        w.draft.about_tab = tab;
        w.draft.products_category = category;
        w.settle();
        check("the About page, tab " + std::to_string(tab) + ", category " + std::to_string(category));
      }
    }
    std::string all;
    for (const std::string& l : late) all += "\n  " + l;
    EXPECT_TRUE(late.empty()) << s.name << ": faces missing from ui::window_faces()" << all;
  }
}

// The CJK fallback holds the glyphs of the language the window writes in:
// chosen in the settings window, a language is rasterised before a frame
// writes in it (one build), so no frame draws the missing-glyph box.
TEST(WindowFonts, AnotherLanguageIsRasterisedBeforeAFrameWritesInIt) {
  auto font = app::find_cjk_font();
  CORVINA_NEEDS(font.has_value(), "a CJK font (fonts-wqy-microhei)");
  app::RuntimeOptions o;
  o.font_candidates = {{font->path, font->face}};
  o.services.discover_bank = [](const app::BankProgress&, const app::CancelToken&) -> std::optional<app::BankOutcome> {
    return std::nullopt;
  };
  o.overrides.locale = startup::LocaleChoice::English;
  kit::Context ctx;
  ctx.set_accessibility_active(true);
  auto rt = app::AppRuntime::create(ctx, std::move(o));
  double time = 0.0;
  kit::FrameOutput last;
  auto frame = [&](std::vector<kit::Event> events = {}) {
    kit::RawInput in;
    in.time = time += 0.05;
    in.screen_rect = kit::Rect::from_min_size({0, 0}, {1280, 620});
    in.events = std::move(events);
    const std::size_t missing = ctx.missing_glyphs_seen();
    ctx.begin_frame(std::move(in));
    rt->update(ctx);
    last = ctx.end_frame();
    return ctx.missing_glyphs_seen() - missing;
  };
  auto click = [&](const kit::AccessNode* n) {
    ASSERT_NE(n, nullptr);
    const kit::Pos2 p = n->rect.center();
    frame({kit::Event::pointer_moved(p)});
    frame({kit::Event::pointer_button(p, kit::PointerButton::Primary, true)});
    frame({kit::Event::pointer_button(p, kit::PointerButton::Primary, false)});
  };
  auto node = [&](kit::AccessRole role, std::string_view label) -> const kit::AccessNode* {
    for (const auto& n : last.accessibility)
      if (n.role == role && (n.label == label || n.value == label)) return &n;
    return nullptr;
  };
  for (int i = 0; i < 3; ++i) frame();
  click(node(kit::AccessRole::Button, "Settings"));
  for (int i = 0; i < 6; ++i) frame();
  click(node(kit::AccessRole::ComboBox, "English"));  // the appearance page's language
  for (int i = 0; i < 6; ++i) frame();
  // Down from English: Simplified and Traditional Chinese, then Japanese.
  for (int i = 0; i < 3; ++i) frame({kit::Event::key_press(kit::Key::ArrowDown)});
  ASSERT_EQ(rt->settings().effective().locale, startup::LocaleChoice::Japanese);
  EXPECT_EQ(ctx.fonts().font_data.at("corvina-cjk").extra_ranges, ui::text_code_point_ranges(4));
  std::size_t missing = 0;
  for (int i = 0; i < 6; ++i) missing += frame();
  EXPECT_EQ(missing, 0u) << "frames in Japanese drew characters the atlas lacked";
}

// Strong text keeps its weight in a CJK language: the strong faces lack the
// script, so the emphasis and strong monospace families fall back on the
// system's CJK face emboldened ("オクターブ 4" is strong as a whole, not
// only its digit), while regular text keeps the regular face; both follow
// the window's language.
TEST(WindowFonts, StrongTextStaysStrongInCjk) {
  auto font = app::find_cjk_font();
  CORVINA_NEEDS(font.has_value(), "a CJK font (fonts-wqy-microhei)");
  kit::Context ctx;
  ASSERT_TRUE(app::install_app_fonts(ctx, font, 4));
  const kit::FontDefinitions& defs = ctx.fonts();
  const std::string strong = kit::strong_face_name("corvina-cjk");
  ASSERT_TRUE(defs.font_data.contains(strong));
  EXPECT_TRUE(defs.font_data.at(strong).embolden);
  EXPECT_FALSE(defs.font_data.at("corvina-cjk").embolden);
  EXPECT_EQ(defs.font_data.at(strong).bytes.data(), defs.font_data.at("corvina-cjk").bytes.data()) << "one file";
  using kit::FontFamily;
  auto holds = [&](const FontFamily& f, const std::string& face) {
    const auto& list = defs.families.at(f);
    return std::find(list.begin(), list.end(), face) != list.end();
  };
  struct Case {
    const char* name;
    FontFamily family;
    FontFamily regular;  // its regular counterpart
    bool strong;
  } cases[] = {
      {"strong monospace", FontFamily::named(std::string(kit::kStrongMonoFamily)), FontFamily::monospace(), true},
      {"emphasis", FontFamily::named(std::string(kit::kEmphasisFamily)), FontFamily::proportional(), true},
      {"buttons", FontFamily::named(std::string(kit::kButtonFamily)), FontFamily::proportional(), false},
      {"proportional", FontFamily::proportional(), FontFamily::proportional(), false},
      {"monospace", FontFamily::monospace(), FontFamily::monospace(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(holds(c.family, strong), c.strong) << c.name;
    EXPECT_EQ(holds(c.family, "corvina-cjk"), !c.strong) << c.name;
    // Emboldened outlines advance further than the regular face's.
    auto width = [&](const FontFamily& f) { return ctx.layout("オクターブ", {11, f}, kit::Color32::white())->size.x; };
    const float here = width(c.family), plain = width(c.regular);
    if (c.strong) {
      EXPECT_GT(here, plain) << c.name;
    } else {
      EXPECT_FLOAT_EQ(here, plain) << c.name;
    }
  }
  app::set_fallback_language(ctx, 2);
  EXPECT_EQ(ctx.fonts().font_data.at(strong).extra_ranges, ui::text_code_point_ranges(2));
  EXPECT_EQ(ctx.fonts().font_data.at("corvina-cjk").extra_ranges, ui::text_code_point_ranges(2));
}
