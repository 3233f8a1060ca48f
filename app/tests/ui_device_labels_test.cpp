// Device names as the user reads them, and the split of the output list.
#include <gtest/gtest.h>

#include "ui/device_labels.hpp"

using namespace corvina::ui;

// Checks how raw ALSA, PulseAudio, PipeWire and MIDI names become the labels shown, and how the
// output list is divided into general devices and specific routes. The functions are called
// directly on fixed inputs and share no state, so the tests can run in any order. In the name
// tables the raw name is also the failure message, which tells a broken row from its neighbours.
TEST(DeviceLabels, OutputNames) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"hw:CARD=PCH,DEV=0", "PCH · ALSA hardware 0"},
      {" HW:CARD=PCH,DEV=3 ", "PCH · ALSA hardware 3"},
      {"front:CARD=USB_Audio,DEV=0", "USB Audio · ALSA front 0"},
      {"surround51:CARD=Generic", "Generic · ALSA surround"},
      {"surround40:CARD=Generic,DEV=0", "Generic · ALSA surround 0"},
      {"sysdefault:CARD=PCH", "PCH · ALSA"},
      {":CARD=X", "X · ALSA"},
      {"front:card=PCH", "front:card=PCH"},
      {"dmix:CARD=A", "A · ALSA mixer"},
      {"hdmi:CARD=HDMI,DEV=1", "HDMI · HDMI 1"},
      {"plughw:CARD=B", "B · ALSA plug"},
      {"dsnoop:CARD=C", "C · ALSA capture"},
      {"iec958:CARD=D", "D · S/PDIF"},
      {"PULSE", "PulseAudio"},
      {"pulseaudio", "PulseAudio"},
      {"pipewire", "PipeWire"},
      {"pulse:CARD=X", "X · ALSA"},
      {"default", "default"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(device_labels::output_label(c.name), c.want) << c.name;
}

// The first argument wins when it is present: the last check names the hardware alone. Without it
// the default text leads, and the second name is appended only if it is something other than
// "default", compared without regard to case or outer blanks.
TEST(DeviceLabels, CurrentOutput) {
  const std::string_view d = "System default";
  EXPECT_EQ(device_labels::current_output_label(std::nullopt, "default", d), "System default");
  EXPECT_EQ(device_labels::current_output_label(std::nullopt, " Default ", d), "System default");
  EXPECT_EQ(device_labels::current_output_label(std::nullopt, "hw:CARD=PCH,DEV=0", d),
            "System default · PCH · ALSA hardware 0");
  EXPECT_EQ(device_labels::current_output_label(std::nullopt, std::nullopt, d), "System default");  // opening, unavailable
  EXPECT_EQ(device_labels::current_output_label("hw:CARD=PCH,DEV=0", "default", d), "PCH · ALSA hardware 0");
}

// The rows fix an order of cuts: the "midi:" prefix and a trailing pair such as "20:0" go first,
// then the text up to the first remaining colon. "Synth:Port 7:x" therefore keeps its second
// colon.
TEST(DeviceLabels, MidiPorts) {
  struct Case {
    const char* label;
    const char* want;
  } cases[] = {
      {"Keystation 49:Keystation 49 MIDI 1 20:0", "Keystation 49 MIDI 1"},
      {"midi:Launchkey:Launchkey MIDI 1 24:0", "Launchkey MIDI 1"},
      {"Synth:Synth Port", "Synth Port"},
      {"  Plain Port  ", "Plain Port"},
      {"Synth:Port 7:x", "Port 7:x"},
      {"midi:", ""},
      {"MIDI:Upper:Case", "Upper:Case"},  // only the exact lower-case prefix is dropped
      {"Port\t20:0", "0"},  // a tab is no separator: the pair stays and the colon cuts
  };
  for (const auto& c : cases) EXPECT_EQ(device_labels::midi_port_label(c.label), c.want) << c.label;
}

// The two filters do not add up to the whole list: of eight entries three come out general and two
// specific. Both spellings of default and the entry flagged true are in neither result, while the
// empty name counts as general.
TEST(DeviceLabels, GeneralAndSpecificSplit) {
  const std::vector<OutputDeviceEntry> entries = {
      {"default", false}, {" Default ", false}, {"pulse", true},     {"pipewire", false},
      {"hw:CARD=PCH,DEV=0", false}, {"surroundX", false}, {"USB Speaker", false}, {"", false},
  };
  std::vector<std::string> general, specific;
  for (const auto& e : device_list::general_devices(entries)) general.push_back(e.name);
  for (const auto& e : device_list::specific_routes(entries)) specific.push_back(e.name);
  EXPECT_EQ(general, (std::vector<std::string>{"pipewire", "USB Speaker", ""}));
  EXPECT_EQ(specific, (std::vector<std::string>{"hw:CARD=PCH,DEV=0", "surroundX"}));
  EXPECT_FALSE(alsa_device::is_specific_route(""));
}
