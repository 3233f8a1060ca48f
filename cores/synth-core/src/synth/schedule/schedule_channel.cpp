/*
 * Passes schedule records from try_push through a fixed ring to try_take, and tracks in receipts
 * how a record ended. Both ends share one busy byte and give up at once when it is taken, so
 * neither blocks. A receipt must be armed before a record can settle it, because settle compares
 * against the stored target. A receipt whose record will not come through is closed by sweep once
 * a newer epoch or gate generation has overtaken it.
 */
#include "synth/schedule/schedule_channel.hpp"

#include "sync/fatal.hpp"

namespace corvina::synth {

bool ScheduleReceipt::settle(std::uint64_t value, std::uint64_t frame, ReceiptStatus how) noexcept {
  // A record meant for an earlier target must not close a re-armed receipt: with the target now 6,
  // settling 5 stops here.
  if (target.load(std::memory_order_acquire) != value) return false;
  std::uint64_t seen = committed.load(std::memory_order_acquire);
  if (seen >= value) return false;
  completion_frame.store(frame, std::memory_order_relaxed);
  status.store(static_cast<std::uint8_t>(how), std::memory_order_relaxed);
  while (seen < value &&
         !committed.compare_exchange_weak(seen, value, std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
  return true;
}

ScheduleReceipt& ReceiptRegistry::at(std::uint64_t index) noexcept {
  sync::ensure(index < capacity_, "schedule receipt index inside the registry");
  return receipts_[index];
}

void ReceiptRegistry::sweep(std::uint64_t& cursor, std::uint64_t current_epoch,
                            std::span<const std::uint64_t, kGateSlots> gates) noexcept {
  const std::uint64_t issued = issued_.load(std::memory_order_acquire);
  if (issued == 0) return;
  const std::uint64_t visits = std::min<std::uint64_t>(issued, 256);
  for (std::uint64_t v = 0; v < visits; ++v) {
    // Reducing by issued keeps the cursor in range. With 300 issued and a cursor of 0, one call
    // visits 0 to 255; the next visits 256 to 299 and then 0 to 211, leaving the cursor at 212.
    const std::uint64_t index = cursor % issued;
    cursor = index + 1;
    ScheduleReceipt& r = at(index);
    const std::uint64_t target = r.target.load(std::memory_order_acquire);
    if (target == r.committed.load(std::memory_order_acquire)) continue;
    // A receipt of an older epoch skips these tests and is dropped. One of the current or a later
    // epoch stays open unless its gate has moved past its generation.
    if (r.epoch.load(std::memory_order_acquire) >= current_epoch) {
      const std::uint16_t slot = r.gate_slot.load(std::memory_order_acquire);
      if (slot == kNoGateSlot) continue;
      sync::ensure(slot < kGateSlots, "schedule receipt gate slot inside the gate table");
      if (r.gate_generation.load(std::memory_order_acquire) >= gates[slot]) continue;
    }
    r.settle(target, 0, ReceiptStatus::Dropped);
  }
}

ScheduleChannelState::ScheduleChannelState(std::uint64_t capacity)
    : capacity_(capacity),
      slots_(std::make_unique<ScheduleRecord[]>(capacity)),
      receipts_(capacity),
      statistics_(std::make_shared<ScheduleStatistics>()) {}

ScheduleChannelState::Take ScheduleChannelState::try_take(ScheduleRecord& out) noexcept {
  if (busy_.exchange(1, std::memory_order_acquire) != 0) return Take::Busy;
  const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  Take result = Take::Empty;
  if (head_.load(std::memory_order_acquire) != tail) {
    // The mask picks the right slot only while capacity_ is a power of two: with 1024 slots, tail
    // 1025 reads slot 1. The copy precedes the tail store, which frees the slot for reuse.
    out = slots_[tail & (capacity_ - 1)];
    tail_.store(tail + 1, std::memory_order_release);
    result = Take::Record;
  }
  busy_.store(0, std::memory_order_release);
  return result;
}

bool ScheduleSender::try_push(const ScheduleRecord& record) noexcept {
  ScheduleChannelState& s = *state_;
  // in_flight_ also counts records that left the ring but are neither committed nor dropped yet,
  // so this limit covers the receiver's heap as well as the ring.
  if (s.in_flight_.load(std::memory_order_acquire) >= s.capacity_) return false;
  if (s.busy_.exchange(1, std::memory_order_acquire) != 0) return false;
  const std::uint64_t head = s.head_.load(std::memory_order_relaxed);
  const bool room = head - s.tail_.load(std::memory_order_acquire) < s.capacity_;
  if (room) {
    s.slots_[head & (s.capacity_ - 1)] = record;
    s.in_flight_.fetch_add(1, std::memory_order_acq_rel);
    s.head_.store(head + 1, std::memory_order_release);
  }
  s.busy_.store(0, std::memory_order_release);
  return room;
}

void ScheduleSender::arm_receipt(std::uint16_t index, std::uint64_t target, std::uint64_t epoch,
                                 std::optional<ScheduleGate> gate) noexcept {
  ReceiptRegistry& registry = state_->receipts_;
  ScheduleReceipt& r = registry.at(index);
  r.status.store(static_cast<std::uint8_t>(ReceiptStatus::Pending), std::memory_order_relaxed);
  r.completion_frame.store(0, std::memory_order_relaxed);
  r.epoch.store(epoch, std::memory_order_release);
  r.gate_slot.store(gate ? gate->slot : kNoGateSlot, std::memory_order_release);
  r.gate_generation.store(gate ? gate->generation : 0, std::memory_order_release);
  // Stored after the fields above, so a receiver that acquires the new target also sees the epoch
  // and gate that belong to it.
  r.target.store(target, std::memory_order_release);
  if (registry.issued_.load(std::memory_order_relaxed) <= index) {
    registry.issued_.store(std::uint64_t{index} + 1, std::memory_order_release);
  }
}

void ScheduleSender::set_gate_generation(std::uint8_t slot, std::uint64_t generation) noexcept {
  state_->gates_[slot].store(generation, std::memory_order_release);
}

void ScheduleSender::set_gate_count(std::uint64_t count) noexcept {
  sync::ensure(count <= kGateSlots, "schedule gate count within the gate table");
  state_->gate_count_.store(count, std::memory_order_release);
}

void ScheduleSender::begin_epoch(std::uint64_t epoch) noexcept {
  state_->epoch_.store(epoch, std::memory_order_release);
}

}  // namespace corvina::synth
