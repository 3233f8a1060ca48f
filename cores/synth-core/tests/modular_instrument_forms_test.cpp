// The modular instrument's program forms beyond the binary32 pool: the
// monophonic voice, binary64 graphs, timed loops and programs that force
// staged rendering, each built through the factory and played; the staged
// path against the direct one; a node failure that repeats after its
// rollback silencing only its voice; and the observation slots of the
// contract.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "modular_compiler_fixture.hpp"
#include "support/modular_instrument_fixture.hpp"
#include "support/modular_moment_fixture.hpp"
#include "support/modular_voice_fixture.hpp"
#include "support/output_fixture.hpp"
#include "synth/documents/scene.hpp"
#include "synth/engine/engine.hpp"
#include "synth/engine/factory.hpp"
#include "synth/modular/compiler/patch_compiler.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/host/staged_storage.hpp"

namespace corvina::synth {
namespace {

using test::moment_patch;
using test::nodes_of;
using test::render_blocks;
using test::wire;

constexpr float kRate = 48000.0f;
constexpr NodeKind kPerformance = NodeKind::plain(NodeKindTag::Performance);
constexpr NodeKind kSine = NodeKind::oscillator(OscillatorWaveform::Sine);
constexpr NodeKind kConstant = NodeKind::plain(NodeKindTag::Constant);
constexpr NodeKind kClock = NodeKind::plain(NodeKindTag::MusicalClock);
constexpr NodeKind kOut = NodeKind::plain(NodeKindTag::Output);
// The first value is a short attack, so the levels the tests read are taken after the envelope has
// settled and carry it as one constant factor.
constexpr AdsrSettings kFlat{0.5f, 1.0f, 1.0f, 30000.0f};

// performance 1 → sine 2 → output 3, constant 4 (0.5) on the side.
PatchDocument sine_patch() {
  // The list order matters as well as the ids: the constant has id 4 but sits at index 3, and the
  // tests later read its values at row 3. Inserting a node before it would move that row, while
  // the packed key, which uses the id, would still find it.
  PatchDocument document = nodes_of({{1, kPerformance}, {2, kSine}, {3, kOut}, {4, kConstant}}, 3);
  document.cables = {wire(1, 0, 2, 0), wire(2, 0, 3, 0)};
  document.nodes[3].parameters.binary32 = {{*parameter_id_from_name("value"), 0.5f}};
  document.voice.envelope = kFlat;
  return document;
}

// The document is taken by value, so the caller's patch keeps its own play mode. With the glide
// left out, the law is default constructed, and the priority test relies on that meaning an
// immediate jump between pitches.
PatchDocument monophonic(PatchDocument document, GlideLaw glide = {}, VoicePriority priority = VoicePriority::Last) {
  document.play_mode.monophonic = true;
  document.play_mode.config.glide = glide;
  document.play_mode.config.priority = priority;
  document.play_mode.config.glide_application = GlideApplication::Always;
  return document;
}

// Signals and parameters are widened together, but the control precision is left as it was. The
// binary64 update test sets that one itself, to compare precise with legacy controls on an
// otherwise equal patch.
PatchDocument wide(PatchDocument document) {
  document.signal_precision = GraphPrecision::Binary64;
  document.parameter_precision = GraphPrecision::Binary64;
  return document;
}

// The performance → sine cable read three graph steps late.
const TimedLoopRequest kDelayedPitch{{{0, 3}}, {}};

SharedProgram compiled(const PatchDocument& document, const TimedLoopRequest& timing = {}) {
  auto program = compile_patch(test::admitted(document), timing);
  if (!program) {
    // A fatal gtest assertion can't be used in a function that returns a value, so the failure is
    // recorded and an empty program is returned. The caller then goes on, and its later
    // expectations may fail as a consequence of this one.
    ADD_FAILURE() << program.error().message;
    return SharedProgram::make(ModularProgram{}, std::nullopt);
  }
  return SharedProgram::make(std::move(*program), std::nullopt);
}

ModularDescription description_of(const SharedProgram& program, std::uint64_t polyphony = 4) {
  return ModularDescription{std::make_shared<const SharedProgram>(program.clone()), polyphony};
}

// The key combines the node's id, 4, with the kind and index of its "value" parameter. It names no
// row or column: the compiled program resolves it to those, so the same key serves updates, probes
// and observation requests.
std::uint64_t constant_value_key() {
  const ParameterId value = *parameter_id_from_name("value");
  return pack_parameter_key(4, value.kind, value.index);
}

// Comparing bit patterns is stricter than comparing floats: 0.0 and -0.0 differ here although they
// compare equal, and a NaN matches the same NaN although it never equals itself as a float.
std::vector<std::uint32_t> bits_of(const std::vector<float>& x) {
  std::vector<std::uint32_t> out;
  for (float v : x) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

// At 48000 Hz the default of 24000 frames is half a second of sound. The staged case overrides it
// with 9600 frames, a fifth of a second.
struct FormCase {
  const char* name;
  PatchDocument document;
  TimedLoopRequest timing;
  std::size_t frames = 24000;
};

// Key 69 must sound at 440 Hz in each form. The timed forms read the pitch cable three steps late,
// which delays the start but leaves the frequency alone, because the performance signal is
// constant while the key is held.
TEST(ModularInstrumentForms, EveryProgramFormPlaysItsKeysPitchThroughTheFactory) {
  const FormCase cases[] = {
      {"monophonic", monophonic(sine_patch()), {}},
      {"binary64", wide(sine_patch()), {}},
      {"timed", sine_patch(), kDelayedPitch},
      {"binary64 timed", wide(sine_patch()), kDelayedPitch},
      {"monophonic binary64", monophonic(wide(sine_patch())), {}},
      {"staged", moment_patch(), {}, 9600},
  };
  // The budget is declared outside the loop so that it outlives the pooled instruments, which are
  // destroyed at the end of each pass. Its limits are 2^30 bytes and 2^20 allocations.
  const dsp::SynthesisMemoryBudget budget({1u << 30, 1u << 20});
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SharedProgram program = compiled(c.document, c.timing);
    const ModularDescription description = description_of(program);
    const auto track = instrument_factory::track(description);
    // The streamed error text is evaluated only when the expectation fails, so error() is not
    // called on a successful result. The same holds for the other checks that print an error.
    EXPECT_TRUE(track.has_value()) << track.error().text();
    auto plain = instrument_factory::build(description, nullptr, kRate);
    ASSERT_TRUE(plain.has_value()) << plain.error().text();
    auto pooled = instrument_factory::build(description, &budget, kRate);
    ASSERT_TRUE(pooled.has_value()) << pooled.error().text();
    for (Instrument* instrument : {plain->get(), pooled->get()}) {
      instrument->note_on(69, 0.0f, 1.0f);
      EXPECT_EQ(instrument->active_voice_count(), 1u);
      EXPECT_NEAR(test::rising_crossing_hz(render_blocks(*instrument, c.frames), 4800, kRate), 440.0, 0.05);
    }
  }
}

// performance 1 → output 2: with a flat envelope the output is the glide's
// frequency times a constant gain (the frequency scaled by 2^-8 into the
// graph's output range).
PatchDocument frequency_patch(GlideLaw glide, VoicePriority priority = VoicePriority::Last) {
  // The cable scale keeps the signal small: 440 Hz becomes 440 / 256 = 1.71875. The tests on this
  // patch compare ratios of two outputs, so the scale and the voice gain cancel and only the pitch
  // change is left.
  PatchDocument document = nodes_of({{1, kPerformance}, {2, kOut}}, 2);
  document.cables = {wire(1, 0, 2, 0, 1.0f / 256.0f)};
  document.voice.envelope = kFlat;
  return monophonic(document, glide, priority);
}

TEST(ModularInstrumentForms, TheMonophonicVoicePlaysTheHeldNoteItsPriorityChooses) {
  struct Case {
    const char* name;
    VoicePriority priority;
    std::uint8_t after_three;  // 60, 64, 62 held
    std::uint8_t after_release;  // then that key released
  };
  // The order 60, 64, 62 makes the three priorities pick three different keys. With Last, 62
  // sounds, and once it is released the latest key still held is 64. With HighestKey, 64 gives way
  // to 62, and with LowestKey, 60 gives way to 62.
  const Case cases[] = {
      {"last", VoicePriority::Last, 62, 64},
      {"highest key", VoicePriority::HighestKey, 64, 62},
      {"lowest key", VoicePriority::LowestKey, 60, 62},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SharedProgram program = compiled(frequency_patch({}, c.priority));
    // One voice whatever the description's polyphony.
    auto built = instrument_factory::build(description_of(program, 8), nullptr, kRate);
    ASSERT_TRUE(built.has_value()) << built.error().text();
    Instrument& instrument = **built;
    EXPECT_FALSE(instrument.mono_voice_active());
    for (std::uint8_t key : {60, 64, 62}) instrument.note_on(key, 0.0f, 1.0f);
    EXPECT_TRUE(instrument.mono_voice_active());
    EXPECT_EQ(instrument.active_voice_count(), 1u);
    EXPECT_TRUE(instrument.key_sounding(c.after_three));
    const std::vector<float> first = render_blocks(instrument, 512);
    instrument.note_off(c.after_three);
    EXPECT_TRUE(instrument.key_sounding(c.after_release));
    const std::vector<float> second = render_blocks(instrument, 512);
    // Without a glide the output jumps to the new key's frequency.
    const double ratio = static_cast<double>(second.back()) / first.back();
    // For the Last case the move from 62 to 64 is two semitones up, a ratio of 2^(2/12), about
    // 1.1225. For HighestKey the move from 64 to 62 gives the inverse, about 0.8909.
    EXPECT_NEAR(ratio, std::exp2((c.after_release - c.after_three) / 12.0), 1e-5);
  }
}

// A glide needs a pitch to start from, so the first note has to sound at its own frequency at once
// and only the second one slides. Both precisions run the same check, since each has its own voice
// arithmetic.
TEST(ModularInstrumentForms, TheMonophonicVoiceJumpsToItsFirstNoteAndGlidesAfter) {
  for (const bool binary64 : {false, true}) {
    SCOPED_TRACE(binary64 ? "binary64" : "binary32");
    PatchDocument document = frequency_patch(GlideLaw{GlideLaw::Kind::Linear, 12.0f, 12.0f});
    if (binary64) document = wide(document);
    const SharedProgram program = compiled(document);
    auto built = instrument_factory::build(description_of(program), nullptr, kRate);
    ASSERT_TRUE(built.has_value()) << built.error().text();
    Instrument& instrument = **built;
    instrument.note_on(69, 0.0f, 1.0f);
    const float at_69 = render_blocks(instrument, 4800).back();  // 440 Hz at once: no glide from nowhere
    instrument.note_on(81, 0.0f, 1.0f);
    // 12 semitones at 12 per second: half way after half a second.
    EXPECT_NEAR(render_blocks(instrument, 24000).back() / at_69, std::sqrt(2.0), 1e-3);
    // The second half second finishes the glide: key 81 is 880 Hz, twice the 440 Hz of key 69. The
    // tolerance is tighter here than at the half way point because the pitch has arrived and no
    // longer depends on the exact frame.
    EXPECT_NEAR(render_blocks(instrument, 24000).back() / at_69, 2.0, 1e-4);
    // An invalid glide (a linear rate past the law's range) is refused.
    ModularUpdate refused = ModularUpdate::of_configuration({kGlideLinear, 2e9f, 12.0f, 1, 0, 0, 0});
    // The refusal is read from the effective state instead of a return value: the rise must still
    // be the 12 semitones per second the patch was compiled with, not the 2e9 of the rejected
    // update.
    instrument.apply_settings(InstrumentSettings::of(SettingsKind::Modular, refused));
    EXPECT_EQ(instrument.effective_state()->voice_configuration.rise, 12.0f);
  }
}

TEST(ModularInstrumentForms, Binary64ProgramsTakeBinary64Updates) {
  struct Case {
    const char* name;
    ControlPrecision controls;
    double reached;  // what the voice's binary64 value settles at
    double within;
  };
  // Legacy controls smooth in binary32: the voices take the value rounded,
  // and settle within binary32 steps.
  const Case cases[] = {
      {"precise controls", ControlPrecision::Precise, 0.1, 1e-12},
      {"legacy controls", ControlPrecision::LegacyF32, static_cast<double>(0.1f), 1e-5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchDocument document = wide(sine_patch());
    document.control_precision = c.controls;
    const SharedProgram program = compiled(document);
    ModularInstrument instrument = ModularInstrument::build(program.clone(), 2, kRate);
    instrument.note_on(69, 0.0f, 1.0f);
    ASSERT_TRUE(instrument.apply_update(ModularUpdate::parameter(constant_value_key(), 0.1)));
    // The row is the constant's position in sine_patch, not its id. The column comes from
    // resolving the key, so it follows the program's own layout of that node's parameters.
    const std::uint32_t row = 3;
    const std::uint32_t column = instrument.program().resolve_parameter(constant_value_key())->second;
    EXPECT_EQ(instrument.parameter_values().rows[row].binary64[column], 0.1);  // not 0.1 rounded to binary32
    EXPECT_EQ(instrument.effective_values().rows[row].binary64[column], 0.1);
    // A binary32 value is widened.
    ASSERT_TRUE(instrument.apply_update(ModularUpdate::parameter(constant_value_key(), 0.25f)));
    // 0.25 is exact in binary32 and binary64, so exact equality is valid after widening. A value
    // such as 0.1f would widen to a double slightly off 0.1.
    EXPECT_EQ(instrument.effective_values().rows[row].binary64[column], 0.25);
    // The target goes back to 0.1 because both the settling check and the probe below expect it.
    // Without this line the voice would settle at 0.25.
    ASSERT_TRUE(instrument.apply_update(ModularUpdate::parameter(constant_value_key(), 0.1)));
    // The sounding voice glides to the new target.
    std::vector<float> left(48000, 0.0f), right(48000, 0.0f);
    instrument.render(left, right);
    // The pool has two voices and a single note was played, so if voice 0 is not sounding it must
    // be voice 1. The test thereby avoids depending on which one the pool hands out first.
    const ModularVoice& playing = instrument.voices().voice(instrument.voices().voice(0).sounding() ? 0 : 1);
    EXPECT_NEAR(playing.graph().nodes[row].controls64[column], c.reached, c.within);

    // The probe reads the value and the voice's binary64 signals.
    ProbeRequest request;
    request.addresses[0] = ProbeAddress::of_parameter(constant_value_key());
    request.addresses[1] = ProbeAddress::signal(1, 0);
    const auto got = instrument.probe_values(request);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->values[0].authored_precision, kProbeBinary64);
    EXPECT_EQ(got->values[0].authored64, 0.1);
    EXPECT_TRUE(got->values[0].sampled_binary64);
    EXPECT_TRUE(got->values[1].sampled_binary64);
    EXPECT_NEAR(got->values[1].sampled, 440.0, 1e-9);  // the performance node's frequency
    // The plain probe gives the authored value in binary32, hence the comparison with 0.1f, while
    // probe_values above keeps the full 0.1 in authored64.
    EXPECT_EQ(instrument.probe(request)->values[0].authored, 0.1f);
  }
}

// Where the staged path renders a program that could render directly, it
// renders the same samples, frame for frame.
TEST(ModularInstrumentForms, StagedRenderingEqualsTheDirectPathForEveryVoiceForm) {
  const FormCase cases[] = {
      {"binary32", sine_patch(), {}},
      {"monophonic with glide", monophonic(sine_patch(), GlideLaw{GlideLaw::Kind::Linear, 24.0f, 24.0f}), {}},
      {"binary64", wide(sine_patch()), {}},
      {"timed", sine_patch(), kDelayedPitch},
      {"binary64 timed", wide(sine_patch()), kDelayedPitch},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SharedProgram program = compiled(c.document, c.timing);
    ModularInstrument direct = ModularInstrument::build(program.clone(), 3, kRate);
    ModularInstrument staged = ModularInstrument::build(program.clone(), 3, kRate);
    // These programs can render directly and so don't force staging when built. The staged storage
    // has to be prepared explicitly before render_staged is called.
    ASSERT_TRUE(staged.prepare_staged_storage());
    std::vector<float> dl(600, 0.0f), dr(600, 0.0f), sl(600, 0.0f), sr(600, 0.0f);
    for (ModularInstrument* x : {&direct, &staged}) x->note_on(60, 0.0f, 0.7f);
    direct.render(dl, dr);
    ASSERT_EQ(staged.render_staged(sl, sr).frames, 600u);
    // The second note starts after 600 frames, while the first still sounds, so the block compared
    // below begins from running state. In the monophonic case it also lies inside a glide: 7
    // semitones at 24 per second take 14000 frames, far more than the block's 600.
    for (ModularInstrument* x : {&direct, &staged}) x->note_on(67, 25.0f, 0.9f);
    direct.render(dl, dr);
    // The counter starts after the notes and the direct render, so it sees the staged block alone.
    // It must be checked before bits_of, whose vectors allocate.
    testing::AudioPathCounter counter;
    const StagedBlockOutcome outcome = staged.render_staged(sl, sr);
    EXPECT_TRUE(counter.clean()) << counter.describe();
    EXPECT_EQ(outcome.status, 2u);
    EXPECT_EQ(bits_of(sl), bits_of(dl));
    EXPECT_EQ(bits_of(sr), bits_of(dr));
    EXPECT_EQ(staged.transport(), direct.transport());
  }
}

// A scene's modular patch is compiled when its engine is built; the
// monophonic binary64 form plays like any other.
TEST(ModularInstrumentForms, AScenesMonophonicBinary64PatchPlaysThroughTheEngine) {
  // The patch keeps its own glide and priority defaults, so of the two notes sent before the first
  // block only the later one, key 76, is heard, and without a slide from key 69.
  auto patch = std::make_shared<PatchDocument>(monophonic(wide(sine_patch())));
  patch->name = "m";
  SceneDocument scene;
  scene.tracks = {TrackDocument{ModularSource{patch, 4, 0}, 1.0f, {}}};
  const auto prepared = PreparedScene::prepare(48000, scene, {});
  ASSERT_TRUE(prepared);
  auto engine = SynthEngine::from_scene(*prepared);
  ASSERT_TRUE(engine) << engine.error().text();
  engine->apply_command(EngineCommand::track_event(0, TrackEvent::note_on(69, 0.0f, 0.8f)));
  engine->apply_command(EngineCommand::track_event(0, TrackEvent::note_on(76, 0.0f, 0.8f)));
  std::vector<float> left(24000, 0.0f), right(24000, 0.0f);
  for (std::size_t at = 0; at < left.size(); at += 256) {
    // The length is cut for the last pass: 24000 frames are 93 blocks of 256 and a remainder of
    // 192. Without the minimum, subspan would reach past the end of the buffers.
    const std::size_t n = std::min<std::size_t>(256, left.size() - at);
    engine->render_block(std::span<float>(left).subspan(at, n), std::span<float>(right).subspan(at, n), {});
  }
  // One voice: the last note alone.
  EXPECT_NEAR(test::rising_crossing_hz(left, 4800, kRate), 440.0 * std::exp2(7.0 / 12.0), 0.05);
}

// ---- a node failure that repeats after its rollback ----

// The moment wavetable of voice `v` examines no candidate panel: every
// checked step of that voice fails.
std::uint32_t& panel_budget(ModularInstrument& instrument, std::size_t v) {
  // The result refers into the live voice, so writing through it changes the next checked step. It
  // requires the node at row 0 to be a wavetable: std::get throws std::bad_variant_access for
  // another kind of node.
  return std::get<WavetableNode>(instrument.voices().voice(v).graph().nodes[0].node.state).moment()->budget
      .candidate_panel_budget;
}

// The exact float comparison works because the callers pass whole key numbers, which binary32
// holds exactly. If no voice matches, a failure is recorded and 0 is returned, so the index stays
// usable and the test can go on.
std::size_t voice_playing(const ModularInstrument& instrument, float key) {
  for (std::size_t v = 0; v < instrument.voices().size(); ++v)
    if (instrument.voices().voice(v).sounding() && instrument.voices().voice(v).note_pitch() == key) return v;
  ADD_FAILURE() << "no voice plays " << key;
  return 0;
}

// A voice is silenced when it fails again at the frame where it failed before, with nothing
// changed in between. A note or an update may have cured the cause, so after either the next
// failure counts as a first one, and silence comes after the third failed block instead of the
// second.
TEST(ModularInstrumentForms, ANodeFailingTheSameFrameAgainSilencesOnlyItsVoice) {
  struct Case {
    const char* name;
    std::function<void(ModularInstrument&)> between;  // between the first two failed blocks
    std::uint64_t failed_blocks_before_silence;
  };
  const Case cases[] = {
      {"nothing changed: the second failure silences", [](ModularInstrument&) {}, 2},
      {"a note in between: the third does", [](ModularInstrument& i) { i.note_on(81, 0.0f, 0.5f); }, 3},
      {"an update in between: the third does",
       [](ModularInstrument& i) { (void)i.apply_update(ModularUpdate::of_lanes({0.0f, 0.5f, 0.0f, 0.0f})); }, 3},
  };
  const SharedProgram program = compiled(moment_patch());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModularInstrument instrument = ModularInstrument::build(program.clone(), 3, kRate);
    ASSERT_NE(instrument.staged(), nullptr);
    instrument.note_on(69, 0.0f, 1.0f);
    instrument.note_on(76, 0.0f, 1.0f);
    std::vector<float> left(256, 0.0f), right(256, 0.0f);
    // One good block is rendered before the budget is taken away, so both voices are already
    // running when the failure hits and the transport has a nonzero position to be rolled back to.
    instrument.render(left, right);
    const std::size_t failing = voice_playing(instrument, 76.0f);
    const std::size_t other = voice_playing(instrument, 69.0f);
    panel_budget(instrument, failing) = 0;
    for (std::uint64_t block = 1; block <= c.failed_blocks_before_silence; ++block) {
      SCOPED_TRACE(block);
      const ModularTransport before = instrument.transport();
      EXPECT_EQ(instrument.render_staged(left, right).status, kStagedNodeReported);
      const StagedBlockOutcome& outcome = instrument.staged()->last_outcome;
      EXPECT_EQ(outcome.frames, 0u);
      EXPECT_TRUE(outcome.failure.from_voice);
      // The first number is the index of the failing voice, which ties the report to the voice
      // whose budget was zeroed and not to the healthy one.
      EXPECT_EQ(outcome.failure.identity, (std::array<std::uint64_t, 2>{failing, 1}));
      EXPECT_EQ(instrument.transport(), before);  // rolled back
      const bool last = block == c.failed_blocks_before_silence;
      // Silencing happens within the same call as the last failed block: that block still reports
      // the failure with no frames and an unchanged transport, but on return the voice has stopped
      // and the count is 1.
      EXPECT_EQ(instrument.silenced_failures(), last ? 1u : 0u);
      EXPECT_EQ(instrument.voices().voice(failing).sounding(), !last);
      EXPECT_TRUE(instrument.voices().voice(other).sounding());
      if (block == 1) c.between(instrument);
    }
    // Rendering goes on without the failed voice.
    std::fill(left.begin(), left.end(), 0.0f);
    testing::AudioPathCounter counter;
    // The failed voice's budget is still 0 here, so a complete block shows that a silenced voice
    // is no longer stepped. The buffer was cleared first, so a nonzero last sample can only come
    // from the surviving voice.
    const StagedBlockOutcome outcome = instrument.render_staged(left, right);
    EXPECT_TRUE(counter.clean()) << counter.describe();
    EXPECT_EQ(outcome.status, 2u);
    EXPECT_EQ(outcome.frames, 256u);
    EXPECT_NE(left[255], 0.0f);
    EXPECT_EQ(instrument.silenced_failures(), 1u);
  }
}

TEST(ModularInstrumentForms, ASingleNodeFailureIsOnlyRolledBack) {
  const SharedProgram program = compiled(moment_patch());
  ModularInstrument instrument = ModularInstrument::build(program.clone(), 2, kRate);
  // The reference gets the same note and the same first block but never fails. It is what the
  // healed instrument is compared with bit for bit, so any state the rollback left changed would
  // show as a difference.
  ModularInstrument reference = ModularInstrument::build(program.clone(), 2, kRate);
  std::vector<float> left(256, 0.0f), right(256, 0.0f), expected(256, 0.0f);
  for (ModularInstrument* x : {&instrument, &reference}) {
    x->note_on(69, 0.0f, 1.0f);
    x->render(left, right);
  }
  const std::size_t v = voice_playing(instrument, 69.0f);
  const std::uint32_t budget = panel_budget(instrument, v);
  panel_budget(instrument, v) = 0;
  EXPECT_EQ(instrument.render_staged(left, right).status, kStagedNodeReported);
  // The budget is part of the live voice and was changed from outside, so the test puts the old
  // value back itself before rendering again.
  panel_budget(instrument, v) = budget;
  // Healed, the voice goes on exactly as one that never failed.
  std::fill(left.begin(), left.end(), 0.0f);
  EXPECT_EQ(instrument.render_staged(left, right).frames, 256u);
  reference.render(expected, right);
  EXPECT_EQ(bits_of(left), bits_of(expected));
  EXPECT_EQ(instrument.silenced_failures(), 0u);
  EXPECT_TRUE(instrument.voices().voice(v).sounding());
  // A later failure is a first one again: a successful frame came between.
  panel_budget(instrument, v) = 0;
  EXPECT_EQ(instrument.render_staged(left, right).status, kStagedNodeReported);
  EXPECT_EQ(instrument.silenced_failures(), 0u);
  EXPECT_TRUE(instrument.voices().voice(v).sounding());
}

// The outside driver's protocol meets the same mend: its restore after the
// repeated failure silences the voice.
TEST(ModularInstrumentForms, TheDriverProtocolSilencesARepeatedFailureOnRestore) {
  const SharedProgram program = compiled(moment_patch());
  ModularInstrument instrument = ModularInstrument::build(program.clone(), 1, kRate);
  instrument.note_on(69, 0.0f, 1.0f);
  panel_budget(instrument, 0) = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Each attempt begins at the instrument's current transport. The restore at the end of the
    // first attempt puts that back, so the second fails at the same frame and counts as a repeat.
    instrument.begin_block(instrument.transport(), 4);
    const StagedFrameOutcome frame = instrument.render_frame();
    EXPECT_EQ(frame.status, kStagedNodeReported);
    EXPECT_TRUE(instrument.voices().voice(0).sounding()) << "silenced only after the rollback";
    // Without this call the failed frame would not be undone and the repeated failure would not
    // silence the voice. After the second restore the only voice has stopped, which is why the
    // instrument is idle.
    instrument.restore_twins();
  }
  EXPECT_EQ(instrument.silenced_failures(), 1u);
  EXPECT_TRUE(instrument.is_idle());
}

// ---- observation through the contract ----

TEST(ModularInstrumentForms, ObservationSlotsAnswerWithTheProbe) {
  const SharedProgram program = compiled(sine_patch());
  auto built = instrument_factory::build(description_of(program), nullptr, kRate);
  ASSERT_TRUE(built.has_value());
  Instrument& instrument = **built;  // behind the pedal wrapper
  ObservationRequest request{0, 0, {}};
  // Slots 2 and 4 are filled and 0, 1 and 3 left empty on purpose: results must stay in the slot
  // of their request and not be packed together. The checks of slot 0 below cover what an empty
  // slot reads as.
  request.probe.addresses[2] = ProbeAddress::signal(2, 0);
  request.probe.addresses[4] = ProbeAddress::of_parameter(constant_value_key());

  // The errors show the order of the checks. An empty selection is refused before a voice is
  // looked for, then a missing voice, and an address that doesn't exist is reported even while the
  // note has yet to render.
  EXPECT_EQ(instrument.observe(ObservationRequest{}).error().text(), "select at least one graph signal or parameter");
  EXPECT_EQ(instrument.observe(request).error().text(), "selected voice is not audible");
  instrument.note_on(69, 0.0f, 1.0f);
  EXPECT_EQ(instrument.observe(request).error().text(), "selected note has not rendered yet");
  EXPECT_EQ(instrument.observe_summary(request).error().text(), "selected note has not rendered yet");
  ObservationRequest past = request;
  past.probe.addresses[5] = ProbeAddress::signal(2, 200);
  // The number in the text is the request slot that held the bad address, here 5, not the node or
  // output it names.
  EXPECT_EQ(instrument.observe(past).error().text(), "graph probe address 5 is unavailable");

  (void)render_blocks(instrument, 300);
  const auto full = instrument.observe(request);
  ASSERT_TRUE(full.has_value()) << full.error().text();
  EXPECT_EQ(full->header.note_kind, 0);
  EXPECT_EQ(full->values[0].mirror_tag, 2u);
  EXPECT_NE(full->values[2].sampled, 0.0);
  EXPECT_EQ(full->values[4].authored32, 0.5f);
  EXPECT_EQ(full->activation_count, 1u);
  const auto summary = instrument.observe_summary(request);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->values[0].authored_present, 2u);
  // The summary carries the sample in binary32, so the full observation's double is narrowed the
  // same way before the two are compared exactly.
  EXPECT_EQ(summary->values[2].sampled, static_cast<float>(full->values[2].sampled));
  EXPECT_EQ(summary->values[4].effective, 0.5f);
}

// The renderer's observation hands the request's probe selection to the
// track's instrument.
TEST(ModularInstrumentForms, TheRenderersObservationAsksTheTrackForItsSelection) {
  const SharedProgram program = compiled(sine_patch());
  auto track = instrument_factory::track(description_of(program));
  ASSERT_TRUE(track.has_value()) << track.error().text();
  testing_support::OutputRig rig(testing_support::with_observation(16, 10'000), std::move(*track));
  ASSERT_TRUE(rig.output().observation().has_value());
  auto& reader = *rig.output().observation();
  std::vector<float> left(256), right(256);
  ProbeRequest signal;
  signal.addresses[2] = ProbeAddress::signal(2, 0);
  struct Case {
    const char* name;
    ProbeRequest probes;
    const char* text;
  };
  for (const Case& c : {Case{"nothing selected", ProbeRequest{}, "select at least one graph signal or parameter"},
                        Case{"a signal, no voice sounding", signal, "selected voice is not audible"}}) {
    SCOPED_TRACE(c.name);
    // The selection is made before the blocks are fed, because the answer is produced while
    // rendering. The error then arrives inside a packet, so a packet being there doesn't mean that
    // the probe succeeded.
    reader.select({c.probes, 0, 0, 1});
    for (int i = 0; i < 3; ++i) output_render_entry(rig.feed(), left, right);
    const auto packet = reader.next_packet();
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->error.code, ObservationErrorCode::Probe);
    EXPECT_EQ(packet->error.text(), c.text);
    // The remaining packets are drained so that the first one read in the next case answers the
    // new selection and not this one.
    while (reader.next_packet()) {
    }
  }
}

// musical clock 1 → output 2 (its phase), played while the transport runs.
TEST(ModularInstrumentForms, AClockWithoutQuadratureIsProbedFromItsPhase) {
  PatchDocument document = nodes_of({{1, kClock}, {2, kOut}}, 2);
  document.cables = {wire(1, 0, 2, 0)};
  document.voice.envelope = kFlat;
  const SharedProgram program = compiled(document);
  ModularInstrument instrument = ModularInstrument::build(program.clone(), 1, kRate);
  instrument.note_on(69, 0.0f, 1.0f);
  std::vector<float> left(1000, 0.0f), right(1000, 0.0f);
  instrument.render(left, right);
  ProbeRequest request;
  for (std::uint8_t o = 0; o < 4; ++o) request.addresses[o] = ProbeAddress::signal(1, o);
  ModularVoice& voice = instrument.voices().voice(0);
  // The clock's outputs lie next to each other in the signal array, so output o is found at this
  // slot plus o.
  const std::uint64_t slot = instrument.program().nodes[0].first_output_slot;
  auto got = instrument.probe_values(request);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  for (std::size_t o = 0; o < 4; ++o)
    EXPECT_EQ(got->values[o].sampled, static_cast<double>(voice.graph().signals[slot + o])) << o;

  auto& clock = std::get<MusicalClockNode>(voice.graph().nodes[0].node.state);
  clock.quadrature = false;
  // The value 7 lies outside the range of sine and cosine, so a probe that read these stale slots
  // instead of computing from the phase could not pass by chance.
  voice.graph().signals[slot + 2] = voice.graph().signals[slot + 3] = 7.0f;  // what the render leaves unwritten
  got = instrument.probe_values(request);
  ASSERT_TRUE(got.has_value());
  // At phase 0 the phase and its sine would both be 0 and match an untouched signal, so the checks
  // below only mean something once the clock has moved.
  EXPECT_NE(clock.phase, 0.0);
  EXPECT_EQ(got->values[0].sampled, static_cast<double>(static_cast<float>(clock.phase)));
  // The sine is taken in double, rounded to binary32 and widened again. Exact equality needs the
  // same rounding step, and the last check confirms that the value is marked as binary32.
  EXPECT_EQ(got->values[2].sampled, static_cast<double>(static_cast<float>(std::sin(clock.phase))));
  EXPECT_EQ(got->values[3].sampled, static_cast<double>(static_cast<float>(std::cos(clock.phase))));
  EXPECT_FALSE(got->values[2].sampled_binary64);
}

}  // namespace
}  // namespace corvina::synth
