/*
 * Reaches the sequencer through two replaceable functions and ties the selected port to the shared
 * MIDI ring. Each connection's handlers carry the generation it was opened with, so what an
 * earlier connection still delivers can be told apart from the current one's input.
 */
#include "input/midi_backend.hpp"

#include "input/midi_ports.hpp"
#include "midi/ring/midi_ring.hpp"
#include "sync/text.hpp"

namespace corvina::app {

SequencerAccess alsa_sequencer_access() {
  return {&app::open_sequencer_client, &app::SequencerClient::connect};
}

namespace midi_input {

std::expected<std::pair<std::string, std::string>, std::string> connect(MidiConnectionSlot& slot,
                                                                        const std::string& selector,
                                                                        std::uint32_t generation,
                                                                        const MidiSharedHandles& shared,
                                                                        const SequencerAccess& access) {
  auto client = access.open("Corvina input");
  if (!client) return std::unexpected(sync::fill("could not open MIDI service: {}", client.error()));
  auto entry = midi_ports::select_port(**client, selector);
  if (!entry) return std::unexpected(entry.error());
  midi::MidiCallbackContext context{shared.ring, shared.counters, generation};
  app::MidiInputHandlers handlers;
  // The handlers outlive this call, so they capture the context by value.
  handlers.message = [context](std::chrono::nanoseconds timestamp, std::span<const std::uint8_t> bytes) {
    midi::midi_input_callback(context, static_cast<std::uint64_t>(timestamp.count()), bytes);
  };
  handlers.lost = [context] { midi::midi_input_lost(context); };
  // Stores the generation and not a plain flag: the lifecycle worker compares it with its current
  // connection's, so a late report from an older connection does not match.
  handlers.gone = [gone = shared.source_gone, generation] {
    if (gone) gone->store(generation, std::memory_order_release);
  };
  const app::SequencerPort source{entry->client, entry->port, entry->name};
  auto connection = access.connect(std::move(*client), source, "corvina-performance", std::move(handlers));
  if (!connection) return std::unexpected(sync::fill("could not connect MIDI device: {}", connection.error()));
  slot.connection = std::move(*connection);  // the previous connection closes here
  // Label first, then name. The worker keeps this pair and looks for an equal one in later port
  // listings to see whether the device is still there.
  return std::pair{entry->label, entry->name};
}

}  // namespace midi_input

std::expected<MidiPortList, std::string> SequencerMidiBackend::list_ports() {
  return midi_ports::list_inputs(access_.open);
}

std::expected<std::pair<std::string, std::string>, std::string> SequencerMidiBackend::connect(
    const std::string& selector, std::uint32_t generation, const MidiSharedHandles& shared) {
  return midi_input::connect(slot_, selector, generation, shared, access_);
}

}  // namespace corvina::app
