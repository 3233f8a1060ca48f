/*
 * Builds engines from a TrackSetSpec by two routes and checks what each makes of unusual input.
 * SynthEngine::ordinary gives back an engine directly, so it repairs rates, limits, levels and
 * transport, and ends the process when an instrument cannot be built. SynthEngine::create takes an
 * EngineConfig and an optional memory budget and returns either an engine or an EngineBuildError.
 * The budget tests also check that reserved storage is returned after a refusal and when the
 * engine is destroyed. SynthEngine::check_config applies the zone and latency rules without
 * building anything.
 */
#include <gtest/gtest.h>

#include <limits>

#include "support/test_tracks.hpp"
#include "synth/engine/engine.hpp"

namespace corvina::synth {
namespace {

using testing_support::TestInstrumentOptions;
using testing_support::TestTracks;

constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// A rate that is not finite becomes 48000. A finite one is rounded to a whole number and clamped
// to 8000..384000, so -5 gives 8000 and not the default, and 44100.5 rounds up to 44101.
TEST(EngineConstruction, RepairsSampleRates) {
  const struct {
    float given;
    float expected;
  } cases[] = {
      {kNanF, 48000.0f}, {kInfF, 48000.0f}, {-kInfF, 48000.0f}, {7999.6f, 8000.0f}, {44100.4f, 44100.0f},
      {44100.5f, 44101.0f}, {1e9f, 384000.0f}, {-5.0f, 8000.0f}, {96000.0f, 96000.0f},
  };
  for (const auto& c : cases) {
    TestTracks tracks;
    TrackSetSpec spec;
    spec.tracks.push_back(tracks.track());
    const auto engine = SynthEngine::ordinary(spec, c.given);
    EXPECT_EQ(engine.sample_rate(), c.expected) << c.given;
    // The transport keeps its own copy of the rate as a double; it must hold the repaired value,
    // or musical time and audio would drift apart.
    EXPECT_EQ(engine.transport().sample_rate, static_cast<double>(c.expected)) << c.given;
    // The smoothers run at the repaired rate: 15 ms.
    EXPECT_DOUBLE_EQ(engine.master_gain().coefficient, fx::one_pole_coefficient(15.0, c.expected)) << c.given;
  }
}

// A voice limit of 0 selects the default of 128, while other values clamp to 8..1024, so 3 becomes
// 8. Levels that are not finite become 1; the rest clamp to 0..4. Infinity therefore gives 1 and
// not the upper bound.
TEST(EngineConstruction, RepairsVoiceLimitsLevelsAndGains) {
  const struct {
    std::uint64_t voice_limit;
    std::uint64_t expected_limit;
    float level;
    float expected_level;
  } cases[] = {
      {0, 128, kNanF, 1.0f}, {3, 8, -1.0f, 0.0f}, {5000, 1024, 9.0f, 4.0f},
      {8, 8, 0.25f, 0.25f},  {1024, 1024, kInfF, 1.0f}, {200, 200, 4.0f, 4.0f},
  };
  for (const auto& c : cases) {
    TestTracks tracks;
    TrackSetSpec spec;
    spec.voice_limit = c.voice_limit;
    // The same input goes to the master gain and to the track level, since both follow one repair
    // rule.
    spec.master_gain = c.level;
    spec.tracks.push_back(tracks.track({}, c.level));
    const auto engine = SynthEngine::ordinary(spec, 48000.0f);
    EXPECT_EQ(engine.voice_limit(), c.expected_limit) << c.voice_limit;
    // Current and target start equal, so a new engine does not glide into its first level.
    EXPECT_EQ(engine.master_gain().current, c.expected_level) << c.level;
    EXPECT_EQ(engine.master_gain().target, c.expected_level) << c.level;
    const auto& track = engine.tracks()[0];
    EXPECT_EQ(track.initial_level, c.expected_level) << c.level;
    EXPECT_EQ(track.level.current, c.expected_level) << c.level;
    EXPECT_EQ(track.level.target, c.expected_level) << c.level;
  }
}

// One invalid field makes the engine drop the whole transport and use 0, 120 BPM and running. With
// a tempo of zero, for example, the valid anchor of 4 and the stop are lost too. Fields that are
// merely absent get their own default and leave the others in force.
TEST(EngineConstruction, RepairsTransport) {
  struct Case {
    const char* name;
    std::optional<TransportSpec> spec;
    double anchor;
    double tempo;
    bool running;
  };
  // The values sit at the edges of the accepted ranges. 9007199254740994 is the next double above
  // 2^53, so it is the first one refused, while 2^53 itself passes with either sign of use here
  // being negative. The tempo 5e-324 is the smallest positive double and still counts as above
  // zero.
  const Case cases[] = {
      {"absent", std::nullopt, 0.0, 120.0, true},
      {"all given", TransportSpec{8.0, 90.0, false}, 8.0, 90.0, false},
      {"tempo zero", TransportSpec{4.0, 0.0, false}, 0.0, 120.0, true},
      {"tempo above a million", TransportSpec{4.0, 1000001.0, false}, 0.0, 120.0, true},
      {"tempo NaN", TransportSpec{std::nullopt, kNan, false}, 0.0, 120.0, true},
      {"anchor beyond 2^53", TransportSpec{9007199254740994.0, 90.0, false}, 0.0, 120.0, true},
      {"anchor NaN", TransportSpec{kNan, 90.0, true}, 0.0, 120.0, true},
      {"only running false", TransportSpec{std::nullopt, std::nullopt, false}, 0.0, 120.0, false},
      {"tempo without running", TransportSpec{std::nullopt, 90.0, std::nullopt}, 0.0, 120.0, true},
      {"anchor at 2^53", TransportSpec{-9007199254740992.0, std::nullopt, true}, -9007199254740992.0, 120.0, true},
      {"subnormal tempo", TransportSpec{std::nullopt, 5e-324, true}, 0.0, 5e-324, true},
  };
  for (const auto& c : cases) {
    // The spec has no tracks, which an engine accepts; the transport does not depend on them.
    TrackSetSpec spec;
    spec.transport = c.spec;
    const auto engine = SynthEngine::ordinary(spec, 48000.0f);
    EXPECT_EQ(engine.transport().anchor_position, c.anchor) << c.name;
    EXPECT_EQ(engine.transport().tempo_bpm, c.tempo) << c.name;
    EXPECT_EQ(engine.transport().running, c.running) << c.name;
    EXPECT_EQ(engine.transport().frames_since_anchor, 0u) << c.name;
    // The telemetry must show the starting position before the first block, since a reader may
    // look at it before anything is rendered.
    EXPECT_EQ(engine.telemetry()->musical_position.load(), c.anchor) << c.name;
  }
}

// The command in the spec acts as if it had been sent to a stopped engine at position 0. A seek
// moves the position without starting, and a loop is kept only when its end lies after its start,
// so 20..20 and 30..20 both leave none.
TEST(EngineConstruction, AppliesTheInitialSequenceCommand) {
  const struct {
    const char* name;
    SequenceCommand command;
    bool running;
    std::uint64_t position;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> loop;
  } cases[] = {
      {"start", SequenceCommand::start(), true, 0, std::nullopt},
      {"stop", SequenceCommand::stop(), false, 0, std::nullopt},
      {"seek", SequenceCommand::seek(1000), false, 1000, std::nullopt},
      {"loop", SequenceCommand::set_loop(10, 20), false, 0, std::pair<std::uint64_t, std::uint64_t>{10, 20}},
      {"empty loop", SequenceCommand::set_loop(20, 20), false, 0, std::nullopt},
      {"reversed loop", SequenceCommand::set_loop(30, 20), false, 0, std::nullopt},
      {"cleared loop", SequenceCommand::clear_loop(), false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    TrackSetSpec spec;
    spec.sequence = c.command;
    const auto engine = SynthEngine::ordinary(spec, 48000.0f);
    EXPECT_EQ(engine.sequence_running(), c.running) << c.name;
    EXPECT_EQ(engine.sequence_position(), c.position) << c.name;
    EXPECT_EQ(engine.sequence_loop(), c.loop) << c.name;
  }
}

TEST(EngineConstruction, NoTracksGivesAnEmptySilentEngine) {
  auto engine = SynthEngine::ordinary(TrackSetSpec{}, 48000.0f);
  EXPECT_TRUE(engine.tracks().empty());
  // With no track there is no latency to align to, so the value falls back to zero.
  EXPECT_EQ(engine.telemetry()->aligned_latency, 0.0f);
  EXPECT_TRUE(engine.is_silent());
  EXPECT_FALSE(engine.has_rendered());
  EXPECT_EQ(engine.rendered_blocks(), 0u);
}

TEST(EngineConstruction, RecordsTrackCapabilitiesAndAlignsLatencies) {
  TestTracks tracks;
  TrackSetSpec spec;
  WorkModel model;
  // Any non-zero counter will do: it makes the model differ from a default one, so the comparisons
  // below show that this model was carried over.
  model.counters[0] = 5;
  spec.tracks.push_back(tracks.track({.independent_notes = true, .work_model = model}));
  // Only this track has latency. The engine aligns all tracks to the largest one, 19 frames, so
  // the first track is delayed by 19 - 0 and this one by nothing.
  spec.tracks.push_back(tracks.track({.latency = 19.0f, .global_expression = true}));
  std::vector<ScheduledNote> notes = {{100, 10, 0.0f, 0.5f, 60}};
  spec.tracks.back().notes = notes;
  const auto engine = SynthEngine::ordinary(spec, 48000.0f);
  const auto& telemetry = *engine.telemetry();
  ASSERT_EQ(telemetry.tracks.size(), 2u);
  EXPECT_TRUE(telemetry.tracks[0].independent_notes);
  EXPECT_FALSE(telemetry.tracks[0].global_expression);
  EXPECT_EQ(telemetry.tracks[0].work_model, model);
  EXPECT_FALSE(telemetry.tracks[1].independent_notes);
  EXPECT_TRUE(telemetry.tracks[1].global_expression);
  EXPECT_FALSE(telemetry.tracks[1].work_model.has_value());
  EXPECT_EQ(telemetry.aligned_latency, 19.0f);
  // A whole number of frames needs only a plain integer delay; the fractional case is in
  // FractionalAlignmentIsPaidFromTheBudget.
  EXPECT_EQ(engine.tracks()[0].alignment.kind(), AlignmentDelay::Kind::Integer);
  EXPECT_EQ(engine.tracks()[0].alignment.length(), 19u);
  EXPECT_EQ(engine.tracks()[1].alignment.kind(), AlignmentDelay::Kind::None);
  EXPECT_EQ(engine.tracks()[1].notes.notes.size(), 1u);
  EXPECT_EQ(engine.tracks()[0].work_model, model);
  EXPECT_FALSE(telemetry.tracks[0].substitute.has_value());
}

// A track whose builder had to build a stand-in says so, with the reason
// its builder left; the others say nothing.
TEST(EngineConstruction, RecordsWhichTracksPlayAStandIn) {
  TestTracks tracks;
  TrackSetSpec spec;
  spec.tracks.push_back(tracks.track());
  spec.tracks.push_back(tracks.track());
  // Shared between the description and its builder. The text is written only when the builder
  // runs, so the engine has to read it after building the track.
  auto note = std::make_shared<std::optional<std::string>>();
  spec.tracks[1].substitute = note;
  // The capture copies the old builder before the assignment replaces it; without that copy the
  // wrapper would have no original to call.
  spec.tracks[1].build = [inner = spec.tracks[1].build, note](float rate, const dsp::SynthesisMemoryBudget* budget) {
    *note = "the bank could not start";
    return inner(rate, budget);
  };
  const auto engine = SynthEngine::ordinary(spec, 48000.0f);
  const auto& telemetry = *engine.telemetry();
  ASSERT_EQ(telemetry.tracks.size(), 2u);
  EXPECT_FALSE(telemetry.tracks[0].substitute.has_value());
  EXPECT_EQ(telemetry.tracks[1].substitute, "the bank could not start");
}

TEST(EngineConstruction, BudgetRefusalOfAlignmentStorageIsReported) {
  TestTracks tracks;
  TrackSetSpec spec;
  spec.tracks.push_back(tracks.track());
  spec.tracks.push_back(tracks.track({.latency = 19.0f}));
  dsp::SynthesisMemoryBudget budget({100, 10});  // the 19-frame ring needs 152 bytes
  // The limit of 10 allocations is ample, so it is the byte limit of 100 that refuses the 152
  // bytes.
  const auto built = SynthEngine::create(EngineConfig{}, spec, &budget, 48000.0f);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind, EngineBuildError::Kind::Storage);
  EXPECT_EQ(built.error().text(), "synthesis memory budget exceeded");
  // A refused construction must leave nothing reserved, since no engine exists that could give it
  // back later.
  EXPECT_EQ(budget.reserved(), (dsp::StorageSize{0, 0}));
}

TEST(EngineConstruction, EngineInsideABudgetHoldsItsDelayStorageUntilDestroyed) {
  // The budget outlives the inner scope on purpose, so that it can be read after the engine is
  // gone.
  dsp::SynthesisMemoryBudget budget({1000, 10});
  {
    TestTracks tracks;
    TrackSetSpec spec;
    spec.tracks.push_back(tracks.track());
    spec.tracks.push_back(tracks.track({.latency = 19.0f}));
    auto built = SynthEngine::create(EngineConfig{}, spec, &budget, 48000.0f);
    ASSERT_TRUE(built.has_value());
    // One ring of 19 frames at 8 bytes a frame makes 152 bytes in one allocation. The track with
    // the largest latency adds nothing.
    EXPECT_EQ(budget.reserved(), (dsp::StorageSize{152, 1}));
    EXPECT_TRUE(built->resource_budget().has_value());
  }
  EXPECT_EQ(budget.reserved(), (dsp::StorageSize{0, 0}));
}

TEST(EngineConstruction, FractionalAlignmentIsPaidFromTheBudget) {
  // Latencies {0, 19.25}: rings of 84 and 32 frames, 8 bytes a frame.
  const struct {
    dsp::ResourceLimits limits;
    // The rings take (84 + 32) * 8 = 928 bytes in two allocations. The cases are an exact fit, one
    // byte too few and one allocation too few; either limit alone is enough to refuse.
    bool built;
  } cases[] = {{{928, 2}, true}, {{927, 2}, false}, {{928, 1}, false}};
  for (const auto& c : cases) {
    dsp::SynthesisMemoryBudget budget(c.limits);
    {
      TestTracks tracks;
      TrackSetSpec spec;
      spec.tracks.push_back(tracks.track());
      spec.tracks.push_back(tracks.track({.latency = 19.25f}));
      auto built = SynthEngine::create(EngineConfig{}, spec, &budget, 48000.0f);
      ASSERT_EQ(built.has_value(), c.built) << c.limits.maximum_bytes << " " << c.limits.maximum_allocations;
      // In the refused cases there is room for one ring but not for both, so whatever was reserved
      // before the refusal has to be released again.
      EXPECT_EQ(budget.reserved(), c.built ? (dsp::StorageSize{928, 2}) : (dsp::StorageSize{0, 0}));
    }
    EXPECT_EQ(budget.reserved(), (dsp::StorageSize{0, 0}));
  }
}

// Unlike ordinary, create reports an invalid transport as an error instead of replacing it with
// defaults. The work model cases show that setting any budget, even a default one, requires a
// model on each track.
TEST(EngineConstruction, FullConstructionRefusals) {
  WorkModel model;
  model.counters[static_cast<std::size_t>(WorkDimension::SvfSteps)] = 6;
  struct Case {
    const char* name;
    EngineConfig config;
    std::optional<TransportSpec> transport;
    // One track is made for each kind, in this order. Kind 6 is the one refused when a budget is
    // set, and putting it first and then second shows that the message names the right track.
    std::vector<std::uint32_t> kinds;
    std::string text;
  };
  WorkBudget tight;
  tight.limits[static_cast<std::size_t>(WorkDimension::SvfSteps)] = 10;
  std::vector<Case> cases;
  cases.push_back({"tempo", {}, TransportSpec{std::nullopt, 0.0, true}, {6},
                   "invalid musical time: tempo must be finite and in (0, 1000000] BPM"});
  cases.push_back({"anchor", {}, TransportSpec{kNan, 90.0, true}, {6},
                   "invalid musical time: quarter-note position outside the supported finite range"});
  cases.push_back({"unmodelled first track", EngineConfig{.budget = WorkBudget{}}, std::nullopt, {6, 3},
                   "track 0 has no immutable graph work model"});
  cases.push_back({"unmodelled second track", EngineConfig{.budget = WorkBudget{}}, std::nullopt, {3, 6},
                   "track 1 has no immutable graph work model"});
  for (const auto& c : cases) {
    TestTracks tracks;
    TrackSetSpec spec;
    spec.transport = c.transport;
    // Each track is handed the same model, including those of kind 6 that are then reported as
    // having none. So a model in the description is not enough by itself; the kind counts too.
    for (auto kind : c.kinds) spec.tracks.push_back(tracks.track({.work_model = model}, 1.0f, kind));
    const auto built = SynthEngine::create(c.config, spec, nullptr, 48000.0f);
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(built.error().text(), c.text) << c.name;
  }
}

TEST(EngineConstruction, WorkBudgetIsCheckedAgainstCurrentWork) {
  WorkModel model;
  // Each sounding voice costs 6 steps. Under the limit of 10 one voice fits, and a second would
  // make 12.
  model.counters[static_cast<std::size_t>(WorkDimension::SvfSteps)] = 6;
  TestTracks tracks;
  TrackSetSpec spec;
  spec.tracks.push_back(tracks.track({.work_model = model}, 1.0f, kModularInstrumentKind));
  WorkBudget budget;
  budget.limits[static_cast<std::size_t>(WorkDimension::SvfSteps)] = 10;
  // Nothing sounds yet, so construction succeeds; the limit is applied later, when notes arrive.
  auto built = SynthEngine::create(EngineConfig{.budget = budget}, spec, nullptr, 48000.0f);
  ASSERT_TRUE(built.has_value());
  EXPECT_TRUE(built->budget().has_value());

  // Two sounding voices make 12 steps: a budget of 10 is now refused and the
  // engine keeps the one it has.
  built->apply_command(EngineCommand::track_event(0, TrackEvent::note_on(60, 0.0f, 0.5f)));
  built->apply_command(EngineCommand::track_event(0, TrackEvent::note_on(62, 0.0f, 0.5f)));
  EXPECT_EQ(built->tracks()[0].instrument->active_voice_count(), 1u);  // the second is past the budget
  // The refused note is counted, so that a dropped note can be noticed from outside.
  EXPECT_EQ(built->budget_refused_note_ons(), 1u);
  WorkBudget smaller;
  // Below the 6 steps of the one voice that is sounding, so the new budget is already exceeded
  // when it is proposed.
  smaller.limits[static_cast<std::size_t>(WorkDimension::SvfSteps)] = 5;
  const auto set = built->set_work_budget(smaller);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().text(),
            "current graph work already exceeds the proposed budget: "
            "GraphWorkViolation { dimension: SvfSteps, limit: 5, proposed: 6 }");
  // The refused change must not have replaced the earlier limit of 10.
  EXPECT_EQ(built->budget()->limits[4], 10u);
  // Passing nullopt removes the budget altogether, which succeeds here although a voice is
  // sounding.
  EXPECT_TRUE(built->set_work_budget(std::nullopt).has_value());
  EXPECT_FALSE(built->budget().has_value());
}

// Zone rules before anything is built: input range, repeats, then the lower
// and the upper track (in range, modular, not used twice), in list order.
TEST(EngineConstruction, MpeZonesAndReplacementLatencyAreCheckedBeforeBuilding) {
  struct Case {
    const char* name;
    // The last three numbers of a zone are its input, its lower track and its upper track.
    std::vector<MpeZoneSpec> zones;
    std::optional<ReplacementSettings> replacement;
    std::string text;
  };
  const Case cases[] = {
      {"input 16", {{0, 0, 16, 0, 1}}, {}, "MPE input 16 is outside 0..16"},
      {"input 3 twice", {{0, 0, 3, 0, 1}, {0, 0, 3, 2, 3}}, {}, "MPE input 3 is configured more than once"},
      {"lower and upper on one track", {{0, 0, 0, 2, 2}}, {}, "MPE track 2 is shared by multiple zones or inputs"},
      {"two inputs on one track", {{0, 0, 0, 0, 1}, {0, 0, 5, 1, 2}}, {},
       "MPE track 1 is shared by multiple zones or inputs"},
      {"a track that is not modular", {{0, 0, 2, 0, 4}}, {},
       "MPE input 2 track 4 does not support independent notes and global expression"},
      {"a track that does not exist", {{0, 0, 0, 5, 1}}, {},
       "MPE input 0 track 5 does not support independent notes and global expression"},
      {"a modular latency above the reservation", {}, ReplacementSettings{1, 16.0f},
       "instrument latency 19 exceeds reserved native ceiling 16"},
  };
  for (const Case& c : cases) {
    TestTracks tracks;
    TrackSetSpec spec;
    // Tracks 0 to 3 are modular and track 4 is not, so index 4 fails for its kind and index 5
    // because it does not exist.
    for (int i = 0; i < 4; ++i) spec.tracks.push_back(tracks.track({}, 1.0f, kModularInstrumentKind));
    // The last case relies on this track: its latency of 19 is above the reserved ceiling of 16.
    spec.tracks[1].oversampling_quality = 1;
    spec.tracks.push_back(tracks.track());
    EngineConfig config;
    config.mpe_zones = c.zones;
    config.replacement = c.replacement;
    // Only the configuration and the descriptions are looked at, so the latency has to be known
    // before any instrument exists.
    const auto checked = SynthEngine::check_config(config, spec);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().text(), c.text) << c.name;
  }
  TestTracks tracks;
  TrackSetSpec spec;
  for (int i = 0; i < 4; ++i) spec.tracks.push_back(tracks.track({}, 1.0f, kModularInstrumentKind));
  EngineConfig config;
  // Two zones pass together because their inputs, 0 and 5, differ and their four tracks are all
  // distinct.
  config.mpe_zones = {{0, 0, 0, 0, 1}, {0, 0, 5, 2, 3}};
  EXPECT_TRUE(SynthEngine::check_config(config, spec));
}

TEST(EngineConstruction, OrdinaryInstrumentFailureIsFatal) {
  TrackSetSpec spec;
  TrackDescription d;
  // The builder fails without being given a memory limit. ordinary has no way to return an error,
  // so it must stop the process with a message.
  d.build = [](float, const dsp::SynthesisMemoryBudget*) -> TrackInstrumentResult {
    return std::unexpected(ResourceAdmissionError::of(ResourceAdmissionError::Kind::UnsupportedInstrument));
  };
  spec.tracks.push_back(d);
  // A death test runs the statement in a child process and matches the text against its error
  // output, so the remaining tests still run.
  EXPECT_DEATH(SynthEngine::ordinary(spec, 48000.0f), "ordinary instrument construction has no resource limit");
}

}  // namespace
}  // namespace corvina::synth
