#pragma once
// The entry points of the actor-driven modes and the device listings, for the
// mode table; kept free of the actor's headers.
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "app/device_listing.hpp"
#include "input/sequencer/sequencer.hpp"

namespace corvina::smoke {

bool run_smoke_runtime();
bool run_smoke_startup_cancel();
// Puts the ALSA output and sequencer listings behind "--list-devices".
void install_device_listers();

using SequencerOpener =
    std::function<std::expected<std::unique_ptr<app::SequencerClient>, std::string>(const std::string&)>;
// The MIDI half of the device list over a sequencer.
std::function<std::expected<std::vector<app::MidiPortListing>, std::string>()> midi_lister(SequencerOpener open);

}  // namespace corvina::smoke
