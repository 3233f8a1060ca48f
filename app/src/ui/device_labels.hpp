#pragma once
// What the user reads for raw ALSA output names and MIDI port labels, and
// the split of the output list into ordinary devices and specific routes.
// Names come from outside and may be anything; the rules only cut text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_output/devices.hpp"

namespace corvina::ui {

// The status lists the output core's entries as they are; `is_default`
// marks the audio layer's default device.
using OutputDeviceEntry = audio::OutputDeviceEntry;

namespace alsa_device {
bool is_default(std::string_view name);
bool is_specific_route(std::string_view name);
}  // namespace alsa_device

namespace device_list {
std::vector<OutputDeviceEntry> general_devices(const std::vector<OutputDeviceEntry>& entries);
std::vector<OutputDeviceEntry> specific_routes(const std::vector<OutputDeviceEntry>& entries);
}  // namespace device_list

namespace device_labels {
std::string output_label(std::string_view name);
// running: the device name while the output runs.
std::string current_output_label(const std::optional<std::string>& preferred,
                                 const std::optional<std::string>& running, std::string_view default_text);
std::string midi_port_label(std::string_view label);
}  // namespace device_labels

}  // namespace corvina::ui
