/*
 * Checks a bounded ring with one producer end and one consumer end. Its slot count is a power of
 * two, its write and read counters keep running past that count, and a mask turns them into
 * positions. Pushes and pops never wait: a full or empty ring, or an end already in use, makes the
 * call fail at once and leaves the contents alone. Single-threaded tests fix these rules, and the
 * two threaded ones check that no value is lost, repeated or reordered.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "sync/spsc_ring.hpp"

namespace s = corvina::sync;

TEST(SpscRing, CapacityRoundsUpToAPowerOfTwoOfAtLeastTwo) {
  struct Case {
    std::uint64_t requested, slots;
  };
  // Requests of 0 and 1 are raised to the minimum of 2, and 16385, one past 2^14, doubles to
  // 32768.
  for (const Case c : {Case{0, 2}, Case{1, 2}, Case{2, 2}, Case{3, 4}, Case{5, 8}, Case{8, 8},
                       Case{1000, 1024}, Case{16385, 32768}}) {
    EXPECT_EQ(s::spsc_capacity(c.requested), c.slots) << c.requested;
    auto ring = s::SpscRing<int>::create(c.requested);
    EXPECT_EQ(ring->capacity(), c.slots);
    EXPECT_EQ(ring->mask(), c.slots - 1);
  }
}

TEST(SpscRing, FullRingRefusesAndKeepsItsElements) {
  auto ring = s::SpscRing<int>::create(4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(ring->try_push(i));
  EXPECT_FALSE(ring->try_push(99));
  // The refused fifth push has not moved the counter.
  EXPECT_EQ(ring->write_count(), 4u);
  EXPECT_EQ(*ring->try_pop(), 0);
  EXPECT_TRUE(ring->try_push(4));
  EXPECT_FALSE(ring->try_push(5));
  std::array<int, 8> out{};
  // The output has room for eight, but a batch pop returns just what is queued: 1 to 4, since 0
  // was popped and 4 took its slot.
  ASSERT_EQ(ring->pop_batch(out), 4u);
  EXPECT_EQ((std::array<int, 4>{out[0], out[1], out[2], out[3]}), (std::array<int, 4>{1, 2, 3, 4}));
  EXPECT_FALSE(ring->try_pop().has_value());
}

TEST(SpscRing, CountersRunPastTheSlotCountAndPositionsWrap) {
  auto ring = s::SpscRing<std::uint64_t>::create(2);
  std::uint64_t next_out = 0;
  for (std::uint64_t v = 0; v < 101; ++v) {
    ASSERT_TRUE(ring->try_push(v));
    // Draining after every second push keeps the two slots from overflowing. The last value, 100,
    // stays queued, so 101 are written and 100 read.
    if (v % 2 == 1) {
      std::array<std::uint64_t, 2> out{};
      ASSERT_EQ(ring->pop_batch(out), 2u);
      EXPECT_EQ(out[0], next_out++);
      EXPECT_EQ(out[1], next_out++);
    }
  }
  EXPECT_EQ(ring->write_count(), 101u);
  EXPECT_EQ(ring->read_count(), 100u);
  EXPECT_EQ(*ring->try_pop(), 100u);
}

TEST(SpscRing, BatchPushIsAllOrNothing) {
  auto ring = s::SpscRing<int>::create(4);
  const std::array<int, 3> three{1, 2, 3};
  EXPECT_TRUE(ring->try_push_all(three));
  // One slot is free and three are needed, so nothing is written and the queue stays at 3; a batch
  // of one still fits.
  EXPECT_FALSE(ring->try_push_all(three));
  EXPECT_EQ(ring->queued(), 3u);
  EXPECT_TRUE(ring->try_push_all(std::span<const int>(three).first(1)));
  EXPECT_EQ(ring->queued(), 4u);
}

TEST(SpscRing, BusyEndFailsAtOnceWithoutSideEffects) {
  auto ring = s::SpscRing<int>::create(4);
  ASSERT_TRUE(ring->try_push(7));
  {
    s::SpscRing<int>::ProducerTurn held(*ring);
    ASSERT_TRUE(held.held());
    // Three slots are free, so it is the held turn alone that refuses this push.
    EXPECT_FALSE(ring->try_push(8));
    // The other end is independent of this one.
    EXPECT_EQ(*ring->try_pop(), 7);
  }
  EXPECT_EQ(ring->queued(), 0u);
  ASSERT_TRUE(ring->try_push(9));
  {
    s::SpscRing<int>::ConsumerTurn held(*ring);
    ASSERT_TRUE(held.held());
    std::array<int, 4> out{};
    // A result of 0 does not prove the ring empty: value 9 is queued, but the consumer end is
    // taken.
    EXPECT_EQ(ring->pop_batch(out), 0u);
    EXPECT_TRUE(ring->try_push(10));
  }
  EXPECT_EQ(ring->queued(), 2u);
  EXPECT_EQ(*ring->try_pop(), 9);
}

TEST(SpscRing, PushAndPopNeitherAllocateNorLock) {
  auto ring = s::SpscRing<std::array<float, 16>>::create(8);
  // Created after the ring, so that the allocation of its storage is not counted.
  corvina::testing::AudioPathCounter counter;
  std::array<float, 16> block{};
  // Twenty pushes against seven pops overfill the eight slots, so refused pushes are checked for
  // allocations and locks as well.
  for (int i = 0; i < 20; ++i) {
    block[0] = static_cast<float>(i);
    (void)ring->try_push(block);
    if (i % 3 == 0) (void)ring->try_pop();
  }
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

// Ordered-sequence soak between two threads: every value arrives once, in
// order, whatever batch sizes the two ends happen to use.
TEST(SpscRingThreads, OrderedSequenceSurvivesConcurrentEnds) {
  constexpr std::uint64_t total = 200000;
  auto ring = s::SpscRing<std::uint64_t>::create(64);
  std::thread producer([&] {
    std::uint64_t next = 0;
    std::array<std::uint64_t, 5> batch{};
    while (next < total) {
      // Mixes batches of five with single pushes: from 0 a batch leads to 5, a single push to 6,
      // then a batch follows again. The second condition stops a batch from running past the
      // total.
      if (next % 3 == 0 && next + batch.size() <= total) {
        for (std::size_t i = 0; i < batch.size(); ++i) batch[i] = next + i;
        if (ring->try_push_all(batch)) next += batch.size();
      } else if (ring->try_push(next)) {
        ++next;
      }
      if ((next & 1023) == 0) std::this_thread::yield();
    }
  });
  std::uint64_t expected = 0;
  bool in_order = true;
  // Neither 37 nor the producer's 5 divides the 64 slots, so batches get to straddle the end of
  // the storage.
  std::array<std::uint64_t, 37> out{};
  while (expected < total) {
    const std::size_t k = ring->pop_batch(out);
    // The flag stays false after one mismatch, yet the expected value still advances, so the loop
    // ends even when the test fails.
    for (std::size_t i = 0; i < k; ++i) in_order &= out[i] == expected++;
    if (k == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(ring->read_count(), total);
}

// Two threads taking turns as the producer end: the busy byte keeps them from
// acting at once, so every accepted value is delivered exactly once.
TEST(SpscRingThreads, CompetingProducersAreSerialisedByTheBusyByte) {
  constexpr std::uint64_t per_thread = 50000;
  auto ring = s::SpscRing<std::uint64_t>::create(16);
  auto produce = [&](std::uint64_t tag) {
    for (std::uint64_t i = 0; i < per_thread;) {
      // A push can fail because the ring is full or because the other producer is at work; the
      // index moves only on success, so the same value is tried again.
      if (ring->try_push(tag | i)) ++i;
      else std::this_thread::yield();
    }
  };
  // Bit 40 lies far above the largest index, 49999, so tag and index never overlap.
  constexpr std::uint64_t b_tag = std::uint64_t{1} << 40;
  std::thread a(produce, 0), b(produce, b_tag);
  std::uint64_t next_a = 0, next_b = 0;
  bool each_in_order = true;
  while (next_a + next_b < 2 * per_thread) {
    if (auto v = ring->try_pop()) {
      // The interleaving of the two producers is arbitrary, so each one's sequence is checked
      // against a counter of its own.
      if (*v & b_tag) each_in_order &= (*v & ~b_tag) == next_b++;
      else each_in_order &= *v == next_a++;
    } else {
      std::this_thread::yield();
    }
  }
  a.join();
  b.join();
  EXPECT_TRUE(each_in_order);
  EXPECT_EQ(next_a, per_thread);
  EXPECT_EQ(next_b, per_thread);
}
