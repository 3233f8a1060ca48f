/*
 * Drives the queue that holds engine records until a ring accepts them. Input changes, gains and
 * patch switches go in as records for a track, and flush moves them to the ring in order. When the
 * queue overflows, or the ring keeps refusing, what waits is thrown away and replaced by a resync
 * batch rebuilt from the performance state, so a test applies its notes and pedal to that state
 * before it expects a replay. A fake ring scripts the refusals, and whole contents are compared,
 * so order counts as much as presence.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "input/engine_queue.hpp"
#include "performance/adapter.hpp"

namespace corvina::app {
namespace {

using midi::ChangeKind;
using midi::make_change;
using performance::PerformanceAdapter;
using performance::PerformanceState;

// A ring that answers by a rule and keeps what it accepted.
struct FakeRing : EngineCommandSink {
  // Can be swapped between flushes. The argument is the zero-based number of the call over the
  // ring's whole life, refused calls included, so a rule of call >= 11 refuses the first eleven
  // sends and takes the twelfth.
  std::function<bool(std::size_t call)> accept = [](std::size_t) { return true; };
  std::size_t calls = 0;
  std::vector<EngineRecord> received;
  bool try_send(const EngineRecord& record) noexcept override {
    if (!accept(calls++)) return false;
    received.push_back(record);
    return true;
  }
};

std::vector<EngineRecord> contents(const PendingEngineQueue& queue) {
  std::vector<EngineRecord> out;
  for (std::size_t i = 0; i < queue.records().size(); ++i) out.push_back(queue.records().at(i));
  return out;
}

// The head expected of a resync batch: four silences, then four levels. For track 1 the levels are
// 0, 1, 0, 0. A held pedal and held notes come after it, and the tests append those themselves.
std::vector<EngineRecord> resync_prefix(std::uint8_t selected) {
  std::vector<EngineRecord> out;
  for (std::uint8_t t = 0; t < 4; ++t) out.push_back(EngineRecord::silence(t));
  for (std::uint8_t t = 0; t < 4; ++t) out.push_back(EngineRecord::track_level(t, t == selected ? 1.0f : 0.0f));
  return out;
}

TEST(PendingEngineQueueTest, ChangesBecomeRecordsForTheSelectedTrack) {
  PerformanceState state;
  struct Case {
    const char* name;
    midi::InputChange change;
    std::vector<EngineRecord> records;
  };
  // ClassicEp is track 2, so notes and sustain carry a 2, while the last two cases ignore the
  // selection and fan out into one record per track. 0x102 and 0x2 differ only in bit 8, which
  // makes the sustain record true or false.
  const std::vector<Case> cases = {
      {"note on", make_change(ChangeKind::NoteOn, 60, 0.5f), {EngineRecord::note_on(2, 60, 0.5f)}},
      {"note off", make_change(ChangeKind::NoteOff, 61), {EngineRecord::note_off(2, 61)}},
      {"sustain down", 0x102, {EngineRecord::sustain(2, true)}},
      {"sustain up", 0x2, {EngineRecord::sustain(2, false)}},
      {"release all goes to every track",
       0x3,
       {EngineRecord::release_all(0), EngineRecord::release_all(1), EngineRecord::release_all(2),
        EngineRecord::release_all(3)}},
      {"silence goes to every track",
       0x4,
       {EngineRecord::silence(0), EngineRecord::silence(1), EngineRecord::silence(2), EngineRecord::silence(3)}},
  };
  for (const auto& c : cases) {
    PendingEngineQueue queue;
    queue.push_change(c.change, PatchId::ClassicEp, state);
    EXPECT_EQ(contents(queue), c.records) << c.name;
  }
  PendingEngineQueue queue;
  // NaN becomes 0.72 and 3.0 is cut to 1.25 before queueing. The later gain does not replace the
  // earlier one: both wait, in order.
  queue.push_master_gain(MasterGain::clean(std::numeric_limits<float>::quiet_NaN()), PatchId::ClassicEp, state);
  queue.push_master_gain(MasterGain::clean(3.0f), PatchId::ClassicEp, state);
  EXPECT_EQ(contents(queue), (std::vector{EngineRecord::master_gain(0.72f), EngineRecord::master_gain(1.25f)}));
}

TEST(PendingEngineQueueTest, OverflowWithoutOutputDropsAllAndResyncsOnce) {
  PerformanceState state;
  // This note is never pushed, so its note-on in the expected batch can only come from the state.
  PerformanceAdapter::apply_action(state, PerformanceCommand::note_on(60, 0.5f, CommandSource::named("Z")));
  PendingEngineQueue queue;
  // Equal records are not merged, and 1024 of them fill the queue without overflowing it. The next
  // push drops them and itself, which makes 1025.
  for (int i = 0; i < 1024; ++i) queue.push_change(make_change(ChangeKind::NoteOff, 40), PatchId::StudioGrand, state);
  EXPECT_EQ(queue.length(), 1024u);
  EXPECT_EQ(queue.resyncs(), 0u);
  queue.push_change(make_change(ChangeKind::NoteOff, 40), PatchId::StudioGrand, state);
  EXPECT_EQ(queue.dropped_commands(), 1025u);
  EXPECT_EQ(queue.resyncs(), 1u);
  auto expected = resync_prefix(0);
  expected.push_back(EngineRecord::note_on(0, 60, 0.5f));
  EXPECT_EQ(contents(queue), expected);
  // 4 silences, 4 levels and 1 note leave 9 records of the batch to deliver.
  EXPECT_EQ(queue.resync_countdown(), expected.size());
}

TEST(PendingEngineQueueTest, RingStallResyncsOnTheTwelfthRefusalInARow) {
  PerformanceState state;
  PendingEngineQueue queue;
  FakeRing ring;
  for (int i = 0; i < 5; ++i) queue.push_change(make_change(ChangeKind::NoteOff, 50), PatchId::FeltRoom, state);
  ring.accept = [](std::size_t) { return false; };
  // A flush stops at its first refusal, so 11 flushes make 11 failed pushes, not 55, with five
  // records waiting.
  for (int i = 0; i < 11; ++i) queue.flush(PatchId::FeltRoom, state, ring);
  EXPECT_EQ(queue.length(), 5u) << "11 refusals keep every record";
  EXPECT_EQ(queue.failed_pushes(), 11u);
  EXPECT_EQ(queue.consecutive_failures(), 11);

  // One acceptance in between restarts the count.
  ring.accept = [](std::size_t) { return true; };
  PendingEngineQueue kept;
  FakeRing refusing;
  refusing.accept = [](std::size_t call) { return call >= 11; };
  for (int i = 0; i < 3; ++i) kept.push_change(make_change(ChangeKind::NoteOff, 50), PatchId::FeltRoom, state);
  // Flushes 1 to 11 are refused. The twelfth is accepted and carries all three records, so twelve
  // refusals in a row never come about.
  for (int i = 0; i < 12; ++i) kept.flush(PatchId::FeltRoom, state, refusing);
  EXPECT_EQ(refusing.received.size(), 3u);
  EXPECT_EQ(kept.resyncs(), 0u);

  ring.accept = [](std::size_t) { return false; };
  // The twelfth refusal in a row drops the five waiting records. With no note or pedal held, the
  // batch is just the eight records of the prefix, and the count starts again from 0.
  queue.flush(PatchId::FeltRoom, state, ring);
  EXPECT_EQ(queue.resyncs(), 1u);
  EXPECT_EQ(queue.dropped_commands(), 5u);
  EXPECT_EQ(contents(queue), resync_prefix(1));
  EXPECT_EQ(queue.consecutive_failures(), 0);

  // The batch is in flight: refusals never start another resync.
  for (int i = 0; i < 40; ++i) queue.flush(PatchId::FeltRoom, state, ring);
  EXPECT_EQ(queue.resyncs(), 1u);
  EXPECT_EQ(queue.consecutive_failures(), 40);

  ring.accept = [](std::size_t) { return true; };
  queue.flush(PatchId::FeltRoom, state, ring);
  EXPECT_EQ(queue.resyncs_delivered(), 1u);
  EXPECT_EQ(queue.length(), 0u);
}

TEST(PendingEngineQueueTest, FlushMovesAtMost256PerCall) {
  PerformanceState state;
  PendingEngineQueue queue;
  FakeRing ring;
  for (int i = 0; i < 300; ++i) {
    queue.push_change(make_change(ChangeKind::NoteOff, static_cast<std::uint8_t>(i % 128)), PatchId::StudioGrand,
                      state);
  }
  // The ring would take more, but the call stops at 256 and leaves 44 for the next one.
  queue.flush(PatchId::StudioGrand, state, ring);
  EXPECT_EQ(ring.received.size(), 256u);
  EXPECT_EQ(queue.length(), 44u);
  queue.flush(PatchId::StudioGrand, state, ring);
  EXPECT_EQ(ring.received.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(ring.received[i], EngineRecord::note_off(0, static_cast<std::uint8_t>(i % 128))) << "order at " << i;
  }
}

TEST(PendingEngineQueueTest, PatchSwitchMovesHeldNotesAndPedal) {
  PerformanceState state;
  PerformanceAdapter::apply_action(state, PerformanceCommand::note_on(60, 0.7f, CommandSource::named("Z")));
  PerformanceAdapter::apply_action(state, PerformanceCommand::sustain(true, CommandSource::named("Space")));
  PendingEngineQueue queue;
  queue.switch_patch(PatchId::StudioGrand, PatchId::StudioGrand, state);
  EXPECT_EQ(queue.length(), 0u) << "switching to the selected patch appends nothing";
  queue.switch_patch(PatchId::StudioGrand, PatchId::ClassicEp, state);
  // The levels change first, then the pedal goes to the new track ahead of the note, and the old
  // track is silenced last.
  const std::vector<EngineRecord> expected = {EngineRecord::track_level(0, 0.0f), EngineRecord::track_level(2, 1.0f),
                                              EngineRecord::sustain(2, true), EngineRecord::note_on(2, 60, 0.7f),
                                              EngineRecord::silence(0)};
  EXPECT_EQ(contents(queue), expected);
  EXPECT_EQ(queue.resyncs(), 0u);
}

TEST(PendingEngineQueueTest, PatchSwitchOverflowResyncsOnTheNewPatchAndStillSilencesTheOld) {
  PerformanceState state;
  PerformanceAdapter::apply_action(state, PerformanceCommand::note_on(60, 0.7f, CommandSource::named("Z")));
  PendingEngineQueue queue;
  // One place is left free. The switch fills it with the level of track 0; the level of track 3
  // then overflows and starts a resync on the new patch. The resync replays note 60, and the
  // switch carries on with its own note-on and silence, so the note appears twice.
  for (int i = 0; i < 1023; ++i) queue.push_change(make_change(ChangeKind::NoteOff, 40), PatchId::StudioGrand, state);
  queue.switch_patch(PatchId::StudioGrand, PatchId::GlassPiano, state);
  EXPECT_EQ(queue.resyncs(), 1u);
  auto expected = resync_prefix(3);
  expected.push_back(EngineRecord::note_on(3, 60, 0.7f));
  expected.push_back(EngineRecord::note_on(3, 60, 0.7f));
  expected.push_back(EngineRecord::silence(0));
  EXPECT_EQ(contents(queue), expected);
}

// Notes left unheard (they waited too long for an output) stay out of every
// replay, with their pedal note-offs, until their key is struck again; the
// pedal and the other notes are replayed as ever, and silence forgets them.
TEST(PendingEngineQueueTest, UnheardNotesStayOutOfReplaysUntilStruckAgain) {
  PerformanceState state;
  const auto play = [&](const PerformanceCommand& command) {
    return PerformanceAdapter::apply_action(state, command);
  };
  // C4 and E4 held, G4 let go under the pedal; C4 and G4 were never heard.
  play(PerformanceCommand::sustain(true, CommandSource::named("Space")));
  for (auto [note, key] : {std::pair{60, "Z"}, {64, "C"}, {67, "B"}})
    play(PerformanceCommand::note_on(static_cast<std::uint8_t>(note), 0.5f, CommandSource::named(key)));
  play(PerformanceCommand::note_off(67, CommandSource::named("B")));
  KeySet unheard;
  unheard.set(60).set(67);

  struct Case {
    const char* name;
    std::function<void(PendingEngineQueue&)> replay;
    std::vector<EngineRecord> expected;
  };
  const std::vector<Case> cases = {
      {"resync",
       [&](PendingEngineQueue& q) { q.resync(PatchId::StudioGrand, state); },
       [] {
         auto r = resync_prefix(0);
         r.push_back(EngineRecord::sustain(0, true));
         r.push_back(EngineRecord::note_on(0, 64, 0.5f));
         return r;
       }()},
      {"patch switch",
       [&](PendingEngineQueue& q) { q.switch_patch(PatchId::StudioGrand, PatchId::ClassicEp, state); },
       {EngineRecord::track_level(0, 0.0f), EngineRecord::track_level(2, 1.0f), EngineRecord::sustain(2, true),
        EngineRecord::note_on(2, 64, 0.5f), EngineRecord::silence(0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingEngineQueue queue;
    // The marks belong to the queue and not to the state, so a fresh queue needs them before it
    // replays.
    queue.leave_unheard(unheard);
    c.replay(queue);
    EXPECT_EQ(contents(queue), c.expected);
  }

  // Struck again from the pointer, C4 is heard and replayed from then on.
  PendingEngineQueue queue;
  queue.leave_unheard(unheard);
  // Pushing the resulting note-on into the queue is what clears the mark of 60. Note 67 is not
  // struck again, so it stays marked through the resync below.
  for (midi::InputChange change : play(PerformanceCommand::note_on(60, 0.9f, CommandSource::on_screen(0))).as_slice())
    queue.push_change(change, PatchId::StudioGrand, state);
  EXPECT_EQ(contents(queue), std::vector{EngineRecord::note_on(0, 60, 0.9f)});
  queue.resync(PatchId::StudioGrand, state);
  auto expected = resync_prefix(0);
  expected.push_back(EngineRecord::sustain(0, true));
  expected.push_back(EngineRecord::note_on(0, 60, 0.9f));
  expected.push_back(EngineRecord::note_on(0, 64, 0.5f));
  EXPECT_EQ(contents(queue), expected);
  EXPECT_EQ(queue.unheard(), KeySet().set(67));
  queue.push_change(make_change(ChangeKind::Silence, 0), PatchId::StudioGrand, state);
  EXPECT_TRUE(queue.unheard().none());
}

}  // namespace
}  // namespace corvina::app
