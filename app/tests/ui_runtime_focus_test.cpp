// Keys that belong to a focused widget never reach the computer keyboard,
// end to end through the application object: Space on a focused kit button
// never presses the sustain pedal, and letters typed into a focused text
// field never play notes or hotkeys.
#include <gtest/gtest.h>

#include <functional>

#include "app/runtime.hpp"
#include "components/button/button.hpp"
#include "toolkit/containers.hpp"

using namespace corvina;

namespace {

app::RuntimeOptions quiet() {
  app::RuntimeOptions o;
  o.font_candidates = {};
  o.services.discover_bank = [](const app::BankProgress&, const app::CancelToken&) -> std::optional<app::BankOutcome> {
    return std::nullopt;
  };
  return o;
}

// The window's frame, and beside the workspace a small layer of kit widgets
// the test focuses.
struct Window {
  kit::Context ctx;
  std::unique_ptr<app::AppRuntime> rt = app::AppRuntime::create(ctx, quiet());
  double time = 0.0;
  std::function<void(kit::Ui&)> extra;
  void frame(std::vector<kit::Event> events = {}) {
    kit::RawInput in;
    in.time = time += 1.0 / 60.0;
    in.events = std::move(events);
    ctx.begin_frame(std::move(in));
    rt->update(ctx);
    if (extra) {
      const kit::Rect r = kit::Rect::from_min_size({40, 200}, {300, 80});
      const kit::Id id = kit::Id::make("focus-test-layer");
      kit::Ui ui(ctx, kit::LayerId{kit::Order::Foreground, id}, id, r, r);
      extra(ui);
    }
    ctx.end_frame();
  }
  const ui::computer_keyboard::State& keys() const { return rt->computer_keyboard(); }
};

bool space_pressed(const kit::Context& ctx) {
  for (const auto& e : ctx.input().events())
    if (e.kind == kit::Event::Kind::Key && e.pressed && e.key == kit::Key::Space) return true;
  return false;
}

}  // namespace

TEST(RuntimeFocus, SpaceOnAFocusedButtonActivatesItAndNeverSustains) {
  Window w;
  kit::Response button;
  bool space_after_button = true;
  int clicks = 0;
  w.extra = [&](kit::Ui& ui) {
    button = kit::button::show(ui, {.text = "Retry audio"});
    clicks += button.clicked();
    space_after_button = space_pressed(ui.ctx());
  };
  w.frame();
  w.ctx.request_focus(button.id);
  w.frame({kit::Event::key_press(kit::Key::Space, 0x2C)});
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(space_after_button) << "the button consumed its activation key";
  EXPECT_FALSE(w.keys().sustain_down) << "a focused button's Space reached the sustain pedal";
  w.frame({kit::Event::key_release(kit::Key::Space, 0x2C)});

  // The same key with the focus given up is the pedal.
  w.ctx.surrender_focus(button.id);
  w.frame({kit::Event::key_press(kit::Key::Space, 0x2C)});
  EXPECT_TRUE(w.keys().sustain_down);
  EXPECT_EQ(clicks, 1);
  w.frame({kit::Event::key_release(kit::Key::Space, 0x2C)});
  EXPECT_FALSE(w.keys().sustain_down);
}

TEST(RuntimeFocus, LettersTypedIntoAFocusedTextFieldNeverPlayOrStepTheOctave) {
  Window w;
  std::string text;
  const kit::Id field = kit::Id::make("focus-test-field");
  w.extra = [&](kit::Ui& ui) {
    kit::text_edit_singleline(ui, text, {.id = field, .font = {13, kit::FontFamily::proportional()},
                                         .text_color = kit::Color32::white()});
  };
  w.frame();
  w.ctx.request_focus(field);
  w.frame();
  w.frame();
  ASSERT_TRUE(w.ctx.wants_keyboard_input());
  const int octave = w.rt->settings().effective().computer_base_octave;
  w.frame({kit::Event::key_press(kit::Key::Z, 0x1D), kit::Event::text_input("z")});
  EXPECT_TRUE(w.keys().held_keys.empty()) << "a letter typed into the field played a note";
  w.frame({kit::Event::key_release(kit::Key::Z, 0x1D), kit::Event::key_press(kit::Key::PageUp, 0x4B)});
  w.frame();
  EXPECT_EQ(text, "z");
  EXPECT_EQ(w.rt->settings().effective().computer_base_octave, octave);

  // Without the field's focus the same key plays.
  w.ctx.surrender_focus(field);
  w.frame();
  EXPECT_FALSE(w.ctx.wants_keyboard_input());
  w.frame({kit::Event::key_press(kit::Key::Z, 0x1D)});
  EXPECT_EQ(w.keys().held_keys.size(), 1u);
  w.frame({kit::Event::key_release(kit::Key::Z, 0x1D)});
  EXPECT_TRUE(w.keys().held_keys.empty());
}
