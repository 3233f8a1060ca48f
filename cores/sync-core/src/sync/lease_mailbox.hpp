#pragma once
// A staged object handed to the audio side under leases: the control side
// stages a prepared group, the audio side takes it by claiming lease slots,
// splits it into per-item handles, and the last released handle puts the
// object back for the control side to free.
//
// Ownership: the control end alone stores into the staged slot (exchange,
// acq_rel, freeing what it displaces) and alone frees returned objects; the
// audio end alone empties the staged slot (exchange with null, acq_rel).
// Each lease slot's claimed byte is taken by compare-exchange 0 -> 1
// (acquire) and freed by a release store once the control side collected
// the slot's returned object. The outstanding-item count of a lease moves by
// atomic subtraction; the release that brings it to zero stores the object
// into the lease's return place (release), which the control side reads by
// exchange (acquire). Nothing waits; a missing free slot means nothing taken.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "sync/fatal.hpp"

namespace corvina::sync {

inline constexpr std::uint32_t kMaxLeaseSlots = 64;

// Slot count for a requested size: 0 gives 8, more than 64 gives 64.
constexpr std::uint32_t lease_slot_count(std::uint64_t requested) noexcept {
  if (requested == 0) return 8;
  return requested > kMaxLeaseSlots ? kMaxLeaseSlots : static_cast<std::uint32_t>(requested);
}

// T declares how many leases it needs: `std::uint32_t lease_count() const`
// (0 counts as 1) and how many items it carries: `std::uint32_t item_count()
// const` (at most 64).
template <class T>
class LeaseMailbox : public std::enable_shared_from_this<LeaseMailbox<T>> {
 public:
  struct Taken {
    T* object = nullptr;
    std::uint32_t first_slot = 0;
    std::uint64_t mask = 0;
  };
  enum class TakeResult { Taken, Nothing, ShortLease };

  // control thread; may allocate.
  static std::shared_ptr<LeaseMailbox> create(std::uint64_t requested_slots) {
    return std::shared_ptr<LeaseMailbox>(new LeaseMailbox(lease_slot_count(requested_slots)));
  }
  ~LeaseMailbox() {
    delete staged_.exchange(nullptr, std::memory_order_acq_rel);
    for (std::uint32_t i = 0; i < count_; ++i) delete slots_[i].returned.exchange(nullptr, std::memory_order_acq_rel);
  }

  std::uint32_t slot_count() const noexcept { return count_; }
  bool slot_claimed(std::uint32_t i) const noexcept { return slots_[i].claimed.load(std::memory_order_acquire) != 0; }
  bool has_staged() const noexcept { return staged_.load(std::memory_order_acquire) != nullptr; }

  // Control side. control thread; frees.
  void stage(std::unique_ptr<T> object) { (void)replace_staged(std::move(object)); }
  // The same, handing back the object it displaced (the audio side never saw
  // it), or null. control thread
  std::unique_ptr<T> replace_staged(std::unique_ptr<T> object) {
    return std::unique_ptr<T>(staged_.exchange(object.release(), std::memory_order_acq_rel));
  }
  void close() noexcept { closed_.store(1, std::memory_order_release); }
  // Frees every object whose last item was released and frees its slots.
  std::uint32_t collect() {
    return collect([](const T&) {});
  }
  // The same, showing each object to `inspect` before it is freed.
  template <class Inspect>
  std::uint32_t collect(Inspect&& inspect) {
    std::uint32_t freed = 0;
    for (std::uint32_t i = 0; i < count_; ++i) {
      T* back = slots_[i].returned.exchange(nullptr, std::memory_order_acq_rel);
      if (back == nullptr) continue;
      const std::uint64_t mask = slots_[i].mask;
      inspect(static_cast<const T&>(*back));
      delete back;
      ++freed;
      for (std::uint32_t s = 0; s < count_; ++s) {
        if (mask & (std::uint64_t{1} << s)) slots_[s].claimed.store(0, std::memory_order_release);
      }
    }
    return freed;
  }

  // Audio side: takes the staged object under as many leases as it needs.
  // Short of leases it stays staged for a later take, or, with
  // `return_short`, is handed to the caller under its first lease (ShortLease
  // with `out` filled) to be refused and given back. audio thread; no alloc,
  // no lock.
  TakeResult take(Taken& out, bool return_short = false) noexcept {
    if (closed_.load(std::memory_order_acquire) != 0) return TakeResult::Nothing;
    const std::optional<std::uint32_t> first = claim_free();
    if (!first) return TakeResult::Nothing;
    T* object = staged_.exchange(nullptr, std::memory_order_acq_rel);
    if (object == nullptr) {
      slots_[*first].claimed.store(0, std::memory_order_release);
      return TakeResult::Nothing;
    }
    std::uint32_t needed = object->lease_count();
    if (needed == 0) needed = 1;
    std::uint64_t mask = std::uint64_t{1} << *first;
    for (std::uint32_t held = 1; held < needed; ++held) {
      const std::optional<std::uint32_t> more = claim_free();
      if (!more) {
        // Not enough leases: give back the claims and the object, which is
        // retried on a later take (or freed by the control side when a newer
        // object was staged meanwhile).
        for (std::uint32_t s = 0; s < count_; ++s) {
          if (s != *first && (mask & (std::uint64_t{1} << s))) slots_[s].claimed.store(0, std::memory_order_release);
        }
        if (return_short) {
          slots_[*first].mask = std::uint64_t{1} << *first;
          slots_[*first].object = object;
          out = {object, *first, std::uint64_t{1} << *first};
          return TakeResult::ShortLease;
        }
        T* empty = nullptr;
        if (staged_.compare_exchange_strong(empty, object, std::memory_order_acq_rel)) {
          slots_[*first].claimed.store(0, std::memory_order_release);
        } else {
          slots_[*first].mask = std::uint64_t{1} << *first;
          slots_[*first].returned.store(object, std::memory_order_release);
        }
        return TakeResult::ShortLease;
      }
      mask |= std::uint64_t{1} << *more;
    }
    Slot& lease = slots_[*first];
    lease.mask = mask;
    lease.object = object;
    const std::uint32_t items = object->item_count();
    ensure(items <= 64, "a leased group carries at most 64 items");
    lease.outstanding.store(items, std::memory_order_release);
    out = {object, *first, mask};
    if (items == 0) finish(*first);
    return TakeResult::Taken;
  }

  // One item of a taken group: keeps the mailbox and the lease alive.
  class Item {
   public:
    Item() = default;
    Item(Item&& other) noexcept : box_(std::move(other.box_)), slot_(other.slot_), index_(other.index_) {}
    Item& operator=(Item&& other) noexcept {
      release();
      box_ = std::move(other.box_);
      slot_ = other.slot_;
      index_ = other.index_;
      return *this;
    }
    ~Item() { release(); }

    explicit operator bool() const noexcept { return box_ != nullptr; }
    std::uint32_t index() const noexcept { return index_; }
    T& object() const noexcept { return *box_->slots_[slot_].object; }
    // audio thread; no alloc, no lock. The last release returns the object.
    void release() noexcept {
      if (!box_) return;
      Slot& lease = box_->slots_[slot_];
      if (lease.outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) box_->finish(slot_);
      box_.reset();
    }

   private:
    friend class LeaseMailbox;
    Item(std::shared_ptr<LeaseMailbox> box, std::uint32_t slot, std::uint32_t index)
        : box_(std::move(box)), slot_(slot), index_(index) {}
    std::shared_ptr<LeaseMailbox> box_;
    std::uint32_t slot_ = 0;
    std::uint32_t index_ = 0;
  };

  // Hands a group taken short of leases straight back to the control side.
  // audio thread; no alloc, no lock.
  void give_back_short(const Taken& taken) noexcept {
    ensure(taken.first_slot < count_ && slots_[taken.first_slot].object == taken.object, "active lease value");
    finish(taken.first_slot);
  }

  // Splits a taken group into its items (as many as `out` holds, at most
  // the group's item count). Mapping a lease that is not active is a broken
  // invariant. audio thread; no alloc, no lock.
  std::uint32_t map_items(const Taken& taken, std::span<Item> out) noexcept {
    ensure(taken.first_slot < count_ && slot_claimed(taken.first_slot) &&
               slots_[taken.first_slot].object == taken.object && taken.object != nullptr,
           "active lease");
    const std::uint32_t n = std::min<std::uint32_t>(taken.object->item_count(), static_cast<std::uint32_t>(out.size()));
    for (std::uint32_t i = 0; i < n; ++i) out[i] = Item(this->shared_from_this(), taken.first_slot, i);
    return n;
  }

 private:
  struct Slot {
    std::atomic<std::uint8_t> claimed{0};
    std::atomic<std::uint32_t> outstanding{0};
    std::atomic<T*> returned{nullptr};
    T* object = nullptr;     // written by the audio side while the lease is active
    std::uint64_t mask = 0;  // the lease's claimed slots
  };

  explicit LeaseMailbox(std::uint32_t count) : count_(count) {}

  std::optional<std::uint32_t> claim_free() noexcept {
    for (std::uint32_t i = 0; i < count_; ++i) {
      std::uint8_t free_byte = 0;
      if (slots_[i].claimed.compare_exchange_strong(free_byte, 1, std::memory_order_acquire)) return i;
    }
    return std::nullopt;
  }
  void finish(std::uint32_t slot) noexcept {
    Slot& lease = slots_[slot];
    T* object = lease.object;
    lease.object = nullptr;
    lease.returned.store(object, std::memory_order_release);
  }

  const std::uint32_t count_;
  std::array<Slot, kMaxLeaseSlots> slots_{};
  alignas(64) std::atomic<T*> staged_{nullptr};
  std::atomic<std::uint8_t> closed_{0};
};

}  // namespace corvina::sync
