// Every screen of the window draws its text with faces rasterised before
// the first frame: a face first asked for later rebuilds the whole font
// atlas, which holds the window (and the keys read in that frame) for a
// long time on a software renderer.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "app/runtime_theme.hpp"
#include "input/keyboard_map.hpp"
#include "ui/window_faces.hpp"
#include "ui/workspace.hpp"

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
  kit::Context ctx;
  startup::AppSettings settings;
  app::PerformanceStatus status = app::PerformanceStatus::waiting();
  app::KeyboardMap map = app::keyboard_map::build(app::KEY_BINDINGS, 4);
  ui::UiDraft draft;
  ui::Palette palette;
  kit::Vec2 size{1280, 620};
  double time = 0.0;
  kit::FrameOutput last;

  Window() {
    ctx.set_accessibility_active(true);  // the tests find the pop-up fields by their records
    (void)app::install_app_fonts(ctx, std::nullopt);
    palette = app::apply_app_theme(ctx, startup::ThemeChoice::Dark, false, 1.0f);
    ui::prepare_window_faces(ctx);
  }
  void frame(std::vector<kit::Event> events = {}, bool draw = true) {
    kit::RawInput in;
    in.time = time += 0.05;
    in.screen_rect = kit::Rect::from_min_size({0, 0}, size);
    in.events = std::move(events);
    ctx.begin_frame(std::move(in));
    if (draw) {
      ui::WorkspaceView view;
      view.settings = &settings;
      view.status = &status;
      view.keyboard_map = &map;
      kit::Ui root(ctx, kit::LayerId::background(), kit::Id::make("corvina-root"), ctx.screen_rect(),
                   ctx.screen_rect());
      (void)ui::workspace::show(root, palette, view, draft);
    }
    last = ctx.end_frame();
  }
  // Enough frames for the transitions and the density to settle.
  void settle() {
    for (int i = 0; i < 8; ++i) frame();
  }
  void click(kit::Pos2 p) {
    frame({kit::Event::pointer_moved(p)});
    frame({kit::Event::pointer_button(p, kit::PointerButton::Primary, true)});
    frame({kit::Event::pointer_button(p, kit::PointerButton::Primary, false)});
  }
  // Opens each pop-up field of the frame in turn (a press, a frame with the
  // list, Escape) and hovers each button long enough for its tooltip.
  void visit_popups_and_tooltips() {
    const std::vector<kit::AccessNode> nodes = last.accessibility;
    for (const kit::AccessNode& n : nodes) {
      if (n.role == kit::AccessRole::ComboBox) {
        click(n.rect.center());
        frame();
        frame({kit::Event::key_press(kit::Key::Escape)});
      } else if (n.role == kit::AccessRole::Button) {
        frame({kit::Event::pointer_moved(n.rect.center())});
        for (int i = 0; i < 20; ++i) frame();
      }
    }
    frame({kit::Event::pointer_moved({-1, -1})});
  }
};

}  // namespace

TEST(WindowFaces, EveryScreenDrawsWithFacesPreparedBeforeTheFirstFrame) {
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
    Window w;
    w.size = s.points;
    // What the first frame rasterises before it draws anything: the
    // prepared faces and the style's.
    w.frame({}, false);
    std::vector<kit::FontId> prepared = w.ctx.font_faces();
    std::vector<std::string> late;
    auto check = [&](const std::string& state) {
      for (const kit::FontId& f : w.ctx.font_faces()) {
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
    w.status.midi = app::MidiLifecycleStatus::failed("no sequencer");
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
