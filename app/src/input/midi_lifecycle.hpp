#pragma once
// The actor's MIDI side: the input ring, the connection generation, and the
// "corvina midi lifecycle" worker that owns the MIDI backend, lists ports every
// 2 s, connects the wanted port, notices a lost one (gone from the listing,
// back at another sequencer address, or announced gone by the sequencer) and
// reconnects it by name with a back-off of 250 ms doubling to 8 s. The actor talks to the worker through a
// locked request record and polls a locked snapshot; neither lock is held
// across a backend call, and the two are never held together.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "input/clock.hpp"
#include "input/actor_devices.hpp"
#include "input/poison.hpp"
#include "midi/ring/midi_ring.hpp"
#include "input/status.hpp"
#include "sync/thread.hpp"

namespace corvina::app {

// A wake-up that cannot be lost between the request update and the sleep.
class Parker {
 public:
  void unpark();
  // Sleeps at most `timeout` of real time, or until unparked.
  void park_for(std::chrono::nanoseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool token_ = false;
};

struct MidiLifecycleSnapshot {
  MidiLifecycleStatus status;
  MidiPortList ports;
  std::optional<std::string> connected;  // label
  std::uint64_t revision = 0;
  std::uint64_t served_epoch = 0;
  std::uint64_t disconnects = 0;
  std::uint64_t operations = 0;
  std::uint8_t busy = 0;
};

struct MidiLifecycleRequest {
  std::optional<std::string> desired;
  std::uint64_t epoch = 0;
  std::uint64_t refresh = 0;
};

struct MidiLifecycleShared {
  PoisonMutex snapshot_lock;
  MidiLifecycleSnapshot snapshot;
  PoisonMutex request_lock;
  MidiLifecycleRequest request;
  std::atomic<bool> stop{false};
  Parker parker;

  MidiLifecycleRequest read_request();
};

class MidiInputController {
 public:
  // Creates the ring and starts the worker; without a worker the status is failed.
  MidiInputController(std::optional<std::string> wanted, std::shared_ptr<MidiBackendFactory> factory,
                      std::shared_ptr<const MonotonicClock> clock);
  MidiInputController(const MidiInputController&) = delete;
  MidiInputController& operator=(const MidiInputController&) = delete;
  // Stops the worker before the ring goes, so the worker never outlives it.
  ~MidiInputController();

  // actor thread. True tells the actor to release the MIDI sources.
  bool set_preferred_port(std::optional<std::string> port);
  void request_port(std::optional<std::string> port, std::uint64_t epoch);
  void refresh();
  // Adopts the latest snapshot; true when a connection was lost since the last poll.
  bool poll();
  void stop();
  // Lets the worker re-read the clock now (nothing else changes).
  void wake_worker();
  // Takes up to 256 waiting messages and turns them into actions.
  void drain(midi::MidiDrainResult& out) noexcept;
  // Drops what waits in the ring if its consumer lock is free.
  void discard_pending() noexcept { ring_->discard_pending(); }

  bool has_worker() const noexcept { return worker_ != nullptr; }
  const MidiLifecycleStatus& status() const noexcept { return status_; }
  const MidiPortList& ports() const noexcept { return ports_; }
  const std::optional<std::string>& connected() const noexcept { return connected_; }
  std::uint64_t operations() const noexcept { return operations_; }
  bool busy() const noexcept { return busy_ != 0; }
  std::uint64_t last_timestamp() const noexcept { return last_timestamp_; }
  std::uint8_t& midi_activity() noexcept { return midi_activity_; }
  std::uint32_t generation() const noexcept { return generation_->load(); }
  const MidiSharedHandles& shared_handles() const noexcept { return handles_; }
  std::uint64_t overflow_signal() const noexcept { return handles_.counters->overflow_signal.load(); }
  std::uint64_t dropped_messages() const noexcept { return handles_.counters->dropped.load(); }

 private:
  MidiLifecycleStatus status_;
  MidiPortList ports_;
  std::optional<std::string> desired_;
  std::optional<std::string> connected_;
  std::shared_ptr<midi::MidiInputRing> ring_;
  MidiSharedHandles handles_;
  std::shared_ptr<std::atomic<std::uint32_t>> generation_;
  std::uint64_t epoch_ = 0;
  std::uint64_t seen_revision_ = 0;
  std::uint64_t seen_disconnects_ = 0;
  std::uint64_t operations_ = 0;
  std::uint8_t midi_activity_ = 0;
  std::uint8_t busy_ = 0;
  std::uint64_t last_timestamp_ = 0;
  std::shared_ptr<MidiLifecycleShared> worker_;
  std::optional<sync::NamedThread> thread_;
};

}  // namespace corvina::app
