/*
 * Checks counted backings, handles and tables against a SynthesisMemoryBudget: a reservation is
 * taken from the budget, moved into the object, and must stay counted in reserved() until the
 * payload has been destroyed. Watched payloads read the budget in their destructors, which turns
 * the order of destruction into numbers a test can compare. A budget has to be declared before the
 * handles that use it, so that it outlives them and can still be read once the last one is gone.
 * Death tests cover the exact-size rule and the ceiling of the strong count, and a threaded test
 * covers concurrent clones and drops.
 */
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "dsp/memory/shared.hpp"

namespace corvina::dsp {

// Writes the strong count directly, because cloning up to 2^63 is not practical. A test that uses
// it must put back the true number of live handles before they are destroyed, or the block would
// be freed at the wrong time.
struct SharedBackingProbe {
  template <class P>
  static void set_count(const SharedBacking<P>& backing, std::uint64_t count) {
    backing.block_->count.store(count);
  }
};

namespace {

// Records what the budget retained when the payload was destroyed.
struct WatchedPayload {
  // Null marks a moved-from payload, whose destructor then records nothing.
  const SynthesisMemoryBudget* budget = nullptr;
  StorageSize* seen_at_destruction = nullptr;
  WatchedPayload(const SynthesisMemoryBudget* b, StorageSize* seen) : budget(b), seen_at_destruction(seen) {}
  // Clearing the source keeps the temporary passed to make() silent. Otherwise its destructor
  // would write to seen at the end of that statement, and the check that the payload is still
  // alive would fail.
  WatchedPayload(WatchedPayload&& o) noexcept
      : budget(std::exchange(o.budget, nullptr)), seen_at_destruction(o.seen_at_destruction) {}
  ~WatchedPayload() {
    if (budget) *seen_at_destruction = budget->reserved();
  }
};

TEST(SharedBacking, LastHandleFreesThePayloadThenGivesBackExactlyTheBlock) {
  using Backing = SharedBacking<WatchedPayload>;
  SynthesisMemoryBudget budget({10000, 10});
  // Reserves 100 bytes and one allocation more than the block needs. Splitting off {block_size, 1}
  // leaves {100, 1} in whole, and that remainder is what must still be counted at the end.
  auto whole = budget.reserve(Backing::block_size + 100, 2);
  ASSERT_TRUE(whole.has_value());
  StorageSize seen{};
  {
    auto piece = whole->split_off(Backing::block_size, 1);
    ASSERT_TRUE(piece.has_value());
    // The piece moves into the backing, so the total in the budget does not change here; it is
    // only held by another owner.
    Backing first = Backing::make(std::move(*piece), WatchedPayload(&budget, &seen));
    EXPECT_EQ(first.budget_identity(), budget.identity());
    Backing second = first.clone();
    EXPECT_EQ(second.block(), first.block());
    EXPECT_EQ(first.strong_count(), 2u);
    { Backing dropped = std::move(first); }
    // Moving first into dropped passes its reference on without adding one, so the count stays 2
    // and falls to 1 when dropped goes out of scope.
    EXPECT_EQ(second.strong_count(), 1u);
    EXPECT_EQ(seen, (StorageSize{}));  // still alive
    EXPECT_EQ(budget.reserved(), (StorageSize{Backing::block_size + 100, 2}));
  }
  // The payload went while the backing's reservation was still counted.
  EXPECT_EQ(seen, (StorageSize{Backing::block_size + 100, 2}));
  EXPECT_EQ(budget.reserved(), (StorageSize{100, 1}));
}

// A backing that also pays for what its payload holds takes exactly the
// block and the contents, and gives both back only after the payload went.
TEST(SharedBacking, APaidPayloadGivesItsContentsBackAfterIt) {
  using Backing = SharedBacking<WatchedPayload>;
  SynthesisMemoryBudget budget({10000, 10});
  const StorageSize whole{Backing::block_size + 100, 3};
  StorageSize seen{};
  {
    // The reservation is the block's {block_size, 1} plus the contents' {100, 2}, which makes
    // {block_size + 100, 3}.
    SharedHandle<WatchedPayload> handle(Backing::make_with_contents(
        std::move(*budget.reserve(whole.bytes, whole.allocations)), {100, 2}, WatchedPayload(&budget, &seen)));
    EXPECT_EQ(handle.budget_identity(), budget.identity());
    EXPECT_EQ(budget.reserved(), whole);
  }
  EXPECT_EQ(seen, whole);
  EXPECT_EQ(budget.reserved(), (StorageSize{}));
  // A default handle has no backing to ask, so its identity is null.
  EXPECT_EQ(SharedHandle<WatchedPayload>().budget_identity(), nullptr);
}

// What make_shared asks of the heap, found without asking it.
TEST(SharedSizes, MakeSharedBytesIsWhatMakeSharedAllocates) {
  // The vector stays empty and allocates nothing itself, which leaves the single allocation of
  // make_shared as the one to measure.
  struct Wide {
    std::array<double, 9> values{};
    std::vector<int> list;
  };
  // The counter lives only around the one make() call, which keeps the allocations of the
  // surrounding test out of the figures.
  const auto measured = [](auto make) {
    testing::AudioPathCounter counter;
    { const auto made = make(); }
    return counter.counts();
  };
  const auto wide = measured([] { return std::make_shared<Wide>(); });
  EXPECT_EQ(wide.allocations, 1u);
  EXPECT_EQ(wide.allocated_bytes, make_shared_bytes<Wide>());
  const auto number = measured([] { return std::make_shared<double>(2.0); });
  EXPECT_EQ(number.allocated_bytes, make_shared_bytes<double>(2.0));
  // The reference counts share the allocation with the object, so the total must exceed the
  // object's own size.
  EXPECT_GT(make_shared_bytes<Wide>(), sizeof(Wide));
}

TEST(SharedBacking, WithoutABudgetEveryMemberIsUnaccounted) {
  EmptyBacking empty = EmptyBacking::new_empty(std::nullopt);
  EXPECT_EQ(empty.budget_identity(), nullptr);
  GrainWindowBacking windows =
      GrainWindowBacking::new_grain_windows(std::nullopt, GrainWindowValues{{0.0, 0.5, 1.0}, std::nullopt});
  EXPECT_EQ(windows.payload().values.size(), 3u);
  // The temporary clone lives until the end of the full expression, so it is counted beside
  // windows.
  EXPECT_EQ(windows.clone().strong_count(), 2u);
}

TEST(SharedBacking, PayloadFreeBackingHoldsAndReleasesItsReservation) {
  SynthesisMemoryBudget budget({1000, 4});
  {
    EmptyBacking empty = EmptyBacking::new_empty(std::move(*budget.reserve(EmptyBacking::block_size, 1)));
    EXPECT_EQ(budget.reserved(), (StorageSize{EmptyBacking::block_size, 1}));
  }
  EXPECT_EQ(budget.reserved(), (StorageSize{0, 0}));
}

TEST(SharedBackingDeathTest, ReservationMustBeExactlyTheBlock) {
  // One byte too many, one allocation too few and one too many. The check is for equality, so a
  // reservation that is too large is refused like one that is too small.
  const struct {
    std::uint64_t bytes, allocations;
  } wrong[] = {{EmptyBacking::block_size + 1, 1}, {EmptyBacking::block_size, 0}, {EmptyBacking::block_size, 2}};
  for (const auto& w : wrong) {
    // The pattern is a regular expression, hence the escaped parentheses. Left is what was
    // reserved and right is what the block needs.
    EXPECT_DEATH(
        {
          SynthesisMemoryBudget budget({1000, 4});
          (void)EmptyBacking::new_empty(std::move(*budget.reserve(w.bytes, w.allocations)));
        },
        "shared backing must consume its exact reserved layout\n  left: \\(" + std::to_string(w.bytes) + ", " +
            std::to_string(w.allocations) + "\\)\n right: \\(" + std::to_string(EmptyBacking::block_size) + ", 1\\)");
  }
}

TEST(SharedBackingDeathTest, APaidPayloadMustBeExactlyTheBlockAndItsContents) {
  // Contents of {8, 1} raise the need to {block_size + 8, 2}, while the reservation covers the
  // bare block.
  EXPECT_DEATH(
      {
        SynthesisMemoryBudget budget({1000, 4});
        (void)EmptyBacking::make_with_contents(std::move(*budget.reserve(EmptyBacking::block_size, 1)), {8, 1},
                                               NoPayload{});
      },
      "shared backing must consume its exact reserved layout\n  left: \\(" + std::to_string(EmptyBacking::block_size) +
          ", 1\\)\n right: \\(" + std::to_string(EmptyBacking::block_size + 8) + ", 2\\)");
}

TEST(SharedBackingDeathTest, CloneAtTheSignedMaximumIsFatal) {
  EmptyBacking backing = EmptyBacking::new_empty(std::nullopt);
  SharedBackingProbe::set_count(backing, (std::uint64_t{1} << 63) - 2);
  EmptyBacking at_max = backing.clone();  // 2^63 - 2 -> 2^63 - 1 is still allowed
  EXPECT_EQ(backing.strong_count(), (std::uint64_t{1} << 63) - 1);
  EXPECT_DEATH((void)backing.clone(), "shared strong-reference count overflow");
  // Two is the true number of handles here, backing and at_max. The clone that died ran in the
  // death test's child process and left this count alone.
  SharedBackingProbe::set_count(backing, 2);  // let both handles go normally
}

TEST(SharedHandle, CountedPlainAndAbsentForms) {
  SharedHandle<GrainWindowValues> absent;
  EXPECT_TRUE(absent.is_absent());
  EXPECT_EQ(absent.clone().get(), nullptr);

  auto plain_object = std::make_shared<const GrainWindowValues>(GrainWindowValues{{1.0}, std::nullopt});
  SharedHandle<GrainWindowValues> plain(plain_object);
  const auto plain_copy = plain.clone();
  EXPECT_TRUE(plain_copy.is_plain());
  EXPECT_EQ(plain_copy.get(), plain_object.get());
  // The three owners are plain_object, plain and plain_copy: a plain handle shares the
  // shared_ptr's own count.
  EXPECT_EQ(plain_object.use_count(), 3);

  SynthesisMemoryBudget budget({1000, 4});
  {
    SharedHandle<GrainWindowValues> counted(GrainWindowBacking::new_grain_windows(
        std::move(*budget.reserve(GrainWindowBacking::block_size, 1)), GrainWindowValues{{2.0}, std::nullopt}));
    const auto copy = counted.clone();
    EXPECT_TRUE(copy.is_counted());
    EXPECT_EQ(copy.get(), counted.get());
    EXPECT_EQ(copy.get()->values[0], 2.0);
  }
  EXPECT_EQ(budget.reserved(), (StorageSize{0, 0}));
}

// Entries whose destruction records the budget's totals at that moment.
struct WatchedEntry {
  const SynthesisMemoryBudget* budget;
  std::vector<StorageSize>* seen;
  // Declaring a destructor suppresses the implicit move, so entries are copied and the destroyed
  // temporaries append to seen as well.
  ~WatchedEntry() {
    if (budget) seen->push_back(budget->reserved());
  }
};

TEST(BudgetedSharedTable, FreesTheTableBeforeGivingBackItsReservation) {
  SynthesisMemoryBudget budget({1000, 4});
  std::vector<StorageSize> seen;
  {
    std::vector<WatchedEntry> entries;
    entries.reserve(2);
    entries.push_back({&budget, &seen});
    entries.push_back({&budget, &seen});
    auto table = BudgetedSharedTable<WatchedEntry>::make(std::move(*budget.reserve(64, 1)), std::move(entries));
    // Only destructions from here on matter; the temporaries given to push_back have recorded
    // their totals by now too.
    seen.clear();  // the moved-from vector's elements
    auto other = table;
    EXPECT_EQ(table->entries().size(), 2u);
    EXPECT_EQ(table->budget_identity(), budget.identity());
    // other still owns the table, so this reset must destroy no entry.
    table.reset();
    EXPECT_TRUE(seen.empty());
  }
  // Both entries saw {64, 1}, so the reservation was still held when the second one went.
  EXPECT_EQ(seen, (std::vector<StorageSize>{{64, 1}, {64, 1}}));
  EXPECT_EQ(budget.reserved(), (StorageSize{0, 0}));
  const auto unaccounted = BudgetedSharedTable<int>::make(std::nullopt, {1, 2, 3});
  EXPECT_EQ(unaccounted->budget_identity(), nullptr);
}

// Clones and drops from several threads: the payload is freed once, after
// the last handle, and the reservation comes back.
TEST(SharedBackingThreads, ConcurrentClonesAndDrops) {
  SynthesisMemoryBudget budget({1000, 4});
  {
    EmptyBacking root = EmptyBacking::new_empty(std::move(*budget.reserve(EmptyBacking::block_size, 1)));
    std::vector<std::thread> threads;
    // The init-capture clones root on this thread, before the new thread starts, so root is not
    // touched by the workers. Each worker keeps about eight handles and drops the oldest, which
    // mixes 80000 clones in all with drops.
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([copy = root.clone()] {
        std::vector<EmptyBacking> mine;
        for (int i = 0; i < 20000; ++i) {
          mine.push_back(copy.clone());
          if (mine.size() > 8) mine.erase(mine.begin());
        }
      });
    // Joining first ensures that the captured copies and the local vectors are gone, so the count
    // read next is settled at 1.
    for (auto& t : threads) t.join();
    EXPECT_EQ(root.strong_count(), 1u);
  }
  EXPECT_EQ(budget.reserved(), (StorageSize{0, 0}));
}

}  // namespace
}  // namespace corvina::dsp
