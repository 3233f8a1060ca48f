/*
 * Drives the schedule channel from both ends: a sender pushes timed records, and each
 * Scheduler::render call takes them in, keeps the waiting ones in a heap, hands the due ones to a
 * render loop as offsets into the call, and advances the host clock. The loop reports how many
 * events it committed, and the rest wait for a later call. Epochs and gate generations decide
 * whether a record is admitted, held back or dropped, and receipts tell the sender what became of
 * a command. Most tests use a fake loop that notes the events it was given, so they check
 * selection and order without any audio.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/output/command_ring.hpp"
#include "synth/schedule/scheduler.hpp"

namespace sy = corvina::synth;

namespace {

sy::ScheduleRecord rec(std::uint64_t frame, std::uint64_t sequence, std::uint16_t group = 1,
                       std::uint64_t epoch = 0) {
  sy::ScheduleRecord r;
  r.frame = frame;
  r.sequence = sequence;
  r.group_length = group;
  r.epoch = epoch;
  // The sequence number travels as the gain level, which lets a test tell from an event which
  // record it came from. A float holds these small numbers exactly.
  r.command = sy::EngineCommand::master_gain(static_cast<float>(sequence));
  return r;
}

// A render loop stand-in: applies the first `commit` events (all by default)
// and renders every frame; records what it was given.
struct FakeLoop {
  // Unset means that every event given is committed; a smaller count imitates a loop that stops
  // early.
  std::optional<std::uint64_t> commit;
  std::vector<sy::ScheduledEvent> seen;
  sy::LoopResult operator()(std::span<float> left, std::span<float> right,
                            std::span<const sy::ScheduledEvent> events) {
    // Replaces what the last call left, so seen holds the events of the latest call alone.
    seen.assign(events.begin(), events.end());
    sy::LoopResult r;
    r.committed_events = commit.value_or(events.size());
    r.completed = r.committed_events == events.size();
    r.completed_frames = std::min(left.size(), right.size());
    return r;
  }
};

// The sender and receiver references point into parts, so parts has to stay declared before them.
// The ring has 16 slots, which bounds how many records a test may push between calls.
struct ScheduleFixture : ::testing::Test {
  sy::ScheduleChannelParts parts = sy::make_schedule_channel(16);
  sy::ScheduleSender& tx = parts.sender;
  sy::ScheduleReceiver& rx = parts.receiver;
  std::vector<float> left = std::vector<float>(512), right = std::vector<float>(512);
  FakeLoop loop;

  // At most 512 frames, the size of the buffers. The room is the number of events the call may
  // hand over, separate from its length in frames.
  sy::LoopResult call(std::uint64_t frames, std::uint64_t room = 256) {
    return sy::Scheduler::render(
        rx, std::span<float>(left).first(frames), std::span<float>(right).first(frames), room, nullptr,
        [this](auto l, auto r, auto e) { return loop(l, r, e); }, [](const sy::LoopResult& r) { return r; });
  }
  // A fatal assertion inside a helper returns from the helper alone: on a full ring the test fails
  // but its body runs on.
  void push(const sy::ScheduleRecord& r) { ASSERT_TRUE(tx.try_push(r)); }
  std::vector<std::uint64_t> seen_sequences() const {
    std::vector<std::uint64_t> out;
    for (const auto& e : loop.seen) out.push_back(static_cast<std::uint64_t>(e.command.level.value));
    return out;
  }
};

}  // namespace

// A setting of 0 means the default of 1024; others round up to a power of two between 2 and 16384,
// so 5 gives 8 and 20000 gives 16384. Both rings must follow the same rule.
TEST(ScheduleCapacity, FollowsTheCommandRingRule) {
  struct Case {
    std::uint64_t setting, slots;
  };
  for (const Case c : {Case{0, 1024}, Case{1, 2}, Case{2, 2}, Case{3, 4}, Case{5, 8}, Case{1000, 1024},
                       Case{16384, 16384}, Case{20000, 16384}, Case{100000, 16384}}) {
    EXPECT_EQ(sy::make_schedule_channel(c.setting).sender.state().capacity(), c.slots) << c.setting;
    EXPECT_EQ(sy::make_engine_command_ring(c.setting)->capacity(), c.slots) << c.setting;
  }
}

TEST(PendingHeap, PopsInFrameThenSequenceOrderAfterRemovals) {
  sy::PendingHeap heap(64);
  std::mt19937 rng(7);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> keys;
  for (std::uint64_t s = 0; s < 60; ++s) {
    // Just eight different frames for 60 records, so many tie on the frame and the sequence has to
    // decide.
    const std::uint64_t frame = rng() % 8;
    heap.push(rec(frame, s));
    keys.emplace_back(frame, s);
  }
  // Remove a few from the middle, as retirement does.
  for (std::uint64_t index : {17u, 3u, 40u, 0u}) {
    // The index is a place in the heap's storage, not a sequence number, so the returned record is
    // needed to know which key to strike out.
    auto removed = heap.remove_at(index);
    ASSERT_TRUE(removed.has_value());
    std::erase(keys, std::make_pair(removed->frame, removed->sequence));
  }
  EXPECT_FALSE(heap.remove_at(heap.size()).has_value());
  std::sort(keys.begin(), keys.end());
  for (const auto& [frame, sequence] : keys) {
    auto r = heap.pop();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::make_pair(r->frame, r->sequence), std::make_pair(frame, sequence));
  }
  EXPECT_TRUE(heap.empty());
}

TEST_F(ScheduleFixture, EmptyChannelStillAdvancesTheHostClock) {
  EXPECT_TRUE(call(512).completed);
  EXPECT_TRUE(loop.seen.empty());
  EXPECT_EQ(rx.host_clock(), 512u);
  EXPECT_EQ(tx.state().statistics()->host_clock.load(), 512u);
}

TEST_F(ScheduleFixture, OffsetsComeFromTheHostClockAndTheHorizonIsInclusive) {
  call(100);  // host clock 100
  push(rec(40, 0));   // already passed: offset 0, late
  push(rec(150, 1));  // offset 50
  push(rec(356, 2));  // exactly at the horizon 100 + 256: offset 256
  push(rec(357, 3));  // one frame later: waits
  call(256);
  EXPECT_EQ(seen_sequences(), (std::vector<std::uint64_t>{0, 1, 2}));
  ASSERT_EQ(loop.seen.size(), 3u);
  EXPECT_EQ(loop.seen[0].offset, 0u);
  EXPECT_EQ(loop.seen[1].offset, 50u);
  EXPECT_EQ(loop.seen[2].offset, 256u);
  EXPECT_EQ(rx.late(), 1u);
  EXPECT_EQ(rx.committed(), 3u);
  // A record counts as in flight until it is committed or dropped; the one at 357 is waiting in
  // the heap.
  EXPECT_EQ(tx.state().in_flight(), 1u);
  call(1);
  EXPECT_EQ(seen_sequences(), (std::vector<std::uint64_t>{3}));
  // The clock now stands at 356, so frame 357 has offset 1, equal to the length of this one-frame
  // call and still inside the inclusive horizon.
  EXPECT_EQ(loop.seen[0].offset, 1u);
}

TEST_F(ScheduleFixture, GroupsAreTakenWholeOrNotAtAll) {
  // The first record carries the length of the group and the followers keep the default of 1, so
  // the three records up to sequence 2 belong together.
  push(rec(10, 0, 3));
  push(rec(10, 1));
  push(rec(10, 2));
  push(rec(20, 3));
  call(64, 2);
  EXPECT_TRUE(loop.seen.empty()) << "a group of 3 with room 2 blocks everything behind it";
  call(64, 4);
  EXPECT_EQ(seen_sequences(), (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST_F(ScheduleFixture, IncompleteGroupWaitsEvenWhenDue) {
  push(rec(0, 0, 2));
  call(64);
  EXPECT_TRUE(loop.seen.empty());
  EXPECT_EQ(rx.pending().size(), 1u);
  push(rec(0, 1));
  call(64);
  EXPECT_EQ(seen_sequences(), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(loop.seen[0].offset, 0u);
}

TEST_F(ScheduleFixture, EarlyStopReturnsTheRestForTheNextCall) {
  push(rec(10, 0));
  push(rec(30, 1));
  // The two events have different offsets, 10 and 30, so stopping between them is allowed;
  // stopping between events at one offset is fatal, as a later test shows.
  loop.commit = 1;
  call(64);
  EXPECT_EQ(rx.committed(), 1u);
  EXPECT_EQ(rx.pending().size(), 1u);
  EXPECT_EQ(tx.state().in_flight(), 1u);
  loop.commit.reset();
  call(64);
  EXPECT_EQ(seen_sequences(), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(loop.seen[0].offset, 0u) << "offsets are fresh: frame 30 is behind host clock 64";
  EXPECT_EQ(rx.late(), 1u);
}

TEST_F(ScheduleFixture, ReceiptsRecordWhereACommandTookEffect) {
  // Slot 0 expects target 5 and slot 1 target 6. The records below carry the same pairs, which
  // ties their commits to these receipts.
  tx.arm_receipt(0, 5, 0, std::nullopt);
  tx.arm_receipt(1, 6, 0, std::nullopt);
  call(100);
  auto r0 = rec(150, 0);
  r0.receipt = sy::ReceiptRef{0, 5};
  auto r1 = rec(20, 1);
  r1.receipt = sy::ReceiptRef{1, 6};
  push(r0);
  push(r1);
  call(128);
  const auto& receipts = tx.state().receipts();
  EXPECT_EQ(receipts.at(0).status.load(), static_cast<std::uint8_t>(sy::ReceiptStatus::Committed));
  // The host clock was 100 and the event's offset 50, and the receipt holds their sum.
  EXPECT_EQ(receipts.at(0).completion_frame.load(), 150u);
  EXPECT_EQ(receipts.at(1).completion_frame.load(), 100u) << "a late record takes effect at the call start";
  EXPECT_FALSE(receipts.at(0).outstanding());
  EXPECT_FALSE(receipts.at(1).outstanding());
}

TEST_F(ScheduleFixture, EpochChangeDropsPendingRecordsAndAdmitsTheHeldOne) {
  tx.arm_receipt(0, 1, 0, std::nullopt);
  auto old = rec(1000, 0);
  old.receipt = sy::ReceiptRef{0, 1};
  push(old);
  push(rec(1000, 1));
  push(rec(0, 2, 1, 1));  // made in the next epoch: held back
  call(64);
  // The record of the next epoch is kept apart from the heap, so just the two older ones are
  // pending.
  EXPECT_EQ(rx.pending().size(), 2u);
  EXPECT_TRUE(rx.holds_record());
  tx.begin_epoch(1);
  call(64);
  // Both records for frame 1000 go as soon as the epoch changes, long before their frame is
  // reached.
  EXPECT_EQ(rx.dropped(), 2u);
  EXPECT_EQ(seen_sequences(), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(tx.state().in_flight(), 0u);
  EXPECT_EQ(tx.state().statistics()->dropped.load(), 2u);
  EXPECT_EQ(tx.state().statistics()->epoch.load(), 1u);
  const auto& receipt = tx.state().receipts().at(0);
  EXPECT_EQ(receipt.status.load(), static_cast<std::uint8_t>(sy::ReceiptStatus::Dropped))
      << "the sweep settles receipts of the older epoch";
  EXPECT_EQ(receipt.completion_frame.load(), 0u);
}

TEST_F(ScheduleFixture, RecordsOfAnOlderEpochAreDroppedOnArrival) {
  tx.begin_epoch(2);
  call(8);
  // Due at once, but made in epoch 1 while the receiver is in epoch 2, so it does not reach the
  // loop.
  push(rec(0, 0, 1, 1));
  call(8);
  EXPECT_TRUE(loop.seen.empty());
  EXPECT_EQ(rx.dropped(), 1u);
  EXPECT_EQ(tx.state().in_flight(), 0u);
}

// A record's generation is compared with the published one of its gate: older is dropped, equal is
// admitted, newer is held until the gate catches up. Frame 5000 is far past these short calls, so
// the admitted records stay in the heap for the gate change to find.
TEST_F(ScheduleFixture, SupersededGatesDropRecordsInTheRingAndInTheHeap) {
  tx.set_gate_count(1);
  tx.set_gate_generation(0, 3);
  auto gated = [](std::uint64_t frame, std::uint64_t seq, std::uint64_t generation) {
    auto r = rec(frame, seq);
    r.gate = sy::ScheduleGate{0, generation};
    return r;
  };
  push(gated(10, 0, 2));     // superseded on arrival
  push(gated(5000, 1, 3));   // current: goes to the heap
  push(gated(5000, 2, 3));
  call(64);
  EXPECT_EQ(rx.dropped(), 1u);
  EXPECT_EQ(rx.pending().size(), 2u);
  tx.set_gate_generation(0, 4);
  call(64);
  EXPECT_EQ(rx.dropped(), 3u) << "retirement removes heap records whose gate moved on";
  EXPECT_TRUE(rx.pending().empty());
  EXPECT_EQ(tx.state().in_flight(), 0u);
  push(gated(0, 3, 5));  // from a generation not yet published: held
  call(64);
  EXPECT_TRUE(rx.holds_record());
  tx.set_gate_generation(0, 5);
  call(64);
  EXPECT_EQ(seen_sequences(), (std::vector<std::uint64_t>{3}));
}

TEST(ScheduleReceipts, SweepGoesRoundTheRegistry256AtATime) {
  auto parts = sy::make_schedule_channel(512);
  auto& tx = parts.sender;
  auto& receipts = tx.state().receipts();
  std::vector<float> buf(4);
  auto call = [&] {
    sy::Scheduler::render(
        parts.receiver, std::span<float>(buf), std::span<float>(buf), 256, nullptr,
        [](auto l, auto, auto e) { return sy::LoopResult{false, true, e.size(), l.size()}; },
        [](const sy::LoopResult& r) { return r; });
  };
  call();  // nothing issued: nothing happens
  for (std::uint16_t i = 0; i < 300; ++i) tx.arm_receipt(i, 1, 0, std::nullopt);
  tx.begin_epoch(1);  // every receipt is now of an older epoch
  // The first sweep covers slots 0 to 255 and leaves the other 44 for the next call.
  call();
  auto dropped = [&](std::uint16_t i) { return !receipts.at(i).outstanding(); };
  EXPECT_TRUE(dropped(0) && dropped(255));
  EXPECT_FALSE(dropped(256) || dropped(299));
  // Armed again with epoch 0, which is already old, so the second sweep may drop them too. It
  // takes the 44 slots left over, 256 to 299, then wraps to 0 and has 256 - 44 = 212 to go, ending
  // at slot 211.
  for (std::uint16_t i = 0; i < 256; ++i) tx.arm_receipt(i, 2, 0, std::nullopt);
  call();
  EXPECT_TRUE(dropped(256) && dropped(299));
  EXPECT_TRUE(dropped(0) && dropped(211));
  EXPECT_FALSE(dropped(212) || dropped(255)) << "the second sweep ends at 211";
}

// A settle succeeds when it names the receipt's current target and that target lies above what is
// already committed. A refused call leaves the completion frame and the committed value as they
// were.
TEST(ScheduleReceipts, SettlingNeverLowersCommitted) {
  sy::ScheduleReceipt r;
  r.target = 10;
  EXPECT_TRUE(r.settle(10, 77, sy::ReceiptStatus::Committed));
  EXPECT_FALSE(r.settle(10, 99, sy::ReceiptStatus::Dropped)) << "already settled";
  EXPECT_EQ(r.completion_frame.load(), 77u);
  r.target = 4;  // reused with a lower target
  EXPECT_FALSE(r.settle(4, 1, sy::ReceiptStatus::Dropped));
  EXPECT_EQ(r.committed.load(), 10u);
  EXPECT_FALSE(r.settle(12, 1, sy::ReceiptStatus::Dropped)) << "not the receipt's target";
}

TEST_F(ScheduleFixture, RenderCallNeitherAllocatesNorLocks) {
  tx.arm_receipt(0, 1, 0, std::nullopt);
  for (std::uint64_t s = 0; s < 12; ++s) {
    auto r = rec(s * 40, s);
    if (s == 3) r.receipt = sy::ReceiptRef{0, 1};
    push(r);
  }
  // The fake loop copies its events into seen during the counted calls, so the space has to exist
  // beforehand.
  loop.seen.reserve(256);
  corvina::testing::AudioPathCounter counter;
  // Four calls of 128 frames reach frame 512, past the last record at 11 x 40 = 440, so all twelve
  // commit.
  for (int i = 0; i < 4; ++i) call(128);
  EXPECT_TRUE(counter.clean()) << counter.describe();
  EXPECT_EQ(rx.committed(), 12u);
}

TEST_F(ScheduleFixture, RoomLimitsTheSelection) {
  for (std::uint64_t s = 0; s < 10; ++s) push(rec(0, s));
  // With no room the due records are kept, not lost: the next call takes the first four by
  // sequence.
  call(16, 0);
  EXPECT_TRUE(loop.seen.empty());
  call(16, 4);
  EXPECT_EQ(seen_sequences(), (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST_F(ScheduleFixture, PartialCommitInsideOneOffsetIsABrokenInvariant) {
  push(rec(10, 0));
  push(rec(10, 1));
  // Both events stand at offset 10, so a commit of one would split a single command boundary.
  loop.commit = 1;
  EXPECT_DEATH(call(64), "an engine command boundary cannot partially commit");
}

TEST_F(ScheduleFixture, InvalidOffsetsFromTheLoopAreFatal) {
  EXPECT_DEATH(sy::Scheduler::render(
                   rx, std::span<float>(left), std::span<float>(right), 256, nullptr,
                   [](auto, auto, auto) { return sy::LoopResult{true, false, 0, 0}; },
                   [](const sy::LoopResult& r) { return r; }),
               "scheduler emits ordered in-range host offsets");
}

TEST(ScheduleThreads, SenderAndReceiverShareTheChannelSafely) {
  auto parts = sy::make_schedule_channel(64);
  constexpr std::uint64_t total = 5000;
  std::thread sender([&] {
    for (std::uint64_t s = 0; s < total;) {
      // The ring has 64 slots for 5000 records, so pushes can fail; s moves on after a success
      // alone, and the same record is tried again.
      if (parts.sender.try_push(rec(s, s))) ++s;
      else std::this_thread::yield();
    }
  });
  std::vector<float> buf(16);
  std::uint64_t expected = 0;
  bool in_order = true;
  while (expected < total) {
    sy::Scheduler::render(
        parts.receiver, std::span<float>(buf), std::span<float>(buf), 256, nullptr,
        [&](auto l, auto, auto events) {
          // Each event raises the expected number whether it matches or not, so a wrong order
          // fails the test at the end instead of leaving the loop waiting.
          for (const auto& e : events) in_order &= static_cast<std::uint64_t>(e.command.level.value) == expected++;
          return sy::LoopResult{false, true, events.size(), l.size()};
        },
        [](const sy::LoopResult& r) { return r; });
  }
  // The sender thread touches nothing but its end of the channel; after the join its state can be
  // read with no push still running.
  sender.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(parts.sender.state().in_flight(), 0u);
}
