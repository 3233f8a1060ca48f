#pragma once
// The synthesis memory budget: builders reserve exactly what they will
// allocate before they allocate it; a reservation gives its amount back once,
// when its holder is destroyed. Control threads only, never the audio thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace corvina::dsp {

enum class StorageLayoutError : std::uint8_t {
  InvalidShape,
  CapacityOverflow,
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

class SynthesisMemoryBudget;
namespace detail {
struct BudgetState;
}

// An amount held against one budget. Move-only; destruction (or release())
// gives the amount back exactly once.
class SynthesisReservation {
 public:
  SynthesisReservation() = default;
  SynthesisReservation(SynthesisReservation&& other) noexcept;
  SynthesisReservation& operator=(SynthesisReservation&& other) noexcept;
  SynthesisReservation(const SynthesisReservation&) = delete;
  SynthesisReservation& operator=(const SynthesisReservation&) = delete;
  ~SynthesisReservation();

  StorageSize size() const noexcept { return size_; }
  bool holds_budget() const noexcept { return state_ != nullptr; }

  // control thread; locks the budget
  void release() noexcept;

  // Moves that part into a new reservation of the same budget; refused, with
  // nothing moved, when this one holds less.
  std::optional<SynthesisReservation> split_off(std::uint64_t bytes, std::uint64_t allocations);

 private:
  friend class SynthesisMemoryBudget;
  SynthesisReservation(std::shared_ptr<detail::BudgetState> state, StorageSize size) noexcept;
  std::shared_ptr<detail::BudgetState> state_;
  StorageSize size_{};
};

// A shared handle: copies name the same budget; its state lives until the last
// handle and the last reservation are gone.
class SynthesisMemoryBudget {
 public:
  explicit SynthesisMemoryBudget(ResourceLimits limits);

  ResourceLimits limits() const noexcept;
  StorageSize reserved() const;
  // Identity of the shared budget, for admission checks.
  const void* identity() const noexcept { return state_.get(); }

  // any control thread; locks the budget; never the audio thread
  std::expected<SynthesisReservation, SynthesisStorageError> reserve(std::uint64_t bytes,
                                                                     std::uint64_t allocations) const;

 private:
  std::shared_ptr<detail::BudgetState> state_;
};

}  // namespace corvina::dsp
