/*
 * Checks the last steps before the synth engine: turning an EngineRecord into an engine command,
 * and moving queued changes into a bounded ring. PendingEngineQueue keeps whatever the ring
 * refuses and tries again at the next flush, so a change is not lost when the ring is briefly
 * full. Repeated refusals make it resynchronise.
 */
#include <gtest/gtest.h>

#include "input/engine_sender.hpp"
#include "performance/adapter.hpp"

namespace corvina::app {
namespace {

using synth::EngineCommandKind;
using synth::TrackEventKind;

TEST(EngineSenderTest, RecordsBecomeEngineCommands) {
  struct Case {
    const char* name;
    EngineRecord record;
    EngineCommandKind kind;
    std::uint8_t track;
    TrackEventKind event;  // track events only
  };
  // Note that "release all" turns into a Reset event, distinct from Silence. Master gain belongs
  // to no track and carries track 0. The last column is left at its default for level commands and
  // is not compared.
  const std::vector<Case> cases = {
      {"note on", EngineRecord::note_on(2, 60, 0.5f), EngineCommandKind::TrackEvent, 2, TrackEventKind::NoteOn},
      {"note off", EngineRecord::note_off(1, 61), EngineCommandKind::TrackEvent, 1, TrackEventKind::NoteOff},
      {"sustain", EngineRecord::sustain(3, true), EngineCommandKind::TrackEvent, 3, TrackEventKind::Sustain},
      {"release all", EngineRecord::release_all(0), EngineCommandKind::TrackEvent, 0, TrackEventKind::Reset},
      {"silence", EngineRecord::silence(3), EngineCommandKind::TrackEvent, 3, TrackEventKind::Silence},
      {"track level", EngineRecord::track_level(1, 1.0f), EngineCommandKind::TrackLevel, 1, {}},
      {"master gain", EngineRecord::master_gain(0.5f), EngineCommandKind::MasterGain, 0, {}},
  };
  for (const auto& c : cases) {
    const synth::EngineCommand command = to_engine_command(c.record);
    EXPECT_EQ(command.command_kind(), c.kind) << c.name;
    EXPECT_EQ(command.track, c.track) << c.name;
    if (c.kind == EngineCommandKind::TrackEvent) {
      EXPECT_EQ(command.event.kind, static_cast<std::uint8_t>(c.event)) << c.name;
    }
  }
  // The table checks only kind and track, so the payload of each command is checked here; a plain
  // note-on carries no detuning.
  const auto on = to_engine_command(EngineRecord::note_on(2, 60, 0.5f));
  EXPECT_EQ(on.event.key, 60);
  EXPECT_EQ(on.event.velocity, 0.5f);
  EXPECT_EQ(on.event.cents, 0.0f);
  EXPECT_EQ(to_engine_command(EngineRecord::sustain(0, true)).event.down, 1);
  EXPECT_EQ(to_engine_command(EngineRecord::track_level(1, 0.25f)).level.value, 0.25f);
  EXPECT_EQ(to_engine_command(EngineRecord::master_gain(0.5f)).level.value, 0.5f);
}

// The queue against the real ring: a ring that fills up refuses, and twelve
// refusals in a row resynchronise.
TEST(EngineSenderTest, FullRingRefusesAndStallsIntoAResync) {
  auto ring = synth::make_engine_command_ring(2);
  synth::EngineCommandSender sender(ring, nullptr);
  RingCommandSink sink(sender);
  performance::PerformanceState state;
  PendingEngineQueue queue;
  // Nothing drains the ring. Of five changes two fit, the third is refused and ends the flush, so
  // three remain and one failure is counted.
  for (int i = 0; i < 5; ++i) queue.push_change(midi::make_change(midi::ChangeKind::NoteOff, 60), PatchId::StudioGrand, state);
  queue.flush(PatchId::StudioGrand, state, sink);
  EXPECT_EQ(queue.length(), 3u) << "a two-slot ring takes two";
  EXPECT_EQ(queue.failed_pushes(), 1u);
  // Each further flush is refused at its first push. Together with the refusal above, eleven more
  // make the twelve in a row that trigger one resync.
  for (int i = 0; i < 11; ++i) queue.flush(PatchId::StudioGrand, state, sink);
  EXPECT_EQ(queue.resyncs(), 1u);
  EXPECT_EQ(queue.length(), 8u) << "silences and levels wait for the ring";
}

}  // namespace
}  // namespace corvina::app
