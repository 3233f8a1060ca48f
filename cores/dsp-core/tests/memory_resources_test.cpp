/*
 * Exercises the budget, its reservations and the storage tally, first in fixed scenarios and then
 * with two threads at once. Reservations made by a budget share its state, so each test follows
 * the same amounts in two places: the sizes that the holders report and the total that the budget
 * reports. Splits and transfers must keep that total, and drops must lower it. Most tables walk
 * one step past a limit in one amount at a time, so that bytes and allocations are checked apart.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "dsp/memory/resources.hpp"

namespace corvina::dsp {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// One budget walked through a sequence of requests; each row states what the
// request gives and the totals after it.
TEST(SynthesisMemoryBudget, ReserveScenarios) {
  struct Step {
    const char* name;
    StorageSize request;
    // Empty when the request must be granted.
    std::optional<SynthesisStorageError> error;
    StorageSize retained_after;
  };
  SynthesisMemoryBudget budget({100, 2});
  const Step steps[] = {
      {"first", {60, 1}, std::nullopt, {60, 1}},
      {"up to both limits", {40, 1}, std::nullopt, {100, 2}},
      {"zero at the limits", {0, 0}, std::nullopt, {100, 2}},
      {"one byte over", {1, 0}, SynthesisStorageError{StorageLimitExceeded{{100, 2}, {100, 2}, {1, 0}}}, {100, 2}},
      {"one allocation over",
       {0, 1},
       SynthesisStorageError{StorageLimitExceeded{{100, 2}, {100, 2}, {0, 1}}},
       {100, 2}},
  };
  // Keeps every granted reservation alive, so each row starts from the totals the rows before it
  // left.
  std::vector<SynthesisReservation> held;
  for (const Step& s : steps) {
    auto r = budget.reserve(s.request.bytes, s.request.allocations);
    if (s.error) {
      ASSERT_FALSE(r.has_value()) << s.name;
      EXPECT_EQ(r.error(), *s.error) << s.name;
      EXPECT_EQ(r.error().text(), "synthesis memory budget exceeded") << s.name;
    } else {
      ASSERT_TRUE(r.has_value()) << s.name;
      EXPECT_EQ(r->size(), s.request) << s.name;
      EXPECT_EQ(r->budget_identity(), budget.identity()) << s.name;
      held.push_back(std::move(*r));
    }
    EXPECT_EQ(budget.reserved(), s.retained_after) << s.name;
  }
  // Erasing the first element move-assigns the later ones down over it, so this also needs move
  // assignment to give back what its target held.
  held.erase(held.begin());  // the (60, 1) goes back
  EXPECT_EQ(budget.reserved(), (StorageSize{40, 1}));
  held.clear();
  EXPECT_EQ(budget.reserved(), (StorageSize{0, 0}));
}

TEST(SynthesisMemoryBudget, OverflowOfATotalIsCapacityOverflowNotALimit) {
  SynthesisMemoryBudget budget({100, 2});
  auto one = budget.reserve(1, 1);
  ASSERT_TRUE(one.has_value());
  // One held byte plus kMax wraps to 0, which is under the limit of 100. The overflow therefore
  // has to be found before the limits are compared.
  for (const StorageSize request : {StorageSize{kMax, 0}, StorageSize{0, kMax}}) {
    const auto r = budget.reserve(request.bytes, request.allocations);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), SynthesisStorageError{StorageLayoutError::CapacityOverflow});
    EXPECT_EQ(r.error().text(), "synthesis storage exceeds an addressable allocation layout");
  }
  EXPECT_EQ(budget.reserved(), (StorageSize{1, 1}));
  EXPECT_EQ(SynthesisStorageError{StorageLayoutError::InvalidShape}.text(),
            "synthesis storage does not match a valid construction shape");
}

TEST(SynthesisReservation, SplitOffTakesAtMostWhatIsHeld) {
  SynthesisMemoryBudget budget({1000, 4});
  auto whole = budget.reserve(800, 3);
  ASSERT_TRUE(whole.has_value());
  for (const StorageSize ask : {StorageSize{801, 0}, StorageSize{0, 4}}) {
    const auto refused = whole->split_off(ask.bytes, ask.allocations);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), StorageLayoutError::InvalidShape);
    EXPECT_EQ(whole->size(), (StorageSize{800, 3}));
  }
  auto part = whole->split_off(300, 1);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->budget_identity(), budget.identity());
  EXPECT_EQ(whole->size(), (StorageSize{500, 2}));
  // Taking everything is allowed and leaves a valid reservation of size zero, from which even one
  // more byte is refused.
  auto rest = whole->split_off(500, 2);  // the whole remainder
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(whole->size(), (StorageSize{0, 0}));
  EXPECT_EQ(whole->split_off(1, 0).error(), StorageLayoutError::InvalidShape);
  EXPECT_EQ(budget.reserved(), (StorageSize{800, 3}));  // splitting moves, never gives back
  { SynthesisReservation dropped = std::move(*part); }
  // 800 - 300 = 500 bytes and 3 - 1 = 2 allocations: only the dropped piece went back.
  EXPECT_EQ(budget.reserved(), (StorageSize{500, 2}));
}

TEST(SynthesisReservation, TransferChecksInOrder) {
  // The limits are at the top of the range so that the row with a target of kMax - 20 can be
  // reserved at all.
  SynthesisMemoryBudget budget({kMax, kMax});
  SynthesisMemoryBudget other({kMax, kMax});
  struct Case {
    const char* name;
    bool same_budget;
    StorageSize source, target, amount;
    // The first two codes are also the numeric values of the matching StorageLayoutError, which
    // the cast further down relies on.
    std::uint8_t check;  // 0 InvalidShape, 1 CapacityOverflow, 2 possible
  };
  // In the last row the target grows to kMax - 20 + 10 = kMax - 10, and source and target together
  // come to that same sum, so neither the transfer nor the reservations overflow.
  const Case cases[] = {
      {"moves", true, {10, 2}, {5, 1}, {10, 1}, 2},
      {"nothing", true, {10, 2}, {5, 1}, {0, 0}, 2},
      {"another budget although it fits", false, {10, 2}, {5, 1}, {1, 1}, 0},
      {"more bytes than held", true, {10, 2}, {5, 1}, {11, 0}, 0},
      {"more allocations than held", true, {10, 2}, {5, 1}, {0, 3}, 0},
      {"another budget wins over too much", false, {10, 2}, {5, 1}, {11, 0}, 0},
      {"target near the top still fits", true, {10, 2}, {kMax - 20, 1}, {10, 0}, 2},
  };
  for (const Case& c : cases) {
    auto source = budget.reserve(c.source.bytes, c.source.allocations);
    auto target = (c.same_budget ? budget : other).reserve(c.target.bytes, c.target.allocations);
    ASSERT_TRUE(source && target) << c.name;
    // Asked before the transfer, so that the forecast can be compared with what transfer_to then
    // does.
    EXPECT_EQ(source->can_transfer_to(*target, c.amount.bytes, c.amount.allocations), c.check) << c.name;
    EXPECT_EQ(source->size(), c.source) << c.name;  // the check changes nothing
    const auto moved = source->transfer_to(*target, c.amount.bytes, c.amount.allocations);
    if (c.check == 2) {
      ASSERT_TRUE(moved.has_value()) << c.name;
      EXPECT_EQ(source->size(),
                (StorageSize{c.source.bytes - c.amount.bytes, c.source.allocations - c.amount.allocations}))
          << c.name;
      EXPECT_EQ(target->size(),
                (StorageSize{c.target.bytes + c.amount.bytes, c.target.allocations + c.amount.allocations}))
          << c.name;
    } else {
      ASSERT_FALSE(moved.has_value()) << c.name;
      EXPECT_EQ(static_cast<std::uint8_t>(moved.error()), c.check) << c.name;
      // A refused transfer must leave both sides whole, with neither amount moved in part.
      EXPECT_EQ(source->size(), c.source) << c.name;
      EXPECT_EQ(target->size(), c.target) << c.name;
    }
  }
  // Source and target are destroyed at the end of each round, after transfers as well as refusals.
  EXPECT_EQ(budget.reserved(), (StorageSize{0, 0}));
}

TEST(SynthesisReservation, TargetOverflowIsCapacityOverflow) {
  // Only unaccounted reservations can hold amounts large enough to overflow.
  auto source = SynthesisReservation::unaccounted({10, 1});
  auto target = SynthesisReservation::unaccounted({kMax, 0});
  // kMax + 1 does not fit in the target's bytes. The answer is 1 and not 0, so two unaccounted
  // reservations count as having the same budget.
  EXPECT_EQ(source.can_transfer_to(target, 1, 0), 1);
  EXPECT_EQ(source.transfer_to(target, 1, 0).error(), StorageLayoutError::CapacityOverflow);
  auto full_count = SynthesisReservation::unaccounted({0, kMax});
  EXPECT_EQ(source.transfer_to(full_count, 0, 1).error(), StorageLayoutError::CapacityOverflow);
  EXPECT_EQ(source.size(), (StorageSize{10, 1}));
  // The target is full in bytes but holds no allocations, so moving one allocation alone still
  // fits.
  EXPECT_TRUE(source.transfer_to(target, 0, 1).has_value());
}

TEST(SynthesisMemoryBudget, EveryReservationHoldsAHandleToTheState) {
  std::optional<SynthesisMemoryBudget> watcher;
  std::optional<SynthesisReservation> kept;
  {
    SynthesisMemoryBudget budget({100, 1});
    watcher = budget;  // a second budget handle, to watch the count
    EXPECT_EQ(watcher->identity(), budget.identity());
    kept = std::move(*budget.reserve(50, 1));
    // The three are budget, watcher and kept. The temporary that kept was moved from no longer
    // counts.
    EXPECT_EQ(budget.handle_count(), 3u);
    auto zero = budget.reserve(0, 0);  // a zero reservation holds one too
    EXPECT_EQ(budget.handle_count(), 4u);
  }
  // budget and zero went with the block, which leaves watcher and kept.
  EXPECT_EQ(watcher->handle_count(), 2u);  // the creator is gone, the reservation keeps the state
  EXPECT_EQ(kept->budget_identity(), watcher->identity());
  auto piece = kept->split_off(20, 0);
  ASSERT_TRUE(piece.has_value());
  // A split piece holds a handle of its own beside the reservation it came from.
  EXPECT_EQ(watcher->handle_count(), 3u);
  kept.reset();
  { SynthesisReservation last = std::move(*piece); }
  // piece is still in scope but was moved from, so it holds no handle and only watcher is left.
  EXPECT_EQ(watcher->handle_count(), 1u);
  EXPECT_EQ(watcher->reserved(), (StorageSize{0, 0}));
}

// The statement runs in a child process, so its abort does not end the other tests. The byte
// buffer has no destructor of its own, which is why the second release is made by an explicit
// destructor call: it takes 60 bytes from a total that is already back at 0.
TEST(SynthesisReservationDeathTest, ReleasingTwiceIsFatal) {
  // A holder copied bytewise (a broken invariant) releases the same amount
  // twice: the second release would take the totals below zero.
  EXPECT_DEATH(
      {
        SynthesisMemoryBudget budget({100, 2});
        alignas(SynthesisReservation) unsigned char copy[sizeof(SynthesisReservation)];
        {
          auto r = budget.reserve(60, 1);
          std::memcpy(copy, static_cast<void*>(&*r), sizeof copy);
          auto other = budget.reserve(0, 0);  // keeps the state alive past both
        }
        std::launder(reinterpret_cast<SynthesisReservation*>(copy))->~SynthesisReservation();
      },
      "each synthesis reservation is released exactly once");
}

// Two threads reserve, split, transfer and drop at random, and hand some
// reservations to the other thread to drop there; at the end all is given
// back and no total ever passed its limit.
TEST(BudgetThreads, RandomOperationsEndAtZero) {
  constexpr ResourceLimits limits{1 << 20, 4096};
  SynthesisMemoryBudget budget(limits);
  std::mutex exchange_lock;
  std::vector<SynthesisReservation> exchange;
  // Each thread works on its own list without a lock. Only the exchange list is guarded by the
  // mutex, while the budget is used by both threads directly.
  auto worker = [&](unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<SynthesisReservation> mine;
    for (int op = 0; op < 100000; ++op) {
      const unsigned kind = rng() % 6;
      // An empty list always leads to a reservation, so the branches below may index mine freely.
      if (kind <= 1 || mine.empty()) {
        auto r = budget.reserve(rng() % 2048, rng() % 3);
        if (r)
          mine.push_back(std::move(*r));
        else
          EXPECT_FALSE(r.error().is_layout());
      } else if (kind == 2) {
        auto& from = mine[rng() % mine.size()];
        const StorageSize s = from.size();
        // The remainder is taken of size + 1, so a split can take anything from nothing to the
        // whole.
        auto piece =
            from.split_off(s.bytes ? rng() % (s.bytes + 1) : 0, s.allocations ? rng() % (s.allocations + 1) : 0);
        // A failed assertion here returns from this worker only; the other thread goes on.
        ASSERT_TRUE(piece.has_value());
        // This may reallocate mine, so the reference from must not be used after it.
        mine.push_back(std::move(*piece));
      } else if (kind == 3 && mine.size() >= 2) {
        auto& from = mine[rng() % mine.size()];
        auto& to = mine[rng() % mine.size()];
        // Two draws may pick the same element, and a transfer to itself is skipped.
        if (&from != &to) {
          ASSERT_TRUE(from.transfer_to(to, from.size().bytes / 2, from.size().allocations).has_value());
        }
      } else if (kind == 4) {
        std::lock_guard guard(exchange_lock);
        exchange.push_back(std::move(mine.back()));
        mine.pop_back();
      } else {
        // Reached by kind 5, and by kind 3 when only one reservation is held. A reservation taken
        // from the exchange is destroyed at the end of this branch, after the lock is released; if
        // there was none, one of the thread's own is dropped instead.
        std::optional<SynthesisReservation> theirs;
        {
          std::lock_guard guard(exchange_lock);
          if (!exchange.empty()) {
            theirs = std::move(exchange.back());
            exchange.pop_back();
          }
        }
        if (!theirs) mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(rng() % mine.size()));
      }
      // Looks at the totals now and then while the other thread may be changing them, so only the
      // limits can be checked and not an exact sum.
      if (op % 1024 == 0) {
        const StorageSize now = budget.reserved();
        EXPECT_LE(now.bytes, limits.maximum_bytes);
        EXPECT_LE(now.allocations, limits.maximum_allocations);
      }
    }
  };
  std::thread a(worker, 1u);
  std::thread b(worker, 2u);
  a.join();
  b.join();
  // Each worker's own list went when it returned, but reservations nobody picked up are still in
  // the exchange and count until they are cleared.
  exchange.clear();
  EXPECT_EQ(budget.reserved(), (StorageSize{0, 0}));
}

TEST(StorageTally, BlocksArraysAndOverflow) {
  // Bytes are 10 + 3 * 8 + 5 = 39, and allocations are 1 for the block, 1 for the array and 2 from
  // the added size, 4 in all.
  const auto total = StorageTally{}.block(10).block(0).array(3, 8).array(0, 8).add({5, 2}).total();
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(*total, (StorageSize{39, 4})) << "empty blocks and arrays take no allocation";
  // The product is 2^70, which does not fit in 64 bits.
  EXPECT_EQ(StorageTally{}.array(std::uint64_t{1} << 40, std::uint64_t{1} << 30).total().error(),
            StorageLayoutError::CapacityOverflow);
  EXPECT_EQ(StorageTally{}.block(UINT64_MAX).block(1).total().error(), StorageLayoutError::CapacityOverflow);
  // Here the bytes fit and the count of allocations overflows.
  EXPECT_EQ(StorageTally{}.add({0, UINT64_MAX}).block(1).total().error(), StorageLayoutError::CapacityOverflow);
}

TEST(StorageSize, DebugForm) { EXPECT_EQ(debug_form(StorageSize{12, 3}), "StorageSize { bytes: 12, allocations: 3 }"); }

}  // namespace
}  // namespace corvina::dsp
