// The selector row and its drop-downs headless: the layout thresholds, the
// selected texts and icon colours, the rows inside the drop-downs and the
// actions they append, and the stage device notice.
#include <gtest/gtest.h>

#include "input/keyboard_map.hpp"
#include "ui/device_menu.hpp"
#include "ui/selector_row.hpp"
#include "ui_frame_support.hpp"

using namespace corvina;
using Tag = app::MidiLifecycleStatus::Tag;

namespace {

// Record 1 is the English one, which is why the cases can look widgets up by literal English
// labels.
const ui::UiTexts& texts() { return ui::ui_texts_for(1); }

// One selector row (or notice) over a status and settings the case edits.
struct Row {
  ui::Palette palette = ui::Palette::dark();
  startup::AppSettings settings;
  app::PerformanceStatus status = app::PerformanceStatus::waiting();
  app::KeyboardMap keys = app::keyboard_map::build(app::KEY_BINDINGS, 4);
  ui::WorkspaceView view;
  bool compact = false;
  bool notice = false;  // show the stage notice instead of the row
  bool notice_drew = false;
  std::vector<ui::UiAction> actions;
  // Declared after the members its callback reads, so they are built before it and destroyed after
  // it.
  ui_testing::Frames frames;

  // The screen is 40 px wider than asked and the area starts at x = 20, so the row gets exactly
  // the given width: 800 gives a screen of 840 and an area from 20 to 820. The callback captures
  // this, so a Row has to stay where it was built; a copy would still draw the first object.
  explicit Row(float width = 800.0f)
      : frames({width + 40.0f, 500}, [this, width](kit::Ui& root) {
          kit::Ui area = root.child_ui({{20, 20}, {20 + width, 480}}, kit::Layout::top_down(), kit::Id::make("area"));
          if (notice) notice_drew = ui::device_notice::show(area, palette, texts(), view, actions);
          else ui::selector_row::show(area, palette, texts(), view, compact, actions);
        }) {
    // The view points at the Row's own settings, status and key map, so a case edits those members
    // and the next frame shows the change without rebuilding the view.
    view.settings = &settings;
    view.status = &status;
    view.keyboard_map = &keys;
  }
  void running(std::string device) {
    app::AudioState::Ready r;
    r.device_name = std::move(device);
    r.sample_rate = 48000;
    status.audio = {r};
  }
  // Draws a frame before searching, so an edit made just before the call is already on screen when
  // the label is looked up.
  bool shows(std::string_view label) {
    frames.run();
    return frames.find(label).has_value();
  }
  // Clicks the widget with this label; the actions of that click.
  std::vector<ui::UiAction> click(std::string_view label) {
    frames.run();
    auto r = frames.find(label);
    EXPECT_TRUE(r) << label;
    // Cleared after the lookup frame and before the click, so what is returned comes from the
    // click and the frame that follows it. The list is returned by value and outlives the next
    // clear.
    actions.clear();
    // A label that is not found fails the expectation without ending the case; the click is
    // skipped, and the later check on the returned actions fails as well.
    if (r) frames.click(r->center());
    frames.run();
    return actions;
  }
};

template <class T>
const T* only(const std::vector<ui::UiAction>& actions) {
  // Null unless there is exactly one action and it is a T, so one check covers the count and the
  // kind. The pointer aims into the vector passed in: callers that go on to read a field keep the
  // vector in a named variable first.
  if (actions.size() != 1) return nullptr;
  return std::get_if<T>(&actions.front());
}

}  // namespace

TEST(SelectorRow, LayoutThresholdsAndWidths) {
  EXPECT_TRUE(ui::selector_row::wide(false, 880.0f));
  EXPECT_FALSE(ui::selector_row::wide(false, 879.0f));
  EXPECT_FALSE(ui::selector_row::wide(true, 1200.0f)) << "the compact densities never use the segments";
  EXPECT_FLOAT_EQ(ui::selector_row::cell_width(200.0f, 10.0f), 60.0f) << "a narrow window keeps 60 px";
  // The expected share is (877 − 77) / 3, about 266.7 px.
  EXPECT_FLOAT_EQ(ui::selector_row::cell_width(877.0f, 10.0f), 800.0f / 3.0f);
  // 396 is 0.45 of 880. The same fraction of 2000 would be 900 and is cut to 490, and of 500 it
  // would be 225 and is raised to 385.
  EXPECT_FLOAT_EQ(ui::selector_row::instrument_width(880.0f), 396.0f);
  EXPECT_FLOAT_EQ(ui::selector_row::instrument_width(2000.0f), 490.0f);
  EXPECT_FLOAT_EQ(ui::selector_row::instrument_width(500.0f), 385.0f);
  // a = max(1240 − 490 − 28, 240) − 56 = 666.
  const auto w = ui::selector_row::device_widths(1240.0f, 490.0f);
  EXPECT_FLOAT_EQ(w.midi, 196.0f);
  EXPECT_FLOAT_EQ(w.audio, 224.0f);
  // a = max(880 − 396 − 28, 240) − 56 = 400, and the two fields use all of it: 184 + 216. At a =
  // 666 they stop at 196 and 224, which leaves the rest of the space unused.
  const auto narrow = ui::selector_row::device_widths(880.0f, 396.0f);  // a = 400
  EXPECT_FLOAT_EQ(narrow.midi, 184.0f);
  EXPECT_FLOAT_EQ(narrow.audio, 216.0f);
}

TEST(SelectorRow, WideLayoutFrom880PxShowsTheSegments) {
  // The row's frame takes 10 px each side: 900 px give 880 inside.
  for (const auto& [width, segments] : {std::pair{900.0f, true}, std::pair{899.0f, false}}) {
    Row r(width);
    // The patch in force is Studio Grand, so the narrow drop-down field does not show Felt Room
    // and finding that label means a segment was drawn.
    EXPECT_EQ(r.shows("Felt Room"), segments) << width;  // a segment of its own only when wide
  }
}

// The wide layout reads left to right: the MIDI drop-down, then the audio
// output drop-down.
TEST(SelectorRow, WideLayoutOrdersMidiThenAudio) {
  Row r(1000);
  r.frames.run();
  // Both pointers aim into the last frame's records, so no frame may run between the search and
  // the comparison.
  const kit::AccessNode *midi = nullptr, *audio = nullptr;
  for (const auto& n : r.frames.last.accessibility) {
    if (n.role != kit::AccessRole::ComboBox) continue;
    // The shown choice is the combo's value; its name says what it chooses.
    if (n.value == std::string(texts().disconnected)) midi = &n;
    if (n.value == std::string(texts().system_default)) audio = &n;
  }
  ASSERT_TRUE(midi && audio);
  EXPECT_LT(midi->rect.max.x, audio->rect.min.x);
}

TEST(SelectorRow, SelectedTextsAndIconColours) {
  const auto& t = texts();
  // The port text loses its "midi:" prefix, the client name before the colon and the trailing
  // address: "midi:Keys:Keys MIDI 1 20:0" becomes "Keys MIDI 1". The idle and interrupted texts
  // ignore the failure detail they carry.
  struct Case {
    app::MidiLifecycleStatus midi;
    std::string text;
  } cases[] = {
      {app::MidiLifecycleStatus::idle(), "Disconnected"},
      {app::MidiLifecycleStatus::idle("could not enumerate MIDI devices: No such file or directory"), "Disconnected"},
      {app::MidiLifecycleStatus::connecting("midi:Keys:Keys MIDI 1 20:0"), "Keys MIDI 1 · Connecting…"},
      {app::MidiLifecycleStatus::connected("midi:Keystation 49:Keystation 49 MIDI 1 20:0"),
       "Keystation 49 MIDI 1 · Connected"},
      {app::MidiLifecycleStatus::interrupted("Keys:Keys MIDI 1 20:0", "port vanished"),
       "MIDI keyboard connection interrupted"},
  };
  for (const auto& c : cases) EXPECT_EQ(ui::selector_row::midi_select_text(t, c.midi), c.text);
  const ui::Palette p = ui::Palette::dark();
  EXPECT_EQ(ui::selector_row::midi_icon_color(p, app::MidiLifecycleStatus::idle()), p.text_3);
  EXPECT_EQ(ui::selector_row::midi_icon_color(p, app::MidiLifecycleStatus::connecting("x")), p.info);
  EXPECT_EQ(ui::selector_row::midi_icon_color(p, app::MidiLifecycleStatus::connected("x")), p.accent_strong);
  EXPECT_EQ(ui::selector_row::midi_icon_color(p, app::MidiLifecycleStatus::interrupted("x", "y")), p.warning);
  EXPECT_EQ(ui::selector_row::audio_icon_color(p, app::AudioState{}), p.info);
  EXPECT_EQ(ui::selector_row::audio_icon_color(p, app::AudioState::error("gone")), p.danger);
  app::AudioState running{app::AudioState::Ready{}};
  EXPECT_EQ(ui::selector_row::audio_icon_color(p, running), p.text_3);

  // The audio field names the system default and, off "default", the device.
  Row r;
  // No output is preferred yet, so the field follows the running device. Once "pulse" is preferred
  // the field reads PulseAudio although the stream still reports the hardware device.
  r.running("default");
  EXPECT_TRUE(r.shows("System default"));
  r.running("hw:CARD=PCH,DEV=0");
  EXPECT_TRUE(r.shows("System default · PCH · ALSA hardware 0"));
  r.settings.preferred_audio_output = "pulse";
  EXPECT_TRUE(r.shows("PulseAudio"));
}

TEST(SelectorRow, PatchDropDownChoosesAPatch) {
  Row r;
  // The list row joins name and category, which tells it apart from the field showing the bare
  // patch name. The literal check below pins the built label, so a change in the text record shows
  // up here first.
  const std::string felt = std::string(texts().patches[1].name) + "  ·  " + std::string(texts().patches[1].category);
  EXPECT_EQ(felt, "Felt Room  ·  Intimate");
  EXPECT_FALSE(r.shows(felt)) << "closed at first";
  r.click("Studio Grand");
  ASSERT_TRUE(r.shows(felt)) << "the four patches with their categories";
  const auto acts = r.click(felt);
  const auto* pick = only<ui::action::SelectPatch>(acts);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->patch, startup::PatchId::FeltRoom);
  EXPECT_FALSE(r.shows(felt)) << "the choice closes the drop-down";
}

TEST(SelectorRow, PatchSegmentsAppendOnlyAChange) {
  Row r(1000.0f);
  const auto acts = r.click("Glass Piano");
  const auto* pick = only<ui::action::SelectPatch>(acts);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->patch, startup::PatchId::GlassPiano);
  // Row collects actions without applying them, so after the click on Glass Piano the settings
  // still hold Studio Grand and its segment is the one that must stay silent.
  EXPECT_TRUE(r.click("Studio Grand").empty()) << "the patch in force";
}

TEST(SelectorRow, AudioDropDownListsChoicesAndActions) {
  Row r;
  // The last entry, with its capital and trailing space, still counts as a default name and must
  // not get a row of its own.
  r.status.output_devices = {{"default", true}, {"pulse", false}, {"hw:CARD=PCH,DEV=0", false}, {"Default ", false}};
  r.running("default");
  r.click("System default");
  EXPECT_TRUE(r.shows("PulseAudio"));
  EXPECT_TRUE(r.shows("Advanced devices"));
  EXPECT_FALSE(r.shows("PCH · ALSA hardware 0")) << "routes start folded away";
  EXPECT_FALSE(r.shows("Retry audio")) << "only while the output is unavailable";
  EXPECT_FALSE(r.shows("Default ")) << "default names only stand behind the System default row";
  r.click("Advanced devices");
  const auto picked = r.click("PCH · ALSA hardware 0");
  const auto* chosen = only<ui::action::SetAudioOutput>(picked);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->name, std::optional<std::string>("hw:CARD=PCH,DEV=0"));
  EXPECT_FALSE(r.shows("PulseAudio")) << "closed by the choice";

  // Choosing the system default, refreshing, retrying.
  r.settings.preferred_audio_output = "pulse";
  // The preference was set by hand because the chosen action is not applied here. The field now
  // reads PulseAudio, which leaves "System default" as the label of the list row alone.
  r.click("PulseAudio");
  const auto defaulted = r.click("System default");
  const auto* def = only<ui::action::SetAudioOutput>(defaulted);
  ASSERT_TRUE(def);
  // An empty name stands for the system default, so no device name is stored for it.
  EXPECT_FALSE(def->name.has_value());
  r.status.audio = app::AudioState::error("device lost");
  // With the output in error the list gains its retry row. Each choice closes the list, so it has
  // to be opened again before the next one.
  r.click("PulseAudio");
  EXPECT_TRUE(only<ui::action::RetryAudio>(r.click("Retry audio")));
  r.click("PulseAudio");
  EXPECT_TRUE(only<ui::action::RescanAudioOutputs>(r.click("Refresh")));
}

TEST(SelectorRow, AdvancedDevicesStartOpenForAPreferredRoute) {
  Row r;
  r.status.output_devices = {{"default", true}, {"front:CARD=USB_Audio,DEV=0", false}};
  r.settings.preferred_audio_output = "front:CARD=USB_Audio,DEV=0";
  r.click("USB Audio · ALSA front 0");
  EXPECT_TRUE(r.shows("Advanced devices"));
  EXPECT_EQ(r.frames.last.accessibility.size() > 0, true);
  int rows = 0;
  // A combo box reports the shown choice as its value while a list row reports it as its label, so
  // the two are counted by different fields.
  for (const auto& n : r.frames.last.accessibility)
    rows += n.label == "USB Audio · ALSA front 0" || (n.role == kit::AccessRole::ComboBox && n.value == "USB Audio · ALSA front 0");
  EXPECT_EQ(rows, 2) << "the field (its value) and the open header's row";
  r.status.output_devices = {{"default", true}, {"pulse", false}};
  r.settings.preferred_audio_output.reset();
  EXPECT_FALSE(r.shows("Advanced devices")) << "no routes, no header";
}

TEST(SelectorRow, MidiDropDownPortsAndActions) {
  Row r;
  r.click("Disconnected");
  EXPECT_TRUE(r.shows("Refresh"));
  EXPECT_TRUE(only<ui::action::RefreshMidiPorts>(r.click("Refresh")));
  r.status.midi_ports = {{"midi:Synth:Synth Port 20:0", "Synth:Synth Port 20:0"}};
  r.click("Disconnected");
  const auto chosen = r.click("Synth Port");
  const auto* set = only<ui::action::SetMidiPort>(chosen);
  ASSERT_TRUE(set);
  // A port entry holds an id with the "midi:" prefix and a name without it; the action carries the
  // name.
  EXPECT_EQ(set->name, "Synth:Synth Port 20:0");
  r.settings.preferred_midi_port = "Synth:Synth Port 20:0";
  r.click("Disconnected");
  // Two rows read Disconnected now: the field and the row in the list.
  std::optional<kit::Rect> row;
  for (const auto& n : r.frames.last.accessibility)
    if (n.label == "Disconnected" && n.role == kit::AccessRole::ListItem) row = n.rect;
  ASSERT_TRUE(row);
  // The click helper finds widgets by label alone, which is ambiguous here, so the actions are
  // cleared by hand and the row found by its role is clicked directly.
  r.actions.clear();
  r.frames.click(row->center());
  EXPECT_TRUE(only<ui::action::ClearMidiPort>(r.actions));
}

TEST(DeviceNotice, ArrangementByWidth) {
  // At s = 8 the badge moves beside the text once g − 24 − s reaches 96, and the button joins the
  // row once g − 24 − 104 − 2s reaches 180. At 323 that last sum is 179, so the button drops out
  // and the text gets 323 − 24 − 8 = 291. A width of 0 still yields a text width of 1.
  struct Case {
    float g, s;
    bool beside, in_row;
    float text;
  } cases[] = {
      {128.0f, 8.0f, true, false, 96.0f},    // g − 24 − s = 96
      {127.0f, 8.0f, false, false, 127.0f},  // just below: stacked at width g
      {324.0f, 8.0f, true, true, 180.0f},    // g − 24 − 104 − 2s = 180
      {323.0f, 8.0f, true, false, 291.0f},
      {0.0f, 8.0f, false, false, 1.0f},
  };
  for (const auto& c : cases) {
    const auto a = ui::device_notice::arrange(c.g, c.s);
    EXPECT_EQ(a.badge_beside_text, c.beside) << c.g;
    EXPECT_EQ(a.button_in_row, c.in_row) << c.g;
    EXPECT_FLOAT_EQ(a.text_width, c.text) << c.g;
  }
}

TEST(DeviceNotice, WhichNoticeAndItsAction) {
  Row r(900.0f);
  r.notice = true;
  r.frames.run();
  EXPECT_FALSE(r.notice_drew) << "nothing due";
  // Without a keyboard, or before the wanted one first connects, nothing
  // was interrupted: no notice, whatever the sequencer says.
  for (const auto& quiet : {app::MidiLifecycleStatus::idle("could not enumerate MIDI devices: No such device"),
                            app::MidiLifecycleStatus::connecting("midi:keys", "selected MIDI device is unavailable: midi:keys")}) {
    r.status.midi = quiet;
    r.frames.run();
    EXPECT_FALSE(r.notice_drew) << quiet.detail.value_or("");
  }
  r.status.midi = app::MidiLifecycleStatus::interrupted("Keys 20:0", "MIDI device disconnected: Keys 20:0; reconnecting");
  EXPECT_TRUE(only<ui::action::RefreshMidiPorts>(r.click("Refresh")));
  EXPECT_TRUE(r.notice_drew);
  // The MIDI state is still interrupted, so both notices are due at once and this checks which one
  // wins.
  r.status.audio = app::AudioState::error("no card");
  EXPECT_FALSE(r.shows("Refresh")) << "the audio notice comes first";
  EXPECT_TRUE(only<ui::action::RetryAudio>(r.click("Retry audio")));
  Row narrow(120.0f);
  narrow.notice = true;
  narrow.status.audio = app::AudioState::error("no card");
  EXPECT_TRUE(only<ui::action::RetryAudio>(narrow.click("Retry audio"))) << "stacked, still acting";
}
