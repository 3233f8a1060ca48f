/*
 * Feeds hand-written note lists to the schedule and checks which calls reach a recording
 * instrument, and when. Each dispatch starts the notes lying at the given frame and stores a
 * deadline per key, which a later dispatch turns into a note-off. The tests read the cursor, the
 * deadlines and the next cut directly, so the order of dispatches, seeks and releases matters.
 */
#include <gtest/gtest.h>

#include "support/test_instrument.hpp"
#include "synth/engine/scheduled_notes.hpp"

namespace corvina::synth {
namespace {

using testing_support::Op;
using testing_support::TestInstrument;

TEST(ScheduledNotes, SameKeyAtOneFrameKeepsTheLaterDeadline) {
  ScheduledNotes notes;
  // The second note's deadline, 10 + 20 = 30, replaces the first's 10 + 50 = 60: list order
  // decides, not the larger frame.
  notes.notes = {{10, 50, 0.0f, 0.5f, 60}, {10, 20, 0.0f, 0.5f, 60}};
  TestInstrument target(48000.0f);
  notes.dispatch_due(10, target);
  EXPECT_EQ(target.count(Op::NoteOn), 2u);
  EXPECT_EQ(notes.active_deadlines, 1u);
  EXPECT_EQ(notes.deadlines[60].frame, 30u);
  EXPECT_EQ(notes.next_cut(10), std::optional<std::uint64_t>(30));
}

TEST(ScheduledNotes, NoteOffsPrecedeNoteOnsAtTheSameFrame) {
  ScheduledNotes notes;
  // The first note ends at 0 + 10 = 10, just where the second starts on the same key. In the other
  // order the note-off would end the new note.
  notes.notes = {{0, 10, 0.0f, 0.5f, 60}, {10, 10, 0.0f, 0.5f, 60}};
  TestInstrument target(48000.0f);
  notes.dispatch_due(0, target);
  notes.dispatch_due(10, target);
  const auto& calls = target.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].op, Op::NoteOff);
  EXPECT_EQ(calls[2].op, Op::NoteOn);
  EXPECT_TRUE(target.key_sounding(60));
}

TEST(ScheduledNotes, PassedNotesAreSkippedAndCutsLookAhead) {
  ScheduledNotes notes;
  notes.notes = {{5, 10, 0.0f, 0.5f, 60}, {20, 10, 0.0f, 0.5f, 62}};
  TestInstrument target(48000.0f);
  EXPECT_EQ(notes.next_cut(0), std::optional<std::uint64_t>(5));
  notes.dispatch_due(8, target);  // started late: skipped
  EXPECT_EQ(target.count(Op::NoteOn), 0u);
  EXPECT_EQ(notes.cursor, 1u);
  EXPECT_EQ(notes.next_cut(8), std::optional<std::uint64_t>(20));
  EXPECT_EQ(notes.next_cut(20), std::nullopt);  // a note at now does not cut
  notes.dispatch_due(20, target);
  EXPECT_EQ(notes.next_cut(20), std::optional<std::uint64_t>(30));
  notes.release_all(target);
  EXPECT_EQ(notes.active_deadlines, 0u);
  EXPECT_EQ(notes.next_cut(20), std::nullopt);
}

TEST(ScheduledNotes, DeadlinesSaturate) {
  ScheduledNotes notes;
  // A plain 64-bit sum of 100 and UINT64_MAX would wrap to 99, a deadline before the note's own
  // start.
  notes.notes = {{100, UINT64_MAX, 0.0f, 0.5f, 60}};
  TestInstrument target(48000.0f);
  notes.dispatch_due(100, target);
  EXPECT_EQ(notes.deadlines[60].frame, UINT64_MAX);
}

TEST(ScheduledNotes, SeekClearsWithoutNoteOffs) {
  ScheduledNotes notes;
  notes.notes = {{0, 100, 0.0f, 0.5f, 60}, {50, 10, 0.0f, 0.5f, 62}, {90, 10, 0.0f, 0.5f, 64}};
  TestInstrument target(48000.0f);
  notes.dispatch_due(0, target);
  notes.seek(50);
  EXPECT_EQ(notes.cursor, 1u);
  EXPECT_EQ(notes.active_deadlines, 0u);
  EXPECT_EQ(target.count(Op::NoteOff), 0u);
  // Frame 91 lies past the last start at 90, so the cursor stands at the list's size.
  notes.seek(91);
  EXPECT_EQ(notes.cursor, 3u);
}

}  // namespace
}  // namespace corvina::synth
