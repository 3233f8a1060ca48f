// The whole workspace headless: with keys held and nothing animating it asks
// for no further frames; a status change or input is what wakes it.
#include <gtest/gtest.h>

#include <cmath>

#include "input/keyboard_map.hpp"
#include "toolkit/context.hpp"
#include "ui/workspace.hpp"

using namespace corvina;

namespace {

struct Window {
  kit::Context ctx;
  startup::AppSettings settings;
  app::PerformanceStatus status = app::PerformanceStatus::waiting();
  app::KeyboardMap map = app::keyboard_map::build(app::KEY_BINDINGS, 4);
  ui::UiDraft draft;
  kit::ViewportInfo viewport;
  double time = 0.0;
  kit::FrameOutput frame(double dt) {
    kit::RawInput in;
    in.time = time += dt;
    in.viewport = viewport;
    ctx.begin_frame(std::move(in));
    ui::WorkspaceView view;
    view.settings = &settings;
    view.status = &status;
    view.keyboard_map = &map;
    {
      kit::Ui root(ctx, kit::LayerId::background(), kit::Id::make("root"), ctx.screen_rect(), ctx.screen_rect());
      ui::workspace::show(root, ui::Palette::dark(), view, draft);
    }
    return ctx.end_frame();
  }
};

}  // namespace

TEST(WorkspaceFrames, HeldKeysAloneAskForNoFrames) {
  Window w;
  for (int i = 0; i < 5; ++i) w.frame(0.5);
  EXPECT_TRUE(std::isinf(w.frame(0.5).repaint_after));
  // A chord arrives in the status: the monitor's energy and the housing
  // glow animate, then settle while the keys stay down.
  for (int n : {60, 64, 67}) w.status.keybed.keys[std::size_t(n - 21)] = {0.8f, 1, 0};
  EXPECT_EQ(w.frame(0.01).repaint_after, 0.0);
  for (int i = 0; i < 5; ++i) w.frame(0.5);
  EXPECT_TRUE(std::isinf(w.frame(0.5).repaint_after)) << "held keys alone ask for no frames";
}

// Only a window that is neither maximised nor fullscreen is framed: it has
// the border and the resize zones.
TEST(WorkspaceFrames, FramedOnlyWhenNeitherMaximisedNorFullscreen) {
  struct Case {
    const char* name;
    bool maximized, fullscreen, framed;
  } cases[] = {
      {"normal", false, false, true},
      {"maximised", true, false, false},
      {"fullscreen", false, true, false},
      {"both", true, true, false},
  };
  for (const auto& c : cases) {
    Window w;
    w.viewport.maximized = c.maximized;
    w.viewport.fullscreen = c.fullscreen;
    const kit::FrameOutput out = w.frame(0.1);
    bool border = false;
    for (const auto& l : out.layers) border |= l.layer.id == kit::Id::make("corvina-window-border") && !l.shapes.empty();
    EXPECT_EQ(border, c.framed) << c.name;
    EXPECT_EQ(out.zones.resizable, c.framed) << c.name;
  }
}

// Without a screen reader (the window's bridge off, as with no
// accessibility bus) the whole window builds no description; with one it
// describes the title bar, the patch selector, the knobs and every key.
TEST(WorkspaceFrames, BuildsNoDescriptionsWithoutAScreenReader) {
  Window w;
  for (int i = 0; i < 3; ++i) w.frame(0.1);
  EXPECT_EQ(w.ctx.descriptions_built(), 0u);
  EXPECT_TRUE(w.frame(0.1).accessibility.empty());
  w.ctx.set_accessibility_active(true);
  const kit::FrameOutput out = w.frame(0.1);
  EXPECT_GT(out.accessibility.size(), 88u);
  int keys = 0, sliders = 0;
  for (const auto& n : out.accessibility) {
    keys += n.label.starts_with("Piano key");
    sliders += n.role == kit::AccessRole::Slider;
  }
  EXPECT_EQ(keys, 88);
  EXPECT_GE(sliders, 2) << "volume and velocity knobs";
}
