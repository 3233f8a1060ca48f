#pragma once
// MIDI input ports of the ALSA sequencer: stable labels, selection by a saved
// or given selector, and the connection that feeds the MIDI input ring.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "input/sequencer/sequencer.hpp"

namespace corvina::app::midi_ports {

struct MidiPortEntry {
  std::string label;  // "midi:" + the name without its sequencer address, "#n" for repeats
  std::string name;   // as the sequencer layer reports it
  std::uint32_t client = 0;
  std::uint32_t port = 0;
};

// The text without a trailing " client:port" address, trimmed.
std::string strip_address(std::string_view text);

// Entries for ports in enumeration order, with duplicate labels numbered.
std::vector<MidiPortEntry> label_ports(const std::vector<app::SequencerPort>& ports);

// The one entry the selector names, or "selected MIDI device is unavailable: {}"
// or "MIDI selector is ambiguous: {}; matches: {}".
std::expected<MidiPortEntry, std::string> select_entry(const std::vector<MidiPortEntry>& entries, std::string_view selector);

// Opens "Corvina discovery", lists its input ports as (label, name), closes it.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> list_inputs();
// The same through the given way of opening a sequencer client.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> list_inputs(
    const std::function<std::expected<std::unique_ptr<app::SequencerClient>, std::string>(const std::string&)>& open);

std::expected<MidiPortEntry, std::string> select_port(app::SequencerClient& client, std::string_view selector);

// Full Unicode lowercase of UTF-8 text (invalid bytes are kept).
std::string unicode_lowercase(std::string_view text);

}  // namespace corvina::app::midi_ports
