/*
 * Keeps the running total of bytes and allocations promised against fixed limits. A budget handle
 * and its reservations share one state object, whose mutex guards the total. Reserving adds to the
 * total under the lock and returns a reservation that owns that amount; releasing it subtracts the
 * same amount. Moving or splitting a reservation leaves the total alone, so neither takes the
 * lock.
 */
#include "dsp/memory_budget.hpp"

#include <mutex>

#include "sync/text.hpp"

namespace corvina::dsp {

namespace detail {
struct BudgetState {
  ResourceLimits limits;
  mutable std::mutex lock;
  StorageSize reserved;
};
}  // namespace detail

std::string_view text(StorageLayoutError error) noexcept {
  switch (error) {
    case StorageLayoutError::InvalidShape:
      return "synthesis storage does not match a valid construction shape";
    case StorageLayoutError::CapacityOverflow:
      return "synthesis storage exceeds an addressable allocation layout";
  }
  return "synthesis storage does not match a valid construction shape";
}

std::string debug_form(const StorageSize& size) {
  return sync::fill("StorageSize { bytes: {}, allocations: {} }", size.bytes, size.allocations);
}

std::string SynthesisStorageError::text() const {
  if (const auto* layout = std::get_if<StorageLayoutError>(&cause)) return std::string(dsp::text(*layout));
  return "synthesis memory budget exceeded";
}

SynthesisReservation::SynthesisReservation(std::shared_ptr<detail::BudgetState> state, StorageSize size) noexcept
    : state_(std::move(state)), size_(size) {}

SynthesisReservation::SynthesisReservation(SynthesisReservation&& other) noexcept
    : state_(std::move(other.state_)), size_(other.size_) {
  // The moved shared pointer is already null, which makes the source's later release a no-op;
  // clearing the size keeps size() from still reporting the amount.
  other.size_ = {};
}

SynthesisReservation& SynthesisReservation::operator=(SynthesisReservation&& other) noexcept {
  if (this != &other) {
    // The amount held so far goes back first, since overwriting state_ would leave it counted in
    // the budget for good.
    release();
    state_ = std::move(other.state_);
    size_ = other.size_;
    other.size_ = {};
  }
  return *this;
}

SynthesisReservation::~SynthesisReservation() { release(); }

void SynthesisReservation::release() noexcept {
  if (!state_) return;
  {
    // The guard's scope ends before state_.reset(), because that reset may destroy the state and
    // its mutex, which must not be locked then.
    std::lock_guard guard(state_->lock);
    state_->reserved.bytes -= size_.bytes;
    state_->reserved.allocations -= size_.allocations;
  }
  state_.reset();
  size_ = {};
}

std::optional<SynthesisReservation> SynthesisReservation::split_off(std::uint64_t bytes, std::uint64_t allocations) {
  if (!state_ || bytes > size_.bytes || allocations > size_.allocations) return std::nullopt;
  size_.bytes -= bytes;
  size_.allocations -= allocations;
  // Both parts together still equal the old amount: splitting 30 bytes off 100 leaves 70 here, and
  // the budget's total stays right.
  return SynthesisReservation(state_, StorageSize{bytes, allocations});
}

SynthesisMemoryBudget::SynthesisMemoryBudget(ResourceLimits limits)
    : state_(std::make_shared<detail::BudgetState>()) {
  state_->limits = limits;
}

ResourceLimits SynthesisMemoryBudget::limits() const noexcept { return state_->limits; }

StorageSize SynthesisMemoryBudget::reserved() const {
  std::lock_guard guard(state_->lock);
  return state_->reserved;
}

std::expected<SynthesisReservation, SynthesisStorageError> SynthesisMemoryBudget::reserve(
    std::uint64_t bytes, std::uint64_t allocations) const {
  std::lock_guard guard(state_->lock);
  const StorageSize retained = state_->reserved;
  StorageSize total;
  // Checked before the limits, as a wrapped sum could look small enough to pass.
  if (__builtin_add_overflow(retained.bytes, bytes, &total.bytes) ||
      __builtin_add_overflow(retained.allocations, allocations, &total.allocations))
    return std::unexpected(SynthesisStorageError{StorageLayoutError::CapacityOverflow});
  // Reaching a limit exactly is allowed: with a maximum of 100 bytes and 60 reserved, 40 succeeds
  // but 50 is refused and the total stays 60.
  if (total.bytes > state_->limits.maximum_bytes || total.allocations > state_->limits.maximum_allocations)
    return std::unexpected(SynthesisStorageError{
        StorageLimitExceeded{state_->limits, retained, StorageSize{bytes, allocations}}});
  state_->reserved = total;
  return SynthesisReservation(state_, StorageSize{bytes, allocations});
}

}  // namespace corvina::dsp
