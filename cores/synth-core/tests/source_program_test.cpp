#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "support/output_fixture.hpp"
#include "synth/source_program/source_program.hpp"

namespace sy = corvina::synth;
using sy::testing_support::Op;
using sy::testing_support::TestInstrument;
using sy::testing_support::TestTracks;
using Kind = sy::SourceProgramError::Kind;

namespace {

// Publications must carry the same identity the output was enabled with, or preflight answers
// OtherEngine. The owner identity set in program_on is a separate value.
constexpr std::uint64_t kIdentity = 41;

sy::EngineCommand note_on(std::uint8_t track, std::uint8_t key) {
  return sy::EngineCommand::track_event(track, sy::TrackEvent::note_on(key, 0.0f, 0.8f));
}
sy::EngineCommand note_off(std::uint8_t track, std::uint8_t key) {
  return sy::EngineCommand::track_event(track, sy::TrackEvent::note_off(key));
}

// Looping pass of 1000 frames: note-on at 10 and note-off at 600 on the
// program's first track.
sy::SourceTimeline timeline_on(std::uint8_t track) {
  sy::SourceTimeline t;
  t.cycle_events = {{note_on(track, 60), 10}, {note_off(track, 60), 600}};
  // The first pass uses the opening events and later passes the cycle events. Making them equal
  // lets tests count notes by plain arithmetic: pass n starts at n * 1000, so its note-on falls at
  // n * 1000 + 10.
  t.opening_events = t.cycle_events;
  t.stop_commands = {note_off(track, 60)};
  t.cycle_length = 1000;
  t.looping = true;
  t.generation = 5;
  return t;
}

// Notes go to the first listed track alone; further tracks are owned and reserved but stay silent.
// Several tests depend on that difference. An empty list falls back to track 0 for the timeline
// while the program owns no track.
std::unique_ptr<sy::SourceProgram> program_on(std::vector<std::uint8_t> tracks, std::uint64_t max_events = 256) {
  auto p = std::make_unique<sy::SourceProgram>();
  p->tracks = tracks;
  p->track_generations.assign(tracks.size(), 0);
  p->timeline = timeline_on(tracks.empty() ? 0 : tracks[0]);
  p->owner.max_events = max_events;
  p->owner.max_frames = 4096;
  p->owner.allowed_passes = 8;
  // Must agree with the timeline's own generation, so it is copied from there instead of being
  // repeated as a literal.
  p->owner.timeline_generation = p->timeline.generation;
  p->owner.identity = 1;
  return p;
}

// Gives one member per track in the program's order. Preflight compares the two lists, and a
// missing member or one that names a different track is refused with Kind::Tracks.
std::vector<sy::SourceMember> members_for(const std::vector<std::uint8_t>& tracks) {
  std::vector<sy::SourceMember> m;
  for (const std::uint8_t t : tracks) m.push_back({t, true, true, 1});
  return m;
}

// Four tracks of test instruments behind a real output with source programs.
struct SourceRig {
  TestTracks tracks;
  std::optional<sy::EngineOutputParts> parts;
  std::shared_ptr<sy::SourceProgramPort> port = std::make_shared<sy::SourceProgramPort>();
  std::vector<float> left = std::vector<float>(512), right = std::vector<float>(512);

  // Source programs are enabled as the last step, since sources() dereferences what the renderer
  // holds for them and every publishing helper goes through it.
  explicit SourceRig(sy::OutputOptions options = {}) {
    sy::TrackSetSpec set;
    for (int i = 0; i < 4; ++i) set.tracks.push_back(tracks.track(sy::testing_support::sine_options()));
    auto built = sy::build_engine_output(sy::SynthEngine::ordinary(set, 48000.0f), options);
    parts.emplace(std::move(*built));
    renderer().enable_source_programs(port, kIdentity);
  }
  sy::OutputRenderer& renderer() { return *parts->feed.renderer(); }
  sy::SourceProgramOutput& sources() { return *renderer().source_programs(); }
  sy::SynthEngine& engine() { return renderer().engine(); }
  // Renders into the front part of the two fixed buffers, so frames may be at most 512.
  sy::RenderOutcome render(std::size_t frames = 512) {
    return renderer().render(std::span<float>(left).first(frames), std::span<float>(right).first(frames));
  }
  // Reads the output's generation at the moment of the call. Build a publication after the
  // previous one is committed: one made earlier would expect the old number and be refused with
  // Kind::Generation.
  sy::SourcePublication publication(std::unique_ptr<sy::SourceProgram> program,
                                    sy::SourcePublication::Kind kind = sy::SourcePublication::Kind::Publish) {
    sy::SourcePublication p;
    p.identity = kIdentity;
    p.port = port.get();
    p.expected_generation = sources().generation();
    p.program = std::move(program);
    p.kind = kind;
    return p;
  }
  // Runs the two steps in their required order and stops at the first error, so a refused
  // publication never reaches commit. The publication is taken by reference because commit writes
  // to it: after a removal it holds the program that was taken out.
  std::expected<sy::SourceSilences, sy::SourceProgramError> publish(sy::SourcePublication& pub,
                                                                    const std::vector<sy::SourceMember>& members) {
    if (auto ok = sources().preflight(pub, members, 512, engine()); !ok) return std::unexpected(ok.error());
    return sources().commit(pub, members, engine());
  }
  // The publication is local, so whatever program commit leaves in it is destroyed on return. Use
  // publication() and publish() when the test needs to look at it afterwards.
  std::expected<sy::SourceSilences, sy::SourceProgramError> publish_on(std::vector<std::uint8_t> on) {
    auto pub = publication(program_on(on));
    return publish(pub, members_for(on));
  }
};

}  // namespace

TEST(SourceProgramError, Texts) {
  const std::pair<sy::SourceProgramError, const char*> cases[] = {
      {{Kind::CallbackLimits}, "invalid source-program callback limits"},
      {{Kind::EngineRate}, "source program does not match the supplying engine rate"},
      {{Kind::Tracks}, "source program needs distinct, generation-bound physical tracks"},
      {{Kind::CommandOutsideTracks}, "source program contains a command outside its owned note tracks"},
      {{Kind::LegacyNotes}, "source-program tracks must have empty legacy note sequences"},
      {{Kind::Timeline}, "source program timeline or cursor preparation is invalid"},
      {{Kind::RecordingPreparation}, "source program structural recording preparation was refused"},
      {{Kind::OtherEngine}, "source program belongs to another engine"},
      {{Kind::Generation, 3, 4}, "source program generation differs: expected 3, actual 4"},
      {{Kind::GenerationExhausted}, "source program generation is exhausted"},
      {{Kind::BlockBudget}, "source program event block exceeds the shared callback budget"},
      {{Kind::ReservedTrack}, "legacy input attempted to mutate a track reserved by source programs"},
      {{Kind::CursorRejected}, "source program cursor rejected its applied prefix"},
      {{Kind::NotEnabled}, "source programs were not enabled for this supplying output"},
      {{Kind::OutputStopped}, "the source program output has stopped"},
      {{Kind::Superseded}, "a later source publication superseded this request"},
  };
  // The table has to stay in enum order, because each row's numeric kind is compared with a
  // running count: the 16 rows cover 20 to 35. A kind inserted in the middle shifts the later
  // values and fails here.
  int tag = 20;
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.text(), text);
    EXPECT_EQ(static_cast<int>(error.kind), tag++) << text;
  }
  EXPECT_EQ(static_cast<int>(Kind::CallbackLimits), 20);
  EXPECT_EQ(static_cast<int>(Kind::Superseded), 35);
}

// Each case takes a publication for tracks 2 and 3, changes it in one respect, and expects the
// matching error with the output left as it was.
TEST(SourceProgramPublication, PreflightRefusalsChangeNothing) {
  struct Case {
    const char* name;
    sy::SourceProgramError error;
    void (*tweak)(sy::SourcePublication&, std::vector<sy::SourceMember>&);
  };
  using PK = sy::SourcePublication::Kind;
  const Case cases[] = {
      {"another output's identity", {Kind::OtherEngine}, [](auto& p, auto&) { p.identity += 1; }},
      {"another output's port", {Kind::OtherEngine}, [](auto& p, auto&) { p.port = nullptr; }},
      {"generation one behind", {Kind::Generation, 0, 1}, [](auto& p, auto&) { p.expected_generation = 0; }},
      {"remove with members", {Kind::Tracks},
       [](auto& p, auto&) {
         // The program is dropped here so that the leftover members are the one thing wrong; the
         // next case does the reverse and keeps the program while clearing the members.
         p.kind = PK::Remove;
         p.program.reset();
       }},
      {"remove with a program", {Kind::Tracks},
       [](auto& p, auto& m) {
         p.kind = PK::Remove;
         m.clear();
       }},
      {"stop with members", {Kind::NotEnabled},
       [](auto& p, auto&) {
         // A program is running in this case, so the refusal comes from the members and not from
         // having nothing to stop.
         p.kind = PK::Stop;
         p.program.reset();
       }},
      {"publish without a program", {Kind::Timeline}, [](auto& p, auto&) { p.program.reset(); }},
      {"member count differs", {Kind::Tracks}, [](auto&, auto& m) { m.pop_back(); }},
      {"member on another track", {Kind::Tracks}, [](auto&, auto& m) { m[1].track = 0; }},
      {"member without an expected generation", {Kind::Tracks},
       [](auto&, auto& m) { m[0].has_expected_generation = false; }},
      {"event block over the room", {Kind::BlockBudget},
       [](auto& p, auto&) { p.program->owner.max_events = 0; }},
  };
  for (const Case& c : cases) {
    SourceRig rig;
    // A first commit brings the generation to 1, which gives the stale-generation case a real
    // mismatch (expected 0, actual 1) and lets the checks below notice any change.
    ASSERT_TRUE(rig.publish_on({1}));  // generation 1, track 1 reserved
    auto pub = rig.publication(program_on({2, 3}));
    auto members = members_for({2, 3});
    c.tweak(pub, members);
    auto r = rig.sources().preflight(pub, members, 512, rig.engine());
    // Must be a fatal check: reading error() from a result that holds a value is undefined
    // behaviour.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().text();
    EXPECT_EQ(rig.sources().generation(), 1u) << c.name;
    EXPECT_FALSE(rig.sources().reserved(2)) << c.name;
    EXPECT_EQ(rig.port->generation.load(), 1u);
  }
}

TEST(SourceProgramPublication, StopWithoutAProgramIsRefused) {
  SourceRig rig;
  auto pub = rig.publication(nullptr, sy::SourcePublication::Kind::Stop);
  EXPECT_EQ(rig.sources().preflight(pub, {}, 512, rig.engine()).error(), sy::SourceProgramError{Kind::NotEnabled});
  // Commit is called directly because publish() would return at the preflight error and leave
  // commit's own check untested.
  EXPECT_EQ(rig.sources().commit(pub, {}, rig.engine()).error(), sy::SourceProgramError{Kind::NotEnabled});
}

TEST(SourceProgramPublication, CommitSilencesOnlyTracksThatSoundAndReservesForGood) {
  SourceRig rig;
  // A silent program's tracks publish without any silence command.
  auto first = rig.publish_on({2, 3});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->count, 0u);
  EXPECT_EQ(rig.sources().generation(), 1u);
  EXPECT_EQ(rig.port->generation.load(), 1u);
  EXPECT_EQ(rig.port->running.load(), 1u);
  EXPECT_EQ(rig.sources().current()->track_generations, (std::vector<std::uint64_t>{1, 1}));

  // Let the program sound on track 2, then replace it by one on track 1.
  ASSERT_EQ(rig.render().kind, sy::RenderOutcome::Kind::Completed);
  ASSERT_FALSE(rig.tracks[2].is_idle());
  auto second = rig.publish_on({1});
  ASSERT_TRUE(second);
  // The old program owned tracks 2 and 3, but its notes went to track 2 only, so one silence
  // command is expected and not two.
  ASSERT_EQ(second->count, 1u) << "the old program's sounding track";
  EXPECT_EQ(second->commands[0].track, 2u);
  EXPECT_EQ(rig.tracks[2].count(Op::SilenceAll), 1u);
  // Reservations add up across publications: 2 and 3 come from the first program, 1 from the
  // second. Track 0 was in neither and stays free.
  for (const std::uint8_t t : {1, 2, 3}) EXPECT_TRUE(rig.sources().reserved(t)) << int(t);
  EXPECT_FALSE(rig.sources().reserved(0));

  // Removing leaves the reservations and clears the port's progress.
  auto remove = rig.publication(nullptr, sy::SourcePublication::Kind::Remove);
  ASSERT_TRUE(rig.publish(remove, {}));
  EXPECT_EQ(rig.sources().current(), nullptr);
  EXPECT_EQ(remove.program->tracks, std::vector<std::uint8_t>{1}) << "the old program travels back";
  EXPECT_EQ(rig.port->running.load(), 0u);
  // Each of the three commits raised the generation by one, the removal included.
  EXPECT_EQ(rig.port->generation.load(), 3u);
  EXPECT_TRUE(rig.sources().reserved(3));
}

TEST(SourceProgramRendering, BlocksPlayOnTheOwnedTracksAndTheCursorFollowsWhatWasRendered) {
  SourceRig rig;
  ASSERT_TRUE(rig.publish_on({2}));
  {
    // The braces confine the counter to the render calls, leaving the publication and its heap
    // allocations outside.
    corvina::testing::AudioPathCounter counter;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(rig.render().kind, sy::RenderOutcome::Kind::Completed) << i;
    EXPECT_TRUE(counter.clean()) << counter.describe();
  }
  // 2048 frames: note-ons at 10, 1010 and 2010, note-offs at 600 and 1600.
  EXPECT_EQ(rig.tracks[2].count(Op::NoteOn), 3u);
  EXPECT_EQ(rig.tracks[2].count(Op::NoteOff), 2u);
  EXPECT_EQ(rig.tracks[0].count(Op::NoteOn), 0u);
  // Progress holds the frames rendered, the passes completed and the position in the current pass:
  // 4 * 512 = 2048 = 2 * 1000 + 48.
  EXPECT_EQ(rig.port->progress[0].load(), 2048u);
  EXPECT_EQ(rig.port->progress[1].load(), 2u);
  EXPECT_EQ(rig.port->progress[2].load(), 48u);
  EXPECT_EQ(rig.port->current_status(), sy::SourcePortStatus::Running);

  // Stopping plays the stop commands and finishes the program.
  auto stop = rig.publication(nullptr, sy::SourcePublication::Kind::Stop);
  stop.expected_generation = rig.sources().generation();
  ASSERT_TRUE(rig.publish(stop, {}));
  ASSERT_EQ(rig.render().kind, sy::RenderOutcome::Kind::Completed);
  // The third note-off can only come from the stop commands. This block covers frames 2048 to
  // 2559, while the timeline's own note-off for the note begun at 2010 would fall at 2600.
  EXPECT_EQ(rig.tracks[2].count(Op::NoteOff), 3u);
  EXPECT_EQ(rig.port->running.load(), 0u);
}

TEST(SourceProgramRendering, LegacyInputOnAReservedTrackRefusesThisAndEveryLaterCall) {
  struct Case {
    const char* name;
    sy::EngineCommand command;
    bool refused;
  };
  // What matters is the kind of command as well as its track. Levels and master gain pass even
  // when they name a reserved track, notes and track enables are refused there, and MPE input is
  // refused as soon as any track is reserved, whichever one that is.
  const Case cases[] = {
      {"track level on a reserved track", sy::EngineCommand::track_level(3, 0.5f), false},
      {"master gain", sy::EngineCommand::master_gain(0.5f), false},
      {"note-on on a free track", note_on(0, 60), false},
      {"note-on on a reserved track", note_on(3, 60), true},
      {"track enable on a reserved track", sy::EngineCommand::track_enable(2, true), true},
      {"MPE input while any track is reserved", sy::EngineCommand::mpe_message(0, 0x903C40), true},
      {"MPE reset while any track is reserved", sy::EngineCommand::mpe_reset(0), true},
  };
  for (const Case& c : cases) {
    SourceRig rig(sy::testing_support::with_capacity(64));
    auto recorder = rig.renderer().install_performance_recorder(48000, 64);
    // Track 3 is reserved but gets no notes from the program, so a note-on counted there later
    // could only be the refused command.
    ASSERT_TRUE(rig.publish_on({2, 3}));
    ASSERT_TRUE(rig.parts->output.try_send(c.command));
    const sy::RenderOutcome first = rig.render();
    if (!c.refused) {
      EXPECT_EQ(first.kind, sy::RenderOutcome::Kind::Completed) << c.name;
      EXPECT_EQ(rig.port->current_status(), sy::SourcePortStatus::Running) << c.name;
      continue;
    }
    EXPECT_EQ(first.kind, sy::RenderOutcome::Kind::SourceRefused) << c.name;
    // The reason tells the refusals apart: 0 for a block that does not fit, 1 for input on a
    // reserved track, 2 for a cursor that rejects what was applied.
    EXPECT_EQ(first.source_reason, 1u) << c.name;
    EXPECT_EQ(first.source_identity, kIdentity);
    EXPECT_EQ(first.completed_frames, 0u);
    EXPECT_EQ(rig.tracks[3].count(Op::NoteOn), 0u) << c.name << ": nothing of the batch is applied";
    EXPECT_EQ(rig.port->current_status(), sy::SourcePortStatus::ReservedTrack);
    // A refused call renders no frames, so the clock must not move either.
    EXPECT_EQ(rig.renderer().host_clock(), 0u);
    EXPECT_EQ(recorder->flags() & sy::recorder_flag::kRefused, sy::recorder_flag::kRefused);
    // Nothing new was sent since the first refusal, so these calls fail because the output
    // remembers it, not because of the command itself.
    EXPECT_EQ(rig.render().source_reason, 1u) << c.name << ": sticky";
    EXPECT_EQ(rig.render().kind, sy::RenderOutcome::Kind::SourceRefused);
  }
}

TEST(SourceProgramRendering, ReservationOutlivesTheProgramThatMadeIt) {
  SourceRig rig;
  ASSERT_TRUE(rig.publish_on({2, 3}));
  ASSERT_TRUE(rig.publish_on({1}));
  // The running program now owns track 1 alone; track 3 is refused purely because the first
  // program once owned it.
  ASSERT_TRUE(rig.parts->output.try_send(note_on(3, 60)));
  EXPECT_EQ(rig.render().kind, sy::RenderOutcome::Kind::SourceRefused);
}

TEST(SourceProgramRendering, NoteListBatchForAReservedTrackIsNotInstalled) {
  SourceRig rig;
  ASSERT_TRUE(rig.publish_on({2}));
  auto batch = std::make_unique<sy::NoteListBatch>();
  batch->entries.push_back({2, std::vector<sy::ScheduledNote>{{0, 10, 0.0f, 0.5f, 60}}});
  // Note lists reach the renderer by staging and not through the command queue, so the reservation
  // has to be enforced on this path as well.
  rig.parts->output.note_lists().stage(std::move(batch));
  EXPECT_EQ(rig.render().kind, sy::RenderOutcome::Kind::SourceRefused);
  EXPECT_TRUE(rig.engine().tracks()[2].notes.notes.empty());
  EXPECT_EQ(rig.port->current_status(), sy::SourcePortStatus::ReservedTrack);
}

TEST(SourceProgramRendering, BlockOverTheRoomRefusesWithReasonZero) {
  SourceRig rig;
  // 300 events due in the first frame cannot fit a call.
  auto p = program_on({2});
  p->timeline.opening_events.clear();
  for (int i = 0; i < 300; ++i) p->timeline.opening_events.push_back({sy::EngineCommand::track_level(2, 1.0f), 0});
  p->timeline.opening_events.push_back({note_on(2, 60), 10});
  // Buffer and owner budget are both raised to 512, above the 301 events due in the first block.
  // That way the program's own limits do not cause the refusal; the room of the call does.
  p->event_buffer.resize(512);
  p->owner.max_events = 512;
  auto pub = rig.publication(std::move(p));
  const auto members = members_for({2});
  // The publication's own preflight already sees it.
  EXPECT_EQ(rig.sources().preflight(pub, members, 512, rig.engine()).error(),
            sy::SourceProgramError{Kind::BlockBudget});
  // Commit accepts what preflight has just refused, which shows that the block budget is not
  // checked again there. The test uses this to reach the check made at render time; other callers
  // have to honour the preflight result.
  ASSERT_TRUE(rig.sources().commit(pub, members, rig.engine()));
  const sy::RenderOutcome o = rig.render();
  EXPECT_EQ(o.kind, sy::RenderOutcome::Kind::SourceRefused);
  EXPECT_EQ(o.source_reason, 0u);
  EXPECT_EQ(rig.port->current_status(), sy::SourcePortStatus::BlockBudget);
}

namespace {

// The first record of a group carries the length of the whole group. A single record keeps the
// default of 1, and the caller supplies ascending sequence numbers.
sy::ScheduleRecord scheduled(std::uint64_t frame, std::uint64_t sequence, const sy::EngineCommand& command,
                             std::uint16_t group = 1) {
  sy::ScheduleRecord r;
  r.frame = frame;
  r.sequence = sequence;
  r.group_length = group;
  r.command = command;
  return r;
}

// The scheduler with a source program of its own and a stand-in render loop.
struct SourceSchedule {
  TestTracks tracks;
  // Members are initialised in declaration order, so tracks must stay above engine, whose
  // initialiser adds to it, and port above sources, which receives it.
  sy::SynthEngine engine = [this] {
    sy::TrackSetSpec set;
    for (int i = 0; i < 4; ++i) set.tracks.push_back(tracks.track());
    return sy::SynthEngine::ordinary(set, 48000.0f);
  }();
  std::shared_ptr<sy::SourceProgramPort> port = std::make_shared<sy::SourceProgramPort>();
  sy::SourceProgramOutput sources{port, kIdentity};
  sy::ScheduleChannelParts channel = sy::make_schedule_channel(64);
  std::vector<float> left = std::vector<float>(512), right = std::vector<float>(512);
  std::vector<sy::ScheduledEvent> seen;
  std::optional<std::uint64_t> commit;  // events the loop applies; all by default

  SourceSchedule() {
    // Reserved up front so that the loop's assign needs no new storage while the audio path
    // counter is watching. 256 matches the default room in call().
    seen.reserve(256);
    sy::SourcePublication pub;
    pub.identity = kIdentity;
    pub.port = port.get();
    pub.program = program_on({2});
    const auto members = members_for({2});
    // EXPECT is used because googletest's ASSERT macros return from the function and cannot be
    // used in a constructor. The same holds for call() below, which returns a value.
    EXPECT_TRUE(sources.preflight(pub, members, 512, engine));
    EXPECT_TRUE(sources.commit(pub, members, engine));
  }
  void push(const sy::ScheduleRecord& r) { ASSERT_TRUE(channel.sender.try_push(r)); }
  // Prepares the source block first and then renders with the same room, the order the scheduler
  // needs. The lambda stands in for the engine: it copies the merged events into seen and claims
  // to have rendered every frame.
  sy::RenderOutcome call(std::uint64_t room = 256) {
    EXPECT_TRUE(sources.prepare_block(512, room));
    return sy::Scheduler::render_with_sources(
        channel.receiver, left, right, room, nullptr, sources,
        [this](std::span<float> l, std::span<float>, std::span<const sy::ScheduledEvent> events) {
          seen.assign(events.begin(), events.end());
          sy::RenderOutcome o;
          o.committed_events = commit.value_or(events.size());
          // Applying fewer events than were handed over is reported as a stop, yet all frames
          // still count as completed. With commit = 0 and one event due, the outcome is Stopped
          // with 512 frames.
          o.kind = o.committed_events == events.size() ? sy::RenderOutcome::Kind::Completed
                                                       : sy::RenderOutcome::Kind::Stopped;
          o.completed_frames = l.size();
          return o;
        });
  }
};

}  // namespace

TEST(SourceSchedule, ScheduledAndSourceEventsInterleaveByOffsetScheduledFirst) {
  SourceSchedule s;
  s.push(scheduled(3, 0, sy::EngineCommand::master_gain(0.5f)));
  s.push(scheduled(10, 1, sy::EngineCommand::track_level(2, 0.5f)));  // a level on a reserved track is fine
  // Lies beyond the first block of 512 frames, so it has to wait in the receiver for the second
  // call.
  s.push(scheduled(700, 2, sy::EngineCommand::master_gain(0.25f)));
  sy::RenderOutcome o;
  {
    corvina::testing::AudioPathCounter counter;
    o = s.call();
    EXPECT_TRUE(counter.clean()) << counter.describe();
  }
  ASSERT_EQ(o.kind, sy::RenderOutcome::Kind::Completed);
  ASSERT_EQ(s.seen.size(), 3u);
  const std::uint32_t kinds[] = {15, 14, 12};
  // At offset 10 the scheduled level and the program's note-on meet, and the scheduled one must
  // come first.
  const std::uint64_t offsets[] = {3, 10, 10};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.seen[i].command.kind, kinds[i]) << i;
    EXPECT_EQ(s.seen[i].offset, offsets[i]) << i;
  }
  // Three events were applied but only two came from the channel; the program's note-on must not
  // be counted as a committed record.
  EXPECT_EQ(s.channel.receiver.committed(), 2u);
  EXPECT_EQ(s.channel.receiver.host_clock(), 512u);
  EXPECT_EQ(s.port->progress[0].load(), 512u);

  s.call();  // 512..1023: the source note-off at 600, the record at 700, the next pass's note-on at 1010
  ASSERT_EQ(s.seen.size(), 3u);
  // Offsets count from the start of the block at 512: 600 - 512 = 88, 700 - 512 = 188 and 1010 -
  // 512 = 498.
  EXPECT_EQ(s.seen[0].offset, 88u);
  EXPECT_EQ(s.seen[1].offset, 188u);
  EXPECT_EQ(s.seen[2].offset, 498u);
}

TEST(SourceSchedule, RoomBelowTheBlockRefusesWithoutRendering) {
  SourceSchedule s;
  s.push(scheduled(3, 0, sy::EngineCommand::master_gain(0.5f)));
  // Prepared by hand because call() passes one room to both steps. Here the block is prepared with
  // room for 256 and rendered with room for 0, so its note-on at 10 no longer fits.
  ASSERT_TRUE(s.sources.prepare_block(512, 256));
  const sy::RenderOutcome o = sy::Scheduler::render_with_sources(
      s.channel.receiver, s.left, s.right, 0, nullptr, s.sources,
      [](std::span<float>, std::span<float>, std::span<const sy::ScheduledEvent>) -> sy::RenderOutcome {
        ADD_FAILURE() << "nothing renders";
        return {};
      });
  EXPECT_EQ(o.kind, sy::RenderOutcome::Kind::SourceRefused);
  EXPECT_EQ(o.source_reason, 0u);
  EXPECT_EQ(s.channel.receiver.host_clock(), 0u);
  EXPECT_EQ(s.channel.receiver.pending().size(), 1u) << "nothing was selected";
}

TEST(SourceSchedule, ScheduledInputOnAReservedTrackDropsItsGroupAndRefuses) {
  SourceSchedule s;
  // The gain command would be allowed alone, but it shares a group of two with the note-on for
  // track 2. Groups are dropped whole, which is why two records are lost and the third survives.
  s.push(scheduled(3, 0, sy::EngineCommand::master_gain(0.5f), 2));
  s.push(scheduled(3, 1, note_on(2, 60)));  // second member touches track 2
  s.push(scheduled(5, 2, sy::EngineCommand::master_gain(0.5f)));
  const sy::RenderOutcome o = s.call();
  EXPECT_EQ(o.kind, sy::RenderOutcome::Kind::SourceRefused);
  EXPECT_EQ(o.source_reason, 1u);
  EXPECT_EQ(o.completed_frames, 0u);
  EXPECT_TRUE(s.seen.empty());
  EXPECT_EQ(s.channel.receiver.dropped(), 2u) << "the touching group";
  EXPECT_EQ(s.channel.receiver.pending().size(), 1u) << "the other group goes back";
  EXPECT_EQ(s.port->current_status(), sy::SourcePortStatus::ReservedTrack);
  EXPECT_EQ(s.channel.receiver.host_clock(), 0u);
}

TEST(SourceSchedule, ScheduledMpeInputIsRefusedWhileAnyTrackIsReserved) {
  SourceSchedule s;
  s.push(scheduled(3, 0, sy::EngineCommand::mpe_message(0, 0x903C40)));
  EXPECT_EQ(s.call().source_reason, 1u);
}

TEST(SourceSchedule, CursorThatRejectsItsAppliedPrefixRefusesButKeepsTheFrames) {
  SourceSchedule s;
  s.commit = 0;  // the loop stops after 512 frames without applying the note-on at 10
  const sy::RenderOutcome o = s.call();
  EXPECT_EQ(o.kind, sy::RenderOutcome::Kind::SourceRefused);
  EXPECT_EQ(o.source_reason, 2u);
  EXPECT_EQ(o.completed_frames, 512u);
  EXPECT_EQ(s.port->current_status(), sy::SourcePortStatus::CursorRejected);
  // Unlike the other two refusals, this one is found after rendering, so the clock has to advance
  // by the 512 frames already produced.
  EXPECT_EQ(s.channel.receiver.host_clock(), 512u) << "the frames were rendered";
}

TEST(SourceProgramRendering, PublicationTravelsInAReplacementGroup) {
  TestTracks tracks;
  sy::TrackSetSpec set;
  for (int i = 0; i < 3; ++i) set.tracks.push_back(tracks.track(sy::testing_support::sine_options()));
  auto engine = sy::TrackReplacement::setup(sy::SynthEngine::ordinary(set, 48000.0f), 4, 0.0f);
  ASSERT_TRUE(engine);
  // Taken before the engine is moved into the output below; the handle is then the test's way to
  // publish groups and get them back.
  auto handle = *engine->replacement_handle();
  auto recorder_options = sy::OutputOptions{};
  recorder_options.recorder = sy::RecorderOptions{64};
  auto parts = sy::build_engine_output(std::move(*engine), recorder_options);
  ASSERT_TRUE(parts);
  auto port = std::make_shared<sy::SourceProgramPort>();
  sy::OutputRenderer& renderer = *parts->feed.renderer();
  renderer.enable_source_programs(port, kIdentity);
  std::vector<float> l(512), r(512);

  // A group that does not publish may not replace a reserved track; one that
  // publishes swaps the instrument and the program at the same boundary.
  auto group = std::make_unique<sy::ReplacementGroup>();
  sy::ReplacementMember m;
  auto fresh = std::make_unique<TestInstrument>(48000.0f, sy::testing_support::sine_options());
  // Ownership passes through the member and the group into the engine, so a plain pointer is kept
  // to recognise the instrument later and read its counts.
  TestInstrument* fresh_ptr = fresh.get();
  m.instrument = std::move(fresh);
  m.alignment = std::move(*sy::AlignmentDelay::make(0.0f, handle.setup->aligned_latency, nullptr));
  m.engine = handle.setup.get();
  m.track = 2;
  // A publishing group needs this on its members, as preflight refuses a member that has no
  // expected generation.
  m.has_expected_generation = true;
  group->members.push_back(std::move(m));
  // Cleared so that the tag read back after reclaiming must have been written while the group was
  // processed.
  group->group_outcome = sy::MemberOutcome{0, 0, 0};
  sy::SourcePublication pub;
  pub.identity = kIdentity;
  pub.port = port.get();
  pub.program = program_on({2});
  group->publication.emplace(std::move(pub));
  // Only hands the group over; instrument and program change at the start of the next render,
  // early enough for the note-on at frame 10 to play on the new instrument.
  handle.publish(std::move(group));
  {
    corvina::testing::AudioPathCounter counter;
    ASSERT_EQ(renderer.render(l, r).kind, sy::RenderOutcome::Kind::Completed);
    EXPECT_TRUE(counter.clean()) << counter.describe();
  }
  EXPECT_EQ(renderer.engine().tracks()[2].instrument.get(), fresh_ptr);
  EXPECT_EQ(fresh_ptr->count(Op::NoteOn), 1u) << "the program's note-on at 10 reached the new instrument";
  EXPECT_TRUE(renderer.source_programs()->reserved(2));
  EXPECT_EQ(port->generation.load(), 1u);
  EXPECT_EQ(renderer.engine().tracks()[2].generation, 1u);
  EXPECT_EQ(parts->output.recorder()->flags() & sy::recorder_flag::kRefused, sy::recorder_flag::kRefused)
      << "a committed publication cannot be replayed from the take";
  // Counts the callbacks, since the expectations inside would pass unnoticed if no group came
  // back.
  std::uint32_t returned = 0;
  handle.reclaim([&](const sy::ReplacementGroup& g) {
    ++returned;
    EXPECT_EQ(g.group_outcome.tag, sy::kPublicationAdmitted);
    EXPECT_EQ(g.members[0].outcome, (sy::MemberOutcome{20, 1, 0}));
  });
  EXPECT_EQ(returned, 1u) << "the old instrument was silent";

  // The same kind of replacement without a publication. Track 2 is now reserved, so after the next
  // render the earlier instrument must still be in place and the member's outcome must read back
  // as the ownership refusal.
  auto plain = std::make_unique<sy::ReplacementGroup>();
  sy::ReplacementMember again;
  again.instrument = std::make_unique<TestInstrument>(48000.0f);
  again.alignment = std::move(*sy::AlignmentDelay::make(0.0f, handle.setup->aligned_latency, nullptr));
  again.engine = handle.setup.get();
  again.track = 2;
  plain->members.push_back(std::move(again));
  handle.publish(std::move(plain));
  renderer.render(l, r);
  EXPECT_EQ(renderer.engine().tracks()[2].instrument.get(), fresh_ptr);
  handle.reclaim([](const sy::ReplacementGroup& g) {
    EXPECT_EQ(sy::ReplacementError::from_outcome(g.members[0].outcome).text(),
              "source program publication or ownership preflight refused the group");
  });
}
