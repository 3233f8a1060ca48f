/*
 * Exercises a mailbox that passes groups of items from a control side to an audio side and back
 * for freeing. The control side stages a group; take claims one slot per lease and reports them as
 * a bit mask, and map_items then hands out the group's items. Once the last item is released,
 * collect frees the group and clears its claims. The tests cover slot counts, lack of free slots,
 * closing, misuse and a run across two threads.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "corvina_testing/audio_path_counter.hpp"
#include "sync/lease_mailbox.hpp"

namespace s = corvina::sync;

namespace {

// The mailbox reads its needs through lease_count and item_count; the static counter tracks live
// instances, so a leak or an early free shows up as a wrong number.
struct Group {
  static inline std::atomic<int> alive{0};
  std::uint32_t leases;
  std::uint32_t items;
  Group(std::uint32_t l, std::uint32_t i) : leases(l), items(i) { ++alive; }
  ~Group() { --alive; }
  std::uint32_t lease_count() const { return leases; }
  std::uint32_t item_count() const { return items; }
};

using Box = s::LeaseMailbox<Group>;

}  // namespace

TEST(LeaseMailbox, SlotCountFromTheRequest) {
  struct Case {
    std::uint64_t requested;
    std::uint32_t slots;
  };
  // A request of 0 gives 8 slots, and 100 is cut to the upper limit of 64.
  for (const Case c : {Case{0, 8}, Case{1, 1}, Case{8, 8}, Case{64, 64}, Case{100, 64}}) {
    EXPECT_EQ(Box::create(c.requested)->slot_count(), c.slots) << c.requested;
  }
}

TEST(LeaseMailbox, LastReleasedItemReturnsTheGroupForTheControlSide) {
  Group::alive = 0;
  auto box = Box::create(4);
  Box::Taken taken;
  EXPECT_EQ(box->take(taken), Box::TakeResult::Nothing) << "nothing staged: the claim is given back";
  EXPECT_FALSE(box->slot_claimed(0));

  box->stage(std::make_unique<Group>(2, 3));
  std::array<Box::Item, 4> items;
  {
    corvina::testing::AudioPathCounter counter;
    ASSERT_EQ(box->take(taken), Box::TakeResult::Taken);
    // Two leases claim slots 0 and 1, hence bits 0 and 1.
    EXPECT_EQ(taken.mask, 0b11u);
    EXPECT_EQ(box->map_items(taken, items), 3u);
    items[0].release();
    items[2].release();
    EXPECT_TRUE(counter.clean()) << counter.describe();
  }
  EXPECT_EQ(box->collect(), 0u) << "one item is still out";
  EXPECT_EQ(items[1].object().items, 3u);
  items[1].release();
  // Releasing the last item does not free the slots: the claims stand until collect runs on the
  // control side.
  EXPECT_TRUE(box->slot_claimed(0) && box->slot_claimed(1));
  EXPECT_EQ(box->collect(), 1u);
  EXPECT_FALSE(box->slot_claimed(0) || box->slot_claimed(1));
  EXPECT_EQ(Group::alive, 0);
}

TEST(LeaseMailbox, ShortLeaseKeepsTheGroupStagedAndHoldsNoClaims) {
  Group::alive = 0;
  auto box = Box::create(2);
  box->stage(std::make_unique<Group>(1, 1));
  Box::Taken first;
  ASSERT_EQ(box->take(first), Box::TakeResult::Taken);
  box->stage(std::make_unique<Group>(2, 1));
  Box::Taken second;
  // One of the two slots is still leased, so a group needing two cannot be taken. The failed take
  // must give back the claim on slot 1 and leave the group staged for a later try.
  EXPECT_EQ(box->take(second), Box::TakeResult::ShortLease);
  EXPECT_TRUE(box->has_staged());
  EXPECT_FALSE(box->slot_claimed(1));
  std::array<Box::Item, 1> item;
  box->map_items(first, item);
  item[0].release();
  box->collect();
  EXPECT_EQ(box->take(second), Box::TakeResult::Taken) << "retried once leases are free";
  EXPECT_EQ(second.mask, 0b11u);
}

TEST(LeaseMailbox, ClosedMailboxGivesNothing) {
  auto box = Box::create(0);
  box->stage(std::make_unique<Group>(1, 1));
  box->close();
  Box::Taken taken;
  EXPECT_EQ(box->take(taken), Box::TakeResult::Nothing);
  EXPECT_TRUE(box->has_staged());
}

TEST(LeaseMailbox, MappingAnInactiveLeaseIsFatal) {
  auto box = Box::create(4);
  Group stray(1, 1);
  // The mask names slot 2, which no take has made active.
  Box::Taken fake{&stray, 2, 0b100};
  std::array<Box::Item, 1> items;
  EXPECT_DEATH(box->map_items(fake, items), "active lease");
}

TEST(LeaseMailboxThreads, GroupsCrossThreadsAndAreAllFreed) {
  Group::alive = 0;
  auto box = Box::create(8);
  constexpr int total = 3000;
  std::atomic<bool> done{false};
  std::thread audio([&] {
    std::array<Box::Item, 4> items;
    while (!done.load(std::memory_order_acquire)) {
      Box::Taken taken;
      if (box->take(taken) == Box::TakeResult::Taken) {
        box->map_items(taken, items);
        // Groups carry 1 to 4 items, so this also releases entries that were not filled in this
        // round; release must accept an item that holds nothing.
        for (auto& i : items) i.release();
      } else {
        std::this_thread::yield();
      }
    }
  });
  for (int i = 0; i < total; ++i) {
    box->stage(std::make_unique<Group>(1 + i % 3, 1 + i % 4));
    box->collect();
    if (i % 8 == 0) std::this_thread::yield();
  }
  // Collecting while waiting matters: the last group may need slots whose claims only collect can
  // clear.
  while (box->has_staged()) {
    box->collect();
    std::this_thread::yield();
  }
  done = true;
  audio.join();
  // After the join every item has been released, so this frees whatever finished since the
  // previous collect.
  box->collect();
  EXPECT_EQ(Group::alive, 0);
}
