#pragma once
// What the window and the actor share outside the command channel: the
// repaint notifier, the dropped-command count, the device request slot, the
// master gain and the stop, panic, resync and gain-changed flags.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "input/command.hpp"
#include "input/actor_devices.hpp"
#include "input/poison.hpp"

namespace corvina::app {

// Pending device requests merged between two actor passes: the last value of
// each kind wins, flags stay raised.
struct RequestSlot {
  std::optional<std::optional<std::string>> output;     // none: no request
  std::optional<std::optional<std::string>> midi_port;  // none: no request
  bool buffer_requested = false;
  std::uint32_t buffer_frames = 0;
  bool retry_audio = false;
  bool rescan = false;
  bool refresh_midi = false;
  std::uint8_t patch = kNoPatch;
};

struct SharedActorControls {
  explicit SharedActorControls(RepaintNotifier notifier, MasterGain gain)
      : repaint(std::move(notifier)), master_gain(gain) {}

  RepaintNotifier repaint;
  std::atomic<std::uint64_t> dropped_commands{0};
  PoisonMutex request_lock;
  RequestSlot requests;
  // Set by `record` after each merge, cleared by `take_requests`: a pass
  // with no request takes no lock.
  std::atomic<bool> requests_pending{false};
  std::atomic<MasterGain> master_gain;
  std::atomic<bool> stop{false};
  std::atomic<bool> panic{false};
  std::atomic<bool> resync{false};
  std::atomic<bool> gain_changed{false};

  // window thread: stores the gain, then raises the flag.
  void set_master_gain(MasterGain gain) noexcept;
  // window thread: merges one request into the slot (a poisoned lock is used anyway).
  void record(const DeviceRequest& request);
  // actor thread: takes every pending request and empties the slot.
  RequestSlot take_requests();
  void repaint_now() const {
    if (repaint) repaint();
  }
};

}  // namespace corvina::app
