#pragma once
// Frame-stamped engine commands from a control-side sender to the audio side,
// with receipts that tell the sender what became of each record.
//
// Ownership: the record ring is a try-locked ring with one busy byte shared by
// both halves, taken by exchange (acquire) for every access and given back by
// a release store; the sender alone moves the head, the receiver alone moves
// the tail, and neither waits for the byte: the receiver takes nothing in a
// call that finds it busy. The sender writes the gate table, the gate count,
// each receipt's target, epoch and gate, the issued count and the current
// epoch (release stores); the receiver reads them with acquire loads. A
// receipt's `committed` is the one field both sides write, and it only rises,
// by compare-and-swap, after `completion_frame` and `status` were stored, so
// a sender that sees `committed` reach its target (acquire) also sees how the
// record ended. The in-flight count moves by atomic add and subtract. The
// statistics are single-writer words published by the receiver.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>

#include "sync/spsc_ring.hpp"
#include "synth/instrument/commands.hpp"

namespace corvina::synth {

namespace command_capacity {
inline constexpr std::uint64_t kDefault = 1024;
inline constexpr std::uint64_t kMaximum = 16384;
// 0 gives 1024; otherwise the setting capped at 16384.
constexpr std::uint64_t clamp(std::uint64_t setting) noexcept {
  if (setting == 0) return kDefault;
  return setting > kMaximum ? kMaximum : setting;
}
// Slots of a ring (or schedule channel) built for the setting.
constexpr std::uint64_t slots(std::uint64_t setting) noexcept { return sync::spsc_capacity(clamp(setting)); }
}  // namespace command_capacity

struct ScheduleGate {
  std::uint8_t slot = 0;
  std::uint64_t generation = 0;
};

struct ReceiptRef {
  std::uint16_t index = 0;
  std::uint64_t sequence = 0;  // the receipt target this record settles
};

struct ScheduleRecord {
  std::optional<ScheduleGate> gate;
  std::optional<ReceiptRef> receipt;
  EngineCommand command{};
  std::uint64_t frame = 0;
  std::uint64_t sequence = 0;
  std::uint64_t epoch = 0;
  std::uint16_t group_length = 1;
};
static_assert(std::is_trivially_copyable_v<ScheduleRecord>);

// Ordered by (frame, sequence), both ascending.
constexpr bool schedule_before(const ScheduleRecord& a, const ScheduleRecord& b) noexcept {
  return a.frame < b.frame || (a.frame == b.frame && a.sequence < b.sequence);
}

enum class ReceiptStatus : std::uint8_t { Pending = 0, Committed = 1, Dropped = 2 };

inline constexpr std::uint16_t kNoGateSlot = 256;
inline constexpr std::size_t kGateSlots = 256;

struct ScheduleReceipt {
  std::atomic<std::uint64_t> target{0};
  std::atomic<std::uint64_t> committed{0};
  std::atomic<std::uint64_t> completion_frame{0};
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<std::uint16_t> gate_slot{0};
  std::atomic<std::uint64_t> gate_generation{0};
  std::atomic<std::uint8_t> status{0};

  // Settles the receipt for `value` when its target equals `value` and
  // `committed` is still below it: stores the frame and status, then raises
  // `committed`. Never lowers `committed`. audio thread; wait-free.
  bool settle(std::uint64_t value, std::uint64_t frame, ReceiptStatus how) noexcept;
  bool outstanding() const noexcept {
    return target.load(std::memory_order_acquire) != committed.load(std::memory_order_acquire);
  }
};

class ReceiptRegistry {
 public:
  explicit ReceiptRegistry(std::uint64_t capacity)
      : capacity_(capacity), receipts_(std::make_unique<ScheduleReceipt[]>(capacity)) {}

  std::uint64_t capacity() const noexcept { return capacity_; }
  std::uint64_t issued() const noexcept { return issued_.load(std::memory_order_acquire); }
  // A receipt index at or beyond the registry is a broken invariant.
  ScheduleReceipt& at(std::uint64_t index) noexcept;
  const ScheduleReceipt& at(std::uint64_t index) const noexcept { return const_cast<ReceiptRegistry*>(this)->at(index); }

  // Settles as dropped, round-robin from `cursor`, at most 256 receipts that
  // can no longer commit: those of an older epoch and those whose gate
  // generation was superseded. audio thread; no alloc, no lock.
  void sweep(std::uint64_t& cursor, std::uint64_t current_epoch, std::span<const std::uint64_t, kGateSlots> gates) noexcept;

 private:
  friend class ScheduleSender;
  const std::uint64_t capacity_;
  std::unique_ptr<ScheduleReceipt[]> receipts_;
  std::atomic<std::uint64_t> issued_{0};
};

struct ScheduleStatistics {
  std::atomic<std::uint64_t> host_clock{0};
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<std::uint64_t> committed{0};
  std::atomic<std::uint64_t> late{0};
  std::atomic<std::uint64_t> dropped{0};
};

class ScheduleChannelState {
 public:
  explicit ScheduleChannelState(std::uint64_t capacity);

  std::uint64_t capacity() const noexcept { return capacity_; }
  ReceiptRegistry& receipts() noexcept { return receipts_; }
  const ReceiptRegistry& receipts() const noexcept { return receipts_; }
  const std::shared_ptr<ScheduleStatistics>& statistics() const noexcept { return statistics_; }
  std::uint64_t in_flight() const noexcept { return in_flight_.load(std::memory_order_acquire); }
  std::uint64_t current_epoch() const noexcept { return epoch_.load(std::memory_order_acquire); }
  std::uint64_t gate_count() const noexcept { return gate_count_.load(std::memory_order_acquire); }
  std::uint64_t gate_generation(std::size_t slot) const noexcept {
    return gates_[slot].load(std::memory_order_acquire);
  }
  bool receiver_closed() const noexcept { return receiver_closed_.load(std::memory_order_acquire) != 0; }
  std::uint64_t queued() const noexcept {
    return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire);
  }

 private:
  friend class ScheduleSender;
  friend class ScheduleReceiver;
  friend class Scheduler;

  enum class Take { Record, Empty, Busy };
  // Receiver: takes the oldest ring record. Never waits.
  Take try_take(ScheduleRecord& out) noexcept;

  const std::uint64_t capacity_;
  std::unique_ptr<ScheduleRecord[]> slots_;
  std::atomic<std::uint64_t> head_{0};
  std::atomic<std::uint64_t> tail_{0};
  std::atomic<std::uint8_t> busy_{0};
  std::array<std::atomic<std::uint64_t>, kGateSlots> gates_{};
  std::atomic<std::uint64_t> gate_count_{0};
  ReceiptRegistry receipts_;
  std::shared_ptr<ScheduleStatistics> statistics_;
  std::atomic<std::uint64_t> in_flight_{0};
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<std::uint8_t> sender_flag_{0};
  std::atomic<std::uint8_t> receiver_closed_{0};
};

// The sending half. This program keeps it in the output handle and sends
// nothing; a sender must keep the invariants the receiver relies on: at most
// `capacity` records in flight, groups pushed whole with consecutive
// sequences and one frame, sequences increasing, receipts issued within the
// registry and gate slots below the gate count. control thread.
class ScheduleSender {
 public:
  explicit ScheduleSender(std::shared_ptr<ScheduleChannelState> state) : state_(std::move(state)) {}

  // Pushes one record; false when the ring is busy or full, or when the
  // channel already holds `capacity` records in flight. Never waits.
  bool try_push(const ScheduleRecord& record) noexcept;
  // Arms receipt `index` (growing the issued count to cover it) to wait for
  // `target` in `epoch`, optionally tied to a gate. The receipt is
  // outstanding again from here on.
  void arm_receipt(std::uint16_t index, std::uint64_t target, std::uint64_t epoch,
                   std::optional<ScheduleGate> gate) noexcept;
  void set_gate_generation(std::uint8_t slot, std::uint64_t generation) noexcept;
  void set_gate_count(std::uint64_t count) noexcept;
  void begin_epoch(std::uint64_t epoch) noexcept;

  const ScheduleChannelState& state() const noexcept { return *state_; }
  const std::shared_ptr<ScheduleChannelState>& shared() const noexcept { return state_; }

 private:
  std::shared_ptr<ScheduleChannelState> state_;
};

}  // namespace corvina::synth
