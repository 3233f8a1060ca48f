#pragma once
// Bounded single-producer single-consumer ring between a streamed piano's
// voices (audio thread) and its streaming worker.
//
// Ownership: the producer alone stores `write_`, the consumer alone stores
// `read_`. The producer writes a slot, then publishes it with a release store
// of `write_`; the consumer's acquire load of `write_` pairs with it before it
// reads the slot. The consumer copies a slot out, then frees it with a release
// store of `read_`, which pairs with the producer's acquire load of `read_`
// before the slot is reused. Each end also has a busy byte, exchanged to 1 for
// one operation: a second thread acting as the same end fails at once instead
// of waiting. A push into a full ring fails; callers count it.
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "sync/fatal.hpp"
#include "synth/instruments/piano_streaming/ring_memory.hpp"

namespace corvina::synth {

enum class RingPop : std::uint8_t { Item, Empty, Busy };

template <typename T>
class StreamRing {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "ring elements are copied as bytes and live in zero-filled mapped storage");

 public:
  // Control thread; allocates. `capacity` must be a power of two, at least 2.
  // The slots are a mapping of zero pages (all-zero bytes are a
  // value-initialised T for the rings' element types), so a ring's pages
  // become resident only as the producer first writes them.
  explicit StreamRing(std::uint64_t capacity) : capacity_(capacity), mask_(capacity - 1) {
    sync::ensure(capacity >= 2 && std::has_single_bit(capacity), "stream ring capacity is a power of two");
    if (capacity > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    slots_.reset(static_cast<T*>(ring_memory::map(storage_bytes())));
  }
  StreamRing(const StreamRing&) = delete;
  StreamRing& operator=(const StreamRing&) = delete;

  std::uint64_t capacity() const noexcept { return capacity_; }
  // Any thread. The slots' bytes, and how many of their pages are in memory.
  std::size_t storage_bytes() const noexcept { return static_cast<std::size_t>(capacity_) * sizeof(T); }
  std::uint64_t resident_bytes() const noexcept { return ring_memory::resident_bytes(slots_.get(), storage_bytes()); }
  // Control thread, before either end runs. Brings every page in now, for a
  // ring the audio thread writes: its first write to a page must not fault.
  void make_resident() noexcept { std::memset(static_cast<void*>(slots_.get()), 0, storage_bytes()); }

  // Producer; wait-free. False when the ring is full or the producer end busy.
  bool try_push(const T& item) noexcept {
    if (producer_busy_.exchange(1, std::memory_order_acquire) != 0) return false;
    const std::uint64_t w = write_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    bool pushed = false;
    if (w - r < capacity_) {
      slots_[w & mask_] = item;
      write_.store(w + 1, std::memory_order_release);
      pushed = true;
    }
    producer_busy_.store(0, std::memory_order_release);
    return pushed;
  }

  // Producer; wait-free. Pushes as many of `items` as fit; returns that count.
  std::uint64_t push_batch(const T* items, std::uint64_t count) noexcept {
    if (producer_busy_.exchange(1, std::memory_order_acquire) != 0) return 0;
    const std::uint64_t w = write_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    const std::uint64_t used = w - r < capacity_ ? w - r : capacity_;
    const std::uint64_t n = count < capacity_ - used ? count : capacity_ - used;
    for (std::uint64_t i = 0; i < n; ++i) slots_[(w + i) & mask_] = items[i];
    write_.store(w + n, std::memory_order_release);
    producer_busy_.store(0, std::memory_order_release);
    return n;
  }

  // Producer; wait-free (as `fill` is). Lets `fill(T* slots, room)` write
  // straight into up to `max` free slots, one contiguous run at a time, and
  // publishes what it reports written; a run it does not fill ends the call.
  template <typename Fill>
  std::uint64_t push_fill(std::uint64_t max, Fill&& fill) noexcept {
    if (producer_busy_.exchange(1, std::memory_order_acquire) != 0) return 0;
    const std::uint64_t w = write_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    const std::uint64_t used = w - r < capacity_ ? w - r : capacity_;
    std::uint64_t room = capacity_ - used < max ? capacity_ - used : max;
    std::uint64_t written = 0;
    while (room > 0) {
      const std::uint64_t at = (w + written) & mask_;
      const std::uint64_t run = room < capacity_ - at ? room : capacity_ - at;
      const std::uint64_t got = fill(&slots_[at], run);
      written += got;
      room -= got;
      if (got < run) break;
    }
    write_.store(w + written, std::memory_order_release);
    producer_busy_.store(0, std::memory_order_release);
    return written;
  }

  // ---- Tail rings' producer (the streaming worker, never the audio thread).
  // Neither call changes what the ring holds or publishes; they only make the
  // producer's next writes cheaper.

  // Producer; one system call while the ring is on its first lap since it
  // was mapped or its pages were released, none after. Brings in at once the
  // pages of the next `count` slots (no more than the lap has left), which
  // the producer's writes would fault in one page at a time. The pages become
  // resident as writing those slots would make them.
  void populate_next(std::uint64_t count) noexcept {
    const std::uint64_t w = write_.load(std::memory_order_relaxed);
    // Past the lap every page has been written once.
    if (w - lap_start_ >= capacity_) return;
    const std::uint64_t left = capacity_ - (w - lap_start_);
    const std::uint64_t n = count < left ? count : left;
    const std::uint64_t at = w & mask_;
    const std::uint64_t first = n < capacity_ - at ? n : capacity_ - at;
    ring_memory::populate(&slots_[at], static_cast<std::size_t>(first) * sizeof(T));
    if (n > first) ring_memory::populate(&slots_[0], static_cast<std::size_t>(n - first) * sizeof(T));
  }

  // Producer, once no record in the ring will be played (its voice has
  // stopped or started another note); one system call. Hands every page back
  // to the system, so that a silent voice's ring holds no memory however
  // many notes it has played. The consumer may still copy records out as it
  // drops them: released pages read as zero records, whose generation 0 is
  // never a note's. The next writes start a new lap.
  void release_pages() noexcept {
    if (ring_memory::release(slots_.get(), storage_bytes())) lap_start_ = write_.load(std::memory_order_relaxed);
  }

  // Producer; wait-free. Asks the cache for the next `count` free slots with
  // the intent to write them (those the consumer has not freed are left
  // alone), so that a later fill finds their lines waiting.
  void prefetch_next(std::uint64_t count) const noexcept {
    const std::uint64_t w = write_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    const std::uint64_t used = w - r < capacity_ ? w - r : capacity_;
    const std::uint64_t n = count < capacity_ - used ? count : capacity_ - used;
    const std::uint64_t at = w & mask_;
    const std::uint64_t first = n < capacity_ - at ? n : capacity_ - at;
    ring_memory::prefetch_for_write(&slots_[at], static_cast<std::size_t>(first) * sizeof(T));
    ring_memory::prefetch_for_write(&slots_[0], static_cast<std::size_t>(n - first) * sizeof(T));
  }

  // Producer; wait-free. Slots the producer could fill now.
  std::uint64_t free_space() const noexcept {
    const std::uint64_t w = write_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    const std::uint64_t used = w - r < capacity_ ? w - r : capacity_;
    return capacity_ - used;
  }

  // Consumer; wait-free.
  RingPop pop(T& out) noexcept {
    if (consumer_busy_.exchange(1, std::memory_order_acquire) != 0) return RingPop::Busy;
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    const std::uint64_t w = write_.load(std::memory_order_acquire);
    RingPop result = RingPop::Empty;
    if (w != r) {
      out = slots_[r & mask_];
      read_.store(r + 1, std::memory_order_release);
      result = RingPop::Item;
    }
    consumer_busy_.store(0, std::memory_order_release);
    return result;
  }

  // Consumer; wait-free. Copies up to `count` items into `out`; returns how
  // many (0 when empty or when the consumer end is busy).
  std::uint64_t pop_batch(T* out, std::uint64_t count) noexcept {
    if (consumer_busy_.exchange(1, std::memory_order_acquire) != 0) return 0;
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    const std::uint64_t w = write_.load(std::memory_order_acquire);
    const std::uint64_t available = w - r;
    const std::uint64_t n = available < count ? available : count;
    // At most two contiguous runs; the slots after them are asked into the
    // cache for the next call (a deep ring's records are long out of it).
    const std::uint64_t at = r & mask_;
    const std::uint64_t first = n < capacity_ - at ? n : capacity_ - at;
    std::memcpy(out, &slots_[at], first * sizeof(T));
    std::memcpy(out + first, &slots_[0], (n - first) * sizeof(T));
    for (std::uint64_t i = n; i < 2 * n; i += 64 / sizeof(T) > 0 ? 64 / sizeof(T) : 1) {
      __builtin_prefetch(&slots_[(r + i) & mask_]);
    }
    read_.store(r + n, std::memory_order_release);
    consumer_busy_.store(0, std::memory_order_release);
    return n;
  }

  // Consumer; wait-free. Drops everything pushed so far. False (nothing
  // dropped) when the consumer end is busy.
  bool discard_all() noexcept {
    if (consumer_busy_.exchange(1, std::memory_order_acquire) != 0) return false;
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    const std::uint64_t w = write_.load(std::memory_order_acquire);
    const std::uint64_t available = w - r < capacity_ ? w - r : capacity_;
    read_.store(r + available, std::memory_order_release);
    consumer_busy_.store(0, std::memory_order_release);
    return true;
  }

  // Any thread; a snapshot.
  std::uint64_t size() const noexcept {
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    return write_.load(std::memory_order_acquire) - r;
  }

 private:
  struct Unmap {
    std::size_t bytes = 0;
    void operator()(T* p) const noexcept { ring_memory::unmap(p, bytes); }
  };
  const std::uint64_t capacity_;
  std::unique_ptr<T[], Unmap> slots_{nullptr, Unmap{static_cast<std::size_t>(capacity_) * sizeof(T)}};
  const std::uint64_t mask_;
  alignas(64) std::atomic<std::uint64_t> write_{0};
  std::atomic<std::uint8_t> producer_busy_{0};
  std::uint64_t lap_start_ = 0;  // the producer's: `write_` when the pages last were all fresh
  alignas(64) std::atomic<std::uint64_t> read_{0};
  std::atomic<std::uint8_t> consumer_busy_{0};
};

}  // namespace corvina::synth
