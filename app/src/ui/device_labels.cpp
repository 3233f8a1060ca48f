/*
 * Turns raw device and port names into readable labels by trimming, matching prefixes and cutting
 * at known marks, and sorts outputs into ordinary devices and specific routes. A name that fits no
 * rule passes through with little more than its outer blanks removed.
 */
#include "ui/device_labels.hpp"

#include <algorithm>

#include "sync/utf8.hpp"

namespace corvina::ui {

namespace {

using sync::utf8::ascii_lower;
using sync::utf8::trim_ascii;

// Empty text is not a number, so a tail such as ":0" is not taken for a port address.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Default entries, by flag or by name, land in neither list; the others land in exactly one, in
// their original order.
std::vector<OutputDeviceEntry> split(const std::vector<OutputDeviceEntry>& entries, bool routes) {
  std::vector<OutputDeviceEntry> out;
  for (const auto& e : entries)
    if (!e.is_default && !alsa_device::is_default(e.name) && alsa_device::is_specific_route(e.name) == routes)
      out.push_back(e);
  return out;
}

}  // namespace

namespace alsa_device {

bool is_default(std::string_view name) { return ascii_lower(trim_ascii(name)) == "default"; }

bool is_specific_route(std::string_view name) {
  const std::string l = ascii_lower(trim_ascii(name));
  // Most prefixes carry their colon, so "hw:0" is a route but "hw" is not. "surround" has none
  // because more characters come before the colon, as in "surround51:".
  for (std::string_view p : {"dmix:", "dsnoop:", "hw:", "plughw:", "front:", "surround", "iec958:", "hdmi:"})
    if (l.starts_with(p)) return true;
  return false;
}

}  // namespace alsa_device

namespace device_list {
std::vector<OutputDeviceEntry> general_devices(const std::vector<OutputDeviceEntry>& e) { return split(e, false); }
std::vector<OutputDeviceEntry> specific_routes(const std::vector<OutputDeviceEntry>& e) { return split(e, true); }
}  // namespace device_list

namespace device_labels {

std::string output_label(std::string_view name) {
  const std::string_view s = trim_ascii(name);
  const std::string l = ascii_lower(s);
  if (l == "pulse" || l == "pulseaudio") return "PulseAudio";
  if (l == "pipewire") return "PipeWire";
  // Example: "hdmi:CARD=HDA_Intel,DEV=0" becomes "HDA Intel · HDMI 0". The mark is matched in
  // upper case only; without it the trimmed name is returned.
  const auto at = s.find(":CARD=");
  if (at == std::string_view::npos) return std::string(s);
  const std::string prefix = ascii_lower(s.substr(0, at));
  const std::string_view rest = s.substr(at + 6);
  const auto dev_at = rest.find(",DEV=");
  // With no device part dev_at is npos, and the card is all of the rest.
  std::string card(rest.substr(0, dev_at));
  std::replace(card.begin(), card.end(), '_', ' ');
  std::string_view kind = "ALSA";
  if (prefix == "hw") kind = "ALSA hardware";
  else if (prefix == "dmix") kind = "ALSA mixer";
  else if (prefix == "hdmi") kind = "HDMI";
  else if (prefix == "front") kind = "ALSA front";
  else if (prefix == "plughw") kind = "ALSA plug";
  else if (prefix == "dsnoop") kind = "ALSA capture";
  else if (prefix == "iec958") kind = "S/PDIF";
  else if (prefix.starts_with("surround")) kind = "ALSA surround";
  std::string out = card + " · " + std::string(kind);
  if (dev_at != std::string_view::npos) out += " " + std::string(rest.substr(dev_at + 5));
  return out;
}

std::string current_output_label(const std::optional<std::string>& preferred, const std::optional<std::string>& running,
                                 std::string_view default_text) {
  // A stored choice is shown whether or not it is running; the running name only adds detail to
  // the default text.
  if (preferred) return output_label(*preferred);
  if (!running || alsa_device::is_default(*running)) return std::string(default_text);
  return std::string(default_text) + " · " + output_label(*running);
}

std::string midi_port_label(std::string_view label) {
  std::string_view s = label;
  if (s.starts_with("midi:")) s.remove_prefix(5);
  // The numeric tail goes before the cut at the first colon: "midi:Synth:Port 1 20:0" becomes
  // "Synth:Port 1", then "Port 1". In the other order "Keys 20:0" would end up as "0".
  if (const auto sp = s.rfind(' '); sp != std::string_view::npos) {
    const std::string_view tail = s.substr(sp + 1);
    const auto colon = tail.find(':');
    if (colon != std::string_view::npos && digits(tail.substr(0, colon)) && digits(tail.substr(colon + 1)))
      s = s.substr(0, sp);
  }
  if (const auto colon = s.find(':'); colon != std::string_view::npos) s = s.substr(colon + 1);
  return std::string(trim_ascii(s));
}

}  // namespace device_labels
}  // namespace corvina::ui
