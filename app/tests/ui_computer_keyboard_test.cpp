// Computer-keyboard playing: note keys, Space as the pedal, blocks,
// modifiers, repeats and the release on focus loss.
#include <gtest/gtest.h>

#include <string>

#include "ui/computer_keyboard.hpp"
#include "ui/computer_keyboard_input.hpp"

namespace ck = corvina::ui::computer_keyboard;
using corvina::app::CommandKind;
using corvina::app::PerformanceCommand;

namespace {

// Row indexes into the binding table, where the index is also the distance in semitones above the
// base C.
constexpr std::uint8_t kZ = 0, kS = 1, kP = 28;

// Flattens a command to one line so that whole lists compare in order and print readably on
// failure. A sustain command has no pitch, so its note field carries the pedal state: nonzero is
// down.
std::string show(const PerformanceCommand& c) {
  switch (c.kind) {
    case CommandKind::NoteOn: return "on " + std::to_string(c.note) + " " + c.source.text;
    case CommandKind::NoteOff: return "off " + std::to_string(c.note) + " " + c.source.text;
    case CommandKind::Sustain: return std::string(c.note ? "down " : "up ") + c.source.text;
    case CommandKind::ReleaseSource: return "release " + c.source.text;
    default: return "other";
  }
}

ck::KeyEvent repeat(ck::KeyEvent e) {
  e.repeat = true;
  return e;
}
ck::KeyEvent ctrl(ck::KeyEvent e) {
  e.ctrl = true;
  return e;
}
ck::KeyEvent shift_only(ck::KeyEvent e) { return e; }  // Shift is not even carried

// One call of collect: what goes in, and the exact commands that must come out. An empty want
// asserts silence.
struct Frame {
  bool focused = true;
  std::vector<ck::KeyEvent> events;
  ck::Options options{};
  std::vector<std::string> want;
};

void run(const char* name, std::vector<Frame> frames) {
  // One state lives through all frames of a sequence, since held keys, the pedal and focus are
  // remembered from frame to frame. The output list is new per frame, so each comparison sees only
  // that frame's commands.
  ck::State state;
  int i = 0;
  for (const auto& f : frames) {
    std::vector<PerformanceCommand> out;
    ck::collect(state, f.focused, f.events, f.options, out);
    std::vector<std::string> got;
    for (const auto& c : out) got.push_back(show(c));
    EXPECT_EQ(got, f.want) << name << ", frame " << i;
    ++i;
  }
}

}  // namespace

TEST(ComputerKeyboard, BindingsCoverTwentyNineSemitonesFromTheBaseC) {
  for (std::size_t i = 0; i < ck::kRows.size(); ++i) EXPECT_EQ(ck::kRows[i].semitone, i);
  // The results fit 12 * (octave + 1) + row: 60 + 0 for Z and 60 + 28 = 88 for P. At octave 6 the
  // base is 84, which puts P at 112.
  EXPECT_EQ(ck::note_for(kZ, 4), 60);
  EXPECT_EQ(ck::note_for(kP, 4), 88);
  EXPECT_EQ(ck::note_for(kP, 6), std::nullopt);  // 112 is past the keybed
  EXPECT_EQ(ck::note_for(24, 6), 108);           // I at octave 6 is C8
  EXPECT_EQ(ck::note_for(kZ, 0), std::nullopt);  // 12 is below A0
}

TEST(ComputerKeyboard, Sequences) {
  ck::Options octave5;
  octave5.base_octave = 5;
  ck::Options octave6;
  octave6.base_octave = 6;
  ck::Options overlay_open;
  overlay_open.notes_blocked = true;
  overlay_open.sustain_blocked = true;
  ck::Options button_focused;
  button_focused.sustain_blocked = true;

  // Repeats arrive as further presses and must not retrigger the note.
  run("hold with auto-repeat",
      {{true, {ck::KeyEvent::key(kZ, true)}, {}, {"on 60 Z"}},
       {true, {repeat(ck::KeyEvent::key(kZ, true)), repeat(ck::KeyEvent::key(kZ, true))}, {}, {}},
       {true, {ck::KeyEvent::key(kZ, false)}, {}, {"off 60 Z"}}});
  // The release has to use the note stored at the press. Worked out anew at octave 5 it would be
  // 72, and note 60 would hang.
  run("octave change while held releases the started note",
      {{true, {ck::KeyEvent::key(kZ, true)}, {}, {"on 60 Z"}},
       {true, {ck::KeyEvent::key(kZ, false)}, octave5, {"off 60 Z"}}});
  run("octave 6: P is silent both ways",
      {{true, {ck::KeyEvent::key(kP, true), ck::KeyEvent::key(kP, false)}, octave6, {}}});
  // Ctrl stops a press but not a release, otherwise pressing Ctrl while a note is held would leave
  // it sounding.
  run("Ctrl+Z is no note, Shift+Z is",
      {{true, {ctrl(ck::KeyEvent::key(kZ, true))}, {}, {}},
       {true, {shift_only(ck::KeyEvent::key(kZ, true))}, {}, {"on 60 Z"}},
       {true, {ctrl(ck::KeyEvent::key(kZ, false))}, {}, {"off 60 Z"}}});
  // Neither press is flagged as a repeat, so it is the held state that drops the second one.
  run("a second press without release is ignored",
      {{true, {ck::KeyEvent::key(kS, true), ck::KeyEvent::key(kS, true)}, {}, {"on 61 S"}}});
  // Blocking applies to presses only. Z went down before the overlay opened and still gets its
  // off.
  run("overlay open: no notes, but a held key still releases",
      {{true, {ck::KeyEvent::key(kZ, true)}, {}, {"on 60 Z"}},
       {true, {ck::KeyEvent::key(kS, true), ck::KeyEvent::space(true)}, overlay_open, {}},
       {true, {ck::KeyEvent::key(kZ, false)}, overlay_open, {"off 60 Z"}}});
  run("a focused button: notes play, Space does not sustain",
      {{true, {ck::KeyEvent::space(true), ck::KeyEvent::key(kZ, true)}, button_focused, {"on 60 Z"}}});
  run("Space twice without release is one pedal down",
      {{true, {ck::KeyEvent::space(true), ck::KeyEvent::space(true)}, {}, {"down Space"}},
       {true, {repeat(ck::KeyEvent::space(true)), ck::KeyEvent::space(false)}, {}, {"up Space"}}});
  run("a Space release is never blocked",
      {{true, {ck::KeyEvent::space(true)}, {}, {"down Space"}},
       {true, {ctrl(ck::KeyEvent::space(false))}, overlay_open, {"up Space"}}});
  // The frame that loses focus drops its own events, releases the held key, then the pedal, then
  // sends one closing release for the focus source. The last frame shows that the S presses seen
  // without focus were not recorded as held, or S would stay silent there.
  run("focus loss releases in order, then nothing until refocused",
      {{true, {ck::KeyEvent::key(kZ, true), ck::KeyEvent::space(true)}, {}, {"on 60 Z", "down Space"}},
       {false, {ck::KeyEvent::key(kS, true)}, {}, {"off 60 Z", "up Space", "release focus"}},
       {false, {ck::KeyEvent::key(kS, true)}, {}, {}},
       {true, {}, {}, {}},
       {true, {ck::KeyEvent::key(kS, true)}, {}, {"on 61 S"}}});
  // Row 29 is one past the last binding, 28, and must be ignored rather than used as an index.
  run("unbound keys are ignored", {{true, {ck::KeyEvent{}, ck::KeyEvent::key(29, true)}, {}, {}}});
}

TEST(ComputerKeyboard, CommandsCarryTheVelocityAndLabelledSources) {
  ck::State state;
  ck::Options opts;
  opts.velocity = 0.5f;
  std::vector<PerformanceCommand> out;
  // Row 12 is Q, an octave above Z, hence 60 + 12 = 72.
  ck::collect(state, true, {ck::KeyEvent::key(12, true), ck::KeyEvent::space(true)}, opts, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0].velocity, 0.5f);
  EXPECT_EQ(out[0].note, 72);
  for (const auto& c : out) EXPECT_EQ(c.source.tag, corvina::app::CommandSource::Tag::Named);
  EXPECT_EQ(out[0].source.text, "Q");
}

TEST(ComputerKeyboardInput, KeysPlayByPositionWhenThePlatformReportsIt) {
  using corvina::kit::Event;
  using corvina::kit::Key;
  using Target = ck::KeyEvent::Target;
  // The second argument of key_press is the physical position, with 0 meaning none was reported. A
  // reported position decides the row, and the logical key is only the fallback. The row field is
  // compared for Row targets alone, so the zeros beside Space and Other carry no meaning.
  struct Case {
    const char* name;
    Event event;
    Target target;
    std::uint8_t row;
  } cases[] = {
      // A German layout: the key in Z's place types Y.
      {"position of Z typing Y", Event::key_press(Key::Y, 29), Target::Row, 0},
      {"logical Z without a position", Event::key_press(Key::Z, 0), Target::Row, 0},
      {"digit 2 by position", Event::key_press(Key::Num2, 31), Target::Row, 13},
      {"digit 0 by key", Event::key_press(Key::Num0, 0), Target::Row, 27},
      {"space by position", Event::key_press(Key::Space, 44), Target::Space, 0},
      {"unbound letter", Event::key_press(Key::A, 4), Target::Other, 0},
      {"escape", Event::key_press(Key::Escape, 41), Target::Other, 0},
  };
  for (const auto& c : cases) {
    auto events = ck::key_events({c.event});
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].target, c.target) << c.name;
    if (c.target == Target::Row) { EXPECT_EQ(events[0].row, c.row) << c.name; }
  }
  auto ctrl_z = ck::key_events({Event::key_press(Key::Z, 29, {.ctrl = true})});
  EXPECT_TRUE(ctrl_z[0].ctrl);
  // Typed text yields no key event, so a key press that also produces text does not count twice.
  EXPECT_TRUE(ck::key_events({Event::text_input("z")}).empty());
}

// From the window's key event to what plays: Alt, Ctrl and the command key
// (Super) keep Z silent, Shift does not.
TEST(ComputerKeyboardInput, ModifiersThatKeepANoteFromPlaying) {
  using corvina::kit::Event;
  using corvina::kit::Key;
  using corvina::kit::Modifiers;
  struct Case {
    const char* name;
    Modifiers mods;
    bool plays;
  } cases[] = {
      {"plain", {}, true},
      {"Shift", {.shift = true}, true},
      {"Ctrl", {.ctrl = true}, false},
      {"Alt", {.alt = true}, false},
      {"Super", {.command = true}, false},
  };
  for (const auto& c : cases) {
    // A fresh state per case matters: a Z still held from the case before would silence the next
    // press and look like a blocking modifier.
    ck::State state;
    std::vector<corvina::app::PerformanceCommand> out;
    ck::collect(state, true, ck::key_events({Event::key_press(Key::Z, 29, c.mods)}), ck::Options{}, out);
    EXPECT_EQ(!out.empty(), c.plays) << c.name;
  }
}

// The positions a screen reader is not waited for are those that play a
// note at the octave: all 29 at octave 4, the four above C8 silent at 6.
TEST(ComputerKeyboardInput, TheNoteKeysArePositionsThatPlayAtTheOctave) {
  // At octave 6 the notes run from 84 + row, and 108 is the highest that plays, so rows 0 to 24
  // remain: 25 keys.
  for (const int octave : {4, 6}) {
    const auto keys = ck::note_scancodes(octave);
    std::vector<std::uint8_t> played;
    for (const auto sc : keys) {
      const auto row = ck::row_of_scancode(sc);
      // Stops before the dereference below if a listed position has no row.
      ASSERT_TRUE(row) << sc;
      played.push_back(*row);
      EXPECT_TRUE(ck::note_for(*row, octave)) << "row " << int(*row) << " plays at octave " << octave;
    }
    EXPECT_EQ(keys.size(), octave == 4 ? 29u : 25u) << octave;
    EXPECT_TRUE(std::is_sorted(played.begin(), played.end())) << "in table order";
  }
  // Positions come in row order, so index 27 is row 27, the digit 0.
  EXPECT_EQ(ck::note_scancodes(4).front(), 29) << "Z's place";
  EXPECT_EQ(ck::note_scancodes(4)[27], 39) << "the digit 0's place";
}
