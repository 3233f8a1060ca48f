/*
 * Carries timestamped MIDI bytes from the callback thread to the actor, which turns them into
 * action words. The callback stamps each message with its connection's generation and pushes it; a
 * failed push goes to the loss counters instead of being retried. The drain copies slots out in
 * short lock holds first and translates them afterwards, so no lock is held during decoding.
 */
#include "midi/ring/midi_ring.hpp"

#include <algorithm>

namespace corvina::midi {

bool MidiInputRing::try_push(const MidiInputSlot& slot) noexcept {
  if (producer_lock_.exchange(1, std::memory_order_acquire) != 0) return false;
  const std::uint64_t write = write_count_.load(std::memory_order_relaxed);
  const std::uint64_t read = read_count_.load(std::memory_order_acquire);
  bool stored = false;
  // Both counts keep growing and are masked only for indexing: write 1030 with read 10 means 1020
  // waiting, and the new slot lands at index 1030 & 1023 = 6.
  if (write - read < kCapacity) {
    slots_[write & kMask] = slot;
    write_count_.store(write + 1, std::memory_order_release);
    stored = true;
  }
  producer_lock_.store(0, std::memory_order_release);
  return stored;
}

std::size_t MidiInputRing::take(std::span<MidiInputSlot> out, bool& busy) noexcept {
  busy = false;
  if (consumer_lock_.exchange(1, std::memory_order_acquire) != 0) {
    busy = true;
    return 0;
  }
  const std::uint64_t read = read_count_.load(std::memory_order_relaxed);
  const std::uint64_t write = write_count_.load(std::memory_order_acquire);
  // With 100 waiting and room for 256, one call copies 64 and the next 36.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({write - read, out.size(), kPerLock}));
  for (std::size_t i = 0; i < n; ++i) out[i] = slots_[(read + i) & kMask];
  read_count_.store(read + n, std::memory_order_release);
  consumer_lock_.store(0, std::memory_order_release);
  return n;
}

bool MidiInputRing::discard_pending() noexcept {
  if (consumer_lock_.exchange(1, std::memory_order_acquire) != 0) return false;
  const std::uint64_t read = read_count_.load(std::memory_order_relaxed);
  const std::uint64_t write = write_count_.load(std::memory_order_acquire);
  // Moves the read count up to the write count just seen; slots pushed after that load stay
  // queued.
  read_count_.store(read + std::min(write - read, kCapacity), std::memory_order_release);
  consumer_lock_.store(0, std::memory_order_release);
  return true;
}

std::uint64_t MidiInputRing::pending() const noexcept {
  return write_count_.load(std::memory_order_acquire) - read_count_.load(std::memory_order_acquire);
}

void midi_input_callback(const MidiCallbackContext& context, std::uint64_t timestamp,
                         std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return;
  MidiInputSlot slot;
  slot.timestamp = timestamp;
  slot.generation = context.generation;
  // Longer input keeps its first three bytes, so a system exclusive still starts with 0xF0 and is
  // refused by decode.
  slot.count = static_cast<std::uint8_t>(std::min<std::size_t>(bytes.size(), 3));
  std::copy_n(bytes.begin(), slot.count, slot.data.begin());
  if (context.ring->try_push(slot)) return;
  midi_input_lost(context);
}

void midi_input_lost(const MidiCallbackContext& context) noexcept {
  context.counters->dropped.fetch_add(1, std::memory_order_relaxed);
  context.counters->overflow_signal.fetch_add(1, std::memory_order_release);
}

void drain_midi_ring(MidiInputRing& ring, std::uint32_t current_generation, std::uint64_t& last_timestamp,
                     std::uint8_t& activity, MidiDrainResult& out) noexcept {
  std::array<MidiInputSlot, 256> taken;
  std::size_t total = 0;
  while (total < taken.size()) {
    bool busy = false;
    const std::size_t n = ring.take(std::span(taken).subspan(total), busy);
    // Zero means an empty ring or a busy lock; either way the drain goes on with what it already
    // has.
    if (n == 0) break;
    total += n;
  }
  for (std::size_t i = 0; i < total; ++i) {
    const MidiInputSlot& slot = taken[i];
    // Messages queued by a replaced connection are skipped before they can touch the timestamp or
    // the activity flag.
    if (slot.generation != current_generation) continue;
    last_timestamp = slot.timestamp;
    const PerformanceAction action =
        midi_input::translate_message(0, std::span<const std::uint8_t>(slot.data.data(), slot.count));
    // The timestamp above is recorded even for messages that end here, such as a program change.
    if (action == kNoAction || out.count >= out.actions.size()) continue;
    activity = 1;
    out.actions[out.count++] = action;
  }
}

}  // namespace corvina::midi
