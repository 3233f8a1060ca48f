#pragma once
// The performance MIDI backend over the ALSA sequencer: port listing through
// the "Corvina discovery" client, and one live connection, carried by the
// "Corvina input" client and named "corvina-performance", whose messages go
// straight into the MIDI input ring stamped with their connection generation.
// Every call runs on the MIDI lifecycle worker's thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "input/sequencer/sequencer.hpp"
#include "input/actor_devices.hpp"

namespace corvina::app {

// How the backend reaches the sequencer; tests stand in for it.
struct SequencerAccess {
  std::function<std::expected<std::unique_ptr<app::SequencerClient>, std::string>(const std::string& client_name)>
      open;
  std::function<std::expected<std::unique_ptr<app::SequencerConnection>, std::string>(
      std::unique_ptr<app::SequencerClient> client, const app::SequencerPort& source,
      const std::string& connection_name, app::MidiInputHandlers handlers)>
      connect;
};
SequencerAccess alsa_sequencer_access();

// At most one open connection; empty when nothing is connected.
struct MidiConnectionSlot {
  std::unique_ptr<app::SequencerConnection> connection;
};

namespace midi_input {

// On success the previous connection is closed and replaced, and the chosen
// port's (label, name) is returned; on failure the slot is left as it was.
std::expected<std::pair<std::string, std::string>, std::string> connect(MidiConnectionSlot& slot,
                                                                        const std::string& selector,
                                                                        std::uint32_t generation,
                                                                        const MidiSharedHandles& shared,
                                                                        const SequencerAccess& access);

}  // namespace midi_input

class SequencerMidiBackend final : public MidiBackend {
 public:
  explicit SequencerMidiBackend(SequencerAccess access) : access_(std::move(access)) {}
  std::expected<MidiPortList, std::string> list_ports() override;
  std::expected<std::pair<std::string, std::string>, std::string> connect(const std::string& selector,
                                                                          std::uint32_t generation,
                                                                          const MidiSharedHandles& shared) override;
  void disconnect() override { slot_.connection.reset(); }
  bool connected() const noexcept { return slot_.connection != nullptr; }

 private:
  SequencerAccess access_;
  MidiConnectionSlot slot_;
};

// Stateless apart from how it reaches the sequencer.
class SequencerMidiBackendFactory final : public MidiBackendFactory {
 public:
  explicit SequencerMidiBackendFactory(SequencerAccess access = alsa_sequencer_access()) : access_(std::move(access)) {}
  std::unique_ptr<MidiBackend> create() const override { return std::make_unique<SequencerMidiBackend>(access_); }

 private:
  SequencerAccess access_;
};

}  // namespace corvina::app
