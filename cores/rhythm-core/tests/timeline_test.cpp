/*
 * Drives the rhythm library's timeline cursor over one small looping timeline and compares the
 * commands and block offsets it emits with values worked out by hand. The cursor tests walk a
 * cursor directly into a sink; the block tests go through an owner, where preparing a block fills
 * a buffer and records the cursor before and after, and committing that block moves the owner's
 * cursor. A block can therefore be committed only while the owner still stands where it was
 * prepared. Offsets count from the start of the walked block, not from the start of a pass.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "rhythm/timeline.hpp"

namespace rh = corvina::rhythm;
using Timeline = rh::SourceTimeline<int>;
using Event = rh::BlockEvent<int>;
using rh::WalkError;

namespace {

// Cycle of 10 frames: 1 at 0, 2 at 4, 3 at 10 (the pass end); the first pass
// plays 100 at 0 instead.
Timeline looping_timeline() {
  Timeline t;
  // Has no entry at frame 10, so the end of the first pass is silent where later passes play 3.
  t.opening_events = {{100, 0}, {2, 4}};
  t.cycle_events = {{1, 0}, {2, 4}, {3, 10}};
  // Frames here are positions within the pass, like those of the cycle. Which entries play in time
  // depends on where the close is requested.
  t.closing_events = {{50, 2}, {60, 8}};
  t.end_commands = {70, 71};
  t.stop_commands = {80};
  t.cycle_length = 10;
  t.looping = true;
  // Must match the owner's timeline_generation; owner_for copies it from here.
  t.generation = 7;
  return t;
}

// The default limits are wide enough that only a test that narrows one, or asks for more than 4096
// frames, runs into it. The identity 11 is checked again on the prepared block.
rh::CursorOwner owner_for(const Timeline& t, std::uint64_t max_events = 64, std::uint32_t passes = 4) {
  rh::CursorOwner o;
  o.max_events = max_events;
  o.max_frames = 4096;
  o.allowed_passes = passes;
  o.timeline_generation = t.generation;
  o.identity = 11;
  return o;
}

struct Walked {
  std::vector<int> commands;
  std::vector<std::uint32_t> offsets;
};

// Walks the caller's cursor in place, so successive calls continue where the last one stopped. A
// failed walk is reported but does not end the test.
Walked walk(rh::TimelineCursor& c, const Timeline& t, std::uint64_t frames, std::uint32_t passes = 4) {
  std::vector<Event> buffer(64);
  // The limit of 64 equals the buffer size, so neither is hit before the other.
  rh::EmissionSink<int> sink{false, 64, buffer, 0, 0, 0};
  auto r = c.walk(t, frames, passes, sink);
  EXPECT_TRUE(r) << static_cast<int>(r.error());
  Walked w;
  // Only the first `emitted` entries were written by this walk; the rest of the buffer is default
  // events.
  for (std::uint64_t i = 0; i < sink.emitted; ++i) {
    w.commands.push_back(buffer[i].command);
    w.offsets.push_back(buffer[i].offset);
  }
  return w;
}

// Prepares a block and commits it whole; returns its events.
Walked play(rh::CursorOwner& o, const Timeline& t, std::uint64_t frames) {
  std::vector<Event> buffer(64);
  auto block = rh::SourceEventBlock::prepare<int>(o, t, frames, buffer);
  EXPECT_TRUE(block);
  Walked w;
  for (std::uint64_t i = 0; i < block->count; ++i) {
    w.commands.push_back(buffer[i].command);
    w.offsets.push_back(buffer[i].offset);
  }
  // Passing all frames and the whole count means nothing is left to replay, which is why the
  // cursor must land exactly on `after`.
  auto done = rh::SourceEventBlock::commit(o, t, *block, frames, block->count);
  EXPECT_TRUE(done);
  EXPECT_EQ(o.cursor, block->after);
  return w;
}

}  // namespace

// 25 frames over a cycle of 10 cover two full passes and half of a third, so both kinds of wrap
// occur: from the opening list into the cycle, and from the cycle into itself.
TEST(TimelineCursor, LoopWrapsAndPassEndEventsComeBeforeTheWrap) {
  const Timeline t = looping_timeline();
  rh::TimelineCursor c;
  Walked w = walk(c, t, 25);
  // The first pass's list has no entry at its end; later passes play 3 at
  // their end before the wrap plays 1 at the start of the next.
  EXPECT_EQ(w.commands, (std::vector<int>{100, 2, 1, 2, 3, 1, 2}));
  EXPECT_EQ(w.offsets, (std::vector<std::uint32_t>{0, 4, 10, 14, 20, 20, 24}));
  // Two wraps, at frames 10 and 20, leave 25 - 20 = 5 as the position in the third pass.
  EXPECT_EQ(c.cycles, 2u);
  EXPECT_EQ(c.position, 5u);
  EXPECT_EQ(c.absolute_frame, 25u);
  EXPECT_EQ(c.state, rh::CursorState::Later);
}

// A walk of no frames still plays the entry at the current position, and must remember that it
// did, or the next block would play it twice.
TEST(TimelineCursor, ZeroFramesEmitOnlyWhatIsDueNow) {
  const Timeline t = looping_timeline();
  rh::TimelineCursor c;
  EXPECT_EQ(walk(c, t, 0).commands, std::vector<int>{100});
  EXPECT_EQ(walk(c, t, 0).commands, std::vector<int>{}) << "emitted entries are not due again";
  EXPECT_EQ(c.position, 0u);
}

TEST(TimelineCursor, SeekSkipsEarlierEventsAndKeepsTheOnesAtTheTarget) {
  const Timeline t = looping_timeline();
  rh::TimelineCursor c;
  // Selects the cycle list. A fresh cursor would still be in its first pass, whose list has no 3
  // at the end.
  c.state = rh::CursorState::Later;
  c.seek(t, 4);
  // From position 4 the pass end is 6 frames away, so 3 and then the next pass's 1 share offset 6.
  Walked w = walk(c, t, 8);
  EXPECT_EQ(w.commands, (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(w.offsets, (std::vector<std::uint32_t>{0, 6, 6}));
  c.seek(t, 99);
  EXPECT_EQ(c.position, 10u) << "clamped to the pass end";
}

// Order at the pass end matters here: leftover closing entries first, then the cycle entry due
// there, then the end commands, all at one offset.
TEST(TimelineCursor, ClosingDrainsEarlierClosingEventsAtThePassEndThenEnds) {
  const Timeline t = looping_timeline();
  rh::TimelineCursor c;
  c.state = rh::CursorState::Later;
  c.seek(t, 5);
  c.request_close();  // closing point 5: the entry at 2 is drained, the one at 8 plays in time
  // 100 frames are asked for but the walk ends after 5, since closing does not wrap. 60 falls at 8
  // - 5 = 3 and the rest at 10 - 5 = 5.
  Walked w = walk(c, t, 100);
  // At the pass end the drained closing entry comes before the entry due there.
  EXPECT_EQ(w.commands, (std::vector<int>{60, 50, 3, 70, 71}));
  EXPECT_EQ(w.offsets, (std::vector<std::uint32_t>{3, 5, 5, 5, 5}));
  EXPECT_TRUE(c.finished());
  EXPECT_EQ(walk(c, t, 10).commands, std::vector<int>{}) << "a finished cursor walks nothing";
}

// Unlike closing, a stop does not wait for the pass end: neither closing entries nor end commands
// are played.
TEST(TimelineCursor, StopPlaysTheStopCommandsAtOnce) {
  const Timeline t = looping_timeline();
  rh::TimelineCursor c;
  // Moves off frame 0 first, so that the stop lands in the middle of a pass.
  walk(c, t, 3);
  c.request_stop();
  Walked w = walk(c, t, 10);
  EXPECT_EQ(w.commands, std::vector<int>{80});
  EXPECT_EQ(w.offsets, std::vector<std::uint32_t>{0});
  EXPECT_TRUE(c.finished());
}

TEST(TimelineCursor, TimelineThatDoesNotLoopFinishesAtItsFirstPassEnd) {
  Timeline t = looping_timeline();
  t.looping = false;
  rh::CursorOwner o = owner_for(t);
  Walked w = play(o, t, 64);
  // Running out is not closing, so the end commands 70 and 71 are not played.
  EXPECT_EQ(w.commands, (std::vector<int>{100, 2}));
  EXPECT_TRUE(o.cursor.finished());
  std::vector<Event> buffer(4);
  // A finished cursor can still prepare and commit a block. The block is empty, and the commit
  // reports the end through `running`.
  auto block = rh::SourceEventBlock::prepare<int>(o, t, 8, buffer);
  ASSERT_TRUE(block);
  auto done = rh::SourceEventBlock::commit(o, t, *block, 8, 0);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->running);
}

// Each case sets up one failure and returns its result, and the loop at the end compares the
// codes. Every other limit is kept wide so that the intended check is the one that fails.
TEST(TimelineCursor, WalkCodes) {
  struct Case {
    const char* name;
    WalkError code;
    // A plain function pointer, so the case lambdas must not capture anything.
    std::expected<void, WalkError> (*run)();
  };
  // Drops the value type, so that results of walk, prepare and commit all fit the one signature of
  // `run`.
  auto fail_of = [](auto r) -> std::expected<void, WalkError> {
    if (r) return {};
    return std::unexpected(r.error());
  };
  // Static, because a lambda without captures can name a static local but could not call an
  // ordinary one.
  static auto fail = fail_of;
  const Case cases[] = {
      {"next due frame behind the position", WalkError::Stalled,
       [] {
         Timeline t = looping_timeline();
         rh::TimelineCursor c;
         c.state = rh::CursorState::Later;
         c.position = 6;  // event_index 0 still names the entry at 0
         rh::EmissionSink<int> sink{false, 64, {}, 0, 0, 0};
         return fail(c.walk(t, 3, 4, sink));
       }},
      {"timeline generation", WalkError::Generation,
       [] {
         Timeline t = looping_timeline();
         rh::CursorOwner o = owner_for(t);
         // The timeline has generation 7.
         o.timeline_generation = 8;
         std::vector<Event> b(8);
         return fail(rh::SourceEventBlock::prepare<int>(o, t, 4, b));
       }},
      {"block not from the current cursor", WalkError::NotCurrent,
       [] {
         Timeline t = looping_timeline();
         rh::CursorOwner o = owner_for(t);
         std::vector<Event> b(8);
         auto block = rh::SourceEventBlock::prepare<int>(o, t, 4, b);
         (void)rh::SourceEventBlock::commit(o, t, *block, 4, block->count);
         // The first commit moved the owner's cursor, so the block's `before` no longer matches
         // it.
         return fail(rh::SourceEventBlock::commit(o, t, *block, 4, block->count));
       }},
      {"frames above the owner's maximum", WalkError::TooManyFrames,
       [] {
         Timeline t = looping_timeline();
         rh::CursorOwner o = owner_for(t);
         std::vector<Event> b(8);
         return fail(rh::SourceEventBlock::prepare<int>(o, t, 4097, b));
       }},
      {"more events due than the limit", WalkError::TooManyEvents,
       [] {
         Timeline t = looping_timeline();
         // 11 frames hold three events, 100 at 0, 2 at 4 and 1 at 10, against a limit of 2. The
         // buffer has room for 8, so it is not the cause.
         rh::CursorOwner o = owner_for(t, 2);
         std::vector<Event> b(8);
         return fail(rh::SourceEventBlock::prepare<int>(o, t, 11, b));
       }},
      {"more events due than the buffer holds", WalkError::TooManyEvents,
       [] {
         Timeline t = looping_timeline();
         rh::CursorOwner o = owner_for(t);
         // Here the owner allows 64 events, but 5 frames hold two and the buffer takes one.
         std::vector<Event> b(1);
         return fail(rh::SourceEventBlock::prepare<int>(o, t, 5, b));
       }},
      {"more passes than allowed", WalkError::TooManyPasses,
       [] {
         Timeline t = looping_timeline();
         // 30 frames run through three passes of 10 with only two allowed.
         rh::CursorOwner o = owner_for(t, 64, 2);
         std::vector<Event> b(64);
         return fail(rh::SourceEventBlock::prepare<int>(o, t, 30, b));
       }},
      {"commit with fewer applied events than due", WalkError::AppliedMismatch,
       [] {
         Timeline t = looping_timeline();
         rh::CursorOwner o = owner_for(t);
         std::vector<Event> b(8);
         auto block = rh::SourceEventBlock::prepare<int>(o, t, 8, b);
         // Claims all 8 frames but only the event at 0. The event at 4 lies inside those frames
         // and would be lost.
         return fail(rh::SourceEventBlock::commit(o, t, *block, 8, 1));
       }},
      {"commit with more applied events than prepared", WalkError::AppliedMismatch,
       [] {
         Timeline t = looping_timeline();
         rh::CursorOwner o = owner_for(t);
         std::vector<Event> b(8);
         auto block = rh::SourceEventBlock::prepare<int>(o, t, 8, b);
         // The block holds two events, at 0 and 4.
         return fail(rh::SourceEventBlock::commit(o, t, *block, 8, 3));
       }},
      {"commit with more frames than the block", WalkError::AppliedMismatch,
       [] {
         Timeline t = looping_timeline();
         rh::CursorOwner o = owner_for(t);
         std::vector<Event> b(8);
         auto block = rh::SourceEventBlock::prepare<int>(o, t, 8, b);
         return fail(rh::SourceEventBlock::commit(o, t, *block, 9, block->count));
       }},
      {"absolute frame overflow", WalkError::Overflow,
       [] {
         Timeline t = looping_timeline();
         rh::CursorOwner o = owner_for(t);
         o.cursor.absolute_frame = std::numeric_limits<std::uint64_t>::max();
         std::vector<Event> b(8);
         return fail(rh::SourceEventBlock::prepare<int>(o, t, 1, b));
       }},
      {"pass count overflow", WalkError::Overflow,
       [] {
         Timeline t = looping_timeline();
         rh::CursorOwner o = owner_for(t);
         // The wrap at frame 10 is what adds to the count, so the block has to be longer than one
         // pass.
         o.cursor.cycles = std::numeric_limits<std::uint64_t>::max();
         std::vector<Event> b(8);
         return fail(rh::SourceEventBlock::prepare<int>(o, t, 12, b));
       }},
      {"applied prefix overflow", WalkError::Overflow,
       [] {
         Timeline t = looping_timeline();
         rh::CursorOwner o = owner_for(t);
         o.applied_prefix = std::numeric_limits<std::uint64_t>::max();
         std::vector<Event> b(8);
         // Preparing does not touch the applied prefix, so the overflow shows only at the commit.
         auto block = rh::SourceEventBlock::prepare<int>(o, t, 4, b);
         return fail(rh::SourceEventBlock::commit(o, t, *block, 4, block->count));
       }},
  };
  for (const Case& c : cases) {
    const auto r = c.run();
    // Must end the test on success, because reading the error of a result that holds a value is
    // undefined.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.code) << c.name;
  }
}

TEST(SourceEventBlock, PrepareLeavesTheOwnerAndCommitMovesIt) {
  const Timeline t = looping_timeline();
  rh::CursorOwner o = owner_for(t);
  std::vector<Event> buffer(8);
  auto block = rh::SourceEventBlock::prepare<int>(o, t, 12, buffer);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->count, 3u);  // 100 at 0, 2 at 4, 1 at 10
  EXPECT_EQ(block->before, rh::TimelineCursor{});
  EXPECT_EQ(o.cursor, rh::TimelineCursor{}) << "preparation does not move the owner";
  // 12 frames wrap once, leaving position 12 - 10 = 2.
  EXPECT_EQ(block->after.position, 2u);
  EXPECT_EQ(block->identity, 11u);
  EXPECT_EQ(block->generation, 7u);
  auto done = rh::SourceEventBlock::commit(o, t, *block, 12, 3);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->emitted, 3u);
  EXPECT_EQ(done->completed_frames, 12u);
  EXPECT_TRUE(done->running);
  // Counts committed blocks, not events: three events went in and it rose by one.
  EXPECT_EQ(o.applied_prefix, 1u);
  EXPECT_EQ(o.cursor, block->after);
}

// A commit may cover fewer frames than were prepared. The cursor then stops at the committed
// frame, and events from there on are due again in the next block.
TEST(SourceEventBlock, EarlyStopReplaysWhatWasNotApplied) {
  const Timeline t = looping_timeline();
  rh::CursorOwner o = owner_for(t);
  // Starts in a later pass, so the entry at 0 is 1 and the pass end plays 3.
  o.cursor.state = rh::CursorState::Later;
  std::vector<Event> buffer(8);
  auto block = rh::SourceEventBlock::prepare<int>(o, t, 8, buffer);
  ASSERT_TRUE(block);
  ASSERT_EQ(block->count, 2u);  // 1 at 0, 2 at 4
  // The loop stopped at frame 4 before applying the event there.
  auto done = rh::SourceEventBlock::commit(o, t, *block, 4, 1);
  ASSERT_TRUE(done) << static_cast<int>(done.error());
  EXPECT_EQ(o.cursor.position, 4u);
  EXPECT_EQ(o.cursor.absolute_frame, 4u);
  Walked next = play(o, t, 8);
  EXPECT_EQ(next.commands, (std::vector<int>{2, 3, 1})) << "the event at 4 is due again";
  EXPECT_EQ(next.offsets, (std::vector<std::uint32_t>{0, 6, 6}));
}

TEST(SourceEventBlock, PreparationAndCommitNeitherAllocateNorLock) {
  const Timeline t = looping_timeline();
  rh::CursorOwner o = owner_for(t);
  // Allocated before the counter exists, so that only preparing and committing are measured.
  std::vector<Event> buffer(64);
  corvina::testing::AudioPathCounter counter;
  for (int i = 0; i < 100; ++i) {
    // 37 frames move the position on by 7 within the cycle of 10, so over the run the blocks start
    // at each of the ten positions.
    auto block = rh::SourceEventBlock::prepare<int>(o, t, 37, std::span<Event>(buffer));
    ASSERT_TRUE(block);
    ASSERT_TRUE(rh::SourceEventBlock::commit(o, t, *block, 37, block->count));
  }
  EXPECT_TRUE(counter.clean()) << counter.describe();
  // 100 blocks of 37 frames: nothing skipped or walked twice across the wraps.
  EXPECT_EQ(o.cursor.absolute_frame, 3700u);
}

TEST(TimelineCursorDeath, LoopingTimelineNeedsACycleLength) {
  Timeline t = looping_timeline();
  t.cycle_length = 0;
  rh::TimelineCursor c;
  rh::EmissionSink<int> sink{false, 4, {}, 0, 0, 0};
  // The walk runs in a child process, and the text is matched against what that process writes to
  // standard error before it dies.
  EXPECT_DEATH((void)c.walk(t, 4, 1, sink), "a looping source timeline has a cycle length above 0");
}
