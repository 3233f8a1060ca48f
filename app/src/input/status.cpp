/*
 * Compares, stores and updates the status that the actor publishes. Two writers share the cell:
 * progress updates touch only the bank, while replace overwrites everything, the bank included.
 * Both work under the lock, and both leave a poisoned cell as it is.
 */
#include "input/status.hpp"

#include <limits>

namespace corvina::app {

bool operator==(const AudioState::Ready& a, const AudioState::Ready& b) {
  // Presence is compared first, so the second piano status is only dereferenced when both are
  // there.
  const bool same_piano = a.piano_status.has_value() == b.piano_status.has_value() &&
                          (!a.piano_status || same_bank_status(*a.piano_status, *b.piano_status));
  return a.device_name == b.device_name && a.piano_label == b.piano_label && a.output_detail == b.output_detail &&
         same_piano && a.sample_rate == b.sample_rate && a.buffer_frames == b.buffer_frames &&
         a.device_period_frames == b.device_period_frames && a.device_buffer_frames == b.device_buffer_frames &&
         a.direct_hardware == b.direct_hardware &&
         a.active_voices == b.active_voices && a.patch_family == b.patch_family &&
         a.selected_patch == b.selected_patch && a.channels == b.channels;
}

PerformanceStatus PerformanceStatus::waiting() {
  PerformanceStatus status;
  status.bank = BankLoading{"waiting for performance actor", 0};
  return status;
}

// A change in the figures alone gives false here, yet replace still stores the new figures.
bool PerformanceStatus::differs(const PerformanceStatus& a, const PerformanceStatus& b) {
  return !(a.audio == b.audio) || a.output_devices != b.output_devices || !(a.output_scan == b.output_scan) ||
         !(a.midi == b.midi) || a.midi_ports != b.midi_ports || a.sustain != b.sustain ||
         !a.keybed.same_as(b.keybed) || !same_bank_status(a.bank, b.bank);
}

void PerformanceStatusCell::publish_source_progress(const RepaintNotifier& repaint, std::uint8_t percent,
                                                    std::string_view stage) {
  BankStatus next = BankLoading{std::string(stage), static_cast<std::uint8_t>(percent > 100 ? 100 : percent)};
  bool changed = false;
  {
    PoisonGuard guard(lock);
    if (guard.poisoned()) return;
    // Compared before the move below empties the new value.
    changed = !same_bank_status(status.bank, next);
    status.bank = std::move(next);
  }
  // Called after the guard's scope has ended, so a notifier that reads the status does not meet a
  // lock held by its own thread.
  if (changed && repaint) repaint();
}

std::optional<bool> PerformanceStatusCell::replace(PerformanceStatus next) {
  PoisonGuard guard(lock);
  if (guard.poisoned()) return std::nullopt;
  const bool changed = PerformanceStatus::differs(status, next);
  status = std::move(next);
  return changed;
}

std::uint64_t millis_until(Instant now, Instant next) noexcept {
  // Must come before the unsigned cast, where a negative difference would become a huge wait.
  if (next <= now) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count();
  const std::uint64_t ns = static_cast<std::uint64_t>(left);
  // Rounds up so that a waiter does not wake early: 1500001 ns gives 1 + 1 = 2 ms, and 2000000 ns
  // gives exactly 2.
  const std::uint64_t ms = ns / 1000000 + (ns % 1000000 != 0 ? 1 : 0);
  return ms;
}

}  // namespace corvina::app
