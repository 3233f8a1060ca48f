#pragma once
// Shared backings: read-only data shared by every voice and instrument of one
// compiled patch, in one block holding an atomic strong count, the optional
// reservation that paid for the block, and the payload. Built on a control
// thread; handles are cloned and dropped on any thread (wait-free apart from
// the last drop, which frees and then locks the budget).
#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "dsp/memory/resources.hpp"

namespace corvina::dsp {

namespace detail {
[[noreturn]] void shared_layout_mismatch(StorageSize given, StorageSize expected) noexcept;
[[noreturn]] void shared_count_overflow() noexcept;
// The largest count a clone may leave: the signed 64-bit maximum.
inline constexpr std::uint64_t kMaxStrongCount = (std::uint64_t{1} << 63) - 1;
}  // namespace detail

struct SharedBackingProbe;  // test access to the count

// A payload-free member: count and reservation only.
struct NoPayload {};

// Prepared grain-window values, paid by their own reservation.
struct GrainWindowValues {
  std::vector<double> values;
  std::optional<SynthesisReservation> reservation;
};

template <class Payload>
class SharedBacking {
  // The head is the count and the reservation (an unaccounted one when the
  // backing has no budget): 32 bytes, which the storage plan's sizes rely on.
  // It follows the payload, so that a block on a cache line's start puts the
  // payload's tables there too (vector loads of a row then never straddle
  // two lines), at no extra byte.
  struct Block {
    [[no_unique_address]] Payload payload;
    std::atomic<std::uint64_t> count;
    SynthesisReservation reservation;
  };
  static_assert(sizeof(std::atomic<std::uint64_t>) + sizeof(SynthesisReservation) == 32);
  static constexpr std::align_val_t kBlockAlign{std::max<std::size_t>(alignof(Block), 64)};

 public:
  // The exact amount a storage plan reserves for one backing of this kind.
  static constexpr std::uint64_t block_size = sizeof(Block);
  static constexpr StorageSize reserved_layout{block_size, 1};

  // control thread; allocates. A given reservation must be exactly
  // (block_size, 1), else fatal; without one the backing is unaccounted.
  static SharedBacking make(std::optional<SynthesisReservation> reservation, Payload payload) {
    if (reservation && reservation->size() != reserved_layout)
      detail::shared_layout_mismatch(reservation->size(), reserved_layout);
    void* memory = ::operator new (sizeof(Block), kBlockAlign);
    Block* block = new (memory) Block{std::move(payload), {1}, take(std::move(reservation))};
    return SharedBacking(block);
  }

  // The same, with the payload value-initialised in the block and then filled
  // there by `fill(Payload&)` before anyone else can see it (large tables).
  template <class Fill>
  static SharedBacking make_in_place(std::optional<SynthesisReservation> reservation, Fill&& fill) {
    if (reservation && reservation->size() != reserved_layout)
      detail::shared_layout_mismatch(reservation->size(), reserved_layout);
    void* memory = ::operator new (sizeof(Block), kBlockAlign);
    Block* block = new (memory) Block{Payload{}, {1}, take(std::move(reservation))};
    fill(block->payload);
    return SharedBacking(block);
  }

  // A backing that also pays for what its payload holds (`contents`, the
  // payload's own allocations): the reservation must be exactly the block
  // plus the contents, else fatal. The block frees the payload's storage and
  // then gives the whole amount back.
  static SharedBacking make_with_contents(std::optional<SynthesisReservation> reservation, StorageSize contents,
                                          Payload payload) {
    const StorageSize whole{block_size + contents.bytes, 1 + contents.allocations};
    if (reservation && reservation->size() != whole) detail::shared_layout_mismatch(reservation->size(), whole);
    void* memory = ::operator new (sizeof(Block), kBlockAlign);
    Block* block = new (memory) Block{std::move(payload), {1}, take(std::move(reservation))};
    return SharedBacking(block);
  }

  // The storage plan's last piece for each modular instrument.
  static SharedBacking new_empty(
      std::optional<SynthesisReservation> reservation) requires std::same_as<Payload, NoPayload> {
    return make(std::move(reservation), NoPayload{});
  }
  static SharedBacking new_grain_windows(std::optional<SynthesisReservation> reservation,
                                         GrainWindowValues values) requires std::same_as<Payload, GrainWindowValues> {
    return make(std::move(reservation), std::move(values));
  }

  SharedBacking(const SharedBacking& other) noexcept : block_(other.block_) { increment(); }
  SharedBacking(SharedBacking&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedBacking& operator=(SharedBacking other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~SharedBacking() { drop(); }

  // any thread; wait-free. Fatal when the count would pass 2^63 - 1.
  SharedBacking clone() const noexcept { return SharedBacking(*this); }

  const Payload& payload() const noexcept { return block_->payload; }
  std::uint64_t strong_count() const noexcept { return block_->count.load(std::memory_order_relaxed); }
  const void* budget_identity() const noexcept { return block_->reservation.budget_identity(); }
  const void* block() const noexcept { return block_; }

 private:
  friend struct SharedBackingProbe;
  explicit SharedBacking(Block* block) noexcept : block_(block) {}
  static SynthesisReservation take(std::optional<SynthesisReservation>&& reservation) noexcept {
    return reservation ? std::move(*reservation) : SynthesisReservation{};
  }

  void increment() const noexcept {
    std::uint64_t seen = block_->count.load(std::memory_order_relaxed);
    do {
      if (seen > detail::kMaxStrongCount - 1) detail::shared_count_overflow();
    } while (!block_->count.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed));
  }

  // The last handle takes the reservation out, destroys the payload, frees the
  // block and only then gives the reservation back, so the storage is with the
  // allocator before the budget's totals go down.
  void drop() noexcept {
    Block* block = std::exchange(block_, nullptr);
    if (!block || block->count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    {
      SynthesisReservation reservation = std::move(block->reservation);
      block->~Block();
      ::operator delete (block, kBlockAlign);
    }
  }

  Block* block_;
};

using EmptyBacking = SharedBacking<NoPayload>;
using GrainWindowBacking = SharedBacking<GrainWindowValues>;
// The identity backing of a modular instrument is the bare 32-byte head.
static_assert(EmptyBacking::block_size == 32);

// A plainly counted shared record holding a table of fixed-size entries and
// the optional reservation that paid for it. Its last owner frees the table
// storage first, then gives the reservation back, then frees the record.
template <class Entry>
class BudgetedSharedTable {
 public:
  // control thread; allocates
  static std::shared_ptr<const BudgetedSharedTable> make(std::optional<SynthesisReservation> reservation,
                                                         std::vector<Entry> entries) {
    return std::shared_ptr<const BudgetedSharedTable>(
        new BudgetedSharedTable(std::move(reservation), std::move(entries)));
  }
  BudgetedSharedTable(const BudgetedSharedTable&) = delete;
  BudgetedSharedTable& operator=(const BudgetedSharedTable&) = delete;
  ~BudgetedSharedTable() {
    std::vector<Entry>().swap(entries_);
    reservation_.reset();
  }

  std::span<const Entry> entries() const noexcept { return entries_; }
  const void* budget_identity() const noexcept { return reservation_ ? reservation_->budget_identity() : nullptr; }

 private:
  BudgetedSharedTable(std::optional<SynthesisReservation> reservation, std::vector<Entry> entries)
      : reservation_(std::move(reservation)), entries_(std::move(entries)) {}
  std::optional<SynthesisReservation> reservation_;
  std::vector<Entry> entries_;
};

// Shared read-only data that is counted (a backing), plain (an ordinary
// shared object without reservation) or absent.
template <class T>
class SharedHandle {
 public:
  SharedHandle() = default;
  explicit SharedHandle(SharedBacking<T> counted) : state_(std::move(counted)) {}
  explicit SharedHandle(std::shared_ptr<const T> plain) : state_(std::move(plain)) {}

  // The counted form clones with the checked increment.
  SharedHandle clone() const {
    SharedHandle out;
    if (const auto* counted = std::get_if<SharedBacking<T>>(&state_))
      out.state_ = counted->clone();
    else
      out.state_ = state_;
    return out;
  }

  // The budget a counted backing was reserved against; null otherwise.
  const void* budget_identity() const noexcept {
    const auto* counted = std::get_if<SharedBacking<T>>(&state_);
    return counted ? counted->budget_identity() : nullptr;
  }

  bool is_counted() const noexcept { return state_.index() == 1; }
  bool is_plain() const noexcept { return state_.index() == 2; }
  bool is_absent() const noexcept { return state_.index() == 0; }

  const T* get() const noexcept {
    if (const auto* counted = std::get_if<SharedBacking<T>>(&state_)) return &counted->payload();
    if (const auto* plain = std::get_if<std::shared_ptr<const T>>(&state_)) return plain->get();
    return nullptr;
  }

 private:
  std::variant<std::monostate, SharedBacking<T>, std::shared_ptr<const T>> state_;
};

// ---------------------------------------------------------------- sizes

namespace detail {
inline thread_local std::uint64_t probed_bytes = 0;

// An allocator that hands out a buffer of its own and notes what it was
// asked for: std::allocate_shared through it shows the size of the block
// std::make_shared allocates, without touching the heap (an empty allocator
// takes no room in the block).
template <class T>
struct SizeProbe {
  using value_type = T;
  SizeProbe() = default;
  template <class U>
  SizeProbe(const SizeProbe<U>&) noexcept {}
  T* allocate(std::size_t n) {
    alignas(T) static thread_local unsigned char storage[sizeof(T)];
    probed_bytes = n * sizeof(T);
    return reinterpret_cast<T*>(storage);
  }
  void deallocate(T*, std::size_t) noexcept {}
  template <class U>
  friend bool operator==(const SizeProbe&, const SizeProbe<U>&) noexcept {
    return true;
  }
};
}  // namespace detail

// The bytes of the one block std::make_shared<T>(args...) allocates (object
// and count together). T is built from `args` in a buffer of the probe's and
// destroyed again, so the arguments must not allocate. Any thread.
template <class T, class... Args>
std::uint64_t make_shared_bytes(Args&&... args) {
  { const auto probe = std::allocate_shared<T>(detail::SizeProbe<T>{}, std::forward<Args>(args)...); }
  return detail::probed_bytes;
}

}  // namespace corvina::dsp
