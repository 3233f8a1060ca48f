// The engine's staged mode: tracks whose modular program forces staged
// rendering play through the render loop frame by frame, a failed frame
// stops the call exactly before it and is rolled back, and ordinary tracks
// beside them render as they would alone.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "support/engine_block_fixture.hpp"
#include "support/modular_moment_fixture.hpp"
#include "synth/engine/engine.hpp"
#include "synth/engine/factory.hpp"
#include "synth/modular/compiler/patch_compiler.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/host/staged_storage.hpp"

namespace corvina::synth {
namespace {

constexpr float kRate = 48000.0f;
// A power of two: the track level scales the samples exactly.
constexpr float kLevel = 0.125f;

SharedProgram compiled(const PatchDocument& document) {
  auto program = compile_patch(test::admitted(document), {});
  if (!program) {
    ADD_FAILURE() << program.error().message;
    return SharedProgram::make(ModularProgram{}, std::nullopt);
  }
  return SharedProgram::make(std::move(*program), std::nullopt);
}

// performance 1 → sine 2 → output 3: renders directly, never staged.
PatchDocument sine_patch() {
  PatchDocument document = test::nodes_of({{1, NodeKind::plain(NodeKindTag::Performance)},
                                           {2, NodeKind::oscillator(OscillatorWaveform::Sine)},
                                           {3, NodeKind::plain(NodeKindTag::Output)}},
                                          3);
  document.cables = {test::wire(1, 0, 2, 0), test::wire(2, 0, 3, 0)};
  document.voice.envelope = AdsrSettings{0.5f, 1.0f, 1.0f, 30000.0f};
  return document;
}

// A "moment20" track plays only under a budget its host chose (without one
// the engine refuses its notes, since no device callback could keep up):
// here one that limits nothing, as an offline render would choose.
SynthEngine offline(const TrackSetSpec& spec) {
  auto engine = SynthEngine::create(EngineConfig{.budget = WorkBudget{}}, spec, nullptr, kRate);
  if (!engine) ADD_FAILURE() << engine.error().text();
  return std::move(*engine);
}

// A track building a modular instrument the test keeps a pointer to.
TrackDescription held_track(const SharedProgram& program, std::uint64_t voices, ModularInstrument*& held) {
  TrackDescription d;
  d.kind = 3;
  d.level = kLevel;
  d.build = [&program, voices, &held](float rate, const dsp::SynthesisMemoryBudget*) -> TrackInstrumentResult {
    auto instrument = std::make_unique<ModularInstrument>(ModularInstrument::build(program.clone(), voices, rate));
    held = instrument.get();
    return std::unique_ptr<Instrument>(std::move(instrument));
  };
  return d;
}

ScheduledEvent note_on(std::size_t track, std::uint8_t key, std::uint64_t offset) {
  return {EngineCommand::track_event(track, TrackEvent::note_on(key, 0.0f, 1.0f)), offset};
}

ScheduledEvent note_off(std::size_t track, std::uint8_t key, std::uint64_t offset) {
  return {EngineCommand::track_event(track, TrackEvent::note_off(key)), offset};
}

using Output = test::Block;
using test::render;

bool same(const Transport& a, const Transport& b) {
  return a.frames_since_anchor == b.frames_since_anchor && a.anchor_position == b.anchor_position &&
         a.tempo_bpm == b.tempo_bpm && a.sample_rate == b.sample_rate && a.running == b.running;
}

std::uint32_t& panel_budget(ModularInstrument& instrument, std::size_t v) {
  return std::get<WavetableNode>(instrument.voices().voice(v).graph().nodes[0].node.state).moment()->budget
      .candidate_panel_budget;
}

TEST(EngineStaged, AForcedStagingTrackRendersAsItsInstrumentsOwnStagedRender) {
  const SharedProgram program = compiled(test::moment_patch());
  const ModularDescription description{std::make_shared<const SharedProgram>(program.clone()), 4};
  auto track = instrument_factory::track(description, kLevel);
  ASSERT_TRUE(track.has_value()) << track.error().text();
  TrackSetSpec spec;
  spec.tracks.push_back(std::move(*track));
  auto engine = offline(spec);
  ASSERT_NE(engine.tracks()[0].instrument->staged_block_host(), nullptr);

  ModularInstrument reference = ModularInstrument::build(program.clone(), 4, kRate);
  reference.note_on(69, 0.0f, 1.0f);
  std::vector<float> left(600, 0.0f), right(600, 0.0f);
  const StagedBlockOutcome own = reference.render_staged(left, right);
  ASSERT_EQ(own.frames, 600u);

  Output out(600);
  const ScheduledEvent events[] = {note_on(0, 69, 0)};
  const RenderOutcome outcome = render(engine, out, events);
  EXPECT_EQ(outcome.kind, RenderOutcome::Kind::Completed);
  EXPECT_EQ(outcome.completed_frames, 600u);
  EXPECT_EQ(outcome.committed_events, 1u);
  // Staged frames carry their graph work; the moment integrator counts.
  std::uint64_t work = 0;
  for (std::uint64_t c : outcome.work.counters) work += c;
  EXPECT_GT(work, 0u);
  EXPECT_FALSE(outcome.work.overflow);
  bool sounding = false;
  for (std::size_t i = 0; i < 600; ++i) {
    ASSERT_EQ(out.left[i], left[i] * kLevel) << i;
    ASSERT_EQ(out.right[i], right[i] * kLevel) << i;
    sounding = sounding || left[i] != 0.0f;
  }
  EXPECT_TRUE(sounding);
  EXPECT_EQ(engine.telemetry()->staged_failures.load(), 0u);
}

// Voice 1 is armed to fail before its note starts at frame 40 of a block:
// the call stops there, and after healing the engine goes on exactly as one
// that never failed.
TEST(EngineStaged, AFailedFrameStopsTheCallAndIsRolledBack) {
  const SharedProgram program = compiled(test::moment_patch());
  ModularInstrument* failing = nullptr;
  ModularInstrument* healthy = nullptr;
  TrackSetSpec failing_spec, healthy_spec;
  failing_spec.tracks.push_back(held_track(program, 2, failing));
  healthy_spec.tracks.push_back(held_track(program, 2, healthy));
  auto engine = offline(failing_spec);
  auto reference = offline(healthy_spec);
  ASSERT_NE(failing, nullptr);
  ASSERT_NE(healthy, nullptr);

  Output first(100), reference_first(100);
  const ScheduledEvent start[] = {note_on(0, 69, 0)};
  ASSERT_EQ(render(engine, first, start).kind, RenderOutcome::Kind::Completed);
  ASSERT_EQ(render(reference, reference_first, start).kind, RenderOutcome::Kind::Completed);
  ASSERT_TRUE(failing->voices().voice(0).sounding());
  ASSERT_FALSE(failing->voices().voice(1).sounding());
  const std::uint32_t budget = panel_budget(*failing, 1);
  panel_budget(*failing, 1) = 0;

  Output out(200);
  const ScheduledEvent events[] = {note_on(0, 76, 40), note_off(0, 69, 150)};
  const std::uint64_t blocks_before = engine.rendered_blocks();
  const RenderOutcome stopped = render(engine, out, events);
  ASSERT_EQ(stopped.kind, RenderOutcome::Kind::Stopped);
  EXPECT_EQ(stopped.failed_offset, 40u);
  EXPECT_EQ(stopped.completed_frames, 40u);
  EXPECT_EQ(stopped.committed_events, 1u);
  const StagedHostFailure& f = stopped.staged_failure;
  EXPECT_EQ(f.frame, 0u);
  EXPECT_EQ(f.track, 0u);
  EXPECT_FALSE(f.old_tail);
  EXPECT_EQ(f.generation, 0u);
  EXPECT_EQ(f.status, kStagedNodeReported);
  EXPECT_TRUE(f.from_voice);
  EXPECT_EQ(f.identity, (std::array<std::uint64_t, 2>{1, 1}));
  EXPECT_EQ(engine.rendered_blocks(), blocks_before + 1);
  EXPECT_EQ(engine.telemetry()->staged_failures.load(), 1u);
  for (std::size_t i = 40; i < 200; ++i) ASSERT_EQ(out.left[i], 7.0f) << "not written past the failure: " << i;

  // The reference renders the same 40 frames and the note at their end.
  Output reference_out(200);
  const RenderOutcome head = reference.render_block(std::span(reference_out.left).first(40),
                                                    std::span(reference_out.right).first(40), {});
  ASSERT_EQ(head.kind, RenderOutcome::Kind::Completed);
  for (std::size_t i = 0; i < 40; ++i) ASSERT_EQ(out.left[i], reference_out.left[i]) << i;
  EXPECT_TRUE(same(engine.transport(), reference.transport()));
  EXPECT_EQ(failing->transport(), healthy->transport());

  // Healed, the caller continues where the call stopped; the note at 40 was
  // committed, the note-off still comes.
  panel_budget(*failing, 1) = budget;
  Output rest(160), reference_rest(160);
  const ScheduledEvent rest_events[] = {note_off(0, 69, 110)};
  const ScheduledEvent reference_events[] = {note_on(0, 76, 0), note_off(0, 69, 110)};
  ASSERT_EQ(render(engine, rest, rest_events).kind, RenderOutcome::Kind::Completed);
  ASSERT_EQ(reference.render_block(reference_rest.left, reference_rest.right, reference_events).kind,
            RenderOutcome::Kind::Completed);
  bool both_sound = false;
  for (std::size_t i = 0; i < 160; ++i) {
    ASSERT_EQ(rest.left[i], reference_rest.left[i]) << i;
    ASSERT_EQ(rest.right[i], reference_rest.right[i]) << i;
  }
  both_sound = failing->voices().voice(0).sounding() && failing->voices().voice(1).sounding();
  EXPECT_TRUE(both_sound);
  EXPECT_EQ(failing->silenced_failures(), 0u);
  EXPECT_TRUE(same(engine.transport(), reference.transport()));
}

// A failure at the first frame of a call ends it before anything renders;
// the same failure again with nothing changed silences the voice, and the
// next call renders the rest.
TEST(EngineStaged, ARepeatedFailureAtTheBlockStartSilencesItsVoice) {
  const SharedProgram program = compiled(test::moment_patch());
  ModularInstrument* held = nullptr;
  TrackSetSpec spec;
  spec.tracks.push_back(held_track(program, 1, held));
  auto engine = offline(spec);
  engine.apply_command(EngineCommand::track_event(0, TrackEvent::note_on(69, 0.0f, 1.0f)));
  panel_budget(*held, 0) = 0;
  const Transport before = engine.transport();
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    Output out(64);
    const RenderOutcome outcome = render(engine, out);
    ASSERT_EQ(outcome.kind, RenderOutcome::Kind::Stopped);
    EXPECT_EQ(outcome.completed_frames, 0u);
    EXPECT_EQ(outcome.failed_offset, 0u);
    EXPECT_TRUE(same(engine.transport(), before));
    EXPECT_EQ(out.left[0], 7.0f);
  }
  EXPECT_EQ(held->silenced_failures(), 1u);
  // Seen through the track's wrappers, in the engine's diagnostics.
  EXPECT_EQ(engine.telemetry()->silenced_failures.load(), 1u);
  Output out(64);
  EXPECT_EQ(render(engine, out).kind, RenderOutcome::Kind::Completed);
  EXPECT_EQ(engine.telemetry()->staged_failures.load(), 2u);
  EXPECT_EQ(engine.telemetry()->silenced_failures.load(), 1u);
}

TEST(EngineStaged, AnOrdinaryTrackBesideAStagedOneRendersUnchanged) {
  const SharedProgram staged_program = compiled(test::moment_patch());
  const SharedProgram sine_program = compiled(sine_patch());
  ModularInstrument* staged = nullptr;
  ModularInstrument* ordinary = nullptr;
  ModularInstrument* alone = nullptr;
  ModularInstrument* staged_alone = nullptr;
  TrackSetSpec mixed_spec, alone_spec, staged_spec;
  mixed_spec.tracks.push_back(held_track(staged_program, 2, staged));
  mixed_spec.tracks.push_back(held_track(sine_program, 2, ordinary));
  alone_spec.tracks.push_back(held_track(sine_program, 2, alone));
  staged_spec.tracks.push_back(held_track(staged_program, 2, staged_alone));
  auto mixed = offline(mixed_spec);
  auto ordinary_engine = offline(alone_spec);
  auto staged_engine = offline(staged_spec);
  ASSERT_EQ(ordinary->staged_block_host(), nullptr);

  const ScheduledEvent mixed_events[] = {note_on(0, 69, 0), note_on(1, 64, 30)};
  const ScheduledEvent ordinary_events[] = {note_on(0, 64, 30)};
  const ScheduledEvent staged_events[] = {note_on(0, 69, 0)};
  Output m(600), o(600), s(600);
  ASSERT_EQ(render(mixed, m, mixed_events).kind, RenderOutcome::Kind::Completed);
  ASSERT_EQ(ordinary_engine.render_block(o.left, o.right, ordinary_events).kind, RenderOutcome::Kind::Completed);
  ASSERT_EQ(staged_engine.render_block(s.left, s.right, staged_events).kind, RenderOutcome::Kind::Completed);
  // Below the soft clipper's knee the mix is the plain sum of the tracks.
  for (std::size_t i = 0; i < 600; ++i) {
    ASSERT_LE(std::fabs(o.left[i]) + std::fabs(s.left[i]), 0.5f) << i;
    ASSERT_EQ(m.left[i], s.left[i] + o.left[i]) << i;
    ASSERT_EQ(m.right[i], s.right[i] + o.right[i]) << i;
  }
  EXPECT_NE(o.left[599], 0.0f);
}

}  // namespace
}  // namespace corvina::synth
