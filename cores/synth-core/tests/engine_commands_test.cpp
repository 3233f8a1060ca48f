/*
 * Drives SynthEngine through apply_command, mostly between rendered blocks, and reads back both
 * the engine's own state and the calls recorded by the test instruments behind its tracks. Fixture
 * builds a two-track engine, and its apply() runs a command under an AudioPathCounter, so a
 * command that does uncounted-for work on the audio path fails the test that sent it. Several
 * tests render a short block first, because the transport, the sequence position and the note
 * deadlines advance only with rendering. Note lists take a separate route, install_note_lists,
 * which swaps lists with the caller's batch.
 */
#include <gtest/gtest.h>

#include <limits>

#include "corvina_testing/audio_path_counter.hpp"
#include "support/test_tracks.hpp"
#include "synth/engine/engine.hpp"

namespace corvina::synth {
namespace {

using testing_support::Op;
using testing_support::TestTracks;

constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

struct Fixture {
  // Must be declared before engine: members are initialised in declaration order, and the engine's
  // initialiser already calls spec(tracks, ...).
  TestTracks tracks;
  SynthEngine engine;
  explicit Fixture(std::vector<ScheduledNote> notes = {})
      : engine(SynthEngine::ordinary(spec(tracks, std::move(notes)), 48000.0f)) {}
  // Track 0 gets the notes, global expression and a level of 0.5; track 1 keeps the defaults and
  // has no notes. The 0.5 differs from the master gain's 1.0, so an ignored level command can be
  // told from a reset one.
  static TrackSetSpec spec(TestTracks& tracks, std::vector<ScheduledNote> notes) {
    TrackSetSpec s;
    s.tracks.push_back(tracks.track({.global_expression = true}, 0.5f));
    s.tracks.back().notes = std::move(notes);
    s.tracks.push_back(tracks.track());
    return s;
  }
  void apply(const EngineCommand& c) {
    corvina::testing::AudioPathCounter counter;
    engine.apply_command(c);
    EXPECT_TRUE(counter.clean()) << counter.describe();
  }
};

TEST(EngineCommands, LevelsAndGainsIgnoreNonFiniteValuesAndClamp) {
  const struct {
    const char* name;
    EngineCommand command;
    // Both targets are checked in each case, so a level command that touched the master gain, or
    // the reverse, would show. Finite values clamp to 0..4: 7.5 becomes 4 and -2 becomes 0.
    // Non-finite ones are dropped, not clamped, so an infinite gain leaves 1.0 and not 4.0.
    double track_target;
    double master_target;
  } cases[] = {
      {"level", EngineCommand::track_level(0, 0.25f), 0.25, 1.0},
      {"level 7.5", EngineCommand::track_level(0, 7.5f), 4.0, 1.0},
      {"level negative", EngineCommand::track_level(0, -2.0f), 0.0, 1.0},
      {"level NaN", EngineCommand::track_level(0, kNanF), 0.5, 1.0},
      {"level missing track", EngineCommand::track_level(9, 0.25f), 0.5, 1.0},
      {"gain", EngineCommand::master_gain(3.0f), 0.5, 3.0},
      {"gain 9", EngineCommand::master_gain(9.0f), 0.5, 4.0},
      {"gain infinite", EngineCommand::master_gain(std::numeric_limits<float>::infinity()), 0.5, 1.0},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.apply(c.command);
    EXPECT_EQ(f.engine.tracks()[0].level.target, c.track_target) << c.name;
    EXPECT_EQ(f.engine.tracks()[0].level.current, 0.5) << c.name;  // moves only while rendering
    EXPECT_EQ(f.engine.master_gain().target, c.master_target) << c.name;
  }
}

TEST(EngineCommands, TransportChanges) {
  // The engine starts at anchor 0, tempo 120, running; 4800 frames are
  // rendered first so that a re-anchor is visible (0.2 quarter notes).
  const struct {
    const char* name;
    // In the command, nullopt means the field is not given and the current value stays; running
    // has no such state and is part of the command each time.
    std::optional<double> anchor;
    std::optional<double> tempo;
    bool running;
    // The 0.2 comes from 4800 / 48000 = 0.1 s at 120 BPM, which is 2 quarter notes a second. With
    // a tempo change to 60 the elapsed part must still count at 120; counting it at 60 would give
    // 0.1 and make the position jump.
    double anchor_after;
    double tempo_after;
    bool running_after;
    // Zero after a re-anchor, since the elapsed frames have been folded into the anchor; 4800
    // means the anchor was left alone. One bad field rejects the whole command: the NaN tempo case
    // also loses its anchor of 16 and its stop.
    unsigned frames_after;
  } cases[] = {
      {"nothing changes", std::nullopt, std::nullopt, true, 0.0, 120.0, true, 4800},
      {"running flips: re-anchor", std::nullopt, std::nullopt, false, 0.2, 120.0, false, 0},
      {"tempo change: re-anchor at the old tempo", std::nullopt, 60.0, true, 0.2, 60.0, true, 0},
      {"same tempo given", std::nullopt, 120.0, true, 0.0, 120.0, true, 4800},
      {"anchor given", 16.0, std::nullopt, true, 16.0, 120.0, true, 0},
      {"NaN tempo ignored", 16.0, kNan, false, 0.0, 120.0, true, 4800},
      {"zero tempo ignored", std::nullopt, 0.0, false, 0.0, 120.0, true, 4800},
      {"huge anchor ignored", 1e300, std::nullopt, false, 0.0, 120.0, true, 4800},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::vector<float> l(4800), r(4800);
    f.engine.render_block(l, r, {});
    f.apply(EngineCommand::transport_change(c.anchor, c.tempo, c.running));
    const Transport& t = f.engine.transport();
    // Compared within a few units in the last place, because the re-anchored position is computed;
    // the other fields are copied or counted and compare exactly.
    EXPECT_DOUBLE_EQ(t.anchor_position, c.anchor_after) << c.name;
    EXPECT_EQ(t.tempo_bpm, c.tempo_after) << c.name;
    EXPECT_EQ(t.running, c.running_after) << c.name;
    EXPECT_EQ(t.frames_since_anchor, c.frames_after) << c.name;
  }
}

TEST(EngineCommands, TrackEnableReleasesAndReseeks) {
  // The first note starts at 0 and lasts 1000 frames, so it is still held after the 100 frames
  // below; the second starts at 200.
  Fixture f({{0, 1000, 0.0f, 0.5f, 60}, {200, 10, 0.0f, 0.5f, 62}});
  f.apply(EngineCommand::sequence_command(SequenceCommand::start()));
  std::vector<float> l(100), r(100);
  f.engine.render_block(l, r, {});
  ASSERT_EQ(f.engine.tracks()[0].notes.active_deadlines, 1u);
  f.engine.route_track_event(0, TrackEvent::sustain(true));

  f.apply(EngineCommand::track_enable(0, false));  // not disabled: nothing
  EXPECT_EQ(f.tracks[0].count(Op::ReleaseAll), 0u);

  // The flag is the new disabled state, so true switches the track off. That must also drop
  // pending deadlines and the sustain set above, or they would act on a track that has already
  // been released.
  f.apply(EngineCommand::track_enable(0, true));
  EXPECT_TRUE(f.engine.tracks()[0].disabled);
  EXPECT_EQ(f.engine.tracks()[0].notes.active_deadlines, 0u);
  EXPECT_EQ(f.engine.tracks()[0].sustain, 0u);
  const auto& calls = f.tracks[0].calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].op, Op::NoteOff);  // the deadline first
  EXPECT_EQ(calls[calls.size() - 2].key, 60u);
  EXPECT_EQ(calls.back().op, Op::ReleaseAll);

  f.engine.render_block(l, r, {});  // to 200 while disabled
  // Enabling again looks for the first note at or after position 200. The note at 200 counts as
  // ahead, while the one at 0 is not started again although its 1000 frames have not passed.
  f.apply(EngineCommand::track_enable(0, false));
  EXPECT_EQ(f.engine.tracks()[0].notes.cursor, 1u);  // the note at 200 is still ahead
}

TEST(EngineCommands, SequenceCommands) {
  Fixture f({{0, 10, 0.0f, 0.5f, 60}, {100, 10, 0.0f, 0.5f, 62}, {300, 10, 0.0f, 0.5f, 64}});
  // A seek puts the cursor on the first note at or after the position: at 101 the notes at 0 and
  // 100 are behind, which gives 2. Past the last note it equals the list size, 3. Seeking does not
  // start the sequence.
  f.apply(EngineCommand::sequence_command(SequenceCommand::seek(101)));
  EXPECT_EQ(f.engine.sequence_position(), 101u);
  EXPECT_EQ(f.engine.tracks()[0].notes.cursor, 2u);
  EXPECT_FALSE(f.engine.sequence_running());
  f.apply(EngineCommand::sequence_command(SequenceCommand::seek(5000)));
  EXPECT_EQ(f.engine.tracks()[0].notes.cursor, 3u);
  f.apply(EngineCommand::sequence_command(SequenceCommand::seek(0)));
  EXPECT_EQ(f.engine.tracks()[0].notes.cursor, 0u);

  f.apply(EngineCommand::sequence_command(SequenceCommand::set_loop(10, 90)));
  EXPECT_TRUE(f.engine.sequence_loop().has_value());
  // A loop whose end is not after its start is no loop, and it also clears the one set just
  // before.
  f.apply(EngineCommand::sequence_command(SequenceCommand::set_loop(50, 50)));
  EXPECT_FALSE(f.engine.sequence_loop().has_value());

  f.apply(EngineCommand::sequence_command(SequenceCommand::start()));
  std::vector<float> l(5), r(5);
  f.engine.render_block(l, r, {});
  ASSERT_EQ(f.engine.tracks()[0].notes.active_deadlines, 1u);
  // Only 5 of the note's 10 frames have been rendered, so the stop itself has to send the NoteOff.
  // The position stays at 5.
  f.apply(EngineCommand::sequence_command(SequenceCommand::stop()));
  EXPECT_FALSE(f.engine.sequence_running());
  EXPECT_EQ(f.engine.sequence_position(), 5u);
  EXPECT_EQ(f.engine.tracks()[0].notes.active_deadlines, 0u);
  EXPECT_EQ(f.tracks[0].calls().back().op, Op::NoteOff);
}

TEST(EngineCommands, SettingsReachTheTrackAndKeepGlobalExpression) {
  Fixture f;
  const ExpressionQuad quad{2.0f, 0.5f, 0.25f, 0.0f};
  f.apply(EngineCommand::instrument_settings(
      0, InstrumentSettings::of(SettingsKind::Modular, ModularGlobalExpressionSettings{7, quad})));
  f.apply(EngineCommand::instrument_settings(
      1, InstrumentSettings::of(SettingsKind::Modular, ModularGlobalExpressionSettings{7, quad})));
  // Settings of another kind are forwarded but leave the stored expression quad as it was, which
  // is checked below.
  f.apply(EngineCommand::instrument_settings(0, InstrumentSettings::of(SettingsKind::Fm, 1.0f)));
  f.apply(EngineCommand::instrument_settings(7, InstrumentSettings::of(SettingsKind::Fm, 1.0f)));
  // Two and not three: the command for track 7 names no track and reaches nobody.
  EXPECT_EQ(f.tracks[0].count(Op::ApplySettings), 2u);
  EXPECT_EQ(f.tracks[0].calls().back().settings_kind, 3u);
  EXPECT_EQ(f.engine.tracks()[0].global_expression_present, 1u);
  EXPECT_EQ(f.engine.tracks()[0].global_expression, quad);
  // Track 1 does not support global expression: forwarded, not kept.
  EXPECT_EQ(f.tracks[1].count(Op::ApplySettings), 1u);
  EXPECT_EQ(f.engine.tracks()[1].global_expression_present, 0u);
}

TEST(EngineCommands, KindsWithoutTheirFacilityDoNothing) {
  Fixture f;
  // This engine was built without MPE zones or effects, so these commands have nowhere to go and
  // must not reach an instrument by another way.
  const EngineCommand commands[] = {
      EngineCommand::empty(),
      EngineCommand::mpe_message(0, 0x903C40),
      EngineCommand::mpe_reset(0),
      EngineCommand::effect_parameter_change(true, 0, 1, 2, 0.5),
      EngineCommand::effect_parameter_change(false, 0, 1, 2, 0.5),
      EngineCommand::effect_reset_command(true, 0),
      EngineCommand::effect_reset_command(false, 0),
  };
  for (const auto& c : commands) f.apply(c);
  EXPECT_TRUE(f.tracks[0].calls().empty());
  EXPECT_TRUE(f.tracks[1].calls().empty());
}

TEST(EngineCommands, NoteListBatchSwapsListsAndSkipsMissingTracks) {
  Fixture f({{0, 10, 0.0f, 0.5f, 60}});
  f.apply(EngineCommand::sequence_command(SequenceCommand::start()));
  std::vector<float> l(5), r(5);
  f.engine.render_block(l, r, {});
  ASSERT_EQ(f.engine.tracks()[0].notes.active_deadlines, 1u);

  NoteListBatch batch;
  // Rendering has reached position 5, so the new note at 3 is already past and the cursor must
  // land on the one at 8. The new list has two notes and the old one has one, so the sizes checked
  // later tell which list is where.
  batch.entries.push_back({0, std::vector<ScheduledNote>{{3, 1, 0.0f, 0.5f, 70}, {8, 1, 0.0f, 0.5f, 71}}});
  batch.entries.push_back({1, std::nullopt});
  batch.entries.push_back({200, std::vector<ScheduledNote>{{1, 1, 0.0f, 0.5f, 72}}});
  batch.running = NoteListBatch::Running::Stop;
  f.engine.install_note_lists(batch);

  const auto& track = f.engine.tracks()[0];
  ASSERT_EQ(track.notes.notes.size(), 2u);
  EXPECT_EQ(track.notes.cursor, 1u);  // first note at or after position 5
  EXPECT_EQ(track.notes.active_deadlines, 0u);
  // The held note 60 belonged to the replaced list; its deadline goes with that list, so it is
  // released at the swap.
  EXPECT_EQ(f.tracks[0].calls().back().op, Op::NoteOff);
  ASSERT_TRUE(batch.entries[0].notes.has_value());
  EXPECT_EQ(batch.entries[0].notes->size(), 1u);    // the replaced list goes back
  EXPECT_FALSE(batch.entries[1].notes.has_value());  // the previous list was empty
  ASSERT_TRUE(batch.entries[2].notes.has_value());   // skipped, kept
  EXPECT_EQ(batch.entries[2].notes->size(), 1u);
  EXPECT_FALSE(f.engine.sequence_running());
}

// The renderer installs lists on the audio thread: a replaced list that owns
// storage, even an empty one, goes back in the batch to be freed elsewhere.
TEST(EngineCommands, NoteListInstallFreesNothingAndHandsBackEveryListWithStorage) {
  Fixture f;
  std::vector<ScheduledNote> cleared;
  // Gives an empty list with storage of its own. Moving a vector keeps that storage, so track 0
  // holds it after the first install.
  cleared.reserve(16);
  NoteListBatch first;
  first.entries.push_back({0, std::move(cleared)});
  f.engine.install_note_lists(first);

  NoteListBatch second;
  second.entries.push_back({0, std::vector<ScheduledNote>{{3, 1, 0.0f, 0.5f, 70}}});
  second.entries.push_back({1, std::vector<ScheduledNote>{{4, 1, 0.0f, 0.5f, 71}}});
  {
    // Both batches are built before the counter starts, because filling the vectors allocates;
    // only the install is measured.
    corvina::testing::AudioPathCounter counter;
    f.engine.install_note_lists(second);
    EXPECT_TRUE(counter.clean()) << counter.describe();
  }
  ASSERT_TRUE(second.entries[0].notes.has_value()) << "the empty list with storage comes back";
  EXPECT_TRUE(second.entries[0].notes->empty());
  // The capacity shows that this is the reserved list coming back and not a new empty one.
  EXPECT_GE(second.entries[0].notes->capacity(), 16u);
  EXPECT_FALSE(second.entries[1].notes.has_value()) << "a list that never held storage is dropped";
  EXPECT_EQ(f.engine.tracks()[1].notes.notes.size(), 1u);
}

}  // namespace
}  // namespace corvina::synth
