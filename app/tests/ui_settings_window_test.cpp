// The settings window headless: its geometry, the rail or tabs by width,
// the rail footer's texts, Escape and the pop-up rule, and what its pages
// append when they are clicked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "input/keyboard_map.hpp"
#include "ui/settings/latency.hpp"
#include "ui/settings/appearance/appearance_page.hpp"
#include "ui/settings/audio/audio_page.hpp"
#include "ui/settings/performance_page.hpp"
#include "ui/settings/settings_card.hpp"
#include "ui/settings/settings_window.hpp"
#include "ui_frame_support.hpp"

using namespace corvina;
namespace sw = ui::settings_window;

namespace {

// Leaves the period and buffer fields at their defaults, as for a layer that cannot tell what the
// device holds. Latencies then come from the setting's frames: 512 at 48000 Hz gives 10.7 ms.
app::AudioState running(std::uint32_t rate, std::string device = "hw:CARD=PCH,DEV=0") {
  app::AudioState::Ready r;
  r.device_name = std::move(device);
  r.sample_rate = rate;
  return {r};
}

// A running stream that was asked for `asked` frames and holds `buffer` in
// periods of `period`.
app::AudioState holding(std::uint32_t asked, std::uint32_t period, std::uint32_t buffer, bool direct,
                        std::uint32_t rate = 48000) {
  app::AudioState::Ready r;
  r.device_name = direct ? "hw:CARD=PCH,DEV=0" : "default";
  r.sample_rate = rate;
  // The frames asked for and the device's period are separate inputs because a device may run at
  // another size than requested; 256 asked with a period of 512 is one of the cases below.
  r.buffer_frames = asked;
  r.device_period_frames = period;
  r.device_buffer_frames = buffer;
  r.direct_hardware = direct;
  return {r};
}

// The settings window alone over an empty screen, one frame per run.
struct SettingsRig {
  startup::AppSettings settings;
  app::PerformanceStatus status = app::PerformanceStatus::waiting();
  ui::UiDraft draft{.overlay = ui::OverlayKind::Settings};
  std::vector<ui::UiAction> actions;
  ui::Palette palette = ui::Palette::dark();
  // Rebuilt for each frame from pointers to the rig's members, so edits to settings or status show
  // in the next frame. Reduced motion is on so that positions are not read halfway through an
  // animation.
  ui::WorkspaceView view() {
    ui::WorkspaceView v;
    v.settings = &settings;
    v.status = &status;
    v.reduce_motion = true;
    return v;
  }
  ui_testing::Frames frames;
  explicit SettingsRig(kit::Vec2 size)
      : frames(size, [this](kit::Ui& root) {
          const ui::WorkspaceView v = view();
          // Stands in for the caller that owns the overlay: once the window sets the draft's
          // overlay to None, later frames draw nothing.
          if (draft.overlay == ui::OverlayKind::Settings)
            sw::show(root.ctx(), palette, ui::ui_texts_for(1), v, draft, actions);
        }) {}
  // Returns the first record with this label and role, or null. The role is needed because one
  // label can occur twice: "Studio theme" is both a group and a heading. The pointer aims into the
  // last frame's records, so look the node up again after each run.
  const kit::AccessNode* node(std::string_view label, kit::AccessRole role) const {
    for (const auto& n : frames.last.accessibility)
      if (n.label == label && n.role == role) return &n;
    return nullptr;
  }
};

}  // namespace

TEST(SettingsGeometry, CentresWithinItsFloorsAndCaps) {
  // Sizes are centred first and floored after. At 1280 × 620 x is (1280 − 744) / 2 = 268 and y is
  // (620 − 436 − 49) / 2 = 67.5. At 360 × 300 the same sums give 10 and 17.5, which are raised to
  // 12 and 34.
  struct Case {
    kit::Rect viewport;
    float width, body, x, y;
  } cases[] = {
      {{{0, 0}, {1280, 620}}, 744, 436, 268, 67.5f},
      {{{0, 0}, {360, 300}}, 340, 216, 12, 34},
      {{{100, 50}, {1380, 670}}, 744, 436, 368, 117.5f},  // the viewport's corner is added
      {{{0, 0}, {300, 150}}, 300, 140, 12, 34},           // never wider than a small screen
  };
  for (const auto& c : cases) {
    const sw::Geometry g = sw::geometry(c.viewport);
    EXPECT_FLOAT_EQ(g.width, c.width);
    EXPECT_FLOAT_EQ(g.body_height, c.body);
    // The window is 49 px taller than its body, and the vertical centring uses this full height.
    EXPECT_FLOAT_EQ(g.height(), c.body + 49);
    EXPECT_FLOAT_EQ(g.pos.x, c.x);
    EXPECT_FLOAT_EQ(g.pos.y, c.y);
  }
  // With a NaN viewport size the position still comes out as the two floors, so the window does
  // not get a NaN corner.
  const sw::Geometry nan = sw::geometry({{0, 0}, {NAN, NAN}});
  EXPECT_FLOAT_EQ(nan.pos.x, 12);
  EXPECT_FLOAT_EQ(nan.pos.y, 34);
}

TEST(SettingsRailFooter, ShowsFromA223PixelBodyAndReadsTheOutput) {
  EXPECT_FALSE(sw::shows_rail_footer(222));
  EXPECT_TRUE(sw::shows_rail_footer(223));
  const auto p = ui::Palette::dark();
  const auto& t = ui::ui_texts_for(1);
  struct Case {
    app::AudioState audio;
    std::uint32_t frames;
    std::string line1, line2;
    ui::Rgba dot;
  } cases[] = {
      {running(48000, "pulse"), 512, "48.0 kHz · 512", "~10.7 ms · pulse", p.success},
      {running(44100, "pulse"), 256, "44.1 kHz · 256", "~5.8 ms · pulse", p.success},
      // A rate the device did not report: shown as it is, the latency at 48 kHz.
      {running(0, "pulse"), 512, "0.0 kHz · 512", "~10.7 ms · pulse", p.success},
      // What the stream holds, whatever the setting says.
      {holding(512, 512, 2048, false), 512, "48.0 kHz · 512", "~42.7 ms · default", p.success},
      {holding(1024, 1024, 4096, false), 512, "48.0 kHz · 1024", "~85.3 ms · default", p.success},
      {app::AudioState{}, 512, "Connecting…", "Audio output", p.info},
      {app::AudioState::error("busy"), 512, "Audio unavailable", "Retry audio", p.danger},
  };
  for (const auto& c : cases) {
    const sw::RailFooter f = sw::rail_footer(p, t, c.audio, c.frames);
    EXPECT_EQ(f.line1, c.line1);
    EXPECT_EQ(f.line2, c.line2);
    EXPECT_EQ(f.dot, c.dot);
  }
}

TEST(SettingsDots, DiagnosticsWarnOnOverrunsSkipsDecodeErrorsOrDrops) {
  const auto p = ui::Palette::light();
  app::PerformanceFigures f;
  EXPECT_EQ(sw::diagnostics_dot(p, f), p.success);
  // Each function sets one counter on fresh figures, so every one of the five has to raise the
  // warning by itself. A new counter that should warn needs its own entry here.
  for (auto set : std::initializer_list<void (*)(app::PerformanceFigures&)>{
           [](app::PerformanceFigures& x) { x.overrun_blocks = 1; },
           [](app::PerformanceFigures& x) { x.skipped_note_ons = 1; },
           [](app::PerformanceFigures& x) { x.stream_decode_errors = 1; },
           [](app::PerformanceFigures& x) { x.device_underruns = 1; },
           [](app::PerformanceFigures& x) { x.engine_commands_dropped = 1; }}) {
    app::PerformanceFigures g;
    set(g);
    EXPECT_EQ(sw::diagnostics_dot(p, g), p.warning);
  }
  EXPECT_EQ(sw::audio_dot(p, running(48000)), p.success);
  EXPECT_EQ(sw::audio_dot(p, app::AudioState{}), p.info);
  EXPECT_EQ(sw::audio_dot(p, app::AudioState::error("x")), p.danger);
}

TEST(SettingsWindow, ARailFrom580PixelsTabsBelow) {
  // Window width = screen width - 48 at these sizes.
  for (auto [screen_w, rail] : {std::pair{627.0f, false}, std::pair{628.0f, true}}) {
    SettingsRig rig({screen_w, 620});
    rig.frames.run();
    rig.frames.run();
    EXPECT_EQ(rig.node("Audio output", kit::AccessRole::Tab) != nullptr, rail) << screen_w;
    // The kit's tabs report themselves as radio buttons.
    EXPECT_EQ(rig.node("Audio output", kit::AccessRole::RadioButton) != nullptr, !rail) << screen_w;
  }
}

TEST(SettingsWindow, RailAndTabsChooseTheSectionAndAStrayValueShowsAppearance) {
  // One width for each form of navigation: 1280 shows the rail, and 600 leaves a window of 552,
  // which shows the tabs. The role to search for changes with it.
  for (float screen_w : {1280.0f, 600.0f}) {
    SettingsRig rig({screen_w, 620});
    rig.frames.run();
    const auto role = screen_w > 700 ? kit::AccessRole::Tab : kit::AccessRole::RadioButton;
    const auto* item = rig.node("Diagnostics", role);
    ASSERT_NE(item, nullptr) << screen_w;
    rig.frames.click(item->rect.center());
    EXPECT_EQ(rig.draft.settings_section, 3) << screen_w;
    EXPECT_TRUE(rig.actions.empty()) << "navigation appends nothing";
  }
  SettingsRig rig({1280, 620});
  // Sections run from 0 to 3, so 7 names no page. The content falls back to Appearance, yet no tab
  // is marked selected because none matches the stored value.
  rig.draft.settings_section = 7;
  rig.frames.run();
  ASSERT_NE(rig.node("Dark", kit::AccessRole::RadioButton), nullptr) << "the Appearance page";
  for (const char* s : {"Appearance", "Audio output", "Performance", "Diagnostics"}) {
    const auto* n = rig.node(s, kit::AccessRole::Tab);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->selected, std::optional<bool>(false)) << s;
  }
}

// The rail is the window's page tabs for a reader: a tab list around four
// page tabs, the shown one selected; the arrows move the focus and the
// section together, round at the ends, Home and End to the ends, and only
// while a rail row has the focus.
TEST(SettingsWindow, TheRailIsAPageTabListTheArrowsWalk) {
  SettingsRig rig({1280, 620});
  rig.frames.run();
  const kit::AccessNode* list = nullptr;
  for (const auto& n : rig.frames.last.accessibility)
    if (n.role == kit::AccessRole::TabList) list = &n;
  ASSERT_NE(list, nullptr);
  for (const char* s : {"Appearance", "Audio output", "Performance", "Diagnostics"}) {
    const auto* tab = rig.node(s, kit::AccessRole::Tab);
    ASSERT_NE(tab, nullptr) << s;
    EXPECT_TRUE(list->rect.contains(tab->rect.center())) << s << ": inside the tab list";
    EXPECT_EQ(tab->selected, std::optional<bool>(std::string_view(s) == "Appearance")) << s;
    EXPECT_TRUE(tab->focusable) << s;
  }
  const kit::AccessNode* first = rig.node("Appearance", kit::AccessRole::Tab);
  // The id is copied out because the node pointer does not outlive the next frame.
  const kit::Id appearance = first->id;
  // Focus is given through an accessibility request instead of a click, so the section stays where
  // it is before the first arrow key.
  rig.frames.access = {{kit::AccessAction::Kind::Focus, appearance, 0.0}};
  rig.frames.run();
  ASSERT_EQ(rig.frames.ctx.focused(), appearance);
  // Each step starts where the previous one ended, so the order matters. Down on Diagnostics wraps
  // to section 0, and Up from there wraps back to 3.
  struct Step {
    kit::Key key;
    const char* focus;
    std::uint8_t section;
  } steps[] = {
      {kit::Key::ArrowDown, "Audio output", 1}, {kit::Key::ArrowDown, "Performance", 2},
      {kit::Key::End, "Diagnostics", 3},       {kit::Key::ArrowDown, "Appearance", 0},
      {kit::Key::ArrowUp, "Diagnostics", 3},   {kit::Key::Home, "Appearance", 0},
  };
  for (const Step& st : steps) {
    rig.frames.run({kit::Event::key_press(st.key)});
    // The key is handled in the frame above; this extra frame draws the moved focus and selection
    // before the records are read.
    rig.frames.run();
    const auto* tab = rig.node(st.focus, kit::AccessRole::Tab);
    ASSERT_NE(tab, nullptr) << st.focus;
    EXPECT_TRUE(tab->focused && tab->selected == true) << st.focus;
    EXPECT_EQ(rig.draft.settings_section, st.section) << st.focus;
  }
  // Off the rail the arrows are not the rail's.
  rig.frames.ctx.request_focus(kit::Id::make("elsewhere"));
  rig.frames.run({kit::Event::key_press(kit::Key::ArrowDown)});
  EXPECT_EQ(rig.draft.settings_section, 0);
}

// Gaps the pages keep between their pieces: 9 from a control row's icon
// tile to its texts, 10 between the overlay cards, 8 between the health
// tiles whose row then fills the page; and the output device control's
// width and order (refresh button outermost, the field before it).
TEST(SettingsPages, GapsBetweenTilesCardsAndTexts) {
  // Collects the painted rectangles a filter accepts from all layers, sorted left to right. The
  // searches below rely on that order to find neighbours.
  auto rects = [](const kit::FrameOutput& out, auto&& keep) {
    std::vector<kit::Rect> found;
    for (const auto& l : out.layers)
      for (const auto& s : l.shapes)
        if (const auto* r = std::get_if<kit::RectShape>(&s.shape); r && keep(*r)) found.push_back(r->rect);
    std::sort(found.begin(), found.end(), [](kit::Rect a, kit::Rect b) { return a.min.x < b.min.x; });
    return found;
  };
  // Returns a copy of the first text shape whose whole string matches, so the result stays usable
  // after another frame has replaced the output.
  auto text = [](const kit::FrameOutput& out, std::string_view s) -> std::optional<kit::TextShape> {
    for (const auto& l : out.layers)
      for (const auto& sh : l.shapes)
        if (const auto* t = std::get_if<kit::TextShape>(&sh.shape); t && t->galley->text == s) return *t;
    return std::nullopt;
  };
  SettingsRig rig({1280, 620});
  rig.frames.run();
  rig.frames.run();
  {  // Appearance: the Language row.
    const auto title = text(rig.frames.last, "Language");
    ASSERT_TRUE(title);
    // Icon tiles are recognised by their exact size of 25 × 25; a change to the tile size has to
    // be made here too, or the list comes back empty.
    const auto tiles = rects(rig.frames.last, [](const kit::RectShape& r) {
      return r.rect.width() == 25.0f && r.rect.height() == 25.0f;
    });
    ASSERT_FALSE(tiles.empty());
    // Walking the sorted tiles from the right finds the one that ends closest to the left of the
    // title. Height is not compared, since the gap is measured along x alone.
    const auto tile = std::find_if(tiles.rbegin(), tiles.rend(), [&](kit::Rect r) { return r.max.x <= title->pos.x; });
    ASSERT_NE(tile, tiles.rend());
    EXPECT_FLOAT_EQ(title->pos.x - tile->max.x, 9.0f);
  }
  {  // Performance: the two overlay cards side by side.
    // The page is switched through the draft, then drawn before its nodes are looked up; the
    // records of the Appearance page would hold neither check box.
    rig.draft.settings_section = 2;
    rig.frames.run();
    rig.frames.run();
    const auto notes = rig.node("Note labels", kit::AccessRole::CheckBox);
    const auto hints = rig.node("Key hints", kit::AccessRole::CheckBox);
    ASSERT_TRUE(notes && hints);
    // Equal tops show that the cards really stand side by side; stacked cards would make the
    // horizontal gap below meaningless.
    ASSERT_FLOAT_EQ(notes->rect.min.y, hints->rect.min.y);
    // Each preview strip fills its card inside the 10 px margins: 10 after
    // the first strip, the 10 between the cards, 10 before the next.
    EXPECT_FLOAT_EQ(hints->rect.min.x - notes->rect.max.x, 30.0f);
  }
  {  // Diagnostics: three tiles, 8 apart, as wide as the page.
    rig.draft.settings_section = 3;
    rig.frames.run();
    rig.frames.run();
    // The tiles: three frames of one size side by side.
    const auto tall = rects(rig.frames.last, [](const kit::RectShape& r) { return r.rect.height() >= 80.0f; });
    std::vector<kit::Rect> tiles;
    // For each tall rectangle, gathers those with the same top and the same size, and takes the
    // first group of exactly three. The input is sorted by x, so the tiles come out from left to
    // right.
    for (const kit::Rect& a : tall) {
      std::vector<kit::Rect> same;
      for (const kit::Rect& b : tall)
        if (b.min.y == a.min.y && b.size() == a.size()) same.push_back(b);
      if (same.size() == 3) {
        tiles = same;
        break;
      }
    }
    ASSERT_EQ(tiles.size(), 3u);
    EXPECT_FLOAT_EQ(tiles[1].min.x - tiles[0].max.x, 8.0f);
    EXPECT_FLOAT_EQ(tiles[2].min.x - tiles[1].max.x, 8.0f);
    // The card below is recognised by its corner radius of 10 and by starting under the tiles; the
    // leftmost match is used.
    const auto card = rects(rig.frames.last, [&](const kit::RectShape& r) {
      return r.radius.nw == 10.0f && r.rect.min.y > tiles[0].max.y;
    });
    ASSERT_FALSE(card.empty());
    // A tile's content is its width less 30 inside 14 + 14 margins, so each
    // is 2 narrower than its share; the flooring of the share loses up to 2.
    EXPECT_NEAR(card.front().max.x - tiles[2].max.x, 7.0f, 1.0f) << "the tile row ends with the card below it";
  }
  {  // Audio output: the device control.
    rig.draft.settings_section = 1;
    rig.frames.run();
    rig.frames.run();
    const kit::AccessNode* combo = nullptr;
    // Matching on the value as well as the label makes sure the box found is the one showing the
    // current device.
    for (const auto& n : rig.frames.last.accessibility)
      if (n.role == kit::AccessRole::ComboBox && n.label == "Output device" && n.value == "System default") combo = &n;
    const auto* refresh = rig.node("Refresh", kit::AccessRole::Button);
    ASSERT_TRUE(combo && refresh);
    // The page offers more than 194 px here, so the upper limit decides the width.
    EXPECT_FLOAT_EQ(combo->rect.width(), 194.0f) << "clamp(available, 130, 194)";
    EXPECT_FLOAT_EQ(refresh->rect.min.x - combo->rect.max.x, 6.0f) << "right to left like its row";
  }
}

TEST(SettingsWindow, CloseButtonAndEscapeCloseButNotWhileAPopUpWasOpen) {
  {
    SettingsRig rig({1280, 620});
    rig.frames.run();
    const auto* close = rig.node("Close", kit::AccessRole::Button);
    ASSERT_NE(close, nullptr);
    rig.frames.click(close->rect.center());
    EXPECT_EQ(rig.draft.overlay, ui::OverlayKind::None);
  }
  {
    SettingsRig rig({1280, 620});
    // Escape arrives in the very first frame and must already close the window, since no pop-up
    // was open when that frame began.
    rig.frames.run({kit::Event::key_press(kit::Key::Escape)});
    EXPECT_EQ(rig.draft.overlay, ui::OverlayKind::None);
  }
  {
    // The language list is open when the frame starts: Escape is the list's.
    SettingsRig rig({1280, 620});
    rig.frames.run();
    const auto* select = rig.node("Language", kit::AccessRole::ComboBox);
    ASSERT_NE(select, nullptr);
    rig.frames.click(select->rect.center());
    ASSERT_TRUE(rig.frames.ctx.any_popup_open());
    // What counts is whether a pop-up was open at the start of the frame. If the window looked
    // after the list had closed itself, one Escape would close both.
    rig.frames.run({kit::Event::key_press(kit::Key::Escape)});
    EXPECT_EQ(rig.draft.overlay, ui::OverlayKind::Settings);
    EXPECT_FALSE(rig.frames.ctx.any_popup_open()) << "the list took the Escape";
    // Nothing is open over the window any more, so the second Escape is the window's own.
    rig.frames.run({kit::Event::key_press(kit::Key::Escape)});
    EXPECT_EQ(rig.draft.overlay, ui::OverlayKind::None);
  }
}

TEST(SettingsPages, ClicksAppendTheirActions) {
  // Labels carry the latency at 48 kHz because no stream runs in a fresh rig: 1024 / 48000 = 21.3
  // ms. The two overlays start switched on, so a click asks for false.
  struct Case {
    std::uint8_t section;
    const char* label;
    kit::AccessRole role;
    ui::UiAction expected;
  } cases[] = {
      {0, "Light", kit::AccessRole::RadioButton, ui::action::SetTheme{startup::ThemeChoice::Light}},
      {0, "Dark", kit::AccessRole::RadioButton, ui::action::SetTheme{startup::ThemeChoice::Dark}},
      {1, "1024 frames · ~21.3 ms", kit::AccessRole::RadioButton, ui::action::SetBufferFrames{1024}},
      // Already selected: appended again.
      {1, "512 frames · ~10.7 ms", kit::AccessRole::RadioButton, ui::action::SetBufferFrames{512}},
      {2, "Key hints", kit::AccessRole::CheckBox, ui::action::ShowKeyboardHints{false}},
      {2, "Note labels", kit::AccessRole::CheckBox, ui::action::ShowNoteLabels{false}},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case puts the settings back to their defaults and the action list back
    // to empty, so the count of one belongs to this click.
    SettingsRig rig({1280, 620});
    rig.draft.settings_section = c.section;
    rig.frames.run();
    const auto* n = rig.node(c.label, c.role);
    ASSERT_NE(n, nullptr) << c.label;
    rig.frames.click(n->rect.center());
    ASSERT_EQ(rig.actions.size(), 1u) << c.label << " " << n->rect.min.x << "," << n->rect.min.y << " " << n->rect.max.x << "," << n->rect.max.y;
    // The variant's index tells which kind of action was appended; the payload is then compared
    // for the theme and for the buffer size.
    EXPECT_EQ(rig.actions[0].index(), c.expected.index()) << c.label;
    if (auto* t = std::get_if<ui::action::SetTheme>(&rig.actions[0])) {
      EXPECT_EQ(t->theme, std::get<ui::action::SetTheme>(c.expected).theme);
    }
    if (auto* b = std::get_if<ui::action::SetBufferFrames>(&rig.actions[0])) {
      EXPECT_EQ(b->frames, std::get<ui::action::SetBufferFrames>(c.expected).frames);
    }
  }
}

TEST(SettingsPages, FollowOsCardSplitsDarkAndLightWhateverTheTheme) {
  // The split card paints both window colours of the miniatures.
  for (auto palette : {ui::Palette::dark(), ui::Palette::light()}) {
    SettingsRig rig({1280, 620});
    // The palette can be set after construction because the callback reads it at each frame, and
    // no frame has run yet.
    rig.palette = palette;
    rig.frames.run();
    const auto* card = rig.node("System", kit::AccessRole::RadioButton);
    ASSERT_NE(card, nullptr);
    bool dark_left = false, light_right = false;
    for (const auto& layer : rig.frames.last.layers)
      for (const auto& s : layer.shapes)
        if (const auto* r = std::get_if<kit::RectShape>(&s.shape)) {
          // The side is read from the shape's clip rectangle, which must end at the card's centre
          // for the dark half and start there for the light half, with half a pixel of tolerance.
          // The bounds on the shape itself keep out the same colour painted outside this card.
          if (r->fill == ui::Rgba::hex(0x0C0D12) && s.clip.max.x <= card->rect.center().x + 0.5f &&
              r->rect.min.x >= card->rect.min.x && r->rect.max.x <= card->rect.max.x)
            dark_left = true;
          if (r->fill == ui::Rgba::hex(0xF5F6FB) && s.clip.min.x >= card->rect.center().x - 0.5f &&
              r->rect.min.x >= card->rect.min.x && r->rect.max.x <= card->rect.max.x)
            light_right = true;
        }
    EXPECT_TRUE(dark_left);
    EXPECT_TRUE(light_right);
  }
}

TEST(AppearanceLayout, CardAndRowWidths) {
  // Three cards share the width less 20: (500 − 20) / 3 = 160. At 356 the share is exactly 112,
  // which is also the floor, so 200 gives 112 as well.
  EXPECT_FLOAT_EQ(ui::theme_cards::card_width(356), 112);
  EXPECT_FLOAT_EQ(ui::theme_cards::card_width(200), 112);
  EXPECT_FLOAT_EQ(ui::theme_cards::card_width(500), 160);
  // From 420 px label and control share a line with 14 px between them. The control takes 0.48 of
  // the width up to 224: 420 gives 201.6 and leaves 420 − 14 − 201.6 = 204.4 for the label, while
  // 1000 hits the limit and leaves 762. Below 420 the label has the full width.
  struct Case {
    float w;
    bool stacked;
    float label, control;
  } rows[] = {{419, true, 419, 224}, {420, false, 204.4f, 201.6f}, {1000, false, 762, 224}};
  for (const auto& c : rows) {
    const auto w = ui::settings_control_row::widths(c.w);
    EXPECT_EQ(w.stacked, c.stacked) << c.w;
    EXPECT_NEAR(w.label, c.label, 1e-3) << c.w;
    EXPECT_NEAR(w.control, c.control, 1e-3) << c.w;
  }
  // Stored scales need not match a segment exactly: 1.2505 still selects 1.25, and 1.1 selects
  // 1.0. NaN also falls to index 1, the 100% segment.
  struct Scale {
    float v;
    std::size_t index;
  } scales[] = {{0.8f, 0}, {1.0f, 1}, {1.25f, 2}, {1.5f, 3}, {1.2505f, 2}, {1.1f, 1}, {NAN, 1}};
  for (const auto& s : scales) EXPECT_EQ(ui::scale_segment::index_of(s.v), s.index) << s.v;
  const auto de = ui::language_picker::entries(ui::ui_texts_for(6));
  // Eleven entries are the System row at index 0 followed by ten languages, each written in its
  // own script.
  ASSERT_EQ(de.size(), 11u);
  EXPECT_EQ(de[0].label, ui::ui_texts_for(6).language_system) << "only System is translated";
  EXPECT_EQ(de[2].label, "简体中文");
  EXPECT_EQ(de[6].label, "Deutsch");
  EXPECT_EQ(de[10].label, "Русский");
  // The language names reach the font atlas, whatever the language in use,
  // although no record uses 简 or 국.
  const auto ranges = ui::text_code_point_ranges(6);
  auto covered = [&](std::uint32_t c) {
    // The ranges are a flat list of first and last code points, both inclusive, read two at a
    // time. The bound i + 1 keeps a single trailing element from being read as a pair.
    for (std::size_t i = 0; i + 1 < ranges.size(); i += 2)
      if (ranges[i] <= c && c <= ranges[i + 1]) return true;
    return false;
  };
  // The four are 简, 繁, 국 and ç, one from each of several language names, tested with the German
  // record in use.
  for (std::uint32_t c : {0x7B80u, 0x7E41u, 0xAD6Du, 0x00E7u}) EXPECT_TRUE(covered(c)) << std::hex << c;
}

// The first frame of the window lays every text out where the later frames
// do (the Language description used to wrap onto a second line at first).
TEST(SettingsWindow, TheFirstFrameLaysOutAsTheLaterOnes) {
  // Several languages and sizes are tried because wrapping depends on both the length of the text
  // and the room it gets.
  struct Case {
    std::size_t language;
    kit::Vec2 size;
  } cases[] = {{1, {1280, 620}}, {6, {1280, 620}}, {4, {900, 520}}, {1, {1600, 1000}}};
  for (const auto& c : cases) {
    startup::AppSettings settings;
    app::PerformanceStatus status = app::PerformanceStatus::waiting();
    ui::UiDraft draft{.overlay = ui::OverlayKind::Settings};
    std::vector<ui::UiAction> actions;
    // Each case needs a context of its own: sizes remembered from an earlier window would hide a
    // difference that appears in the first frame alone.
    kit::Context ctx;
    ui::WorkspaceView v;
    v.settings = &settings;
    v.status = &status;
    v.reduce_motion = true;
    struct Text {
      std::string text;
      kit::Pos2 pos;
      // The row count catches a text that wraps differently even when its starting position has
      // not moved.
      std::size_t rows;
      bool operator==(const Text&) const = default;
    };
    // Runs one frame and copies out every text in paint order. The copies matter because the
    // frame's output is gone once the function returns, and the paint order lets two frames be
    // compared by index.
    auto frame = [&](double time) {
      kit::RawInput in;
      in.screen_rect = kit::Rect::from_min_size({0, 0}, c.size);
      in.time = time;
      const kit::FrameOutput out = ctx.run(std::move(in), [&](kit::Context& cx) {
        sw::show(cx, ui::Palette::dark(), ui::ui_texts_for(c.language), v, draft, actions);
      });
      std::vector<Text> texts;
      for (const auto& l : out.layers)
        for (const auto& s : l.shapes)
          if (const auto* t = std::get_if<kit::TextShape>(&s.shape))
            texts.push_back({t->galley->text, t->pos, t->galley->rows.size()});
      return texts;
    };
    const auto first = frame(1.0);
    // Drawn and dropped, so the comparison is between the first frame and the third, once the
    // layout has had time to settle.
    frame(1.1);
    const auto later = frame(1.2);
    // Ends the case on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(first.size(), later.size()) << c.language;
    for (std::size_t i = 0; i < first.size(); ++i) {
      EXPECT_EQ(first[i].text, later[i].text) << c.language;
      EXPECT_EQ(first[i].rows, later[i].rows) << c.language << " " << later[i].text;
      EXPECT_NEAR(first[i].pos.x, later[i].pos.x, 1e-3) << c.language << " " << later[i].text;
      EXPECT_NEAR(first[i].pos.y, later[i].pos.y, 1e-3) << c.language << " " << later[i].text;
    }
  }
}

TEST(AppearanceNotices, RecoveryFirstAndTheFontWarningOnlyForCjkWithoutAFont) {
  startup::AppSettings s;
  app::PerformanceStatus st = app::PerformanceStatus::waiting();
  ui::WorkspaceView v;
  v.settings = &s;
  v.status = &st;
  // With neither notice set the list is empty, which is the base the two cases below add to.
  EXPECT_TRUE(ui::appearance_page::notices(v).empty());
  v.save_failure_notice = "settings storage write failed: disk full";
  EXPECT_EQ(ui::appearance_page::notices(v), std::vector<std::string>{*v.save_failure_notice});
  v.recovery_notice = "recovered";
  // Both notices are set by now. The recovery text comes first even though it was added second, so
  // the order is fixed by the page and not by arrival.
  EXPECT_EQ(ui::appearance_page::notices(v), (std::vector<std::string>{"recovered", *v.save_failure_notice}));
  // Languages 2, 4 and 5 need the CJK font and warn while no path is known. Language 4 with a path
  // is quiet, and 6 and 1 stay quiet without one.
  struct Case {
    std::size_t language;
    bool font;
    bool warning;
  } cases[] = {{4, false, true}, {2, false, true}, {5, false, true}, {4, true, false}, {6, false, false},
               {1, false, false}};
  for (const auto& c : cases) {
    v.ui_language = c.language;
    v.cjk_font_path = c.font ? std::optional<std::string>("/f.ttc") : std::nullopt;
    EXPECT_EQ(ui::appearance_page::shows_font_warning(v), c.warning) << c.language;
  }
}

TEST(SliderSteps, ValueRangeStepClampsAndKeysGiveParts) {
  const auto gain = ui::ValueRange::of(0.0f, 1.25f);
  // The delta is a fraction of the span: on 0 to 1.25 a step of 0.05 adds 0.0625, so 0.5 becomes
  // 0.5625. Results are held within the range. An infinite value first becomes 1.25 and then steps
  // down to 1.2375; NaN counts as the lower end. A delta of zero or NaN changes nothing.
  struct Case {
    float value;
    double delta;
    bool changed;
    float result;
  } cases[] = {
      {0.5f, 0.05, true, 0.5625f},  // PageUp on the master volume
      {0.5f, 0.002, true, 0.5025f},
      {1.2f, 0.05, true, 1.25f},
      {0.01f, -0.05, true, 0.0f},
      {INFINITY, -0.01, true, 1.2375f},
      {NAN, 0.01, true, 0.0125f},
      {0.5f, 0.0, false, 0.5f},
      {0.5f, NAN, false, 0.5f},
  };
  for (const auto& c : cases) {
    const auto s = gain.step(c.value, c.delta);
    EXPECT_EQ(s.changed, c.changed) << c.value << " " << c.delta;
    EXPECT_NEAR(s.value, c.result, 1e-6) << c.value << " " << c.delta;
  }
  EXPECT_FALSE(ui::ValueRange::of(0.5f, 0.5f).step(0.5f, 0.1).changed) << "an empty span";
  // A reversed range and one with an infinite end are both invalid, whereas the equal ends above
  // merely leave no room to step.
  EXPECT_FALSE(ui::ValueRange::of(1.0f, 0.0f).valid());
  EXPECT_FALSE(ui::ValueRange::of(0.0f, INFINITY).valid());
  // Arrows move by 0.01 of the span, Shift cuts that to a fifth, and the page keys move by 0.05.
  // Home and End give ten whole spans, so the clamp in step lands on the end from any value. With
  // Ctrl or Alt held the keys give no step.
  struct Key {
    kit::Key key;
    kit::Modifiers mods;
    std::optional<double> delta;
  } keys[] = {
      {kit::Key::ArrowRight, {}, 0.01},       {kit::Key::ArrowUp, {.shift = true}, 0.002},
      {kit::Key::ArrowLeft, {}, -0.01},       {kit::Key::ArrowDown, {.shift = true}, -0.002},
      {kit::Key::PageUp, {}, 0.05},           {kit::Key::PageDown, {}, -0.05},
      {kit::Key::Home, {}, -10.0},            {kit::Key::End, {}, 10.0},
      {kit::Key::ArrowRight, {.ctrl = true}, std::nullopt}, {kit::Key::End, {.alt = true}, std::nullopt},
      {kit::Key::A, {}, std::nullopt},
  };
  for (const auto& k : keys) {
    const std::vector<kit::Event> events{kit::Event::key_press(k.key, 0, k.mods)};
    EXPECT_EQ(ui::slider_key_step(events), k.delta) << int(k.key);
  }
  EXPECT_EQ(ui::master_gain_text(0.72f), "72%");
  // The value is scaled by 127 and shown as a whole number: 0.78 · 127 = 99.06 reads 99, and 0.05
  // · 127 = 6.35 reads 6.
  EXPECT_EQ(ui::velocity_text(0.78f), "99 / 127");
  EXPECT_EQ(ui::velocity_text(0.05f), "6 / 127");
}

TEST(SliderRow, KeysAndDoubleClickChangeTheValue) {
  float value = 0.5f;
  // The slider writes straight through the pointer to value, so that variable has to outlive the
  // frames. The 0.72 is the default a double-click restores.
  ui::SliderParams sp{"gain", "Master volume", &value, 0.0f, 1.25f, 0.72f, std::nullopt, ui::master_gain_text};
  bool changed = false;
  // The flag is overwritten at each frame and so tells about the latest one alone.
  ui_testing::Frames frames({400, 100}, [&](kit::Ui& root) { changed = ui::settings_slider::show(root, sp).changed(); });
  frames.run();
  // The middle of the 400 px screen is also the middle of the track, so a click gives about half
  // of 1.25, which is 0.625.
  const kit::Pos2 mid{200, 28};
  frames.click(mid);
  EXPECT_NEAR(value, 0.625f, 0.01f) << "a click sets the value at the pointer";
  // The click above gave the slider the focus, which the key steps depend on.
  frames.run({kit::Event::key_press(kit::Key::End)});
  EXPECT_TRUE(changed);
  EXPECT_FLOAT_EQ(value, 1.25f);
  // One page step is 0.05 · 1.25 = 0.0625, down from the upper end.
  frames.run({kit::Event::key_press(kit::Key::PageDown)});
  EXPECT_NEAR(value, 1.1875f, 1e-6);
  frames.run({kit::Event::key_press(kit::Key::Home)});
  EXPECT_FLOAT_EQ(value, 0.0f);
  for (int i = 0; i < 8; ++i) frames.run();  // out of the double-click time
  // Press and release are sent as separate frames, twice over at one spot. The first click alone
  // would leave 0.625, so ending at 0.72 shows the second was taken as a double-click.
  frames.run({kit::Event::pointer_moved(mid), kit::Event::pointer_button(mid, kit::PointerButton::Primary, true)});
  frames.run({kit::Event::pointer_button(mid, kit::PointerButton::Primary, false)});
  frames.run({kit::Event::pointer_button(mid, kit::PointerButton::Primary, true)});
  frames.run({kit::Event::pointer_button(mid, kit::PointerButton::Primary, false)});
  EXPECT_FLOAT_EQ(value, 0.72f) << "a double-click resets to the default";
}

// The settings slider to a screen reader: a slider with its range and
// step, set through Value; a reader's click activates it as the keyboard
// does, wherever the pointer rests.
TEST(SliderRow, AReaderSetsItAndItsClickNeverReadsThePointer) {
  float value = 0.78f;
  ui::SliderParams sp{"velocity", "Velocity", &value, 0.05f, 1.0f, 0.78f, std::nullopt, ui::velocity_text};
  kit::Id id;
  // The id is kept from the drawn response because the accessibility requests below address the
  // slider by it.
  ui_testing::Frames frames({400, 100}, [&](kit::Ui& root) { id = ui::settings_slider::show(root, sp).id; });
  frames.run();
  const kit::AccessNode* node = frames.last.accessibility.empty() ? nullptr : &frames.last.accessibility.front();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->role, kit::AccessRole::Slider);
  EXPECT_EQ(node->label, "Velocity");
  EXPECT_EQ(node->value, "99 / 127");
  // The float is widened as it is, so the expected value has to be double(0.78f); the literal 0.78
  // is a slightly different double.
  EXPECT_EQ(node->numeric_value, double(0.78f));
  EXPECT_EQ(node->min_value, double(0.05f));
  EXPECT_EQ(node->max_value, 1.0);
  // The step is reported in the slider's own units: 0.01 of the span 0.95 is 0.0095.
  EXPECT_NEAR(*node->value_step, 0.0095, 1e-6) << "one arrow key";
  EXPECT_TRUE(node->clickable && node->focusable);
  for (const float x : {0.0f, 399.0f}) {  // the pointer parked at either end of the track
    frames.run({kit::Event::pointer_moved({x, 28})});
    // Were the click to read the pointer, the value would jump towards 0.05 or 1.0, since x lies
    // at one end of the screen. The request is set again on each pass because it is meant for one
    // frame.
    frames.access = {{kit::AccessAction::Kind::Click, id, 0.0}};
    frames.run({kit::Event::pointer_moved({x, 28})});
    EXPECT_FLOAT_EQ(value, 0.78f) << x;
    EXPECT_TRUE(frames.ctx.has_focus(id)) << "activated as the keyboard does";
  }
  // A reader's request is an absolute value, not a step, and is held within 0.05 to 1.0: 2.0
  // becomes 1.0, and −1.0 becomes 0.05. NaN ends at the lower end too.
  struct Case {
    double asked;
    float want;
  } cases[] = {{0.5, 0.5f}, {2.0, 1.0f}, {-1.0, 0.05f}, {std::nan(""), 0.05f}};
  // Starting from the lower end makes the first request a visible change.
  value = 0.05f;
  for (const Case& c : cases) {
    frames.access = {{kit::AccessAction::Kind::SetValue, id, c.asked}};
    frames.run();
    EXPECT_FLOAT_EQ(value, c.want) << c.asked;
  }
  // One more frame reports the value left by the last request, so the reader hears the clamped
  // number and not the one it asked for.
  frames.run();
  EXPECT_EQ(frames.last.accessibility.front().numeric_value, double(0.05f));
}

// The settings window to a screen reader: a dialog holding its own
// controls, each named by its row, with the value as the value.
TEST(SettingsWindow, ReadsAsADialogOfNamedControls) {
  SettingsRig rig({1280, 620});
  rig.frames.run();
  const auto& recs = rig.frames.last.accessibility;
  ASSERT_FALSE(recs.empty());
  // The dialog has to be the first record, since the loop below skips index 0 and expects a parent
  // on all the others.
  const kit::AccessNode& dialog = recs.front();
  EXPECT_EQ(dialog.role, kit::AccessRole::Dialog);
  EXPECT_EQ(dialog.label, "Settings");
  EXPECT_EQ(dialog.description, "Studio workspace, audio engine, and keyboard preferences");
  for (std::size_t i = 1; i < recs.size(); ++i)
    EXPECT_TRUE(recs[i].parent.has_value()) << recs[i].label << ": held inside the dialog";
  const kit::AccessNode* language = rig.node("Language", kit::AccessRole::ComboBox);
  ASSERT_NE(language, nullptr);
  EXPECT_EQ(language->value, "System");
  EXPECT_EQ(language->expanded, false);
  const kit::AccessNode* scale = rig.node("Interface scale", kit::AccessRole::Group);
  ASSERT_NE(scale, nullptr);
  const kit::AccessNode* hundred = rig.node("100%", kit::AccessRole::RadioButton);
  ASSERT_NE(hundred, nullptr);
  // The parent link is what gives the bare "100%" its meaning for a reader: the group around it
  // carries the row's name.
  EXPECT_EQ(hundred->parent, scale->id) << "the radio group has the row's name";
  const kit::AccessNode* theme = rig.node("Studio theme", kit::AccessRole::Group);
  const kit::AccessNode* dark = rig.node("Dark", kit::AccessRole::RadioButton);
  ASSERT_TRUE(theme && dark);
  EXPECT_EQ(dark->parent, theme->id);
  // The same words appear as a heading and as the group's name, so the role decides which of the
  // two is checked.
  EXPECT_NE(rig.node("Studio theme", kit::AccessRole::Heading), nullptr);
  EXPECT_NE(rig.node("Choose a studio atmosphere or mirror your operating system.", kit::AccessRole::Label), nullptr);
  // Opened, the language list is the box's own and the box says so.
  rig.frames.click(language->rect.center());
  rig.frames.run();
  // The earlier pointer belongs to a frame that has been replaced, so the box is looked up again
  // before its expanded state is read.
  language = rig.node("Language", kit::AccessRole::ComboBox);
  ASSERT_NE(language, nullptr);
  EXPECT_EQ(language->expanded, true);
  const kit::AccessNode* option = rig.node("Deutsch", kit::AccessRole::ListItem);
  ASSERT_NE(option, nullptr);
  EXPECT_EQ(option->parent, language->id);

  // Closes the language list first; by the pop-up rule this Escape leaves the window open, so the
  // following pages can still be drawn.
  rig.frames.run({kit::Event::key_press(kit::Key::Escape)});
  rig.draft.settings_section = 1;
  rig.frames.run();
  const kit::AccessNode* device = rig.node("Output device", kit::AccessRole::ComboBox);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->value, "System default");
  rig.draft.settings_section = 2;
  rig.frames.run();
  for (const char* name : {"Master volume", "Velocity"}) EXPECT_NE(rig.node(name, kit::AccessRole::Slider), nullptr) << name;
  rig.draft.settings_section = 3;
  rig.frames.run();
  EXPECT_NE(rig.node("Audio renderer", kit::AccessRole::Label), nullptr) << "the diagnostics rows are texts";
}

// Every latency the window shows is the running stream's: the size in use
// (the device's period, whoever chose it) and the whole device buffer over
// the rate; each card what it would hold on the device that runs, and the
// selected card the size the output was asked for. Without a stream, the
// setting's frames.
TEST(BufferPresets, LatenciesAreTheRunningStreams) {
  const auto& t = ui::ui_texts_for(1);
  // On a server a card holds four periods of at least 512 frames, so 256 and 512 both give 2048
  // frames or 42.7 ms, and 1024 gives 4096 or 85.3 ms. On hardware it holds two periods: 256 gives
  // 512 frames, 10.7 ms. Where 1536 frames were granted instead of 2048, the cards that would run
  // at the present period show 32.0 ms.
  struct Case {
    const char* what;
    app::AudioState audio;
    // The stored setting. It decides the selected card when there is no stream; with a stream, the
    // frames the output was asked for win, as in the case of 1024 over a stored 512.
    std::uint32_t setting;
    const char* summary;
    std::array<const char*, 4> cards;
    // This can differ from the size in the summary: 256 stays selected although the server runs at
    // a period of 512.
    std::uint32_t selected;
  } cases[] = {
      {"a server at 512: four periods", holding(512, 512, 2048, false), 512, "48.0 kHz · 512 frames (42.7 ms)",
       {"~42.7 ms", "~42.7 ms", "~85.3 ms", "~170.7 ms"}, 512},
      {"a server asked for 256 runs at its smallest period", holding(256, 512, 2048, false), 256,
       "48.0 kHz · 512 frames (42.7 ms)", {"~42.7 ms", "~42.7 ms", "~85.3 ms", "~170.7 ms"}, 256},
      {"the environment asked for 1024 over a stored 512", holding(1024, 1024, 4096, false), 512,
       "48.0 kHz · 1024 frames (85.3 ms)", {"~42.7 ms", "~42.7 ms", "~85.3 ms", "~170.7 ms"}, 1024},
      {"hardware at 256: two periods", holding(256, 256, 512, true), 256, "48.0 kHz · 256 frames (10.7 ms)",
       {"~10.7 ms", "~21.3 ms", "~42.7 ms", "~85.3 ms"}, 256},
      {"a device that granted less than planned", holding(512, 512, 1536, false), 512,
       "48.0 kHz · 512 frames (32.0 ms)", {"~32.0 ms", "~32.0 ms", "~85.3 ms", "~170.7 ms"}, 512},
      {"a layer that cannot tell", running(48000), 512, "48.0 kHz · 512 frames (10.7 ms)",
       {"~5.3 ms", "~10.7 ms", "~21.3 ms", "~42.7 ms"}, 512},
      {"no stream", app::AudioState::error("x"), 256, "256 frames", {"~5.3 ms", "~10.7 ms", "~21.3 ms", "~42.7 ms"},
       256},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ui::signal_summary(c.audio, c.setting, t), c.summary) << c.what;
    const double rate = ui::latency_rate(c.audio);
    for (std::size_t i = 0; i < 4; ++i) {
      // The preset is first turned into the frames the running device would hold and then divided
      // by the rate. Dividing the preset itself would show 5.3 ms for 256 on a server that really
      // holds 42.7 ms.
      EXPECT_EQ(ui::latency_text(ui::preset_held_frames(c.audio, ui::kBufferPresets[i].frames), rate), c.cards[i])
          << c.what << ", card " << ui::kBufferPresets[i].frames;
    }
    EXPECT_EQ(ui::requested_buffer_frames(c.audio, c.setting), c.selected) << c.what;
  }
}

TEST(BufferPresets, LatenciesGridAndSummary) {
  const auto& t = ui::ui_texts_for(1);
  // The presets double from 256 to 2048 frames, and so do the times: 256 / 48000 = 5.3 ms and 2048
  // / 48000 = 42.7 ms. At 44100 Hz the same frames last longer, 5.8 and 46.4 ms.
  const std::array<const char*, 4> at48{"~5.3 ms", "~10.7 ms", "~21.3 ms", "~42.7 ms"};
  const std::array<const char*, 4> at441{"~5.8 ms", "~11.6 ms", "~23.2 ms", "~46.4 ms"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(ui::latency_text(ui::kBufferPresets[i].frames, 48000), at48[i]);
    EXPECT_EQ(ui::latency_text(ui::kBufferPresets[i].frames, 44100), at441[i]);
  }
  // A rate of 0 and the lack of a stream both fall back to 48000, which keeps the latency division
  // away from zero.
  EXPECT_EQ(ui::latency_rate(running(0)), 48000.0);
  EXPECT_EQ(ui::latency_rate(app::AudioState{}), 48000.0);
  EXPECT_EQ(ui::latency_rate(running(44100)), 44100.0);
  EXPECT_EQ(ui::signal_summary(running(48000), 512, t), "48.0 kHz · 512 frames (10.7 ms)");
  // The summary shows the fallback rate here, unlike the rail footer, which prints an unreported
  // rate as 0.0 kHz.
  EXPECT_EQ(ui::signal_summary(running(0), 512, t), "48.0 kHz · 512 frames (10.7 ms)");
  EXPECT_EQ(ui::signal_summary(app::AudioState::error("x"), 256, t), "256 frames");
  // One pixel of width decides between two columns and four.
  EXPECT_EQ(ui::preset_grid(389).columns, 2);
  EXPECT_FLOAT_EQ(ui::preset_grid(389).cell_width, 190);
  EXPECT_EQ(ui::preset_grid(390).columns, 4);
  EXPECT_FLOAT_EQ(ui::preset_grid(390).cell_width, 96);
  // Lit lamps follow the value over six places: 0.5 lights 3, 1.0 lights 6, and 0.05, about a
  // third of one place, lights none.
  EXPECT_EQ(ui::dynamics_lit(0.5f), (std::array<bool, 6>{true, true, true, false, false, false}));
  EXPECT_EQ(ui::dynamics_lit(1.0f), (std::array<bool, 6>{true, true, true, true, true, true}));
  EXPECT_EQ(ui::dynamics_lit(0.05f), (std::array<bool, 6>{}));
  EXPECT_TRUE(ui::performance_page::card_layout(370).side_by_side);
  // Two cards and the 10 px between them fill the width: (370 − 10) / 2 = 180.
  EXPECT_FLOAT_EQ(ui::performance_page::card_layout(370).card_width, 180);
  EXPECT_FALSE(ui::performance_page::card_layout(369).side_by_side);
}

// The signal path reads engine → buffer → device whatever the width: an
// arrow stands between every two consecutive chips, also where a chip wrapped
// onto the next row (the arrow then opens that row).
TEST(SignalPath, AnArrowBetweenEveryTwoChipsAlsoAcrossAWrap) {
  // The widths are chosen so that the same five texts take one, two and three rows; the long
  // device name in the status below is what forces the wraps.
  struct Case {
    float width;
    int rows;
  } cases[] = {{900, 1}, {420, 2}, {200, 3}};
  for (const auto& c : cases) {
    startup::AppSettings settings;
    app::PerformanceStatus status = app::PerformanceStatus::waiting();
    status.audio = running(48000, "hw:CARD=USB_Audio_Interface,DEV=0");
    ui::WorkspaceView v;
    v.settings = &settings;
    v.status = &status;
    ui_testing::Frames frames({c.width + 40.0f, 400}, [&](kit::Ui& root) {
      kit::Ui ui = root.child_ui(kit::Rect::from_min_size({20, 20}, {c.width, 380}), kit::Layout::top_down());
      ui::signal_path::show(ui, ui::Palette::dark(), ui::ui_texts_for(1), v);
    });
    frames.run();
    const kit::FrameOutput out = frames.run();
    // The texts below the title, in reading order.
    struct Placed {
      kit::Pos2 at;
      std::string text;
    };
    std::vector<Placed> texts;
    for (const auto& l : out.layers)
      for (const auto& s : l.shapes)
        if (const auto* t = std::get_if<kit::TextShape>(&s.shape); t && t->galley->text != "Live audio signal path")
          texts.push_back({{t->pos.x, t->pos.y + t->galley->size.y / 2}, t->galley->text});
    // Reading order is by row and then from left to right. Heights are rounded before they are
    // compared, so small differences within a row do not upset the order, and each text is placed
    // by its vertical centre so that different text sizes line up.
    std::sort(texts.begin(), texts.end(), [](const Placed& a, const Placed& b) {
      return std::round(a.at.y) != std::round(b.at.y) ? a.at.y < b.at.y : a.at.x < b.at.x;
    });
    std::vector<std::string> order;
    std::vector<float> row_ys;
    for (const auto& p : texts) {
      order.push_back(p.text);
      // A new row starts once the centre moves by more than 4 px from the last row's, which keeps
      // an arrow and a chip of one row from counting twice.
      if (row_ys.empty() || std::fabs(p.at.y - row_ys.back()) > 4.0f) row_ys.push_back(p.at.y);
    }
    // The order has to be the same at all three widths; only the row count may change, so an arrow
    // lost at a wrap shows up here.
    EXPECT_EQ(order, (std::vector<std::string>{"velmora", "→", "48.0 kHz · 512 frames (10.7 ms)", "→",
                                               "hw:CARD=USB_Audio_Interface,DEV=0"}))
        << "at " << c.width;
    EXPECT_EQ(int(row_ys.size()), c.rows) << "at " << c.width;
  }
}
