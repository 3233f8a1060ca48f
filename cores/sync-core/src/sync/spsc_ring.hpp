#pragma once
// Bounded single-producer single-consumer ring with one busy byte per end.
//
// Ownership: the producer end alone stores `write_`, the consumer end alone
// stores `read_`. The producer writes a slot and then publishes it with a
// release store of `write_`; the consumer's acquire load of `write_` pairs
// with it before any slot is read. The consumer copies slots out and then
// frees them with a release store of `read_`; the producer's acquire load of
// `read_` pairs with it before a freed slot is overwritten. Each end also owns
// a busy byte, taken by exchange (acquire) for one push or pop and given back
// by a release store, so that a second thread acting as the same end fails at
// once instead of racing; the two ends never exclude each other and nothing
// here spins or sleeps. A full ring refuses the push and keeps every queued
// element; the caller counts the refusal.
//
// The producer keeps its last view of `read_` beside its busy byte (only the
// holder of that byte touches it) and reloads it only when the ring looks
// full, so a push does not pull the consumer's cache line every time.
//
// Counters are 64-bit totals that never wrap in practice; slot positions wrap
// through the mask.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>

#include "sync/fatal.hpp"

namespace corvina::sync {

// Slot count for a requested size: the next power of two not below max(n, 2).
// Sizes beyond 2^63 are not representable and saturate there.
constexpr std::uint64_t spsc_capacity(std::uint64_t requested) noexcept {
  if (requested < 2) return 2;
  if (requested > (std::uint64_t{1} << 63)) return std::uint64_t{1} << 63;
  return std::bit_ceil(requested);
}

template <class T>
class SpscRing {
  static_assert(std::is_default_constructible_v<T> && std::is_copy_assignable_v<T>,
                "ring slots are preallocated and copied by value");

 public:
  // control thread; may allocate. `requested` is rounded by spsc_capacity.
  static std::shared_ptr<SpscRing> create(std::uint64_t requested) {
    return std::shared_ptr<SpscRing>(new SpscRing(spsc_capacity(requested)));
  }

  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  std::uint64_t capacity() const noexcept { return capacity_; }
  std::uint64_t mask() const noexcept { return capacity_ - 1; }

  // Counter snapshots for status and tests; any thread; wait-free.
  std::uint64_t write_count() const noexcept { return write_.load(std::memory_order_acquire); }
  std::uint64_t read_count() const noexcept { return read_.load(std::memory_order_acquire); }
  std::uint64_t queued() const noexcept { return write_count() - read_count(); }

  // Producer end: one push. False when the end is busy or the ring is full;
  // nothing changes then. Wait-free.
  bool try_push(const T& element) noexcept {
    ProducerTurn turn(*this);
    if (!turn.has_room(1)) return false;
    turn.slot(0) = element;
    turn.commit(1);
    return true;
  }

  // Producer end: pushes every element or none. Wait-free.
  bool try_push_all(std::span<const T> elements) noexcept {
    ProducerTurn turn(*this);
    if (!turn.has_room(elements.size())) return false;
    for (std::size_t i = 0; i < elements.size(); ++i) turn.slot(i) = elements[i];
    turn.commit(elements.size());
    return true;
  }

  // Consumer end: copies out up to out.size() elements in ring order. Returns
  // how many; 0 when the end is busy or the ring is empty. Wait-free.
  std::size_t pop_batch(std::span<T> out) noexcept {
    ConsumerTurn turn(*this);
    if (!turn.held()) return 0;
    const std::uint64_t k = std::min<std::uint64_t>(turn.available(), out.size());
    for (std::uint64_t i = 0; i < k; ++i) out[i] = turn.slot(i);
    turn.consume(k);
    return static_cast<std::size_t>(k);
  }

  std::optional<T> try_pop() noexcept {
    T element{};
    if (pop_batch(std::span<T>(&element, 1)) == 0) return std::nullopt;
    return element;
  }

  // Holds the producer end for one batch. Slots are written in place and
  // published together by commit(); a turn that commits nothing leaves the
  // ring as it was.
  class ProducerTurn {
   public:
    explicit ProducerTurn(SpscRing& ring) noexcept
        : ring_(ring), held_(ring.producer_busy_.exchange(1, std::memory_order_acquire) == 0) {
      if (held_) {
        write_ = ring_.write_.load(std::memory_order_relaxed);
        // The consumer's counter is re-read only when the cached one says
        // there is no room: one cross-core load per wrap, not per push.
        read_ = ring_.producer_cached_read_;
        if (write_ - read_ == ring_.capacity_) refresh();
      }
    }
    ~ProducerTurn() {
      if (held_) ring_.producer_busy_.store(0, std::memory_order_release);
    }
    ProducerTurn(const ProducerTurn&) = delete;
    ProducerTurn& operator=(const ProducerTurn&) = delete;

    bool held() const noexcept { return held_; }
    // Free slots, with the consumer's counter as last seen.
    std::uint64_t room() const noexcept { return held_ ? ring_.capacity_ - (write_ - read_) : 0; }
    // Whether n slots are free, re-reading the consumer's counter if needed.
    bool has_room(std::uint64_t n) noexcept {
      if (!held_) return false;
      if (room() < n) refresh();
      return room() >= n;
    }
    T& slot(std::uint64_t i) noexcept { return ring_.slot_at(write_ + i); }
    void commit(std::uint64_t n) noexcept {
      ensure(held_ && n <= room(), "ring commit within its free room");
      write_ += n;
      ring_.write_.store(write_, std::memory_order_release);
    }

   private:
    void refresh() noexcept {
      read_ = ring_.read_.load(std::memory_order_acquire);
      ring_.producer_cached_read_ = read_;
    }

    SpscRing& ring_;
    bool held_;
    std::uint64_t write_ = 0;
    std::uint64_t read_ = 0;
  };

  // Holds the consumer end for one batch: read available() elements through
  // slot(), then consume() what was taken.
  class ConsumerTurn {
   public:
    explicit ConsumerTurn(SpscRing& ring) noexcept
        : ring_(ring), held_(ring.consumer_busy_.exchange(1, std::memory_order_acquire) == 0) {
      if (held_) {
        read_ = ring_.read_.load(std::memory_order_relaxed);
        write_ = ring_.write_.load(std::memory_order_acquire);
      }
    }
    ~ConsumerTurn() {
      if (held_) ring_.consumer_busy_.store(0, std::memory_order_release);
    }
    ConsumerTurn(const ConsumerTurn&) = delete;
    ConsumerTurn& operator=(const ConsumerTurn&) = delete;

    bool held() const noexcept { return held_; }
    std::uint64_t available() const noexcept { return held_ ? write_ - read_ : 0; }
    const T& slot(std::uint64_t i) const noexcept { return ring_.slot_at(read_ + i); }
    void consume(std::uint64_t k) noexcept {
      ensure(held_ && k <= available(), "ring consume within its queued elements");
      read_ += k;
      ring_.read_.store(read_, std::memory_order_release);
    }

   private:
    SpscRing& ring_;
    bool held_;
    std::uint64_t read_ = 0;
    std::uint64_t write_ = 0;
  };

 private:
  explicit SpscRing(std::uint64_t capacity)
      : capacity_(capacity), slots_(std::make_unique<T[]>(static_cast<std::size_t>(capacity))) {}

  T& slot_at(std::uint64_t sequence) const noexcept {
    const std::uint64_t index = sequence & (capacity_ - 1);
    ensure(index < capacity_, "ring slot index inside the slot array");
    return slots_[static_cast<std::size_t>(index)];
  }

  const std::uint64_t capacity_;
  const std::unique_ptr<T[]> slots_;
  alignas(64) std::atomic<std::uint64_t> write_{0};
  alignas(64) std::atomic<std::uint8_t> producer_busy_{0};
  // Owned by whichever thread holds the producer busy byte.
  std::uint64_t producer_cached_read_ = 0;
  alignas(64) std::atomic<std::uint64_t> read_{0};
  alignas(64) std::atomic<std::uint8_t> consumer_busy_{0};
};

namespace spsc_ring {

// Control side: frees every object the audio side handed back, one pop per
// consumer-flag acquisition, until the ring is empty or the flag is busy.
// Returns how many were freed. control thread; frees.
template <class T>
std::size_t drain_and_drop(SpscRing<T*>& ring) {
  std::size_t freed = 0;
  while (std::optional<T*> object = ring.try_pop()) {
    delete *object;
    ++freed;
  }
  return freed;
}

// Audio side: hands `object` back through the ring, or parks it in `parked`
// and raises `parked_flag` when the producer end is busy or the ring is full.
// `parked` must be empty. Returns true when the object went into the ring.
// audio thread; no alloc, no lock.
template <class T>
bool push_or_park(SpscRing<T*>& ring, T* object, T*& parked,
                  std::atomic<std::uint64_t>& parked_flag) noexcept {
  ensure(parked == nullptr, "one parked object at a time");
  if (ring.try_push(object)) return true;
  parked = object;
  parked_flag.store(1, std::memory_order_release);
  return false;
}

}  // namespace spsc_ring

}  // namespace corvina::sync
