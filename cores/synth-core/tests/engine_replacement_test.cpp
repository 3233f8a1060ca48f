/*
 * Exercises replacing a track's instrument in a running engine, from enabling the feature to
 * collecting the finished groups. A group of members is built by hand or by the handle's prepare,
 * published, taken up by the next render and handed back through reclaim. On commit the old
 * instrument moves into the group's member and sounds on through an old-tail lease, which keeps
 * the group lent until that sound ends. Groups are admitted or refused whole, and the outcome
 * codes in the members say why. Replacement must be enabled before the first render, before a note
 * sounds and before telemetry is shared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>
#include <memory>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "support/output_fixture.hpp"
#include "synth/engine/engine.hpp"
#include "synth/instruments/piano/piano_instrument.hpp"

namespace sy = corvina::synth;
using sy::testing_support::Op;
using sy::testing_support::TestInstrument;
using sy::testing_support::TestInstrumentOptions;
using sy::testing_support::TestTracks;
using K = sy::ReplacementError::Kind;

namespace {

sy::EngineCommand note_on(std::uint8_t track, std::uint8_t key) {
  return sy::EngineCommand::track_event(track, sy::TrackEvent::note_on(key, 0.0f, 0.9f));
}

// All tracks share one set of options, so a latency or work model given here applies to each of
// them. The tracks object comes from the caller, which keeps it alive beside the engine.
sy::SynthEngine engine_of(TestTracks& tracks, std::size_t count, TestInstrumentOptions options = {}) {
  sy::TrackSetSpec set;
  for (std::size_t i = 0; i < count; ++i) set.tracks.push_back(tracks.track(options));
  return sy::SynthEngine::ordinary(set, 48000.0f);
}

sy::TrackDescription piano_track() {
  sy::TrackDescription d;
  d.kind = 7;
  // The memory budget argument is ignored here; only the rate reaches the piano, which is created
  // with eight as its first argument and a modal source.
  d.build = [](float rate, const corvina::dsp::SynthesisMemoryBudget*) -> sy::TrackInstrumentResult {
    auto piano = sy::PianoInstrument::create(8, sy::PianoSource::modal(), sy::PianoSettings{}, rate);
    return std::unique_ptr<sy::Instrument>(std::move(*piano));
  };
  return d;
}

bool audible(std::span<const float> s) {
  return std::any_of(s.begin(), s.end(), [](float v) { return v != 0.0f; });
}

// Joins an engine with replacement enabled to the handle that publishes to it. The engine is
// declared first because members initialise in declaration order and the handle is taken from the
// finished engine.
struct Rig {
  sy::SynthEngine engine;
  sy::ReplacementHandle handle;
  std::vector<float> left = std::vector<float>(256), right = std::vector<float>(256);

  // Takes the engine by value because setup consumes it and returns the enabled one. The
  // reservation is zero, so the aligned latency is just the fixed 32 that setup adds.
  explicit Rig(sy::SynthEngine e, std::uint64_t tails = 2)
      : engine(std::move(*sy::TrackReplacement::setup(std::move(e), tails, 0.0f))),
        handle(*engine.replacement_handle()) {}

  // Builds a member by hand, without prepare and its checks, so tests can publish groups that
  // prepare would turn down. The caller has to add a work model, payload or expected generation
  // itself.
  sy::ReplacementMember member(std::uint64_t track, TestInstrument** out = nullptr, TestInstrumentOptions options = {}) {
    sy::ReplacementMember m;
    auto instrument = std::make_unique<TestInstrument>(48000.0f, options);
    // The raw pointer is taken before ownership moves into the member. It stays usable after a
    // commit because the same object, not a copy, becomes the track's instrument.
    if (out) *out = instrument.get();
    m.instrument = std::move(instrument);
    // The delay must be made for this setup's aligned latency, so that the new instrument lines up
    // with the other tracks.
    m.alignment = std::move(*sy::AlignmentDelay::make(0.0f, handle.setup->aligned_latency, nullptr));
    // The setup's address identifies the engine stream. A member carrying another pointer, such as
    // null, is refused with outcome 10.
    m.engine = handle.setup.get();
    m.track = track;
    return m;
  }
  void publish(std::vector<sy::ReplacementMember> members) {
    auto g = std::make_unique<sy::ReplacementGroup>();
    g->members = std::move(members);
    // A group superseded by this publish is returned by the handle and destroyed here, so its
    // outcomes are lost. Tests that need them call the handle directly.
    handle.publish(std::move(g));
  }
  sy::RenderOutcome render(std::span<const sy::ScheduledEvent> events = {}) {
    // Each block is 256 frames, about 5.3 ms at 48 kHz. The tests' block counts rest on that
    // length.
    return engine.render_block(left, right, events);
  }
  // The outcomes of every group that came back.
  std::vector<std::vector<sy::MemberOutcome>> reclaim() {
    std::vector<std::vector<sy::MemberOutcome>> out;
    // Copies the outcomes out, one inner list per group, so they can be compared after the
    // callback has ended. An empty group yields an empty inner list but still counts.
    handle.reclaim([&out](const sy::ReplacementGroup& g) {
      std::vector<sy::MemberOutcome> o;
      for (const auto& m : g.members) o.push_back(m.outcome);
      out.push_back(o);
    });
    return out;
  }
};

// One modal piano track.
sy::SynthEngine piano_engine() {
  sy::TrackSetSpec set;
  set.tracks.push_back(piano_track());
  return sy::SynthEngine::ordinary(set, 48000.0f);
}

// Note 60 on track 0, with the pedal down when asked, in one rendered block.
void play_note(Rig& rig, bool pedal) {
  std::vector<sy::ScheduledEvent> play{{note_on(0, 60), 0}};
  // Queued after the note at the same frame offset, so both take effect within the one block and
  // the pedal is already down when a later replacement happens.
  if (pedal) play.push_back({sy::EngineCommand::track_event(0, sy::TrackEvent::sustain(true)), 0});
  rig.render(play);
}

// Track 0 replaced by a silent test instrument, committed by one render.
void replace_track_0(Rig& rig) {
  std::vector<sy::ReplacementMember> members;
  members.push_back(rig.member(0));
  rig.publish(std::move(members));
  // One render is enough: it takes up the pending group at once. A piano note still sounding then
  // leaves its lease in old_tails[0].
  rig.render();
}

}  // namespace

TEST(TrackReplacement, EnablingChecksSettingsFreshnessAndLatency) {
  struct Case {
    const char* name;
    std::uint64_t tails;
    float reservation;
    float latency;
    // Spoils the engine's freshness before setup. The second argument gives a case somewhere to
    // keep shared telemetry beyond the call.
    void (*prepare)(sy::SynthEngine&, std::shared_ptr<sy::EngineTelemetry>&);
    // Empty means that setup must succeed.
    std::optional<K> error;
    const char* text;
  };
  auto none = [](sy::SynthEngine&, std::shared_ptr<sy::EngineTelemetry>&) {};
  const Case cases[] = {
      {"largest settings", 64, 65536.0f, 0.0f, none, {}, ""},
      {"reservation above 65536", 1, 65536.5f, 0.0f, none, K::Settings,
       "invalid replacement latency reservation or tail capacity"},
      {"negative reservation", 1, -1.0f, 0.0f, none, K::Settings,
       "invalid replacement latency reservation or tail capacity"},
      {"non-finite reservation", 1, NAN, 0.0f, none, K::Settings,
       "invalid replacement latency reservation or tail capacity"},
      {"no tail slot", 0, 0.0f, 0.0f, none, K::Settings, "invalid replacement latency reservation or tail capacity"},
      {"65 tail slots", 65, 0.0f, 0.0f, none, K::Settings,
       "invalid replacement latency reservation or tail capacity"},
      {"after a render", 1, 0.0f, 0.0f,
       [](sy::SynthEngine& e, auto&) {
         // Even a 16-frame block with no events makes the engine count as rendered.
         std::vector<float> l(16), r(16);
         (void)e.render_block(l, r, {});
       },
       K::NotFresh, "track replacement must be enabled before rendering, sounding notes or publishing telemetry"},
      {"while a note sounds", 1, 0.0f, 0.0f, [](sy::SynthEngine& e, auto&) { e.apply_command(note_on(0, 60)); },
       K::NotFresh, "track replacement must be enabled before rendering, sounding notes or publishing telemetry"},
      {"telemetry already shared", 1, 0.0f, 0.0f,
       [](sy::SynthEngine& e, std::shared_ptr<sy::EngineTelemetry>& keep) { keep = e.telemetry(); }, K::NotFresh,
       "track replacement must be enabled before rendering, sounding notes or publishing telemetry"},
      {"instrument latency above the reservation", 1, 32.0f, 40.5f, none, K::Latency,
       "instrument latency 40.5 exceeds reserved native ceiling 32"},
  };
  for (const Case& c : cases) {
    TestTracks tracks;
    TestInstrumentOptions o;
    // In the last case 40.5 is refused against a reservation of 32, although the aligned latency
    // would be 64. The extra 32 is therefore not available to instruments.
    o.latency = c.latency;
    sy::SynthEngine engine = engine_of(tracks, 2, o);
    // Declared outside prepare so that the telemetry reference is still held when setup looks for
    // other owners.
    std::shared_ptr<sy::EngineTelemetry> keep;
    c.prepare(engine, keep);
    auto enabled = sy::TrackReplacement::setup(std::move(engine), c.tails, c.reservation);
    ASSERT_EQ(enabled.has_value(), !c.error) << c.name;
    if (c.error) {
      EXPECT_EQ(enabled.error().kind, *c.error) << c.name;
      EXPECT_EQ(enabled.error().text(), c.text) << c.name;
      continue;
    }
    EXPECT_TRUE(enabled->replacement_enabled());
    EXPECT_EQ(enabled->tracks()[0].old_tails.size(), c.tails);
    // Setup adds 32 to the reservation: the largest case gives 65536 + 32 = 65568.
    EXPECT_EQ(enabled->telemetry()->aligned_latency, c.reservation + 32.0f);
    // The instruments in this case report zero latency, so the delay has to supply the whole
    // aligned latency. The second track is checked to show that setup reaches more than the first.
    EXPECT_EQ(enabled->tracks()[1].alignment.delay(), c.reservation + 32.0f);
    // Enabling is a one-time step. Identical settings make no difference; a second attempt is
    // reported as not fresh.
    auto again = sy::TrackReplacement::setup(std::move(*enabled), c.tails, c.reservation);
    ASSERT_FALSE(again) << "enabled once";
    EXPECT_EQ(again.error().kind, K::NotFresh);
  }
}

TEST(TrackReplacement, EngineConfigEnablesItAtConstruction) {
  TestTracks tracks;
  sy::TrackSetSpec set;
  set.tracks.push_back(tracks.track());
  sy::EngineConfig config;
  // Four tail slots per track and a reservation of 16, the same two values that setup takes as
  // arguments.
  config.replacement = sy::ReplacementSettings{4, 16.0f};
  auto engine = sy::SynthEngine::create(config, set, nullptr, 48000.0f);
  ASSERT_TRUE(engine) << engine.error().message;
  EXPECT_TRUE(engine->replacement_enabled());
  config.replacement = sy::ReplacementSettings{0, 16.0f};
  auto refused = sy::SynthEngine::create(config, set, nullptr, 48000.0f);
  ASSERT_FALSE(refused);
  // Construction reports a bad setting through the engine's own error type, with the same text
  // that setup gives.
  EXPECT_EQ(refused.error().message, "invalid replacement latency reservation or tail capacity");
}

TEST(TrackReplacement, MemberRefusalsGoToEveryMemberAndChangeNothing) {
  struct Case {
    const char* name;
    // Spoils one member of an otherwise valid group of three. The expected outcome must then
    // appear on all three, including the two left alone.
    void (*tweak)(std::vector<sy::ReplacementMember>&);
    sy::MemberOutcome outcome;
    const char* text;
  };
  const Case cases[] = {
      {"generation differs",
       [](auto& m) {
         // Without this flag the expected generation is not compared, which is why the untouched
         // members pass although they name no generation.
         m[1].has_expected_generation = true;
         m[1].expected_generation = 3;
       },
       {11, 3, 4}, "track generation differs: expected 3, actual 4"},
      {"track does not exist", [](auto& m) { m[2].track = 3; }, {8, 3, 0}, "track 3 does not exist"},
      {"another engine stream", [](auto& m) { m[0].engine = nullptr; }, {10, 0, 0},
       "replacement belongs to another engine stream"},
      {"mapping continuation for a track that is not modular",
       [](auto& m) {
         m[0].payload = sy::ReplacementMember::Payload::MappingContinuation;
         m[0].continuation.reset(new sy::MappingContinuation);
       },
       {3, 0, 0, 5}, "mapping continuation requires a modular instrument"},
  };
  for (const Case& c : cases) {
    TestTracks tracks;
    // Four tail slots cover three members, so a refusal can come only from the tweak and not from
    // a shortage of leases.
    Rig rig(engine_of(tracks, 3), 4);
    // A nonzero starting generation makes the mismatch case readable, expected 3 against actual 4,
    // and shows that a refusal does not reset or advance the count.
    for (auto& t : rig.engine.tracks()) t.generation = 4;
    std::vector<sy::ReplacementMember> members;
    for (std::uint64_t t = 0; t < 3; ++t) members.push_back(rig.member(t));
    c.tweak(members);
    const sy::Instrument* before = rig.engine.tracks()[0].instrument.get();
    rig.publish(std::move(members));
    {
      // The counter lives in its own scope around the render, so building members and reclaiming
      // groups stay out of what it measures. A refusal has to meet the same audio-path conditions
      // as a commit.
      corvina::testing::AudioPathCounter counter;
      rig.render();
      EXPECT_TRUE(counter.clean()) << counter.describe();
    }
    EXPECT_EQ(rig.engine.tracks()[0].instrument.get(), before) << c.name;
    EXPECT_EQ(rig.engine.tracks()[1].generation, 4u) << c.name;
    auto back = rig.reclaim();
    ASSERT_EQ(back.size(), 1u) << c.name << ": the refused group comes back at once";
    // The outcome is compared member by member, then turned into text below, so both the stored
    // codes and the message built from them are pinned.
    for (const auto& o : back[0]) EXPECT_EQ(o, c.outcome) << c.name;
    EXPECT_EQ(sy::ReplacementError::from_outcome(c.outcome).text(), c.text);
  }
}

// The three members name three different tracks, each with free slots of its own, yet the group is
// refused: the tail capacity also limits how many leases a group may take. No track is changed,
// not even the two that would have fitted.
TEST(TrackReplacement, GroupShortOfLeasesIsRefusedWhole) {
  TestTracks tracks;
  Rig rig(engine_of(tracks, 3), 2);  // two leases
  std::vector<sy::ReplacementMember> members;
  for (std::uint64_t t = 0; t < 3; ++t) members.push_back(rig.member(t));
  std::vector<const sy::Instrument*> before;
  for (const auto& t : rig.engine.tracks()) before.push_back(t.instrument.get());
  rig.publish(std::move(members));
  rig.render();
  for (std::size_t t = 0; t < 3; ++t) {
    EXPECT_EQ(rig.engine.tracks()[t].instrument.get(), before[t]);
    EXPECT_EQ(rig.engine.tracks()[t].generation, 0u);
  }
  auto back = rig.reclaim();
  ASSERT_EQ(back.size(), 1u);
  for (const auto& o : back[0]) EXPECT_EQ(o, (sy::MemberOutcome{15, 0, 0}));
  EXPECT_EQ(sy::ReplacementError::from_outcome(back[0][0]).text(), "no reserved old-tail slot is available");

  // A group with nothing in it is refused the same way.
  rig.publish({});
  rig.render();
  EXPECT_EQ(rig.reclaim().size(), 1u);
}

TEST(TrackReplacement, SilentInstrumentIsReplacedAndItsGroupReturnsInTheSameCall) {
  TestTracks tracks;
  Rig rig(engine_of(tracks, 2));
  TestInstrument* fresh = nullptr;
  std::vector<sy::ReplacementMember> members;
  members.push_back(rig.member(1, &fresh));
  // The expected generation keeps its default, which matches a track that has never been replaced,
  // so the condition holds and the commit goes ahead.
  members[0].has_expected_generation = true;
  rig.publish(std::move(members));
  rig.render();
  // Pointer equality shows that the prepared object itself was installed.
  EXPECT_EQ(rig.engine.tracks()[1].instrument.get(), fresh);
  EXPECT_EQ(rig.engine.tracks()[1].generation, 1u);
  // The commit also publishes the new generation to telemetry, where readers outside the render
  // can see it.
  EXPECT_EQ(rig.engine.telemetry()->tracks[1].generation, 1u);
  // With nothing sounding there is no old tail to hold a lease, so the group is free as soon as
  // the render returns.
  auto back = rig.reclaim();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0][0], (sy::MemberOutcome{20, 1, 0}));
}

TEST(TrackReplacement, ReplacedPianoWithASustainedNoteSoundsOutFromItsOldTail) {
  Rig rig(piano_engine());
  play_note(rig, true);
  TestInstrument* fresh = nullptr;
  std::vector<sy::ReplacementMember> members;
  members.push_back(rig.member(0, &fresh));
  rig.publish(std::move(members));
  {
    corvina::testing::AudioPathCounter counter;
    rig.render();
    EXPECT_TRUE(counter.clean()) << counter.describe();
  }
  ASSERT_EQ(rig.engine.tracks()[0].instrument.get(), fresh);
  EXPECT_EQ(fresh->count(Op::NoteOn), 0u) << "the new instrument starts with no notes";
  // The pedal is track state, not instrument state, so the commit must pass it to the new
  // instrument exactly once.
  ASSERT_EQ(fresh->count(Op::SetSustain), 1u);
  EXPECT_TRUE(fresh->calls()[0].flag || std::any_of(fresh->calls().begin(), fresh->calls().end(), [](const auto& c) {
                return c.op == Op::SetSustain && c.flag;
              })) << "it takes the track's pedal";
  EXPECT_TRUE(rig.engine.tracks()[0].old_tails[0]) << "the old piano sounds out";
  // The new instrument has received no note, so what is heard in this block comes from the
  // replaced piano.
  EXPECT_TRUE(audible(rig.left));
  EXPECT_TRUE(rig.reclaim().empty()) << "its group stays lent while it sounds";
  // Silence is judged over old tails too; otherwise the engine could be treated as idle while the
  // piano still rings.
  EXPECT_FALSE(rig.engine.is_silent());

  int blocks = 0;
  // The limit of 4000 blocks is about 21 seconds of audio. It stops the test from hanging if the
  // lease is never given up, and the check after the loop then fails.
  while (rig.engine.tracks()[0].old_tails[0] && blocks < 4000) {
    rig.render();
    ++blocks;
  }
  EXPECT_FALSE(rig.engine.tracks()[0].old_tails[0]) << "the release ends";
  // More than one further block shows that the piano really rang on and was not dropped at the
  // next render.
  EXPECT_GT(blocks, 1);
  auto back = rig.reclaim();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0][0].tag, sy::kMemberAdmitted);
}

TEST(TrackReplacement, SilenceReachesOldTailsAndResetDoesNot) {
  for (const bool silence : {true, false}) {
    // No pedal this time, so the tail is a plain note in its release. It must outlast the reset
    // case's five blocks, about 27 ms, for the comparison to mean anything.
    Rig rig(piano_engine());
    play_note(rig, false);
    replace_track_0(rig);
    ASSERT_TRUE(rig.engine.tracks()[0].old_tails[0]);
    const sy::TrackEvent e = silence ? sy::TrackEvent::silence() : sy::TrackEvent::reset();
    const sy::ScheduledEvent stop[] = {{sy::EngineCommand::track_event(0, e), 0}};
    rig.render(stop);
    for (int i = 0; i < 4; ++i) rig.render();  // the 3 ms fade and the alignment delay drain
    // An empty lease is false, so silence expects the slot to be free and reset expects it to be
    // still occupied.
    EXPECT_EQ(!rig.engine.tracks()[0].old_tails[0], silence) << (silence ? "silence" : "reset");
  }
}

// A replaced piano holding a pedalled note follows its track's level from
// its old-tail slot: muting the track mutes it too.
TEST(TrackReplacement, TrackLevelReachesTheOldTails) {
  struct Case {
    float level;
    double target;  // of the track and of its old tail
  };
  // The level is sanitised before it is stored: 0 passes unchanged, 7.5 is capped at 4, and NaN
  // falls back to 1.
  for (const Case c : {Case{0.0f, 0.0}, Case{7.5f, 4.0}, Case{NAN, 1.0}}) {
    SCOPED_TRACE(c.level);
    Rig rig(piano_engine());
    play_note(rig, true);
    replace_track_0(rig);
    sy::MemberLease& tail = rig.engine.tracks()[0].old_tails[0];
    ASSERT_TRUE(tail);
    // A lease names a group and an index into its members. After the commit that member holds the
    // replaced instrument together with its own level, which is why a track level change has to
    // reach it separately.
    const sy::ReplacementMember& old = tail.object().members[tail.index()];
    {
      corvina::testing::AudioPathCounter counter;
      rig.engine.apply_command(sy::EngineCommand::track_level(0, c.level));
      EXPECT_TRUE(counter.clean()) << counter.describe();
    }
    EXPECT_EQ(rig.engine.tracks()[0].level.target, c.target);
    // The tail must get the same sanitised target as the track, not the raw value, or the two
    // would drift apart for 7.5 and NaN.
    EXPECT_EQ(old.level.target, c.target);
    // Only the muted case goes on to check the sound.
    if (c.level != 0.0f) continue;
    // Sixty blocks are 320 ms, about 21 times the smoothing time.
    for (int i = 0; i < 60; ++i) rig.render();  // 15 ms smoothing, many times over
    // Checked before the sample values, since an ended note would also give a quiet buffer and
    // prove nothing about the level.
    ASSERT_TRUE(rig.engine.tracks()[0].old_tails[0]) << "the pedalled note still sounds";
    EXPECT_LT(*std::max_element(rig.left.begin(), rig.left.end(),
                                [](float a, float b) { return std::fabs(a) < std::fabs(b); }),
              1e-6f);
  }
}

// Runs a real render thread against a publishing thread. Publish and reclaim stay on this thread,
// while the engine's tracks are left to the audio thread until it has been joined.
TEST(TrackReplacementThreads, GroupsPublishedWhileRenderingAllComeBack) {
  TestTracks tracks;
  Rig rig(engine_of(tracks, 2), 4);
  std::atomic<bool> done{false};
  std::thread audio([&] {
    // The thread has its own 64-frame buffers and does not share the rig's.
    std::vector<float> l(64), r(64);
    std::uint64_t n = 0;
    while (!done.load(std::memory_order_acquire)) {
      // Notes fall on every third block and alternate between the tracks: block 0 plays track 0,
      // block 3 track 1, block 6 track 0. Replacements therefore meet both sounding and silent
      // instruments.
      const sy::ScheduledEvent play[] = {{note_on(static_cast<std::uint8_t>(n % 2), 60), 0}};
      (void)rig.engine.render_block(l, r, n % 3 == 0 ? std::span<const sy::ScheduledEvent>(play)
                                                     : std::span<const sy::ScheduledEvent>{});
      ++n;
    }
  });
  std::uint32_t back = 0;
  std::uint32_t admitted = 0;
  for (int i = 0; i < 300; ++i) {
    std::vector<sy::ReplacementMember> members;
    members.push_back(rig.member(static_cast<std::uint64_t>(i % 2)));
    rig.publish(std::move(members));
    // Reclaim returns how many groups it passed to the callback. Tag 20 marks an admitted member;
    // groups refused for want of a tail slot come back too but are not counted as admitted.
    back += rig.handle.reclaim([&](const sy::ReplacementGroup& g) { admitted += g.members[0].outcome.tag == 20; });
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  done.store(true, std::memory_order_release);
  // The join must come before the tracks are touched below, because until then the audio thread
  // may be changing them.
  audio.join();
  // Silence the old tails so every group is released, then collect them.
  for (auto& t : rig.engine.tracks()) {
    for (auto& tail : t.old_tails) tail.release();
  }
  back += rig.handle.reclaim([&](const sy::ReplacementGroup& g) { admitted += g.members[0].outcome.tag == 20; });
  // Each group has one member, so every admission raises one track's generation by exactly one and
  // the two totals must agree. Superseded and refused groups add to neither side.
  EXPECT_EQ(rig.engine.tracks()[0].generation + rig.engine.tracks()[1].generation, admitted);
  EXPECT_GE(back, admitted);
}

namespace {

// Describes an instrument for prepare to build, where Rig::member hands over a finished one. The
// options are captured by value, so the builder stays valid after this function returns.
sy::ReplacementRequest request(std::uint64_t track, TestInstrumentOptions options = {}) {
  sy::ReplacementRequest r;
  r.track = track;
  r.description.kind = 6;
  r.description.build = [options](float rate, const corvina::dsp::SynthesisMemoryBudget*) -> sy::TrackInstrumentResult {
    return std::unique_ptr<sy::Instrument>(std::make_unique<TestInstrument>(rate, options));
  };
  return r;
}

}  // namespace

// These refusals happen on the preparing side and come back as errors from prepare; nothing is
// published or rendered. Faults of the group as a whole, its size, a repeated track or a missing
// one, are told apart from those of a single member.
TEST(TrackReplacement, PreparingSideChecksTheGroupThenEachMember) {
  struct Case {
    const char* name;
    std::vector<sy::ReplacementRequest> (*requests)();
    bool mpe_on_track_1;
    K error;
    const char* text;
  };
  const Case cases[] = {
      {"no track", [] { return std::vector<sy::ReplacementRequest>{}; }, false, K::GroupSize,
       "replacement group has 0 tracks; expected 1..=2"},
      {"more tracks than tail slots", [] { return std::vector{request(0), request(1), request(2)}; }, false,
       K::GroupSize, "replacement group has 3 tracks; expected 1..=2"},
      {"a track twice", [] { return std::vector{request(1), request(1)}; }, false, K::RepeatedTrack,
       "replacement group repeats track 1"},
      {"a missing track", [] { return std::vector{request(0), request(3)}; }, false, K::MissingTrack,
       "track 3 does not exist"},
      {"storage refused",
       [] {
         auto r = request(0);
         r.description.build = [](float, const corvina::dsp::SynthesisMemoryBudget*) -> sy::TrackInstrumentResult {
           // A builder's storage error is passed on as a Storage refusal with the budget's own
           // wording.
           return std::unexpected(sy::ResourceAdmissionError::of(sy::ResourceAdmissionError::Kind::LimitExceeded));
         };
         return std::vector{r};
       },
       false, K::Storage, "synthesis memory budget exceeded"},
      {"background worker did not start",
       [] {
         auto r = request(0);
         // A filled substitute marks an instrument whose worker did not start. Prepare refuses it,
         // and the text held here does not appear in the resulting message.
         r.description.substitute = std::make_shared<std::optional<std::string>>("failed to spawn piano streaming worker: x");
         return std::vector{r};
       },
       false, K::Workers, "replacement background voice workers could not be prepared"},
      {"latency above the reservation",
       [] {
         TestInstrumentOptions o;
         o.latency = 20.5f;
         // Track 0 is valid, but the member for track 1 fails: 20.5 is above the reservation of
         // 16. One bad member fails the whole prepare.
         return std::vector{request(0), request(1, o)};
       },
       false, K::Latency, "instrument latency 20.5 exceeds reserved native ceiling 16"},
      {"no identified notes on an MPE track",
       [] {
         TestInstrumentOptions o;
         // Global expression alone is not enough for an MPE track; independent notes are left off
         // here, and that is what gets refused.
         o.global_expression = true;
         return std::vector{request(1, o)};
       },
       true, K::Mpe, "prepared instrument does not support this track's MPE input"},
  };
  for (const Case& c : cases) {
    TestTracks tracks;
    sy::SynthEngine engine = *sy::TrackReplacement::setup(engine_of(tracks, 3), 2, 16.0f);
    sy::ReplacementHandle handle = *engine.replacement_handle();
    if (c.mpe_on_track_1) {
      // The engine routes no MPE zone yet; the check reads the setup's marks.
      auto marked = std::make_shared<sy::ReplacementSetup>(*handle.setup);
      marked->mpe_tracks[1] = 1;
      // The handle is pointed at a changed copy, so the setup object it was given stays as it was.
      handle.setup = marked;
    }
    const auto requests = c.requests();
    auto group = handle.prepare(requests);
    ASSERT_FALSE(group) << c.name;
    EXPECT_EQ(group.error().kind, c.error) << c.name;
    EXPECT_EQ(group.error().text(), c.text) << c.name;
  }
}

TEST(TrackReplacement, PreparedGroupCommitsAndANewerOneSupersedesAPendingOne) {
  TestTracks tracks;
  Rig rig(engine_of(tracks, 2), 2);
  TestInstrumentOptions modelled;
  modelled.work_model = sy::WorkModel{};
  modelled.work_model->counters[0] = 3;
  modelled.independent_notes = modelled.global_expression = true;
  std::vector<sy::ReplacementRequest> first{request(0), request(1)};
  // Naming a generation in the request sets the member's has_expected_generation flag, even when
  // the value is 0.
  first[1].expected_generation = 0;
  auto a = rig.handle.prepare(first);
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_EQ((*a)->members.size(), 2u);
  EXPECT_EQ((*a)->members[0].engine, rig.handle.setup.get());
  EXPECT_EQ((*a)->members[1].alignment.delay(), rig.handle.setup->aligned_latency);
  EXPECT_TRUE((*a)->members[1].has_expected_generation);
  EXPECT_EQ(rig.handle.publish(std::move(*a)), nullptr) << "nothing was pending";

  // A newer group before the audio side took the first one.
  const std::vector<sy::ReplacementRequest> second{request(1, modelled)};
  auto b = rig.handle.prepare(second);
  ASSERT_TRUE(b);
  // Prepare chooses this payload because the built instrument reports a work model.
  EXPECT_EQ((*b)->members[0].payload, sy::ReplacementMember::Payload::InstrumentWithModel);
  // Only one group can be pending. Publishing a second one returns the first to the caller at
  // once, its members marked with outcome 16, without waiting for a render.
  std::unique_ptr<sy::ReplacementGroup> superseded = rig.handle.publish(std::move(*b));
  ASSERT_NE(superseded, nullptr);
  for (const auto& m : superseded->members) {
    EXPECT_EQ(m.outcome, (sy::MemberOutcome{16, 0, 0}));
    EXPECT_EQ(sy::ReplacementError::from_outcome(m.outcome).text(), "a newer pending replacement superseded this request");
  }
  EXPECT_EQ(superseded->group_outcome.tag, sy::kNoPublication) << "no publication to refuse";

  rig.render();
  // Track 0 was named only in the superseded group, so it must stay untouched: groups are replaced
  // whole and not merged.
  EXPECT_EQ(rig.engine.tracks()[0].generation, 0u);
  EXPECT_EQ(rig.engine.tracks()[1].generation, 1u);
  // The commit also refreshes the work model and note abilities in telemetry, so readers do not go
  // on seeing those of the replaced instrument.
  EXPECT_EQ(rig.engine.telemetry()->tracks[1].work_model, modelled.work_model);
  EXPECT_TRUE(rig.engine.telemetry()->tracks[1].independent_notes);
  auto back = rig.reclaim();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0][0], (sy::MemberOutcome{20, 1, 0}));
}

namespace {

sy::EngineCommand identified_note_on(std::uint8_t track, sy::NoteIdentity id) {
  sy::InstrumentNoteEvent e;
  e.kind = sy::NoteEventKind::IdentifiedNoteOn;
  e.note.identity = id;
  // The key is fixed, so two events from this helper differ only by identity. That lets the test
  // show that a held note is recognised by identity and not by key.
  e.note.key = 60;
  e.note.velocity = 0.8f;
  return sy::EngineCommand::track_event(track, sy::TrackEvent::note(e));
}

}  // namespace

// An identified note still sounding in a replaced instrument is not started
// again in the new one; the old tail's voices and work count against the
// budget and in the engine's work.
TEST(TrackReplacement, OldTailsHoldTheirNotesAndCountTheirWork) {
  TestTracks tracks;
  TestInstrumentOptions o;
  o.independent_notes = o.global_expression = true;
  o.work_model = sy::WorkModel{};
  o.work_model->counters[2] = 5;
  Rig rig(engine_of(tracks, 1, o), 2);
  const sy::ScheduledEvent play[] = {{identified_note_on(0, 77), 0}};
  rig.render(play);
  std::vector<sy::ReplacementMember> members;
  TestInstrument* fresh = nullptr;
  members.push_back(rig.member(0, &fresh, o));
  // Built by hand, the member needs its model and matching payload set here, a step that prepare
  // would otherwise do.
  members[0].work_model = o.work_model;
  members[0].payload = sy::ReplacementMember::Payload::InstrumentWithModel;
  rig.publish(std::move(members));
  // Commits without rendering a block, so no audio drains the alignment delay and the old tail is
  // still there to inspect.
  ASSERT_TRUE(rig.engine.commit_replacements(nullptr, 256));
  sy::MemberLease& tail = rig.engine.tracks()[0].old_tails[0];
  ASSERT_TRUE(tail) << "the old sound is still in the alignment delay";
  sy::ReplacementMember& old = tail.object().members[tail.index()];
  // The test instrument stops at once on release; this stands for a voice
  // still in its release.
  ASSERT_TRUE(old.instrument->note_event(identified_note_on(0, 77).event.note_event));

  auto tail_work = rig.engine.old_tail_work(0);
  ASSERT_TRUE(tail_work);
  // Work is the voice count times the per-voice model: 1 x 5 = 5.
  EXPECT_EQ(tail_work->counters[2], 5u) << "one voice of model 5";
  EXPECT_FALSE(rig.engine.old_tail_work(1)) << "no such track";

  {
    corvina::testing::AudioPathCounter counter;
    // Identity 77 is still sounding in the old tail, so routing returns false and the new
    // instrument is not called. Starting it there as well would sound the same note twice.
    EXPECT_FALSE(rig.engine.route_track_event(0, identified_note_on(0, 77).event)) << "held by the old tail";
    EXPECT_TRUE(counter.clean()) << counter.describe();
  }
  EXPECT_EQ(fresh->count(Op::NoteEvent), 0u);
  // Identity 78 has the same key and velocity as 77 but is not held, so it reaches the new
  // instrument.
  EXPECT_TRUE(rig.engine.route_track_event(0, identified_note_on(0, 78).event)) << "another identity starts";
  EXPECT_EQ(fresh->count(Op::NoteEvent), 1u);

  // A tail without a model makes the work unknown, and a budget refuses it.
  old.work_model.reset();
  EXPECT_FALSE(rig.engine.old_tail_work(0));
  EXPECT_FALSE(rig.engine.current_work());
  auto refused = rig.engine.set_work_budget(sy::WorkBudget{});
  ASSERT_FALSE(refused);
  // The refusal is about the missing model, not the size of the budget, and it names the track
  // whose tail lacks it.
  EXPECT_EQ(refused.error().kind, sy::WorkBudgetError::Kind::UnmodelledTrack);
  EXPECT_EQ(refused.error().track, 0u);
}
