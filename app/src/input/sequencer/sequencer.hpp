#pragma once
// The MIDI input layer over the ALSA sequencer: named clients, readable input
// ports, and a connection whose own thread hands each decoded message to a
// callback with its timestamp.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace corvina::app {

struct SequencerPort {
  std::uint32_t client = 0;
  std::uint32_t port = 0;
  // "{client name}:{port name} {client}:{port}"
  std::string name;
};

// MIDI input thread; no alloc, no lock. At most three bytes of one message
// (system exclusive is not delivered).
using MidiMessageCallback = std::function<void(std::chrono::nanoseconds timestamp, std::span<const std::uint8_t> bytes)>;

// What a connection's input thread calls: each message, and `lost` whenever
// the sequencer dropped input (its buffer overflowed, or reading failed), so
// that notes whose release went missing can be released.
// `gone` when the sequencer announces that the source left (its port or
// client exited, or the subscription was removed), which a listing can miss
// when the device comes back at the same address before the next one.
struct MidiInputHandlers {
  MidiMessageCallback message;
  std::function<void()> lost;  // MIDI input thread; no alloc, no lock
  std::function<void()> gone;  // MIDI input thread; no alloc, no lock
};

class SequencerConnection {
 public:
  virtual ~SequencerConnection() = default;  // stops the input thread
};

class SequencerClient {
 public:
  virtual ~SequencerClient() = default;
  // Ports that can be read from and subscribed to for reading, in the
  // sequencer's order; a port whose name cannot be read is left out.
  virtual std::vector<SequencerPort> input_ports() = 0;
  // Subscribes a port of this client to `source`; the client moves into the
  // connection, which delivers messages until it is destroyed.
  static std::expected<std::unique_ptr<SequencerConnection>, std::string> connect(
      std::unique_ptr<SequencerClient> client, const SequencerPort& source, const std::string& connection_name,
      MidiInputHandlers handlers);
};

// Opens a sequencer client with the given name. Error: ALSA's text.
std::expected<std::unique_ptr<SequencerClient>, std::string> open_sequencer_client(const std::string& name);

}  // namespace corvina::app
