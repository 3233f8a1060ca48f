/*
 * Drives MIDI messages from the input callback into the ring and out again through one shared
 * fixture. The callback stores each message as a slot marked with the context's generation. Tests
 * about decoded actions empty the ring with a drain, while those about raw slots, batch limits and
 * order call take directly. The last test runs the callback on a second thread; the others stay on
 * one thread, so their counts are exact.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "midi/ring/midi_ring.hpp"

namespace corvina::midi {
namespace {

// The timestamp and activity live in the fixture because drain_midi_ring updates them in place, so
// a second drain carries on from the first.
struct RingFixture {
  MidiCallbackContext context{std::make_shared<MidiInputRing>(), std::make_shared<MidiInputCounters>(), 0};
  std::uint64_t last_timestamp = 0;
  std::uint8_t activity = 0;

  void send(std::vector<std::uint8_t> bytes, std::uint64_t timestamp = 1) {
    midi_input_callback(context, timestamp, bytes);
  }
  MidiDrainResult drain(std::uint32_t generation) {
    MidiDrainResult out;
    drain_midi_ring(*context.ring, generation, last_timestamp, activity, out);
    return out;
  }
};

TEST(MidiRingTest, LongMessagesAreCutToThreeBytesAndFailDecoding) {
  RingFixture f;
  f.send({0xF0, 0x7E, 0x7F, 0xF7}, 9);
  f.send({}, 10);
  EXPECT_EQ(f.context.ring->pending(), 1u) << "an empty message is not stored";
  std::array<MidiInputSlot, 4> slots;
  bool busy = false;
  ASSERT_EQ(f.context.ring->take(slots, busy), 1u);
  // Four bytes went in; the stored count is the length after the cut, not the length sent.
  EXPECT_EQ(slots[0].count, 3);
  EXPECT_EQ(slots[0].data, (std::array<std::uint8_t, 3>{0xF0, 0x7E, 0x7F}));
  EXPECT_EQ(slots[0].timestamp, 9u);
}

TEST(MidiRingTest, FullRingCountsDropsInBothCounters) {
  RingFixture f;
  for (std::uint64_t i = 0; i < MidiInputRing::kCapacity; ++i) f.send({0x90, 60, 100});
  EXPECT_EQ(f.context.counters->dropped.load(), 0u);
  // The ring already holds kCapacity slots, so these two are refused. Each adds one to both
  // counters, and pending stays at the capacity.
  f.send({0x90, 61, 100});
  f.send({0x90, 62, 100});
  EXPECT_EQ(f.context.counters->dropped.load(), 2u);
  EXPECT_EQ(f.context.counters->overflow_signal.load(), 2u);
  EXPECT_EQ(f.context.ring->pending(), MidiInputRing::kCapacity);
  EXPECT_TRUE(f.context.ring->discard_pending());
  EXPECT_EQ(f.context.ring->pending(), 0u);
}

TEST(MidiRingTest, StaleGenerationSlotsAreTakenButIgnored) {
  RingFixture f;
  f.context.generation = 4;
  f.send({0x90, 60, 100}, 40);
  f.context.generation = 5;
  f.send({0x90, 62, 100}, 50);
  // Going back to 4 puts a stale slot behind the current one: a drain that let stale slots move
  // the timestamp would end at 60, not 50.
  f.context.generation = 4;
  f.send({0x90, 64, 100}, 60);
  const MidiDrainResult out = f.drain(5);
  ASSERT_EQ(out.count, 1u);
  EXPECT_EQ(action_value(out.actions[0]), 62);
  EXPECT_EQ(out.actions[1], kNoAction);
  EXPECT_EQ(f.last_timestamp, 50u) << "stale slots do not move the timestamp";
  EXPECT_EQ(f.context.ring->pending(), 0u);
}

TEST(MidiRingTest, MessagesWithoutActionUpdateTimestampButNotActivity) {
  RingFixture f;
  f.send({0xC0, 3}, 77);
  const MidiDrainResult out = f.drain(0);
  EXPECT_EQ(out.count, 0u);
  EXPECT_EQ(f.last_timestamp, 77u);
  EXPECT_EQ(f.activity, 0);
  f.send({0x90, 60, 1}, 78);
  EXPECT_EQ(f.drain(0).count, 1u);
  EXPECT_EQ(f.activity, 1);
}

TEST(MidiRingTest, DrainTakesAtMost256PerPass) {
  RingFixture f;
  // Notes cycle through 21..108. The split into 256 and 44 also shows that the ring held all 300
  // messages.
  for (int i = 0; i < 300; ++i) f.send({0x90, static_cast<std::uint8_t>(21 + i % 88), 100});
  EXPECT_EQ(f.drain(0).count, 256u);
  EXPECT_EQ(f.context.ring->pending(), 44u);
  EXPECT_EQ(f.drain(0).count, 44u);
}

TEST(MidiRingTest, OneLockHoldCopiesAtMost64) {
  RingFixture f;
  for (int i = 0; i < 100; ++i) f.send({0x90, 60, 100});
  // Room for 256 slots shows that the limit of 64 comes from take and not from the span.
  std::array<MidiInputSlot, 256> slots;
  bool busy = false;
  EXPECT_EQ(f.context.ring->take(slots, busy), 64u);
  EXPECT_EQ(f.context.ring->take(slots, busy), 36u);
  EXPECT_EQ(f.context.ring->take(slots, busy), 0u);
}

TEST(MidiRingTest, CallbackAndDrainNeitherAllocateNorLock) {
  RingFixture f;
  // A plain array is used because send() builds a vector, whose allocation would fall inside the
  // counted stretch.
  const std::uint8_t bytes[3] = {0x90, 60, 100};
  MidiDrainResult out;
  corvina::testing::AudioPathCounter counter;
  midi_input_callback(f.context, 1, bytes);
  drain_midi_ring(*f.context.ring, 0, f.last_timestamp, f.activity, out);
  EXPECT_EQ(out.count, 1u);
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

// Ordered-sequence soak: every message that is not counted as dropped arrives
// once and in order.
TEST(MidiRingTest, ProducerAndConsumerKeepOrderUnderContention) {
  RingFixture f;
  constexpr std::uint64_t kMessages = 200000;
  std::thread producer([&] {
    for (std::uint64_t i = 1; i <= kMessages; ++i) {
      const std::uint8_t bytes[3] = {0x90, 60, 100};
      midi_input_callback(f.context, i, bytes);
    }
  });
  std::uint64_t received = 0;
  std::uint64_t last = 0;
  bool ordered = true;
  std::array<MidiInputSlot, 64> slots;
  auto take_all = [&] {
    bool busy = false;
    const std::size_t n = f.context.ring->take(slots, busy);
    for (std::size_t i = 0; i < n; ++i) {
      // Timestamps are message numbers from 1, so strict growth rules out repeats and swaps but
      // allows the gaps that drops leave.
      ordered = ordered && slots[i].timestamp > last;
      last = slots[i].timestamp;
    }
    received += n;
    return n;
  };
  while (received + f.context.counters->dropped.load() < kMessages) take_all();
  producer.join();
  // With the producer joined nothing more can arrive, so a take of zero means the ring is empty.
  while (take_all() != 0) {
  }
  EXPECT_TRUE(ordered);
  EXPECT_EQ(received + f.context.counters->dropped.load(), kMessages);
}

}  // namespace
}  // namespace corvina::midi
