#pragma once
// What the device-list mode asks of the device layers: the audio outputs
// (name, default flag) and the MIDI input ports (identifier, name). The
// layers install their listings here; until they do, each half reports that
// its layer is not part of the build, in its layer's error form.
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace corvina::app {

struct AudioDeviceEntry {
  std::string name;
  bool is_default = false;
};

struct MidiPortListing {
  std::string id;
  std::string name;
};

struct DeviceListers {
  // Error: the enumeration error's display text.
  std::function<std::expected<std::vector<AudioDeviceEntry>, std::string>()> audio_outputs;
  std::function<std::expected<std::vector<MidiPortListing>, std::string>()> midi_inputs;
};

// The listers the device-list mode uses; initially the not-built ones.
DeviceListers& installed_device_listers();

}  // namespace corvina::app
