// The deck headless: console geometry and tints, the sustain latch's
// source rules, the deck knob, the octave and panic labels, the monitor's
// energy.
#include <gtest/gtest.h>

#include "fonts/kit_fonts.hpp"
#include "ui/compact_panel.hpp"

#include <cmath>

#include "ui/deck.hpp"
#include "ui/performance_controls.hpp"
#include "ui/stage/stage.hpp"
#include "ui_frame_support.hpp"

using namespace corvina;

TEST(DeckGeometry, MonitorBayAndCentreByWidth) {
  struct Case {
    float width;
    bool monitor;
    // The monitor takes 29% of the strip, capped at 370: 0.29 * 760 = 220.4, while 0.29 * 1300 =
    // 377 is cut. The centre then starts 28 past the monitor's width, as in 290 + 28 = 318, or at
    // 14 without a monitor. On the right it ends 34 beyond the bay's width, as in 260 + 34 = 294.
    float monitor_w, bay_w, centre_l, centre_r;  // relative to x0 and x1
  } cases[] = {
      {1000, true, 290, 260, 318, -294},
      {700, false, 0, 260, 14, -294},
      {759, false, 0, 260, 14, -294},
      {760, true, 220.4f, 260, 248.4f, -294},
      {1300, true, 370, 260, 398, -294},
      {500, false, 0, 220, 14, -254},
  };
  for (const auto& c : cases) {
    // The strip starts at (100, 50) rather than at the origin, so a rectangle computed without the
    // strip's own offset fails.
    const kit::Rect D{{100, 50}, {100 + c.width, 138}};
    const auto g = ui::deck::console_geometry(D);
    EXPECT_EQ(g.monitor, c.monitor) << c.width;
    if (c.monitor) {
      EXPECT_NEAR(g.monitor_area.width(), c.monitor_w, 1e-3f) << c.width;
      EXPECT_FLOAT_EQ(g.monitor_area.min.x, 112.0f);
      EXPECT_FLOAT_EQ(g.monitor_area.height(), 70.0f);
    }
    EXPECT_NEAR(g.bay.width(), c.bay_w, 1e-3f) << c.width;
    EXPECT_NEAR(g.bay.max.x, D.max.x - 12, 1e-3f);
    EXPECT_NEAR(g.divider_x, g.bay.min.x - 10, 1e-3f);
    EXPECT_NEAR(g.centre.min.x - D.min.x, c.centre_l, 1e-3f) << c.width;
    EXPECT_NEAR(g.centre.max.x - D.max.x, c.centre_r, 1e-3f) << c.width;
  }
  // A strip too narrow for both keeps a 120-px centre over the bay.
  const auto tiny = ui::deck::console_geometry({{0, 0}, {200, 88}});
  // With a 220 bay the usual insets would put the centre's right edge at 200 - 254 = -54, left of
  // its start at 14, hence the minimum width.
  EXPECT_FLOAT_EQ(tiny.centre.width(), 120.0f);
}

TEST(DeckTints, WeightedByThePatchMorph) {
  const auto p = ui::Palette::dark();
  // Weights are indexed by patch, and a full weight on one patch must give its tints unmixed.
  const auto grand = ui::deck::patch_tints(p, {{1, 0, 0, 0}});
  EXPECT_EQ(grand.primary, kit::Color32::from_rgb(p.accent.r, p.accent.g, p.accent.b));
  EXPECT_EQ(grand.secondary, kit::Color32::from_rgb(56, 189, 248));
  // Half way from felt-room to classic-ep.
  const auto half = ui::deck::patch_tints(p, {{0, 0.5f, 0.5f, 0}});
  EXPECT_EQ(half.primary, kit::Color32::from_rgb(130, 162, 122));
  EXPECT_EQ(half.secondary, kit::Color32::from_rgb(153, 116, 248));
}

TEST(DeckTints, PatchMorphFadesAndNormalises) {
  kit::Context ctx;
  // Runs one complete frame at time t. The fade is remembered in the context between calls, so all
  // steps share ctx and their times must rise.
  auto at = [&](double t, startup::PatchId id, bool reduce) {
    kit::RawInput in;
    in.time = t;
    ctx.begin_frame(std::move(in));
    auto w = ui::stage::patch_morph(ctx, id, reduce);
    ctx.end_frame();
    return w;
  };
  // The first patch seen has full weight at once, since there is nothing to fade from.
  EXPECT_FLOAT_EQ(at(0.0, startup::PatchId::StudioGrand, false).w[0], 1.0f);
  at(0.1, startup::PatchId::FeltRoom, false);  // the fade starts
  // The fade is timed from the frame that first saw the new patch, so this samples 0.14 s into it,
  // and the 0.5 frame is 0.4 s in and finished.
  const auto mid = at(0.24, startup::PatchId::FeltRoom, false);
  EXPECT_GT(mid.w[0], 0.0f);
  EXPECT_GT(mid.w[1], 0.0f);
  EXPECT_NEAR(mid.w[0] + mid.w[1] + mid.w[2] + mid.w[3], 1.0f, 1e-5f);
  const auto done = at(0.5, startup::PatchId::FeltRoom, false);
  EXPECT_FLOAT_EQ(done.w[1], 1.0f);
  EXPECT_FLOAT_EQ(at(0.51, startup::PatchId::GlassPiano, true).w[3], 1.0f);  // reduce motion jumps
}

TEST(StageMonitor, EnergyTargets) {
  performance::KeybedView v;
  EXPECT_FLOAT_EQ(ui::stage::energy_target(v), 0.16f);
  v.any_sustain = true;
  EXPECT_FLOAT_EQ(ui::stage::energy_target(v), 0.26f);
  v.keys[39] = {1.0f, 1, 0};
  // One full key with sustain on gives 0.705. The loop below brings the count to 21 keys, where
  // the sum must stop at 1.
  EXPECT_FLOAT_EQ(ui::stage::energy_target(v), 0.22f + 0.125f + 0.36f);
  for (int i = 0; i < 20; ++i) v.keys[i] = {1.0f, 1, 0};
  EXPECT_FLOAT_EQ(ui::stage::energy_target(v), 1.0f);
}

namespace {

// A bay-like row holding one latch.
struct LatchRig {
  ui::Palette palette = ui::Palette::dark();
  bool any_sustain = false;
  // The latch's own flag, held by the caller. It is separate from any_sustain, which also covers
  // other sources such as Space.
  std::uint8_t latched = 0;
  std::vector<app::PerformanceCommand> sent;
  // The callback captures this and reads the members anew each frame, so tests can change them
  // between runs. A copied rig would still draw from the original.
  ui_testing::Frames frames{{200, 100}, [this](kit::Ui& root) {
                              if (auto c = ui::sustain_latch::show(root, palette, ui::ui_texts_for(1), any_sustain,
                                                                   latched, true))
                                sent.push_back(*c);
                            }};
  // Draws once so that the accessibility list is filled before a test looks up the control.
  LatchRig() { frames.run(); }
  // Empty means that no control has the label, so a comparison with false also fails when the
  // latch is missing.
  std::optional<bool> lit() const {
    for (const auto& n : frames.last.accessibility)
      if (n.label == "Sustain") return n.selected;
    return std::nullopt;
  }
  void click() { frames.click(frames.find("Sustain")->center()); }
};

}  // namespace

TEST(SustainLatch, FlipsItsOwnFlagWhileOtherSourcesOnlyLightIt) {
  LatchRig r;
  EXPECT_EQ(r.lit(), false);
  // Space held elsewhere: lit, flag untouched, nothing sent.
  r.any_sustain = true;
  r.frames.run();
  EXPECT_EQ(r.lit(), true);
  EXPECT_EQ(r.latched, 0);
  EXPECT_TRUE(r.sent.empty());
  // A click while Space holds sustain puts the latch's own source down.
  r.click();
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].kind, app::CommandKind::Sustain);
  // The note field is the pedal state here: 1 for down, and 0 on the second click.
  EXPECT_EQ(r.sent[0].note, 1);
  EXPECT_EQ(r.sent[0].source.tag, app::CommandSource::Tag::OnScreen);
  EXPECT_EQ(r.sent[0].source.control, 1u);
  // Space released: the latch stays on by its own flag.
  r.any_sustain = false;
  r.frames.run();
  // With any_sustain false, only the latch's own flag can keep it lit.
  EXPECT_EQ(r.lit(), true);
  r.click();
  ASSERT_EQ(r.sent.size(), 2u);
  EXPECT_EQ(r.sent[1].note, 0);
  EXPECT_EQ(r.latched, 0);
}

namespace {

struct KnobRig {
  // Starts at the minimum, so an upward drag has the whole range ahead of it.
  float value = 0.05f;
  int changes = 0;
  // The spec points at value in this same rig. The default comes first and the range near the end,
  // which is easy to mix up in a positional list.
  ui::DeckKnobSpec spec{0.78f, 58.0f, &value, "Velocity", {}, kit::Id::make("velocity-knob"), 0.05f, 1.0f, 34.0f};
  ui_testing::Frames frames{{200, 120}, [this](kit::Ui& root) {
                              if (ui::deck_knob::show(root, spec).changed()) ++changes;
                            }};
  KnobRig() { frames.run(); }
  // Assumes the knob occupies 64 by 70 points at the origin. If its layout changes, this must
  // follow or the pointer misses it.
  kit::Pos2 centre() const { return kit::Rect::from_min_size({0, 0}, {64, 70}).center(); }
  // Positive dy drags upward, because screen y grows downward. The pointer hovers first, presses
  // in the next frame, then moves in ten equal steps, 15 points each for a 150-point drag.
  void drag(float dy, bool shift) {
    const kit::Pos2 c = centre();
    const kit::Modifiers m{false, false, shift};
    frames.run({kit::Event::pointer_moved(c)});
    frames.run({kit::Event::pointer_button(c, kit::PointerButton::Primary, true, m)});
    for (int i = 1; i <= 10; ++i) {
      frames.modifiers = m;
      frames.run({kit::Event::pointer_moved({c.x, c.y - dy * float(i) / 10.0f})});
    }
    frames.run({kit::Event::pointer_button({c.x, c.y - dy}, kit::PointerButton::Primary, false, m)});
    // Cleared so that Shift does not leak into later frames of the same rig.
    frames.modifiers = {};
  }
  void key(kit::Key k) { frames.run({kit::Event::key_press(k)}); }
};

}  // namespace

TEST(DeckKnob, DragRaisesByTheRangePer150Points) {
  // The range is 0.95 wide, so 150 points carry 0.05 to 1.0. Shift makes the drag ten times finer:
  // 0.05 + 0.095 = 0.145.
  struct Case {
    bool shift;
    float want;
  } cases[] = {{false, 1.0f}, {true, 0.05f + 0.095f}};
  for (const auto& c : cases) {
    KnobRig k;
    k.drag(150.0f, c.shift);
    EXPECT_NEAR(k.value, c.want, 2e-3f) << c.shift;
  }
}

TEST(DeckKnob, KeysStepWhileFocusedAndDoubleClickRestoresTheDefault) {
  KnobRig k;
  // Swapping the spec between frames is enough, as the callback reads it on each run.
  k.spec = {0.72f, 58.0f, &k.value, "Volume", {}, kit::Id::make("master-gain-knob"), 0.0f, 1.25f, 34.0f};
  k.value = 0.5f;
  k.frames.click(k.centre());  // takes focus
  k.key(kit::Key::ArrowUp);
  // A step is a hundredth of the range, 1.25 / 100 = 0.0125. The sum also shows that the focusing
  // click left the value at 0.5.
  EXPECT_NEAR(k.value, 0.5125f, 1e-5f);
  k.key(kit::Key::End);
  EXPECT_FLOAT_EQ(k.value, 1.25f);
  k.key(kit::Key::Home);
  EXPECT_FLOAT_EQ(k.value, 0.0f);
  // Double-click: the default, and a change only when it differs.
  k.frames.click(k.centre());
  k.frames.click(k.centre());
  EXPECT_FLOAT_EQ(k.value, 0.72f);
  // The value already equals the default, so a second double-click must report no change.
  const int before = k.changes;
  k.frames.click(k.centre());
  k.frames.click(k.centre());
  EXPECT_EQ(k.changes, before);
}

// A caption cut to the label width ends in "…" and shows whole under the
// pointer; one that fits has no tooltip.
TEST(DeckKnob, AShortenedCaptionShowsWholeAsItsTooltip) {
  struct Case {
    const char* label;
    bool shortened;
  } cases[] = {{"Velocity", false}, {"Anschlagdynamik", true}};
  for (const auto& c : cases) {
    KnobRig k;
    k.spec.label = c.label;
    k.frames.run({kit::Event::pointer_moved(k.centre())});
    k.frames.run();
    for (int i = 0; i < 20; ++i) k.frames.run();  // 1 s: past the tooltip delay
    // Gathers text from tooltip layers only, since the knob's own shortened caption is drawn in
    // another layer. The comparison then demands a single text with the full label.
    std::vector<std::string> tips;
    for (const auto& l : k.frames.last.layers)
      if (l.layer.order == kit::Order::Tooltip)
        for (const auto& s : l.shapes)
          if (const auto* t = std::get_if<kit::TextShape>(&s.shape)) tips.push_back(t->galley->text);
    if (c.shortened) {
      EXPECT_EQ(tips, std::vector<std::string>{c.label});
    } else {
      EXPECT_TRUE(tips.empty()) << c.label;
    }
  }
}

TEST(DeckKnob, InvertedRangeOnlyShows) {
  KnobRig k;
  // With min above max there is no usable range, so the drag must neither move the value nor
  // report a change.
  k.spec.min = 1.0f;
  k.spec.max = 0.0f;
  k.value = 0.5f;
  k.drag(150.0f, false);
  EXPECT_FLOAT_EQ(k.value, 0.5f);
  EXPECT_EQ(k.changes, 0);
}

TEST(PerformanceControls, LabelsAndValueTexts) {
  const auto& en = ui::ui_texts_for(1);
  EXPECT_EQ(ui::octave_button::label(en, -1), "Octave − · Page Down");
  EXPECT_EQ(ui::octave_button::label(en, +1), "Octave + · Page Up");
  EXPECT_EQ(ui::settings_rows::gain_percent_text(0.72), "72%");
  EXPECT_EQ(ui::settings_rows::gain_percent_text(1.25), "125%");
  EXPECT_EQ(ui::settings_rows::gain_percent_text(std::nan("")), "0%");
  // 0.78 * 127 = 99.06 shows as 99. Values too large for a 32-bit int stop at its maximum, and NaN
  // reads as zero percent.
  EXPECT_EQ(ui::settings_rows::velocity_value_text(0.78), "99 / 127");
  EXPECT_EQ(ui::settings_rows::velocity_value_text(1e12), "2147483647 / 127");
  // The range spans 29 semitones: C6 is 84, and 84 + 28 = 112 is E8.
  EXPECT_EQ(ui::deck::range_text(6), "C6–E8");
}

namespace {

// The whole console strip at 1000 px with its two output lists.
struct DeckRig {
  startup::AppSettings settings;
  app::PerformanceStatus status = app::PerformanceStatus::waiting();
  ui::WorkspaceView view;
  ui::UiDraft draft;
  std::vector<ui::UiAction> actions;
  std::vector<app::PerformanceCommand> commands;
  ui_testing::Frames frames{{1000, 88}, [this](kit::Ui& root) {
                              ui::deck::show(root, {&palette, &ui::ui_texts_for(1), &view, &draft, &actions, &commands});
                            }};
  ui::Palette palette = ui::Palette::dark();
  DeckRig() {
    // The view only points at the settings and status, so both are attached before the first frame
    // is drawn.
    view.settings = &settings;
    view.status = &status;
    frames.run();
  }
  // A failed ASSERT leaves only this helper and the calling test runs on, so callers must check
  // the resulting actions themselves.
  void click(std::string_view label) {
    auto r = frames.find(label);
    ASSERT_TRUE(r) << label;
    frames.click(r->center());
  }
};

}  // namespace

// "Octave 4" is set in the strong (bold) monospace face, in the deck's pill
// and in the compact panel.
TEST(DeckControls, OctaveTextIsStrong) {
  DeckRig d;
  d.frames.run();
  // Found by its exact text in the drawn shapes. It stays empty if the text is not drawn, which
  // the ASSERT reports before the dereference.
  std::optional<kit::FontId> deck_font;
  for (const auto& l : d.frames.last.layers)
    for (const auto& s : l.shapes)
      if (const auto* t = std::get_if<kit::TextShape>(&s.shape); t && t->galley->text == "Octave 4")
        deck_font = t->galley->font;
  ASSERT_TRUE(deck_font);
  EXPECT_EQ(*deck_font, kit::text_style::strong_monospace(11.0f));

  for (const auto density : {ui::LayoutDensity::Medium, ui::LayoutDensity::Compact}) {
    std::optional<kit::FontId> panel_font;
    ui_testing::Frames panel{{760, 80}, [&](kit::Ui& root) {
                               ui::compact_panel::show(
                                   root, {&d.palette, &ui::ui_texts_for(1), &d.view, &d.draft, &d.actions, &d.commands},
                                   density);
                             }};
    panel.run();
    for (const auto& l : panel.last.layers)
      for (const auto& s : l.shapes)
        if (const auto* t = std::get_if<kit::TextShape>(&s.shape); t && t->galley->text == "Octave 4")
          panel_font = t->galley->font;
    ASSERT_TRUE(panel_font);
    EXPECT_EQ(*panel_font, kit::text_style::strong_monospace(10.5f));
  }
}

TEST(DeckControls, EachControlAppendsItsAction) {
  struct Case {
    const char* label;
    // The position of the action within the UiAction variant. Adding or moving an alternative
    // ahead of these shifts the numbers.
    std::size_t tag;
  } cases[] = {
      {"Octave − · Page Down", 15}, {"Octave + · Page Up", 15}, {"Notes", 16}, {"Keys", 17}, {"Panic · Esc", 10},
  };
  for (const auto& c : cases) {
    // A new rig per case keeps the action count at one and the settings at their defaults.
    DeckRig d;
    d.click(c.label);
    ASSERT_EQ(d.actions.size(), 1u) << c.label;
    EXPECT_EQ(d.actions[0].index(), c.tag) << c.label;
    if (auto* o = std::get_if<ui::action::ShiftOctave>(&d.actions[0])) {
      EXPECT_EQ(o->delta, std::string_view(c.label).find("Up") != std::string_view::npos ? 1 : -1);
    }
    // The action carries the wanted new value. Comparing it with the setting after the click also
    // shows that the deck leaves the setting itself alone.
    if (auto* n = std::get_if<ui::action::ShowNoteLabels>(&d.actions[0])) { EXPECT_EQ(n->value, !d.settings.show_note_labels); }
    EXPECT_TRUE(d.commands.empty()) << c.label;
  }
}
