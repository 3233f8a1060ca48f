// The work budget over modular tracks built by the factory: each voice costs
// its compiled program's work model, so a GraphSamples limit of n voices
// admits the n-th and refuses the (n+1)-th, whichever path starts the note.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "modular_compiler_fixture.hpp"
#include "support/modular_seed_patches.hpp"
#include "support/test_tracks.hpp"
#include "synth/engine/budget_refusal_log.hpp"
#include "synth/engine/engine.hpp"
#include "synth/engine/factory.hpp"
#include "synth/modular/compiler/patch_compiler.hpp"
#include "synth/modular/runtime/program.hpp"

namespace corvina::synth {
namespace {

using test::nodes_of;
using test::wire;

constexpr std::size_t kGraphSamples = static_cast<std::size_t>(WorkDimension::GraphSamples);

// performance 1 → saw 2 → filter 3 → output 4, with a long flat envelope,
// at 1, 2 or 4 graph steps per frame.
SharedProgram saw_program(OversamplingFactor quality) {
  PatchDocument document = nodes_of({{1, NodeKind::plain(NodeKindTag::Performance)},
                                     {2, NodeKind::oscillator(OscillatorWaveform::Saw)},
                                     {3, NodeKind::with_mode(NodeKindTag::Filter, 0)},
                                     {4, NodeKind::plain(NodeKindTag::Output)}},
                                    4);
  document.cables = {wire(1, 0, 2, 0), wire(2, 0, 3, 0), wire(3, 0, 4, 0)};
  document.voice.envelope = AdsrSettings{0.5f, 1.0f, 1.0f, 30000.0f};
  document.quality = quality;
  auto program = compile_patch(test::admitted(document));
  if (!program) ADD_FAILURE() << program.error().message;
  return SharedProgram::make(program ? std::move(*program) : ModularProgram{}, std::nullopt);
}

TrackDescription modular_track(const SharedProgram& program, std::uint64_t polyphony,
                               std::vector<ScheduledNote> notes = {}) {
  auto track = instrument_factory::track(ModularDescription{std::make_shared<const SharedProgram>(program.clone()),
                                                            polyphony});
  if (!track) {
    ADD_FAILURE() << track.error().text();
    return {};
  }
  if (!notes.empty()) track->notes = std::move(notes);
  return std::move(*track);
}

// Limits only GraphSamples, to `voices` voices of `model`.
WorkBudget graph_samples_for(const WorkModel& model, std::uint64_t voices) {
  WorkBudget budget;
  budget.limits[kGraphSamples] = model.counters[kGraphSamples] * voices;
  return budget;
}

// An engine of `tracks` under `budget` (none: the default), at 48 kHz.
std::optional<SynthEngine> engine_of(std::vector<TrackDescription> tracks, std::optional<WorkBudget> budget) {
  TrackSetSpec spec;
  spec.tracks = std::move(tracks);
  auto engine = SynthEngine::create(EngineConfig{.budget = budget}, spec, nullptr, 48000.0f);
  if (!engine) {
    ADD_FAILURE() << engine.error().text();
    return std::nullopt;
  }
  return std::move(*engine);
}

// Renders `frames` (at most 256) into buffers made before any counted call.
void render(SynthEngine& engine, std::size_t frames) {
  static std::vector<float> left(256), right(256);
  engine.render_block(std::span<float>(left).first(frames), std::span<float>(right).first(frames), {});
}

enum class Path { TrackEvents, IdentifiedNotes, ScheduledNotes, MpeInput };

TEST(EngineModularBudget, GraphSamplesAdmitTheNthVoiceAndRefuseTheNext) {
  struct Case {
    std::string name;
    OversamplingFactor quality;
    std::uint64_t budget_voices;    // the limit, in voices of the model
    std::uint64_t other_voices;     // already sounding on the second track
    Path path;
  };
  const std::vector<Case> cases = {
      {"x1, three voices by track events", OversamplingFactor::X1, 3, 0, Path::TrackEvents},
      {"x2, three voices by track events", OversamplingFactor::X2, 3, 0, Path::TrackEvents},
      {"x4, one voice by track events", OversamplingFactor::X4, 1, 0, Path::TrackEvents},
      {"x2, five voices, two of them on the other track", OversamplingFactor::X2, 5, 2, Path::TrackEvents},
      {"x2, three voices by identified notes", OversamplingFactor::X2, 3, 0, Path::IdentifiedNotes},
      {"x2, three voices by scheduled notes", OversamplingFactor::X2, 3, 0, Path::ScheduledNotes},
      {"x2, four voices by MPE input", OversamplingFactor::X2, 4, 1, Path::MpeInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SharedProgram program = saw_program(c.quality);
    const WorkModel& model = program->work_model;
    ASSERT_EQ(model.counters[kGraphSamples], static_cast<std::uint64_t>(1) << static_cast<int>(c.quality));
    const std::uint64_t own = c.budget_voices - c.other_voices;  // what this track may still start
    std::vector<ScheduledNote> scheduled;
    if (c.path == Path::ScheduledNotes)
      for (std::uint64_t i = 0; i <= own; ++i)
        scheduled.push_back({10 + i, 100000, 0.0f, 0.8f, static_cast<std::uint8_t>(60 + i)});

    TrackSetSpec spec;
    if (c.path == Path::ScheduledNotes) spec.sequence = SequenceCommand::start();
    spec.tracks.push_back(modular_track(program, 16, scheduled));
    spec.tracks.push_back(modular_track(program, 16));
    EngineConfig config;
    config.budget = graph_samples_for(model, c.budget_voices);
    if (c.path == Path::MpeInput) config.mpe_zones = {{15, 0, 0, 0, 1}};
    auto built = SynthEngine::create(config, spec, nullptr, 48000.0f);
    ASSERT_TRUE(built.has_value()) << built.error().text();
    SynthEngine& engine = *built;
    ASSERT_EQ(engine.tracks()[0].work_model, model);

    for (std::uint64_t i = 0; i < c.other_voices; ++i)
      engine.apply_command(EngineCommand::track_event(1, TrackEvent::note_on(static_cast<std::uint8_t>(40 + i), 0.0f, 0.8f)));
    ASSERT_EQ(engine.tracks()[1].instrument->active_voice_count(), c.other_voices);

    // own + 1 note starts on track 0, each on its own key (or identity).
    const auto start = [&](std::uint64_t i) {
      const auto key = static_cast<std::uint8_t>(60 + i);
      switch (c.path) {
        case Path::TrackEvents:
          engine.apply_command(EngineCommand::track_event(0, TrackEvent::note_on(key, 0.0f, 0.8f)));
          break;
        case Path::IdentifiedNotes:
          engine.apply_command(EngineCommand::track_event(
              0, TrackEvent::note(InstrumentNoteEvent::note_on({{}, 100 + i, 0.0f, 0.8f, key}))));
          break;
        case Path::MpeInput:
          engine.apply_command(EngineCommand::mpe_message(0, pack_mpe_message(MpeMessageKind::NoteOn, 1, key, 100)));
          break;
        case Path::ScheduledNotes: break;
      }
    };
    testing::AudioPathCounter counter;
    for (std::uint64_t i = 0; i < own; ++i) start(i);
    if (c.path == Path::ScheduledNotes) render(engine, 10 + own);
    EXPECT_EQ(engine.tracks()[0].instrument->active_voice_count(), own);  // the n-th voice is admitted
    EXPECT_EQ(engine.refused_note_ons(), 0u);

    start(own);
    if (c.path == Path::ScheduledNotes) render(engine, 256);
    EXPECT_TRUE(counter.clean()) << counter.describe();
    EXPECT_EQ(engine.tracks()[0].instrument->active_voice_count(), own);  // the (n+1)-th is not
    EXPECT_EQ(engine.tracks()[1].instrument->active_voice_count(), c.other_voices);
    EXPECT_EQ(engine.refused_note_ons(), 1u);
    EXPECT_EQ(engine.budget_refused_note_ons(), 1u);
    if (c.path == Path::MpeInput) {
      EXPECT_EQ(engine.telemetry()->mpe_zones.at(0).snapshot().refused_note_ons, 1u);
    }

    // The engine's published work is the model times the sounding voices.
    render(engine, 256);
    EXPECT_EQ(engine.current_work(), scaled(model, c.budget_voices));
    EXPECT_EQ(engine.telemetry()->work[kGraphSamples].load(), model.counters[kGraphSamples] * c.budget_voices);
    EXPECT_EQ(engine.telemetry()->budget_refused_note_ons.load(), 1u);
  }
}

TEST(EngineModularBudget, NoteStartsThatAddNoVoicePassAtTheLimit) {
  const SharedProgram program = saw_program(OversamplingFactor::X2);
  TrackSetSpec spec;
  spec.tracks.push_back(modular_track(program, 16));
  EngineConfig config;
  config.budget = graph_samples_for(program->work_model, 2);
  auto engine = SynthEngine::create(config, spec, nullptr, 48000.0f);
  ASSERT_TRUE(engine.has_value()) << engine.error().text();
  for (std::uint8_t key : {60, 62})
    engine->apply_command(EngineCommand::track_event(0, TrackEvent::note_on(key, 0.0f, 0.8f)));
  ASSERT_EQ(engine->tracks()[0].instrument->active_voice_count(), 2u);

  // A sounding key restarts its own voice; velocity 0 is a note-off.
  engine->apply_command(EngineCommand::track_event(0, TrackEvent::note_on(60, 0.0f, 0.5f)));
  EXPECT_EQ(engine->refused_note_ons(), 0u);
  engine->apply_command(EngineCommand::track_event(0, TrackEvent::note_on(62, 0.0f, 0.0f)));
  EXPECT_EQ(engine->refused_note_ons(), 0u);
  // A new key is still refused while both voices sound (one in release).
  engine->apply_command(EngineCommand::track_event(0, TrackEvent::note_on(64, 0.0f, 0.8f)));
  EXPECT_EQ(engine->budget_refused_note_ons(), 1u);
  EXPECT_EQ(engine->tracks()[0].instrument->active_voice_count(), 2u);
}

TEST(EngineModularBudget, ABudgetBelowTheSoundingWorkIsRefusedAndNoneAlwaysPasses) {
  const SharedProgram program = saw_program(OversamplingFactor::X4);
  const WorkModel& model = program->work_model;
  TrackSetSpec spec;
  spec.tracks.push_back(modular_track(program, 16));
  auto engine = SynthEngine::create(EngineConfig{.budget = graph_samples_for(model, 8)}, spec, nullptr, 48000.0f);
  ASSERT_TRUE(engine.has_value()) << engine.error().text();
  for (std::uint8_t key : {60, 62, 64})
    engine->apply_command(EngineCommand::track_event(0, TrackEvent::note_on(key, 0.0f, 0.8f)));
  const auto smaller = engine->set_work_budget(graph_samples_for(model, 2));
  ASSERT_FALSE(smaller.has_value());
  EXPECT_EQ(smaller.error().text(),
            "current graph work already exceeds the proposed budget: "
            "GraphWorkViolation { dimension: GraphSamples, limit: 8, proposed: 12 }");
  EXPECT_TRUE(engine->set_work_budget(graph_samples_for(model, 3)).has_value());
  EXPECT_TRUE(engine->set_work_budget(std::nullopt).has_value());
}

// performance 1 → a "moment20" wavetable 2 → output 3.
SharedProgram moment_program() {
  PatchDocument document = nodes_of(
      {{1, NodeKind::plain(NodeKindTag::Performance)}, {2, NodeKind::wavetable(0)}, {3, NodeKind::plain(NodeKindTag::Output)}},
      3);
  document.nodes[1].phase_source_law = PhaseSourceLaw::Moment20;
  document.cables = {wire(1, 0, 2, 0), wire(2, 0, 3, 0)};
  std::vector<float> frame(32);
  for (std::size_t n = 0; n < frame.size(); ++n) frame[n] = static_cast<float>(std::sin(0.19634954084936207 * n));
  document.wavetables = {WavetableAsset{0, {frame}}};
  auto program = compile_patch(test::admitted(document));
  if (!program) ADD_FAILURE() << program.error().message;
  return SharedProgram::make(program ? std::move(*program) : ModularProgram{}, std::nullopt);
}

// No device callback can afford a voice of a "moment20" source, so a track
// that would play one is held to a budget of its own unless the engine's
// host chose one.
TEST(EngineModularBudget, MomentSourcesAreRefusedByDefault) {
  constexpr std::size_t kMoment = static_cast<std::size_t>(WorkDimension::MomentSteps);
  const SharedProgram moment = moment_program();
  const SharedProgram saw = saw_program(OversamplingFactor::X1);
  ASSERT_EQ(moment->work_model.counters[kMoment], 1u) << "one moment step per voice and frame";
  WorkBudget open_moments = graph_samples_for(moment->work_model, 4);
  struct Case {
    const char* name;
    std::vector<TrackDescription> tracks;  // track 0 gets the note
    std::optional<WorkBudget> engine_budget;
    bool admitted;
  } cases[] = {
      {"a moment20 track", {modular_track(moment, 4)}, std::nullopt, false},
      {"a moment20 track beside a model track", {modular_track(moment, 4), *instrument_factory::track(PluckDescription{})},
       std::nullopt, false},
      {"a plain modular track", {modular_track(saw, 4)}, std::nullopt, true},
      {"a budget the host chose", {modular_track(moment, 4)}, open_moments, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = engine_of(std::move(c.tracks), c.engine_budget);
    ASSERT_TRUE(engine.has_value());
    testing::AudioPathCounter counter;
    engine->apply_command(EngineCommand::track_event(0, TrackEvent::note_on(60, 0.0f, 0.8f)));
    EXPECT_TRUE(counter.clean()) << counter.describe();
    EXPECT_EQ(engine->tracks()[0].instrument->active_voice_count(), c.admitted ? 1u : 0u);
    EXPECT_EQ(engine->budget_refused_note_ons(), c.admitted ? 0u : 1u);
  }
}

// The rendering thread only marks a track's first refused note; the control
// side's reader logs it once per track, with the budget's limit and what a
// voice of the track costs in the refusing dimension.
TEST(EngineModularBudget, EachTracksRefusalIsLoggedOnceOnTheControlSide) {
  const SharedProgram moment = moment_program();
  const SharedProgram saw = saw_program(OversamplingFactor::X2);
  const std::uint64_t saw_samples = saw->work_model.counters[kGraphSamples];
  struct Case {
    const char* name;
    std::vector<TrackDescription> tracks;
    std::optional<WorkBudget> engine_budget;
    std::vector<std::size_t> notes;  // the track of each note-on, in order
    std::vector<std::string> lines;  // logged by the first read, in track order
  } cases[] = {
      {"two moment20 tracks by default, three notes on the first",
       {modular_track(moment, 4), modular_track(saw, 4), modular_track(moment, 4)},
       std::nullopt,
       {0, 0, 1, 2, 0},
       {"track 0 refuses notes by its work budget: MomentSteps is limited to 0 per render call, one voice costs 1 and "
        "the refused note would have made 1",
        "track 2 refuses notes by its work budget: MomentSteps is limited to 0 per render call, one voice costs 1 and "
        "the refused note would have made 1"}},
      {"a budget of one voice the host chose",
       {modular_track(saw, 4)},
       graph_samples_for(saw->work_model, 1),
       {0, 0, 0},
       {"track 0 refuses notes by its work budget: GraphSamples is limited to " + std::to_string(saw_samples) +
        " per render call, one voice costs " + std::to_string(saw_samples) + " and the refused note would have made " +
        std::to_string(2 * saw_samples)}},
      {"nothing refused", {modular_track(saw, 4)}, std::nullopt, {0, 0}, {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = engine_of(std::move(c.tracks), c.engine_budget);
    ASSERT_TRUE(engine.has_value());
    BudgetRefusalLog log;
    std::uint8_t key = 60;
    for (const std::size_t track : c.notes) {
      testing::AudioPathCounter counter;
      engine->apply_command(EngineCommand::track_event(track, TrackEvent::note_on(key++, 0.0f, 0.8f)));
      EXPECT_TRUE(counter.clean()) << counter.describe();
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(log.poll(*engine->telemetry()), c.lines.size());
    const std::string first = ::testing::internal::GetCapturedStderr();
    for (const std::string& line : c.lines)
      EXPECT_NE(first.find("corvina::synth::engine::budget: " + line), std::string::npos) << first;
    // Later refusals of the same tracks say nothing more.
    for (const std::size_t track : c.notes)
      engine->apply_command(EngineCommand::track_event(track, TrackEvent::note_on(key++, 0.0f, 0.8f)));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(log.poll(*engine->telemetry()), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

// Without a budget of the host's, a track one voice of which takes the
// processor longer than the audio it renders plays no note: by the voice's
// cost at the engine's rate, one period being the time of that audio. The
// first refusal is logged once, naming the node kind that costs most.
TEST(EngineModularBudget, ATrackWhoseVoiceTakesLongerThanItsPeriodIsRefusedByDefault) {
  struct Case {
    const char* name;
    double frame_nanoseconds;  // of which the spectral morphs take 90 %
    float rate;
    bool identified;  // the note starts as an identified note, else a plain note-on
    const char* line;  // logged, or empty
  } cases[] = {
      {"0.96 periods at 48 kHz", 20000.0, 48000.0f, false, ""},
      {"1.01 periods at 48 kHz", 21000.0, 48000.0f, false,
       "track 0 refuses notes by its work budget: one voice would take 1.01 periods of processor time per period "
       "of audio, its spectral_morph nodes 0.91 of them"},
      {"the same voice at 44.1 kHz: 0.93 periods", 21000.0, 44100.0f, false, ""},
      {"1.15 periods at 96 kHz, an identified note", 12000.0, 96000.0f, true,
       "track 0 refuses notes by its work budget: one voice would take 1.15 periods of processor time per period "
       "of audio, its spectral_morph nodes 1.04 of them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TestTracks tracks;
    TrackSetSpec spec;
    spec.tracks.push_back(tracks.track({.independent_notes = true,
                                        .work_model = WorkModel{},
                                        .voice_cost = VoiceCost{c.frame_nanoseconds, "spectral_morph",
                                                                0.9 * c.frame_nanoseconds}}));
    auto engine = SynthEngine::create(EngineConfig{}, spec, nullptr, c.rate);
    ASSERT_TRUE(engine.has_value()) << engine.error().text();
    BudgetRefusalLog log;
    testing::AudioPathCounter counter;
    const TrackEvent start = c.identified ? TrackEvent::note(InstrumentNoteEvent::note_on({{}, 7, 0.0f, 0.8f, 60}))
                                          : TrackEvent::note_on(60, 0.0f, 0.8f);
    engine->apply_command(EngineCommand::track_event(0, start));
    EXPECT_TRUE(counter.clean()) << counter.describe();
    const bool admitted = *c.line == '\0';
    EXPECT_EQ(tracks[0].active_voice_count(), admitted ? 1u : 0u);
    EXPECT_EQ(engine->budget_refused_note_ons(), admitted ? 0u : 1u);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(log.poll(*engine->telemetry()), admitted ? 0u : 1u);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    if (!admitted) {
      EXPECT_NE(logged.find(std::string("corvina::synth::engine::budget: ") + c.line), std::string::npos) << logged;
    }
  }
}

// performance 1 → 124 spectral morphs of 64 partials (the most a node plays)
// → output 126: the document's bounds for a voice of morphs.
SharedProgram morph_program(GraphPrecision precision, OversamplingFactor quality) {
  PatchDocument d;
  d.quality = quality;
  std::vector<SpectrumPartial> frame;
  for (int k = 1; k <= 64; ++k) frame.push_back({static_cast<float>(k), 1.0f / static_cast<float>(k), 0.0f});
  d.spectra = {SpectrumAsset{3, {frame, frame}}};
  std::vector<std::pair<NodeId, NodeKind>> nodes = {{1, NodeKind::plain(NodeKindTag::Performance)}};
  for (NodeId id = 2; id < 126; ++id) {
    nodes.push_back({id, NodeKind::spectral_morph(64, 3, SpectralInterpolation::Polar)});
    d.cables.push_back(wire(1, 0, id, 0));
    d.cables.push_back(wire(id, 0, 126, id % 2, 1.0f / 62.0f));  // an input takes at most 64
  }
  nodes.push_back({126, NodeKind::plain(NodeKindTag::Output)});
  d.nodes = nodes_of(nodes, 126).nodes;
  d.output = 126;
  if (precision == GraphPrecision::Binary64) d = seed_patches::full_binary64(std::move(d));
  auto program = compile_patch(test::admitted(d));
  if (!program) ADD_FAILURE() << program.error().message;
  return SharedProgram::make(program ? std::move(*program) : ModularProgram{}, std::nullopt);
}

std::string two_decimals(double x) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", x);
  return text;
}

// The same through the factory's modular instrument: a voice of 124 morphs
// costs many periods whatever its precision and quality, and a plain saw
// voice a small part of one.
TEST(EngineModularBudget, AVoiceOfTheMostMorphsIsRefusedByDefault) {
  struct Case {
    const char* name;
    SharedProgram program;
    bool admitted;
  } cases[] = {
      {"124 morphs, binary32 at x1", morph_program(GraphPrecision::LegacyF32, OversamplingFactor::X1), false},
      {"124 morphs, binary64 at x4", morph_program(GraphPrecision::Binary64, OversamplingFactor::X4), false},
      {"a saw through a filter at x4", saw_program(OversamplingFactor::X4), true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VoiceCost cost = c.program->voice_cost;
    const double periods = cost.frame_nanoseconds * 48000.0 * 1e-9;
    if (c.admitted) {
      EXPECT_LT(periods, 0.2);
    } else {
      EXPECT_GT(periods, 2.0);
      EXPECT_EQ(cost.heaviest, "spectral_morph");
    }
    auto engine = engine_of({modular_track(c.program, 4)}, std::nullopt);
    ASSERT_TRUE(engine.has_value());
    BudgetRefusalLog log;
    engine->apply_command(EngineCommand::track_event(0, TrackEvent::note_on(60, 0.0f, 0.8f)));
    EXPECT_EQ(engine->tracks()[0].instrument->active_voice_count(), c.admitted ? 1u : 0u);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(log.poll(*engine->telemetry()), c.admitted ? 0u : 1u);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    if (!c.admitted) {
      EXPECT_NE(logged.find("track 0 refuses notes by its work budget: one voice would take " + two_decimals(periods) +
                            " periods of processor time per period of audio, its spectral_morph nodes " +
                            two_decimals(cost.heaviest_nanoseconds * 48000.0 * 1e-9) + " of them"),
                std::string::npos)
          << logged;
    }
    // A budget the host chose plays it.
    WorkBudget open;
    auto budgeted = engine_of({modular_track(c.program, 4)}, open);
    ASSERT_TRUE(budgeted.has_value());
    budgeted->apply_command(EngineCommand::track_event(0, TrackEvent::note_on(60, 0.0f, 0.8f)));
    EXPECT_EQ(budgeted->tracks()[0].instrument->active_voice_count(), 1u);
  }
}

// The rendering thread marks each track's first refusal while the control
// side reads: every track's line comes out once, its figures as written.
TEST(BudgetRefusalThreads, TheControlSideReadsEachTracksRefusalWhileTheEngineRenders) {
  constexpr std::size_t kTracks = 6;
  const SharedProgram moment = moment_program();
  std::vector<TrackDescription> tracks;
  for (std::size_t t = 0; t < kTracks; ++t) tracks.push_back(modular_track(moment, 2));
  auto engine = engine_of(std::move(tracks), std::nullopt);
  ASSERT_TRUE(engine.has_value());
  const std::shared_ptr<EngineTelemetry> telemetry = engine->telemetry();
  std::thread audio([&engine] {
    for (std::size_t t = 0; t < kTracks; ++t) {
      for (std::uint8_t key = 60; key < 63; ++key)
        engine->apply_command(EngineCommand::track_event(t, TrackEvent::note_on(key, 0.0f, 0.8f)));
      render(*engine, 64);
    }
  });
  // The lines go to stderr as they are, where a race report would go too.
  BudgetRefusalLog log;
  std::size_t lines = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lines < kTracks && std::chrono::steady_clock::now() < deadline) {
    lines += log.poll(*telemetry);
    std::this_thread::yield();
  }
  audio.join();
  lines += log.poll(*telemetry);
  EXPECT_EQ(lines, kTracks);
  for (const BudgetRefusal& r : telemetry->budget_refusals) {
    EXPECT_EQ(r.dimension, WorkDimension::MomentSteps);
    EXPECT_EQ(r.limit, 0u);
    EXPECT_EQ(r.voice_cost, 1u);
  }
}

}  // namespace
}  // namespace corvina::synth
