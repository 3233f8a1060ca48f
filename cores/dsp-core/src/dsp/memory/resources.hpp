#pragma once
// The synthesis memory budget: builders reserve exactly what they will
// allocate before they allocate it; a reservation gives its amount back once,
// when its holder is destroyed. Reserving and releasing lock the budget for
// the arithmetic only: control threads, never the audio thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvina::dsp {

enum class StorageLayoutError : std::uint8_t {
  InvalidShape = 0,
  CapacityOverflow = 1,
};

std::string_view text(StorageLayoutError error) noexcept;

struct ResourceLimits {
  std::uint64_t maximum_bytes = 0;
  std::uint64_t maximum_allocations = 0;
  friend bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};

struct StorageSize {
  std::uint64_t bytes = 0;
  std::uint64_t allocations = 0;
  friend bool operator==(const StorageSize&, const StorageSize&) = default;
};

// Debug form: "StorageSize { bytes: 1, allocations: 2 }".
std::string debug_form(const StorageSize& size);

// What a builder is about to allocate, summed before it allocates: blocks
// (one allocation each, none for an empty one) and whole sizes. An overflow
// anywhere is kept and reported by `total` as CapacityOverflow. Any thread.
class StorageTally {
 public:
  StorageTally& block(std::uint64_t bytes) noexcept;
  // One block of `count` elements of `element_bytes` each.
  StorageTally& array(std::uint64_t count, std::uint64_t element_bytes) noexcept;
  StorageTally& add(StorageSize size) noexcept;
  std::expected<StorageSize, StorageLayoutError> total() const noexcept;

 private:
  StorageSize size_{};
  bool overflow_ = false;
};

struct StorageLimitExceeded {
  ResourceLimits limits;
  StorageSize retained;
  StorageSize required;
  friend bool operator==(const StorageLimitExceeded&, const StorageLimitExceeded&) = default;
};

// `Layout` or `LimitExceeded`.
struct SynthesisStorageError {
  std::variant<StorageLayoutError, StorageLimitExceeded> cause;

  bool is_layout() const noexcept { return cause.index() == 0; }
  std::string text() const;
  friend bool operator==(const SynthesisStorageError&, const SynthesisStorageError&) = default;
};

struct SynthesisBudgetState;

namespace detail {
// A counted handle to one budget state. The count is changed atomically; an
// increment that would overflow ends the process.
class BudgetHandle {
 public:
  BudgetHandle() = default;
  explicit BudgetHandle(SynthesisBudgetState* adopted) noexcept : state_(adopted) {}
  BudgetHandle(const BudgetHandle& other) noexcept;
  BudgetHandle(BudgetHandle&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }
  BudgetHandle& operator=(BudgetHandle other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BudgetHandle() { reset(); }
  void reset() noexcept;
  SynthesisBudgetState* get() const noexcept { return state_; }

 private:
  SynthesisBudgetState* state_ = nullptr;
};
}  // namespace detail

// An amount held against one budget, or an unaccounted amount when built
// without one. Move-only; the destructor gives the amount back exactly once.
class SynthesisReservation {
 public:
  // An unaccounted reservation (no budget in force).
  SynthesisReservation() = default;
  static SynthesisReservation unaccounted(StorageSize size) noexcept;
  SynthesisReservation(SynthesisReservation&& other) noexcept;
  SynthesisReservation& operator=(SynthesisReservation&& other) noexcept;
  SynthesisReservation(const SynthesisReservation&) = delete;
  SynthesisReservation& operator=(const SynthesisReservation&) = delete;
  ~SynthesisReservation();

  StorageSize size() const noexcept { return size_; }
  bool holds_budget() const noexcept { return budget_.get() != nullptr; }
  // The budget this was reserved against (null without one), for admission
  // checks.
  const void* budget_identity() const noexcept { return budget_.get(); }

  // Moves that part into a new reservation of the same budget; InvalidShape,
  // with nothing moved, when this one holds less. No lock.
  std::expected<SynthesisReservation, StorageLayoutError> split_off(std::uint64_t bytes, std::uint64_t allocations);

  // Moves that part into `target`, which must belong to the same budget:
  // InvalidShape for another budget or when this holds less, CapacityOverflow
  // when the target's amounts would overflow; nothing moved on an error.
  std::expected<void, StorageLayoutError> transfer_to(SynthesisReservation& target, std::uint64_t bytes,
                                                      std::uint64_t allocations);
  // The same checks, changing nothing: the error's byte (0 or 1), or 2 when
  // the transfer is possible.
  std::uint8_t can_transfer_to(const SynthesisReservation& target, std::uint64_t bytes,
                               std::uint64_t allocations) const noexcept;

 private:
  friend class SynthesisMemoryBudget;
  SynthesisReservation(detail::BudgetHandle budget, StorageSize size) noexcept;
  void release() noexcept;
  detail::BudgetHandle budget_;
  StorageSize size_{};
};

// A counted shared handle: copies name the same budget; its state lives until
// the last handle and the last reservation are gone.
class SynthesisMemoryBudget {
 public:
  explicit SynthesisMemoryBudget(ResourceLimits limits);

  ResourceLimits limits() const noexcept;
  // The retained totals: the sum of all live reservations.
  StorageSize reserved() const;
  const void* identity() const noexcept { return handle_.get(); }
  // Live handles to the state: budget copies plus live reservations.
  std::uint64_t handle_count() const noexcept;

  // any control thread; locks the budget; never the audio thread
  std::expected<SynthesisReservation, SynthesisStorageError> reserve(std::uint64_t bytes,
                                                                     std::uint64_t allocations) const;

  // The budget a reservation was made against, so that its holder can reserve
  // more from it later; none for an unaccounted reservation. Any thread.
  static std::optional<SynthesisMemoryBudget> of(const SynthesisReservation& reservation) noexcept;

 private:
  explicit SynthesisMemoryBudget(detail::BudgetHandle handle) noexcept : handle_(std::move(handle)) {}
  detail::BudgetHandle handle_;
};

}  // namespace corvina::dsp
