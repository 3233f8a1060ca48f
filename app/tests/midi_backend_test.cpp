/*
 * Tests the backend that connects a MIDI input through a sequencer, with a fake in the sequencer's
 * place. The backend receives two functions, one that opens a client and one that connects it to a
 * source port, and it passes the second a set of callbacks. The fake keeps those callbacks, so a
 * test can play the sequencer: deliver a message, report lost input or announce that the source is
 * gone. What the backend does with them shows up in the shared ring, counters and generation, and
 * a count of live connections shows what it still holds.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "input/midi_backend.hpp"
#include "midi/ring/midi_ring.hpp"

namespace corvina::app {
namespace {

// A sequencer stand-in: records the clients and connections it was asked for
// and keeps each connection's callback so a test can deliver messages.
struct FakeSequencer {
  // The ports and both errors are read at each call, so a test can change them after the backend
  // has been built.
  std::vector<app::SequencerPort> ports;
  std::optional<std::string> open_error;
  std::optional<std::string> connect_error;
  std::vector<std::string> opened;
  std::vector<std::string> connection_names;
  std::vector<app::SequencerPort> sources;
  std::vector<app::MidiInputHandlers> callbacks;
  int live_connections = 0;

  class Client final : public app::SequencerClient {
   public:
    explicit Client(FakeSequencer& s) : s_(s) {}
    std::vector<app::SequencerPort> input_ports() override { return s_.ports; }

   private:
    FakeSequencer& s_;
  };
  class Connection final : public app::SequencerConnection {
   public:
    explicit Connection(FakeSequencer& s) : s_(s) { ++s_.live_connections; }
    ~Connection() override { --s_.live_connections; }

   private:
    FakeSequencer& s_;
  };

  // Both functions capture this, and each connection counts itself out through a reference, so the
  // fake must outlive the backend. The tests declare it first for that reason.
  SequencerAccess access() {
    return {[this](const std::string& name) -> std::expected<std::unique_ptr<app::SequencerClient>, std::string> {
              // Recorded before the error check, so a refused open is listed too. The connect
              // function below records only what succeeds.
              opened.push_back(name);
              if (open_error) return std::unexpected(*open_error);
              return std::make_unique<Client>(*this);
            },
            [this](std::unique_ptr<app::SequencerClient>, const app::SequencerPort& source, const std::string& name,
                   app::MidiInputHandlers callback)
                -> std::expected<std::unique_ptr<app::SequencerConnection>, std::string> {
              if (connect_error) return std::unexpected(*connect_error);
              connection_names.push_back(name);
              sources.push_back(source);
              callbacks.push_back(std::move(callback));
              return std::make_unique<Connection>(*this);
            }};
  }
};

MidiSharedHandles fresh_handles() {
  return {std::make_shared<midi::MidiInputRing>(), std::make_shared<midi::MidiInputCounters>(),
          std::make_shared<std::atomic<std::uint32_t>>(0)};
}

const std::vector<app::SequencerPort> kTwoKeyboards = {
    {24, 0, "USB Keyboard:USB Keyboard MIDI 1 24:0"},
    {28, 0, "Stage Piano:Stage Piano MIDI 1 28:0"},
};

TEST(MidiBackend, ConnectOpensTheInputClientAndStampsMessagesWithTheGeneration) {
  FakeSequencer seq;
  seq.ports = kTwoKeyboards;
  SequencerMidiBackend backend(seq.access());
  MidiSharedHandles shared = fresh_handles();

  // The selector matches part of the port name, whatever its case. The result pairs an id, which
  // is the name with midi: in front and the trailing 28:0 removed, with the full name.
  auto connected = backend.connect("stage piano", 7, shared);
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ(connected->first, "midi:Stage Piano:Stage Piano MIDI 1");
  EXPECT_EQ(connected->second, "Stage Piano:Stage Piano MIDI 1 28:0");
  EXPECT_EQ(seq.opened, std::vector<std::string>{"Corvina input"});
  EXPECT_EQ(seq.connection_names, std::vector<std::string>{"corvina-performance"});
  ASSERT_EQ(seq.sources.size(), 1u);
  EXPECT_EQ(seq.sources[0].client, 28u);
  EXPECT_EQ(seq.sources[0].port, 0u);

  const std::uint8_t note_on[] = {0x90, 60, 100};
  // Delivered as the sequencer would. The callback adds the generation given to connect, 7, and
  // the time in nanoseconds, and puts the message in the ring.
  seq.callbacks[0].message(std::chrono::nanoseconds(1234), note_on);
  midi::MidiInputSlot slots[4];
  bool busy = false;
  ASSERT_EQ(shared.ring->take(slots, busy), 1u);
  EXPECT_EQ(slots[0].generation, 7u);
  EXPECT_EQ(slots[0].timestamp, 1234u);
  EXPECT_EQ(slots[0].count, 3u);
  EXPECT_EQ(slots[0].data[1], 60);

  // Input the sequencer lost is counted as dropped and raises the signal the
  // actor recovers on.
  ASSERT_TRUE(seq.callbacks[0].lost);
  seq.callbacks[0].lost();
  EXPECT_EQ(shared.counters->dropped.load(), 1u);
  EXPECT_EQ(shared.counters->overflow_signal.load(), 1u);

  // The sequencer announcing the source gone names this connection's
  // generation, so the worker drops this connection and no later one.
  ASSERT_TRUE(seq.callbacks[0].gone);
  seq.callbacks[0].gone();
  EXPECT_EQ(shared.source_gone->load(), 7u);
}

TEST(MidiBackend, ANewConnectionReplacesTheOldOneAndDisconnectCloses) {
  FakeSequencer seq;
  seq.ports = kTwoKeyboards;
  SequencerMidiBackend backend(seq.access());
  auto shared = fresh_handles();
  ASSERT_TRUE(backend.connect("USB Keyboard", 1, shared));
  ASSERT_TRUE(backend.connect("Stage Piano", 2, shared));
  // Two connections were made, so a count of 1 means the first was closed.
  EXPECT_EQ(seq.live_connections, 1);
  backend.disconnect();
  EXPECT_EQ(seq.live_connections, 0);
  EXPECT_FALSE(backend.connected());
  backend.disconnect();  // harmless when nothing is connected
}

TEST(MidiBackend, FailuresLeaveTheHeldConnectionAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> open_error;
    std::optional<std::string> connect_error;
    std::string selector;
    std::string text;
  };
  // USB matches a single port, so those cases get past the selection unless the service itself
  // fails. MIDI 1 is part of both names, and the error then lists the matches instead of picking
  // one.
  const Case cases[] = {
      {"no service", "No such file or directory", std::nullopt, "USB",
       "could not open MIDI service: No such file or directory"},
      {"no port", std::nullopt, std::nullopt, "Harpsichord", "selected MIDI device is unavailable: Harpsichord"},
      {"ambiguous", std::nullopt, std::nullopt, "MIDI 1",
       "MIDI selector is ambiguous: MIDI 1; matches: USB Keyboard:USB Keyboard MIDI 1 24:0, Stage Piano:Stage Piano "
       "MIDI 1 28:0"},
      {"subscription refused", std::nullopt, "Operation not permitted", "USB",
       "could not connect MIDI device: Operation not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSequencer seq;
    seq.ports = kTwoKeyboards;
    SequencerMidiBackend backend(seq.access());
    auto shared = fresh_handles();
    ASSERT_TRUE(backend.connect("Stage Piano", 1, shared));
    // Set only now, because the first connection has to succeed for there to be one to keep.
    seq.open_error = c.open_error;
    seq.connect_error = c.connect_error;
    auto failed = backend.connect(c.selector, 2, shared);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.text);
    EXPECT_TRUE(backend.connected());
    EXPECT_EQ(seq.live_connections, 1);
  }
}

TEST(MidiBackend, ListingUsesTheDiscoveryClientAndLabelsPorts) {
  FakeSequencer seq;
  seq.ports = {{24, 0, "X:Y 24:0"}, {28, 0, "X:Y 28:0"}, {14, 0, "Midi Through:Port-0 14:0"}};
  SequencerMidiBackend backend(seq.access());
  auto listed = backend.list_ports();
  ASSERT_TRUE(listed);
  // Without their addresses the first two names are both X:Y, so the second gets #2 to keep the
  // ids distinct. The labels keep the address.
  const MidiPortList expected = {{"midi:X:Y", "X:Y 24:0"},
                                 {"midi:X:Y#2", "X:Y 28:0"},
                                 {"midi:Midi Through:Port-0", "Midi Through:Port-0 14:0"}};
  EXPECT_EQ(*listed, expected);
  EXPECT_EQ(seq.opened, std::vector<std::string>{"Corvina discovery"});
  EXPECT_FALSE(backend.connected());

  seq.open_error = "No such device";
  auto failed = backend.list_ports();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "could not enumerate MIDI devices: No such device");
}

TEST(MidiBackend, FactoryBackendsStartUnconnected) {
  FakeSequencer seq;
  seq.ports = kTwoKeyboards;
  SequencerMidiBackendFactory factory(seq.access());
  auto first = factory.create();
  auto second = factory.create();
  auto shared = fresh_handles();
  ASSERT_TRUE(first->connect("USB", 1, shared));
  // Both backends share one sequencer but not a connection. The cast holds only because this
  // factory creates that type.
  EXPECT_FALSE(static_cast<SequencerMidiBackend&>(*second).connected());
}

}  // namespace
}  // namespace corvina::app
