#pragma once
// The MIDI input ring: from the MIDI layer's callback thread to the actor.
//
// Ownership: the producer (the callback of the current connection, and briefly
// a replaced connection's callback) writes slots and the write count while it
// holds the producer try-lock; the consumer (the actor) reads slots and the
// read count while it holds the consumer try-lock. A slot is written before the
// release store of the write count that publishes it, and the consumer's
// acquire load of the write count pairs with it; the consumer's release store of
// the read count frees the slots for the producer's acquire load. Neither side
// waits: a busy lock or a full ring is a dropped message, counted in both
// shared counters.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "midi/state/batch.hpp"

namespace corvina::midi {

struct MidiInputSlot {
  std::uint64_t timestamp = 0;
  std::uint32_t generation = 0;
  std::array<std::uint8_t, 3> data{};
  std::uint8_t count = 0;
};
static_assert(sizeof(MidiInputSlot) == 16);

class MidiInputRing {
 public:
  static constexpr std::uint64_t kCapacity = 1024;
  static constexpr std::uint64_t kMask = kCapacity - 1;
  static constexpr std::size_t kPerLock = 64;

  // producer; wait-free. False when the lock is busy or the ring is full.
  bool try_push(const MidiInputSlot& slot) noexcept;
  // consumer; wait-free. One lock hold: copies up to min(out.size(), 64) slots.
  // Gives the number copied; `busy` tells that the lock was taken.
  std::size_t take(std::span<MidiInputSlot> out, bool& busy) noexcept;
  // consumer; wait-free. Drops every waiting slot if the consumer lock is free.
  bool discard_pending() noexcept;
  // any thread; wait-free.
  std::uint64_t pending() const noexcept;

 private:
  std::array<MidiInputSlot, kCapacity> slots_{};
  std::atomic<std::uint64_t> write_count_{0};
  std::atomic<std::uint64_t> read_count_{0};
  std::atomic<std::uint8_t> producer_lock_{0};
  std::atomic<std::uint8_t> consumer_lock_{0};
};

// Both raised together when a message is lost; `overflow_signal` is what the
// actor watches, `dropped` what the status shows.
struct MidiInputCounters {
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> overflow_signal{0};
};

// The data a connection's callback runs with.
struct MidiCallbackContext {
  std::shared_ptr<MidiInputRing> ring;
  std::shared_ptr<MidiInputCounters> counters;
  std::uint32_t generation = 0;
};

// MIDI callback thread; no alloc, no lock.
void midi_input_callback(const MidiCallbackContext& context, std::uint64_t timestamp,
                         std::span<const std::uint8_t> bytes) noexcept;

// MIDI callback thread; no alloc, no lock. Input the sequencer lost before it
// reached the callback: counted as dropped, and the actor starts MIDI over.
void midi_input_lost(const MidiCallbackContext& context) noexcept;

// What one drain hands the actor.
struct MidiDrainResult {
  std::array<PerformanceAction, 256> actions;
  std::uint32_t count = 0;
  MidiDrainResult() noexcept { actions.fill(kNoAction); }
};

// actor thread; no alloc. Takes up to 256 slots (64 per lock hold), skips
// those of another generation, records the last timestamp and sets `activity`
// when a message produced an action.
void drain_midi_ring(MidiInputRing& ring, std::uint32_t current_generation, std::uint64_t& last_timestamp,
                     std::uint8_t& activity, MidiDrainResult& out) noexcept;

}  // namespace corvina::midi
