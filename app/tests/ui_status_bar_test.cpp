// The status bar's left line and its active-note figure.
#include <gtest/gtest.h>

#include "ui/chrome/status_bar.hpp"

using namespace corvina;
namespace sb = ui::status_bar;

namespace {

// Baseline that the tables below edit: the bank is ready on the built-in source and audio holds
// the Ready alternative at 48000. Sustain, keys and voices are left untouched, and the expected "0
// voices" and "0 Active notes" rely on that.
app::PerformanceStatus ready() {
  auto s = app::PerformanceStatus::waiting();
  s.bank = app::BankReady{app::BuiltInSource{}};
  app::AudioState::Ready r;
  r.sample_rate = 48000;
  s.audio.value = r;
  return s;
}

}  // namespace

// Each row changes the baseline and names the whole line it should give. The loading row passes
// 140 and expects 100%, so the percentage is clamped, not printed raw.
TEST(StatusBar, FirstMatchingStateWinsTheLeftLine) {
  const auto& t = ui::ui_texts_for(1);
  const auto p = ui::Palette::dark();
  // The edit is a plain function pointer, so the lambdas cannot capture; values a row needs must
  // be written inside its body.
  struct Case {
    const char* name;
    void (*edit)(app::PerformanceStatus&);
    std::string text, detail;
    int icon = 230;
  } cases[] = {
      {"ready", [](app::PerformanceStatus&) {}, "Ready to play", "", 230},
      {"audio error over loading", [](app::PerformanceStatus& s) {
         // Two competing states are set at once, so this row fails if loading is checked ahead of
         // the audio error.
         s.audio = app::AudioState::error("no device");
         s.bank = app::BankLoading{"reading", 40};
       }, "Audio unavailable", "no device", 134},
      {"midi interrupted",
       [](app::PerformanceStatus& s) { s.midi = app::MidiLifecycleStatus::interrupted("Keys 20:0", "why it went"); },
       "MIDI keyboard connection interrupted", "why it went", 133},
      {"no port wanted and no sequencer",
       [](app::PerformanceStatus& s) { s.midi = app::MidiLifecycleStatus::idle("could not enumerate MIDI devices"); },
       "Ready to play", "could not enumerate MIDI devices", 230},
      {"loading capped at 100", [](app::PerformanceStatus& s) { s.bank = app::BankLoading{"x", 140}; },
       "Preparing piano samples · 100%", "x", 151},
      {"fallback", [](app::PerformanceStatus& s) {
         s.bank = app::BankDegraded{"why", app::BuiltInSource{}};
       }, "Fallback piano active", "why", 133},
      {"opening", [](app::PerformanceStatus& s) { s.audio = {}; }, "Connecting…", "", 151},
      {"midi connecting", [](app::PerformanceStatus& s) { s.midi = app::MidiLifecycleStatus::connecting("port"); },
       "MIDI input · Connecting…", "port", 151},
      {"midi connecting after a failed attempt",
       [](app::PerformanceStatus& s) {
         // With a second argument the detail becomes that failure message instead of the port
         // name, while the headline stays the same as for a first attempt.
         s.midi = app::MidiLifecycleStatus::connecting("port", "selected MIDI device is unavailable: port");
       },
       "MIDI input · Connecting…", "selected MIDI device is unavailable: port", 151},
  };
  for (const auto& c : cases) {
    auto s = ready();
    c.edit(s);
    auto line = sb::choose_line(p, t, s);
    EXPECT_EQ(line.text, c.text) << c.name;
    EXPECT_EQ(line.detail, c.detail) << c.name;
    EXPECT_EQ(line.icon, c.icon) << c.name;
    // Icon 230 doubles as the mark of the ready line, so the dot is expected for the idle MIDI row
    // too, although that row carries a detail.
    EXPECT_EQ(line.ready_dot, c.icon == 230) << c.name;
  }
}

TEST(StatusBar, ReadyLineAndFigureFollowTheActiveKeys) {
  const auto& t = ui::ui_texts_for(1);
  const auto p = ui::Palette::dark();
  auto s = ready();
  EXPECT_EQ(sb::active_notes_text(t, s.keybed), "0 Active notes");
  EXPECT_EQ(sb::choose_line(p, t, s).marker, p.success);
  // Sustain alone is no active key.
  s.keybed.any_sustain = true;
  EXPECT_EQ(sb::active_notes_text(t, s.keybed), "0 Active notes");
  // Slots are offset by 21, so 60 lands in slot 39 and 62 in slot 41. The entries differ in their
  // last two fields, yet both must count, giving 2.
  s.keybed.keys[60 - 21] = {0.78f, 1, 0};
  s.keybed.keys[62 - 21] = {0.5f, 0, 1};
  EXPECT_EQ(sb::active_notes_text(t, s.keybed), "2 Active notes");
  auto line = sb::choose_line(p, t, s);
  EXPECT_TRUE(line.ready_dot);
  // An active key moves the marker from success to accent, but the line still counts as ready.
  EXPECT_EQ(line.marker, p.accent);
  EXPECT_EQ(line.color, p.accent_strong);
}

// The 700 and 699 rows pin the width limit from both sides. The rate is shown in thousands with
// one decimal, so 44100 reads 44.1 kHz.
TEST(StatusBar, FiguresByWidthAndAudioState) {
  const auto& t = ui::ui_texts_for(1);
  using Items = std::vector<std::string>;
  struct Case {
    const char* name;
    void (*edit)(app::PerformanceStatus&);
    float width;
    // Empty strings are separators between figures; when the rate is dropped, the one after it
    // goes too.
    Items want;
    bool badge;
  } cases[] = {
      {"wide running", [](app::PerformanceStatus& s) { std::get<app::AudioState::Ready>(s.audio.value).active_voices = 3; },
       700.0f, {"48.0 kHz", "", "3 voices", "", "0 Active notes"}, false},
      {"one decimal", [](app::PerformanceStatus& s) { std::get<app::AudioState::Ready>(s.audio.value).sample_rate = 44100; },
       1000.0f, {"44.1 kHz", "", "0 voices", "", "0 Active notes"}, false},
      {"narrow hides kHz", [](app::PerformanceStatus&) {}, 699.0f, {"0 voices", "", "0 Active notes"}, false},
      {"not running reads 0", [](app::PerformanceStatus& s) { s.audio = app::AudioState::error("x"); },
       1000.0f, {"0 voices", "", "0 Active notes"}, false},
      {"sustain alone", [](app::PerformanceStatus& s) { s.keybed.any_sustain = true; },
       1000.0f, {"48.0 kHz", "", "0 voices", "", "0 Active notes"}, true},
  };
  for (const auto& c : cases) {
    // A fresh status per row matters because the error row replaces Ready, and std::get in a later
    // edit would then throw.
    auto s = ready();
    c.edit(s);
    const auto f = sb::figures(t, s, c.width);
    EXPECT_EQ(f.items, c.want) << c.name;
    EXPECT_EQ(f.sustain_badge, c.badge) << c.name;
  }
}
