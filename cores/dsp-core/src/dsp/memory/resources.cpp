/*
 * Keeps an account of bytes and allocations against fixed limits; it allocates none of the storage
 * it counts. A caller sums its needs in a tally, asks the budget to reserve the total, and gets a
 * reservation that subtracts its amount again on release. Budgets and reservations share one heap
 * state through counted handles, so whichever goes last frees it. The mutex guards only the
 * retained totals, while the handle count is atomic. Splitting and transferring leave the retained
 * sum unchanged and so skip the lock.
 */
#include "dsp/memory/resources.hpp"

#include <atomic>
#include <limits>
#include <mutex>

#include "sync/fatal.hpp"
#include "sync/text.hpp"

namespace corvina::dsp {

// The limits are only read after construction, so they need no lock. The count starts at 1 for the
// handle that adopts the new state.
struct SynthesisBudgetState {
  ResourceLimits limits;
  std::mutex lock;
  StorageSize retained;  // guarded by lock
  std::atomic<std::uint64_t> handles{1};
};

namespace detail {

// Copying an empty handle yields another empty one and counts nothing.
BudgetHandle::BudgetHandle(const BudgetHandle& other) noexcept : state_(other.state_) {
  if (!state_) return;
  // Relaxed is enough for an increment from a live handle.
  if (state_->handles.fetch_add(1, std::memory_order_relaxed) == std::numeric_limits<std::uint64_t>::max())
    sync::fatal("synthesis memory budget handle count overflow");
}

void BudgetHandle::reset() noexcept {
  SynthesisBudgetState* state = state_;
  // Cleared before the decrement, so a second reset or the destructor finds null and cannot count
  // down twice.
  state_ = nullptr;
  // The release pairs with the acquire of the last owner, so every change made
  // through other handles happens before the state is freed.
  if (state && state->handles.fetch_sub(1, std::memory_order_acq_rel) == 1) delete state;
}

}  // namespace detail

std::string_view text(StorageLayoutError error) noexcept {
  switch (error) {
    case StorageLayoutError::InvalidShape:
      return "synthesis storage does not match a valid construction shape";
    case StorageLayoutError::CapacityOverflow:
      return "synthesis storage exceeds an addressable allocation layout";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "synthesis storage does not match a valid construction shape";
}

std::string debug_form(const StorageSize& size) {
  return sync::fill("StorageSize { bytes: {}, allocations: {} }", size.bytes, size.allocations);
}

StorageTally& StorageTally::block(std::uint64_t bytes) noexcept {
  if (bytes == 0) return *this;
  return add(StorageSize{bytes, 1});
}

// A zero count or element size ends in an empty block and adds no allocation: array(4, 8) then
// array(0, 8) totals 32 bytes in 1 allocation.
StorageTally& StorageTally::array(std::uint64_t count, std::uint64_t element_bytes) noexcept {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, element_bytes, &bytes)) {
    overflow_ = true;
    return *this;
  }
  return block(bytes);
}

StorageTally& StorageTally::add(StorageSize size) noexcept {
  // After an overflow the sums hold wrapped or partial values. The flag is never cleared, so
  // total() does not hand them out.
  if (__builtin_add_overflow(size_.bytes, size.bytes, &size_.bytes) ||
      __builtin_add_overflow(size_.allocations, size.allocations, &size_.allocations))
    overflow_ = true;
  return *this;
}

std::expected<StorageSize, StorageLayoutError> StorageTally::total() const noexcept {
  if (overflow_) return std::unexpected(StorageLayoutError::CapacityOverflow);
  return size_;
}

std::string SynthesisStorageError::text() const {
  // The qualifier is needed because this member hides the free function of the same name.
  if (const auto* layout = std::get_if<StorageLayoutError>(&cause)) return std::string(dsp::text(*layout));
  return "synthesis memory budget exceeded";
}

// ---------------------------------------------------------------- reservation

SynthesisReservation::SynthesisReservation(detail::BudgetHandle budget, StorageSize size) noexcept
    : budget_(std::move(budget)), size_(size) {}

SynthesisReservation SynthesisReservation::unaccounted(StorageSize size) noexcept {
  return SynthesisReservation(detail::BudgetHandle{}, size);
}

SynthesisReservation::SynthesisReservation(SynthesisReservation&& other) noexcept
    : budget_(std::move(other.budget_)), size_(other.size_) {
  // With no budget and a zero size, the source's destructor gives nothing back.
  other.size_ = {};
}

// The amount already held is returned first; without the self check, that release would wipe the
// very amount being moved.
SynthesisReservation& SynthesisReservation::operator=(SynthesisReservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    size_ = other.size_;
    other.size_ = {};
  }
  return *this;
}

SynthesisReservation::~SynthesisReservation() { release(); }

// Safe to repeat: the first call leaves no budget and a zero size. With 160 bytes retained,
// releasing 60 leaves 100.
void SynthesisReservation::release() noexcept {
  SynthesisBudgetState* state = budget_.get();
  if (!state) {
    size_ = {};
    return;
  }
  {
    std::unique_lock guard(state->lock);
    const StorageSize retained = state->retained;
    if (retained.bytes < size_.bytes || retained.allocations < size_.allocations) {
      guard.unlock();
      sync::fatal("each synthesis reservation is released exactly once");
    }
    state->retained = {retained.bytes - size_.bytes, retained.allocations - size_.allocations};
  }
  size_ = {};
  // Done after the guard's scope ends, since dropping the last handle destroys the mutex along
  // with the state.
  budget_.reset();
}

std::expected<SynthesisReservation, StorageLayoutError> SynthesisReservation::split_off(std::uint64_t bytes,
                                                                                        std::uint64_t allocations) {
  if (bytes > size_.bytes || allocations > size_.allocations) return std::unexpected(StorageLayoutError::InvalidShape);
  size_.bytes -= bytes;
  size_.allocations -= allocations;
  // The new part holds its own counted handle, so it may outlive this reservation. Splitting an
  // unaccounted one gives another unaccounted one.
  return SynthesisReservation(budget_, StorageSize{bytes, allocations});
}

std::uint8_t SynthesisReservation::can_transfer_to(const SynthesisReservation& target, std::uint64_t bytes,
                                                   std::uint64_t allocations) const noexcept {
  // Two unaccounted reservations both hold null and so count as the same budget.
  if (budget_.get() != target.budget_.get()) return static_cast<std::uint8_t>(StorageLayoutError::InvalidShape);
  if (bytes > size_.bytes || allocations > size_.allocations)
    return static_cast<std::uint8_t>(StorageLayoutError::InvalidShape);
  std::uint64_t sum;
  if (__builtin_add_overflow(target.size_.bytes, bytes, &sum) ||
      __builtin_add_overflow(target.size_.allocations, allocations, &sum))
    return static_cast<std::uint8_t>(StorageLayoutError::CapacityOverflow);
  return 2;
}

std::expected<void, StorageLayoutError> SynthesisReservation::transfer_to(SynthesisReservation& target,
                                                                          std::uint64_t bytes,
                                                                          std::uint64_t allocations) {
  // Every check comes before the first change, so the arithmetic below can neither underflow nor
  // wrap.
  const std::uint8_t check = can_transfer_to(target, bytes, allocations);
  if (check != 2) return std::unexpected(static_cast<StorageLayoutError>(check));
  size_.bytes -= bytes;
  size_.allocations -= allocations;
  target.size_.bytes += bytes;
  target.size_.allocations += allocations;
  return {};
}

// ---------------------------------------------------------------- budget

SynthesisMemoryBudget::SynthesisMemoryBudget(ResourceLimits limits)
    : handle_(new SynthesisBudgetState{.limits = limits, .lock = {}, .retained = {}, .handles = {1}}) {}

ResourceLimits SynthesisMemoryBudget::limits() const noexcept { return handle_.get()->limits; }

// A snapshot that other threads may change at once; it orders no other memory access.
std::uint64_t SynthesisMemoryBudget::handle_count() const noexcept {
  return handle_.get()->handles.load(std::memory_order_relaxed);
}

std::optional<SynthesisMemoryBudget> SynthesisMemoryBudget::of(const SynthesisReservation& reservation) noexcept {
  if (!reservation.holds_budget()) return std::nullopt;
  return SynthesisMemoryBudget(reservation.budget_);
}

StorageSize SynthesisMemoryBudget::reserved() const {
  SynthesisBudgetState* state = handle_.get();
  std::lock_guard guard(state->lock);
  return state->retained;
}

// Check and update share one lock, so concurrent callers cannot jointly pass a limit. Reaching a
// limit exactly is allowed: with a maximum of 100 bytes and 60 retained, 40 succeeds, while 41
// fails and leaves 60.
std::expected<SynthesisReservation, SynthesisStorageError> SynthesisMemoryBudget::reserve(
    std::uint64_t bytes, std::uint64_t allocations) const {
  SynthesisBudgetState* state = handle_.get();
  {
    std::lock_guard guard(state->lock);
    const StorageSize retained = state->retained;
    StorageSize total;
    if (__builtin_add_overflow(retained.bytes, bytes, &total.bytes) ||
        __builtin_add_overflow(retained.allocations, allocations, &total.allocations))
      return std::unexpected(SynthesisStorageError{StorageLayoutError::CapacityOverflow});
    if (total.bytes > state->limits.maximum_bytes || total.allocations > state->limits.maximum_allocations)
      return std::unexpected(
          SynthesisStorageError{StorageLimitExceeded{state->limits, retained, StorageSize{bytes, allocations}}});
    state->retained = total;
  }
  return SynthesisReservation(handle_, StorageSize{bytes, allocations});
}

}  // namespace corvina::dsp
