/*
 * Pins down how MIDI port names become labels and how a selector picks one port. A helper runs
 * plain names through label_ports, and the selection tests hand the result to select_entry, which
 * gives an entry or an error text. Selectors match without regard to case, also beyond ASCII, so
 * the lowercase function is tested here as well.
 */
#include <gtest/gtest.h>

#include "input/midi_ports.hpp"

using namespace corvina::app::midi_ports;
using corvina::app::SequencerPort;

namespace {
// Client numbers count up from 20 whatever address a name carries: "X 28:0" alone gets client 20,
// so the expected labels must come from the name text.
std::vector<MidiPortEntry> entries(std::vector<std::string> names) {
  std::vector<SequencerPort> ports;
  std::uint32_t client = 20;
  for (auto& n : names) ports.push_back({client++, 0, n});
  return label_ports(ports);
}
const std::string kUsb = "USB Keyboard:USB Keyboard MIDI 1 24:0";
}  // namespace

TEST(MidiPortLabels, StripOnlyATrailingAddress) {
  struct Case {
    const char* name;
    const char* label;
  };
  // An address is a space, a number, a colon and a number at the end. The middle rows each break
  // that form, by a missing number, a letter or a third part, and keep their text whole.
  const Case cases[] = {
      {"USB Keyboard:USB Keyboard MIDI 1 24:0", "midi:USB Keyboard:USB Keyboard MIDI 1"},
      {"USB Keyboard:USB Keyboard MIDI 1 28:0", "midi:USB Keyboard:USB Keyboard MIDI 1"},
      {"Synth 14:", "midi:Synth 14:"},
      {"Synth :0", "midi:Synth :0"},
      {"Synth 1a:0", "midi:Synth 1a:0"},
      {"Synth 14:0:1", "midi:Synth 14:0:1"},
      {"  Padded   20:1  ", "midi:Padded"},
      {"NoSpace", "midi:NoSpace"},
  };
  for (const auto& c : cases) EXPECT_EQ(entries({c.name})[0].label, c.label) << c.name;
}

TEST(MidiPortLabels, RepeatsAreNumberedInOrder) {
  // The count runs per label: Y takes no number and does not restart X, whose third port becomes
  // X#3.
  auto e = entries({"X 20:0", "X 21:0", "Y 22:0", "X 23:0"});
  EXPECT_EQ(e[0].label, "midi:X");
  EXPECT_EQ(e[1].label, "midi:X#2");
  EXPECT_EQ(e[2].label, "midi:Y");
  EXPECT_EQ(e[3].label, "midi:X#3");
}

TEST(MidiPortSelection, Table) {
  struct Case {
    std::vector<std::string> ports;
    std::string selector;
    std::string expected;  // the selected name, or the error text
  };
  // An empty selector takes a sole port, is ambiguous with two and unavailable with none. A
  // selector holding address 24:0 still finds the same device at 28:0.
  const std::vector<Case> cases = {
      {{kUsb}, "MIDI:usb keyboard:usb keyboard midi 1", kUsb},
      {{"Alpha 20:0", "Alpha Two 21:0", "Alpha Three 22:0"}, "Alpha 20:0", "Alpha 20:0"},
      {{"A 20:0", "B 21:0"}, "midi:", "MIDI selector is ambiguous: midi:; matches: A 20:0, B 21:0"},
      {{"Only 20:0"}, "", "Only 20:0"},
      {{"A 20:0", "B 21:0"}, "", "MIDI selector is ambiguous: ; matches: A 20:0, B 21:0"},
      {{}, "", "selected MIDI device is unavailable: "},
      {{"A 20:0"}, "Piano", "selected MIDI device is unavailable: Piano"},
      {{"USB Keyboard:USB Keyboard MIDI 1 28:0"}, kUsb, "USB Keyboard:USB Keyboard MIDI 1 28:0"},
      {{"ÜBER Synth 20:0"}, "über", "ÜBER Synth 20:0"},
  };
  for (const auto& c : cases) {
    auto selected = select_entry(entries(c.ports), c.selector);
    EXPECT_EQ(selected ? selected->name : selected.error(), c.expected) << c.selector;
  }
}

TEST(MidiPortSelection, AmbiguityListsEightNames) {
  std::vector<std::string> names;
  // The names run from "Pad 0 20:0" to "Pad 8 28:0" and all match, yet the error stops after eight
  // and leaves out Pad 8.
  for (int i = 0; i < 9; ++i) names.push_back("Pad " + std::to_string(i) + " 2" + std::to_string(i) + ":0");
  auto selected = select_entry(entries(names), "pad");
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error(),
            "MIDI selector is ambiguous: pad; matches: Pad 0 20:0, Pad 1 21:0, Pad 2 22:0, Pad 3 23:0, Pad 4 24:0, Pad 5 25:0, "
            "Pad 6 26:0, Pad 7 27:0");
}

TEST(MidiPortListing, ReportsTheSequencerError) {
  // This machine may have no sequencer; either way the text has the prefix.
  auto listed = list_inputs();
  if (!listed) {
    EXPECT_TRUE(listed.error().starts_with("could not enumerate MIDI devices: ")) << listed.error();
  }
}

TEST(UnicodeLowercase, Cases) {
  EXPECT_EQ(unicode_lowercase("ABC def"), "abc def");
  EXPECT_EQ(unicode_lowercase("ÜBER"), "über");
  // U+0130 becomes an i and a combining dot, so two bytes grow to three. The lone byte 0xFF below
  // is not valid UTF-8 and passes through unchanged.
  EXPECT_EQ(unicode_lowercase("\xC4\xB0"), "i\xCC\x87");
  EXPECT_EQ(unicode_lowercase("\xFF"), "\xFF");
}
