/*
 * Checks how a budget of bytes and allocations is charged and paid back. A reservation taken from
 * the budget counts against both limits until it is released or destroyed, and moving or splitting
 * it changes who holds the amount but not the total. Refused requests must name their cause and
 * leave the totals as they were.
 */
#include "dsp/memory_budget.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvina::dsp {
namespace {

TEST(SynthesisMemoryBudget, ReservationsAreGivenBackOnceWhenDestroyed) {
  SynthesisMemoryBudget budget({1000, 4});
  {
    auto a = budget.reserve(600, 1);
    ASSERT_TRUE(a.has_value());
    auto b = budget.reserve(400, 3);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(budget.reserved(), (StorageSize{1000, 4}));
    a->release();
    a->release();  // a second release gives nothing back
    EXPECT_EQ(budget.reserved(), (StorageSize{400, 3}));
    // The move carries the charge along, so the total stays. Both b and moved are destroyed at the
    // end of the block, and only one of them may give the 400 bytes back.
    SynthesisReservation moved = std::move(*b);
    EXPECT_EQ(budget.reserved(), (StorageSize{400, 3}));
  }
  EXPECT_EQ(budget.reserved(), (StorageSize{0, 0}));
}

TEST(SynthesisMemoryBudget, RefusesPastEitherLimitWithTheAmounts) {
  SynthesisMemoryBudget budget({1000, 2});
  auto held = budget.reserve(700, 1);
  ASSERT_TRUE(held.has_value());
  const struct {
    std::uint64_t bytes, allocations;
  } refused[] = {{301, 1}, {0, 2}};
  for (const auto& r : refused) {
    const auto result = budget.reserve(r.bytes, r.allocations);
    ASSERT_FALSE(result.has_value());
    ASSERT_FALSE(result.error().is_layout());
    const auto& limit = std::get<StorageLimitExceeded>(result.error().cause);
    EXPECT_EQ(limit.limits, (ResourceLimits{1000, 2}));
    EXPECT_EQ(limit.retained, (StorageSize{700, 1}));
    EXPECT_EQ(limit.required, (StorageSize{r.bytes, r.allocations}));
    EXPECT_EQ(result.error().text(), "synthesis memory budget exceeded");
  }
  // Exactly at the limit passes.
  EXPECT_TRUE(budget.reserve(300, 1).has_value());
  // The reservation just granted was a temporary and has already been given back.
  EXPECT_EQ(budget.reserved(), (StorageSize{700, 1}));
}

TEST(SynthesisMemoryBudget, OverflowingTotalIsALayoutError) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  SynthesisMemoryBudget budget({max, max});
  auto held = budget.reserve(10, 1);
  ASSERT_TRUE(held.has_value());
  // 10 + max wraps to 9, which would look well within the limits if only the wrapped sum were
  // compared.
  const auto result = budget.reserve(max, 0);
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(result.error().is_layout());
  EXPECT_EQ(std::get<StorageLayoutError>(result.error().cause), StorageLayoutError::CapacityOverflow);
  EXPECT_EQ(result.error().text(), "synthesis storage exceeds an addressable allocation layout");
  EXPECT_EQ(text(StorageLayoutError::InvalidShape), "synthesis storage does not match a valid construction shape");
}

TEST(SynthesisReservation, SplitOffMovesPartOrNothing) {
  SynthesisMemoryBudget budget({1000, 4});
  auto whole = budget.reserve(800, 3);
  ASSERT_TRUE(whole.has_value());
  // Each request exceeds one amount only, and neither may take the part that would fit.
  EXPECT_FALSE(whole->split_off(801, 1).has_value());
  EXPECT_FALSE(whole->split_off(1, 4).has_value());
  EXPECT_EQ(whole->size(), (StorageSize{800, 3}));
  auto part = whole->split_off(300, 1);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(whole->size(), (StorageSize{500, 2}));
  EXPECT_EQ(part->size(), (StorageSize{300, 1}));
  EXPECT_EQ(budget.reserved(), (StorageSize{800, 3}));
  part->release();
  EXPECT_EQ(budget.reserved(), (StorageSize{500, 2}));
}

TEST(SynthesisReservation, OutlivesItsBudgetHandle) {
  std::optional<SynthesisReservation> kept;
  {
    SynthesisMemoryBudget budget({100, 1});
    // The handle goes away at the end of this block while the reservation lives on.
    kept = std::move(*budget.reserve(50, 1));
  }
  EXPECT_EQ(kept->size(), (StorageSize{50, 1}));
  kept.reset();  // releases into the shared state the reservation still holds
}

TEST(StorageSize, DebugForm) {
  EXPECT_EQ(debug_form(StorageSize{12, 3}), "StorageSize { bytes: 12, allocations: 3 }");
}

}  // namespace
}  // namespace corvina::dsp
