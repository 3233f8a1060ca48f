/*
 * Passes gain changes and device requests between threads through a value or slot plus an atomic
 * flag. Writers store the data first and raise the flag afterwards; the request reader clears its
 * flag before it empties the slot under the lock.
 */
#include "input/controls.hpp"

namespace corvina::app {

void SharedActorControls::set_master_gain(MasterGain gain) noexcept {
  master_gain.store(gain, std::memory_order_relaxed);
  // The release order publishes the relaxed store above to a reader that acquires the flag.
  gain_changed.store(true, std::memory_order_release);
}

void SharedActorControls::record(const DeviceRequest& request) {
  PoisonGuard guard(request_lock);
  RequestSlot& slot = requests;
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, DeviceRequest::SelectPatch>) {
          slot.patch = static_cast<std::uint8_t>(r.patch);
        } else if constexpr (std::is_same_v<R, DeviceRequest::RetryAudio>) {
          slot.retry_audio = true;
        } else if constexpr (std::is_same_v<R, DeviceRequest::RescanOutputs>) {
          slot.rescan = true;
        } else if constexpr (std::is_same_v<R, DeviceRequest::PreferredOutput>) {
          // A request without a name still engages the outer optional, which keeps "system
          // default" distinct from "no request".
          slot.output = r.name;
        } else if constexpr (std::is_same_v<R, DeviceRequest::BufferFrames>) {
          slot.buffer_requested = true;
          slot.buffer_frames = r.frames;
        } else if constexpr (std::is_same_v<R, DeviceRequest::RefreshMidi>) {
          slot.refresh_midi = true;
        } else if constexpr (std::is_same_v<R, DeviceRequest::PreferredMidiPort>) {
          slot.midi_port = r.name;
        }
      },
      request.value);
  // Raised after the merge: a take that sees it also sees the request.
  requests_pending.store(true, std::memory_order_release);
}

RequestSlot SharedActorControls::take_requests() {
  // Cleared before locking: a request merged in between is taken now, and its flag merely costs
  // one empty take later.
  if (!requests_pending.exchange(false, std::memory_order_acq_rel)) return {};
  PoisonGuard guard(request_lock);
  RequestSlot taken = std::move(requests);
  // A moved-from optional stays engaged, so without this reset an old request would be taken
  // again.
  requests = RequestSlot{};
  return taken;
}

}  // namespace corvina::app
