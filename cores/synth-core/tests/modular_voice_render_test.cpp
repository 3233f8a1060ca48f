// Compiled patches rendered through one voice: the graph step's unit-delay
// feedback, pitch by note, the velocity response, the silencing fade and the
// frames a silent voice leaves alone, all without allocation or lock.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "support/modular_voice_fixture.hpp"
#include "synth/modular/compiler/patch_compiler.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth/modular/storage/assembly.hpp"
#include "synth/modular/storage/storage_plan.hpp"
#include "synth/voice/voice_pool.hpp"

namespace corvina::synth {
namespace {

using test::nodes_of;
using test::wire;

// Compiles small patches at 48 kHz and checks what a single binary32 voice makes of them. The
// graph tests call the graph step directly, so they see exact node values with no envelope, gain
// or return in between. The render tests start a note and examine whole blocks for pitch, level,
// fade and untouched frames. Buffers are often filled beforehand with a value the voice would not
// produce, which shows exactly where it stopped writing. Where two voices must play alike, their
// samples are compared bit by bit.
constexpr float kRate = 48000.0f;
constexpr NodeKind kPerformance = NodeKind::plain(NodeKindTag::Performance);
constexpr NodeKind kSine = NodeKind::oscillator(OscillatorWaveform::Sine);
constexpr NodeKind kConstant = NodeKind::plain(NodeKindTag::Constant);
constexpr NodeKind kMixer = NodeKind::plain(NodeKindTag::Mixer);
constexpr NodeKind kDelay = NodeKind::plain(NodeKindTag::UnitDelay);
constexpr NodeKind kOut = NodeKind::plain(NodeKindTag::Output);

using Built = test::BuiltPatch;

std::optional<Built> build(const PatchDocument& document) { return test::build_patch(document, 1, kRate); }

// performance 1 → sine 2 → output 3.
PatchDocument sine_patch(float velocity_amount = 1.0f) {
  PatchDocument document = nodes_of({{1, kPerformance}, {2, kSine}, {3, kOut}}, 3);
  document.cables = {wire(1, 0, 2, 0), wire(2, 0, 3, 0)};
  document.voice.velocity_amount = velocity_amount;
  // The last field is the release time in milliseconds. At 30 seconds, a note that ends early in
  // these tests does so because of what the test did, not because its release ran out.
  document.voice.envelope = AdsrSettings{0.5f, 1.0f, 1.0f, 30000.0f};
  return document;
}

double zero_crossing_hz(const std::vector<float>& x) { return test::rising_crossing_hz(x, 4800, kRate); }

std::vector<float> render_note(ModularVoice& voice, std::uint8_t key, float velocity, std::size_t frames,
                               float bend_cents = 0.0f) {
  voice.start(key, bend_cents, velocity);
  // The buffers start at zero, so frames the voice leaves alone read as silence. Only the left
  // channel is returned. These vectors allocate, so this helper does not belong inside an
  // allocation count.
  std::vector<float> left(frames, 0.0f), right(frames, 0.0f);
  voice.render(left, right);
  return left;
}

TEST(ModularGraphStep, AUnitDelayLoopReadsTheLastStepAndStartsAtZeroAfterReset) {
  // constant 1 and the delayed mix feed mixer 2; unit delay 3 holds the mix.
  PatchDocument document = nodes_of({{1, kConstant}, {2, kMixer}, {3, kDelay}, {4, kOut}}, 4);
  document.nodes[0].parameters.binary32 = {{*parameter_id_from_name("value"), 1.0f}};
  document.cables = {wire(1, 0, 2, 0), wire(3, 0, 2, 1), wire(2, 0, 3, 0), wire(2, 0, 4, 0)};
  const auto built = build(document);
  ASSERT_TRUE(built);
  ModularVoice voice = built->voice();
  const ModularProgram& program = voice.program();
  // Holds a pointer to the transport inside this voice's graph, so it must not be used with
  // another voice or after this one is gone.
  const PerformanceInputs performance{&voice.graph().transport};

  // The mixer adds 1 to what the delay held after the previous step: 1 + 0 = 1, then 1 + 1 = 2,
  // and so on. If the delay passed on its input within the same step, the loop would have no
  // starting value.
  for (float expected : {1.0f, 2.0f, 3.0f, 4.0f}) {
    const std::array<float, 2> sample = graph_step::run(program, voice.graph(), performance);
    EXPECT_EQ(sample[0], expected);
    EXPECT_EQ(sample[1], expected);  // the right input copies the left
  }
  voice.reset();
  // A delay that survived the reset would continue the count with 5.
  EXPECT_EQ(graph_step::run(program, voice.graph(), performance)[0], 1.0f);
  EXPECT_EQ(graph_step::run(program, voice.graph(), performance)[0], 2.0f);
}

// The same feedback loop closed by a cable that reads the mix one step back
// instead of a unit delay: the graph order admits it and it plays alike.
TEST(ModularGraphStep, ACableReadingTheLastStepClosesALoopAsAUnitDelayDoes) {
  PatchDocument delayed = nodes_of({{1, kConstant}, {2, kMixer}, {4, kOut}}, 4);
  delayed.nodes[0].parameters.binary32 = {{*parameter_id_from_name("value"), 0.001f}};
  // Cable 1 runs from the mixer's output back to its own port 1, so the mixer depends on itself
  // unless that cable reads an earlier step. The request below names it by this position.
  delayed.cables = {wire(1, 0, 2, 0), wire(2, 0, 2, 1), wire(2, 0, 4, 0)};
  PatchDocument looped = nodes_of({{1, kConstant}, {2, kMixer}, {3, kDelay}, {4, kOut}}, 4);
  looped.nodes[0].parameters = delayed.nodes[0].parameters;
  looped.cables = {wire(1, 0, 2, 0), wire(3, 0, 2, 1), wire(2, 0, 3, 0), wire(2, 0, 4, 0)};

  // One delayed cable, number 1, read 1 graph step back; the empty second list leaves the gates
  // undelayed.
  const TimedLoopRequest one_step_back{{{1, 1}}, {}};
  const auto a = test::build_patch(delayed, 1, kRate, nullptr, one_step_back);
  const auto b = build(looped);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->program->transport.has_value());
  ModularVoice timed = a->voice(), reference = b->voice();
  ASSERT_NE(timed.timed_loop(), nullptr);
  const std::vector<float> x = render_note(timed, 69, 1.0f, 256);
  const std::vector<float> y = render_note(reference, 69, 1.0f, 256);
  // Two flat or silent outputs would match as well, so the loop must first be seen to grow.
  EXPECT_GT(std::fabs(x.back()), std::fabs(x[16])) << "the loop accumulates";
  // Both loops make the same additions in the same order, so no tolerance is needed. Comparing
  // bits also tells 0 from -0, which a float comparison treats as equal.
  for (std::size_t i = 0; i < x.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(x[i]), std::bit_cast<std::uint32_t>(y[i])) << i;
}

TEST(ModularGraphStep, ModulationOffsetsTheBaseValueAfreshEveryStep) {
  // constant 1 (0.25) moves constant 2's value (1.0): 1.25 every step, not
  // a running sum, since each step restores the base before it modulates.
  PatchDocument document = nodes_of({{1, kConstant}, {2, kConstant}, {3, kOut}}, 3);
  const ParameterId value = *parameter_id_from_name("value");
  document.nodes[0].parameters.binary32 = {{value, 0.25f}};
  document.nodes[1].parameters.binary32 = {{value, 1.0f}};
  document.cables = {wire(2, 0, 3, 0)};
  // The first pair names the source, node 1's output 0. The key names the target, the value
  // parameter of node 2.
  document.modulations = {PatchModulation{{1, 0}, ParameterKey{2, value}}};
  const auto built = build(document);
  ASSERT_TRUE(built);
  ModularVoice voice = built->voice();
  // The modulated node, at program index 1, carries an overlay; its parameter is no longer just
  // the compiled constant.
  ASSERT_NE(voice.graph().nodes[1].overlay, nullptr);
  const PerformanceInputs performance{&voice.graph().transport};
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    // The first step alone could not show the difference. A running sum would also start at 1.25
    // and then give 1.5 and 1.75.
    EXPECT_EQ(graph_step::run(voice.program(), voice.graph(), performance)[0], 1.25f);
  }
}

TEST(ModularGraphStep, UnconnectedPortsReadTheirDefaultsAndSumsAreHeldInRange) {
  // The node is filled in by hand so that each kind of input can be tried without compiling a
  // patch. Ports 0 to 3 have no terms and use their fallbacks, with port 3 copying port 0; ports 4
  // and 5 read signals.
  CompiledNode node;
  node.inputs.resize(6);
  node.inputs[0].fallback = InputDefault::Frequency;
  node.inputs[1].fallback = InputDefault::Gate;
  node.inputs[2].fallback = InputDefault::One;
  node.inputs[3].fallback = InputDefault::CopyInput;
  node.inputs[3].copy_index = 0;
  // The last field is the signal's slot. Slot 0 already holds 1e6, and the 3.0 would carry the sum
  // past it, yet the port must read 1e6. Slot 1 holds NaN, which must come out as 0 and not spread
  // through the graph.
  node.inputs[4].terms = {WideInputTerm{ParameterValue::f32(3.0f), ParameterValue::f32(0.0f), 0}};
  node.inputs[5].terms = {WideInputTerm{ParameterValue::f32(1.0f), ParameterValue::f32(0.0f), 1}};
  const std::vector<float> signals = {1e6f, NAN};
  // One scratch cell per input, filled with -5, which no expected value equals, so a port that was
  // never written shows up.
  std::vector<float> scratch(6, -5.0f);
  PerformanceInputs performance;
  performance.frequency = 261.5f;
  performance.gate = 1.0f;
  const std::span<const float> in = graph_step::gather(node, signals, performance, scratch);
  EXPECT_EQ(std::vector<float>(in.begin(), in.end()), (std::vector<float>{261.5f, 1.0f, 1.0f, 261.5f, 1e6f, 0.0f}));
}

TEST(ModularVoiceRender, NotesRenderTheirPitch) {
  const auto built = build(sine_patch());
  ASSERT_TRUE(built);
  struct Case {
    std::uint8_t key;
    double hz;
  };
  for (const Case c : {Case{69, 440.0}, Case{60, 261.6256}}) {
    SCOPED_TRACE(int(c.key));
    // A new voice for each key, so that neither phase nor envelope carries over from the note
    // before.
    ModularVoice voice = built->voice();
    EXPECT_NEAR(zero_crossing_hz(render_note(voice, c.key, 1.0f, 48000)), c.hz, 0.01);
  }
}

TEST(ModularVoiceRender, TheFrequencyFollowsKeyBendAndTuning) {
  struct Case {
    const char* name;
    std::uint8_t key;
    float bend_cents;
    float transpose;
    float hz;
  };
  // Pitch 150 is the highest that plays: 440 · 2^(81/12), about 47359 Hz.
  const float top = 440.0f * std::exp2((150.0f - 69.0f) / 12.0f);
  const Case cases[] = {
      {"a4", 69, 0.0f, 0.0f, 440.0f},
      {"middle c", 60, 0.0f, 0.0f, 261.6256f},
      {"a bend of 12000 cents clamps to 96 semitones", 60, 12000.0f, 0.0f, 440.0f * std::exp2((156.0f - 69.0f) / 12.0f)},
      {"a pitch of 223 plays as 150", 127, 9600.0f, 0.0f, top},
      {"an octave's transposition", 69, 0.0f, 12.0f, 880.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchDocument document = nodes_of({{1, kPerformance}, {2, kOut}}, 2);
    document.cables = {wire(1, 0, 2, 0)};
    document.tuning_controls.transpose_semitones = c.transpose;
    const auto built = build(document);
    ASSERT_TRUE(built);
    ModularVoice voice = built->voice();
    render_note(voice, c.key, 1.0f, 4, c.bend_cents);
    // The performance node's first output is this step's frequency.
    const float hz = voice.graph().signals[voice.program().nodes[0].first_output_slot];
    // The bend case lists pitch 156, the result of the 96-semitone clamp alone (60 + 96). That
    // still lies above the limit of 150, so the expectation is lowered to `top` here. The
    // tolerance is relative because the cases run from about 262 Hz to 47 kHz.
    EXPECT_NEAR(hz, std::min(c.hz, top), c.hz * 1e-6f);
  }
}

TEST(ModularVoiceRender, OversamplingStepsTheGraphTwoOrFourTimesPerFrame) {
  for (const auto& [quality, factor] : {std::pair{OversamplingFactor::X1, 1u}, std::pair{OversamplingFactor::X2, 2u},
                                       std::pair{OversamplingFactor::X4, 4u}}) {
    SCOPED_TRACE(factor);
    // A musical clock makes the transport count graph steps.
    PatchDocument document = nodes_of({{1, kSine}, {2, NodeKind::plain(NodeKindTag::MusicalClock)}, {3, kOut}}, 3);
    document.cables = {wire(1, 0, 3, 0)};
    document.quality = quality;
    const auto built = build(document);
    ASSERT_TRUE(built);
    ModularVoice voice = built->voice();
    // The transport and the nodes both run at the graph rate, not the output rate: 192000 Hz at
    // x4.
    EXPECT_EQ(voice.graph().transport.rate_hz, 48000.0 * factor);
    EXPECT_EQ(voice.graph().graph_rate, 48000.0f * static_cast<float>(factor));
    std::vector<float> left(2048, 0.0f), right(2048, 0.0f);
    voice.start(69, 0.0f, 1.0f);
    voice.render(std::span<float>(left).first(100), std::span<float>(right).first(100));
    // 100 output frames advance the clock by 100, 200 or 400 steps, depending on the factor.
    EXPECT_EQ(static_cast<std::uint64_t>(voice.graph().transport.frames), 100u * factor);
    // With the transport stopped the voice still renders, but the count must stay where it is.
    voice.graph().transport.running = false;
    voice.render(std::span<float>(left).first(10), std::span<float>(right).first(10));
    EXPECT_EQ(static_cast<std::uint64_t>(voice.graph().transport.frames), 100u * factor);
    voice.graph().transport.running = true;
    // The return brings 440 Hz back at the output rate.
    ModularVoice fresh = built->voice();
    EXPECT_NEAR(zero_crossing_hz(render_note(fresh, 69, 1.0f, 48000)), 440.0, 0.01);
  }
}

TEST(ModularVoiceRender, VelocityScalesTheGainBySensitivity) {
  struct Case {
    float sensitivity;
    float velocity;
    float factor;
  };
  // At sensitivity 1 the factor is the square of the velocity, so 0.5 gives 0.25. At sensitivity 0
  // velocity has no effect and the factor is 1. A NaN velocity gives silence and does not reach
  // the output.
  for (const Case c : {Case{1.0f, 0.5f, 0.25f}, Case{0.0f, 0.5f, 1.0f}, Case{1.0f, NAN, 0.0f}}) {
    SCOPED_TRACE(c.sensitivity);
    const auto built = build(sine_patch(c.sensitivity));
    ASSERT_TRUE(built);
    // Both voices play the same key from the same start, so they can be compared sample by sample
    // and the ratio holds at every frame.
    ModularVoice full = built->voice(), scaled = built->voice();
    const std::vector<float> a = render_note(full, 69, 1.0f, 512);
    const std::vector<float> b = render_note(scaled, 69, c.velocity, 512);
    double peak = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_NEAR(b[i], c.factor * a[i], 1e-6f) << i;
      peak = std::max(peak, std::abs(static_cast<double>(a[i])));
    }
    EXPECT_GT(peak, 0.1);
  }
}

// The document's gain and velocity amount reach a voice only as the program
// compiled them: a raw value plays exactly as its clean counterpart.
TEST(ModularVoiceRender, VoiceGainAndVelocityAmountPlayAsTheirSanitisedValues) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    float gain, amount;              // as the document holds them
    float clean_gain, clean_amount;  // what the voice must play
  };
  // A gain that is NaN or infinite becomes 0.5, and finite gains are held between 0 and 4. An
  // amount that is NaN or infinite becomes 1, and finite amounts are held between 0 and 1. The
  // last case lies within both ranges and must pass unchanged.
  const Case cases[] = {
      {NAN, 1.0f, 0.5f, 1.0f},  {kInf, 1.0f, 0.5f, 1.0f},   {1e30f, 1.0f, 4.0f, 1.0f},
      {-3.0f, 1.0f, 0.0f, 1.0f}, {0.5f, kInf, 0.5f, 1.0f},  {0.5f, NAN, 0.5f, 1.0f},
      {0.5f, 50.0f, 0.5f, 1.0f}, {0.5f, -2.0f, 0.5f, 0.0f}, {2.5f, 0.25f, 2.5f, 0.25f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "gain " << c.gain << " amount " << c.amount);
    PatchDocument raw = sine_patch(c.amount), clean = sine_patch(c.clean_amount);
    raw.voice.gain = c.gain;
    clean.voice.gain = c.clean_gain;
    const auto a = build(raw), b = build(clean);
    ASSERT_TRUE(a && b);
    // Equal compiled envelopes show that the values were already corrected by compilation, before
    // any voice saw them.
    EXPECT_EQ(a->program->envelope, b->program->envelope);
    ModularVoice played = a->voice(), reference = b->voice();
    // Velocity 0.5 lets the amount show in the output: the factor is 0.25 at amount 1 but 1 at
    // amount 0.
    const std::vector<float> x = render_note(played, 69, 0.5f, 512);
    const std::vector<float> y = render_note(reference, 69, 0.5f, 512);
    for (std::size_t i = 0; i < x.size(); ++i) {
      // Checked before the bits, since two identical NaNs would pass the bit comparison.
      ASSERT_TRUE(std::isfinite(x[i])) << i;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(x[i]), std::bit_cast<std::uint32_t>(y[i])) << i;
    }
  }
}

// Frames until a fade from 1.0 is at or below 0.001.
std::size_t fade_frames(float coefficient) {
  // Multiplies step by step, because a closed formula would round differently and could miss by
  // one frame. The coefficient must be below 1, or the loop never ends.
  float level = 1.0f;
  std::size_t frames = 0;
  while (level > 0.001f) {
    level = coefficient * level;
    ++frames;
  }
  return frames;
}

// The same repeated product as fade_frames, stopped after a given number of frames so that the
// level there can be inspected.
float faded(float coefficient, std::size_t frames) {
  float level = 1.0f;
  for (std::size_t i = 0; i < frames; ++i) level = coefficient * level;
  return level;
}

TEST(ModularVoiceRender, SilenceFadesOutIn3msAndLeavesLaterFramesUntouched) {
  const auto built = build(sine_patch());
  ASSERT_TRUE(built);
  std::vector<ModularVoice> voices;
  voices.push_back(built->voice());
  // Silencing is requested through the pool, so the voice is moved into one. The reference taken
  // next points into the pool and is valid only while the pool lives.
  VoicePool<ModularVoice> pool(VoiceStoragePlan{1}, std::move(voices), false);
  ModularVoice& voice = pool.voice(0);
  // 3 ms at 48 kHz is 144 frames to about 0.001; binary32 rounding leaves
  // the 144th level a hair above it, so the 145th frame ends the fade.
  EXPECT_NEAR(faded(voice.fade_coefficient(), 144), 0.001f, 1e-8f);
  const std::size_t fade = fade_frames(voice.fade_coefficient());
  EXPECT_EQ(fade, 145u);

  ASSERT_TRUE(pool.note_on(69, 0.0f, 1.0f));
  std::vector<float> left(256, 0.0f), right(256, 0.0f);
  voice.render(left, right);
  pool.silence_all();
  // Silencing closes the gate at once but leaves the voice sounding while it fades, which avoids
  // an abrupt cut.
  EXPECT_TRUE(voice.fading_out());
  EXPECT_FALSE(voice.gate());

  // Idle from frame 10 of the next block: frame 9 ends the fade.
  std::vector<float> lead(fade - 10, 0.0f), lead_right(fade - 10, 0.0f);
  // 7.0 marks untouched frames. The lead takes 145 - 10 = 135 frames, so the fade ends within this
  // block after its first 10 frames, and frames 10 to 63 must still hold the marker.
  std::vector<float> block(64, 7.0f), block_right(64, 7.0f);
  {
    corvina::testing::AudioPathCounter counter;
    voice.render(lead, lead_right);
    EXPECT_TRUE(voice.sounding());
    voice.render(block, block_right);
    EXPECT_TRUE(counter.clean()) << counter.describe();
  }
  EXPECT_FALSE(voice.sounding());
  // The level returns to 1 once the fade is over; left near 0.001, it would mute the next note.
  EXPECT_EQ(voice.fade_level(), 1.0f);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_NE(block[i], 7.0f) << i;
  for (std::size_t i = 10; i < 64; ++i) {
    EXPECT_EQ(block[i], 7.0f) << i;
    EXPECT_EQ(block_right[i], 7.0f) << i;
  }
}

TEST(ModularVoiceRender, ReleaseEndsTheNoteAndRenderingNeitherAllocatesNorLocks) {
  PatchDocument document = sine_patch();
  // 2 ms is 96 frames, so the 4800 frames rendered after the release are far more than the note
  // needs to end.
  document.voice.envelope.release_ms = 2.0f;
  const auto built = build(document);
  ASSERT_TRUE(built);
  ModularVoice voice = built->voice();
  std::vector<float> left(4800, 0.0f), right(4800, 0.0f);
  // Opened before the start, so starting and releasing the note are counted along with both
  // renders.
  corvina::testing::AudioPathCounter counter;
  voice.start(60, 0.0f, 1.0f);
  voice.render(std::span<float>(left).first(480), std::span<float>(right).first(480));
  EXPECT_TRUE(voice.sounding());
  EXPECT_FALSE(voice.released());
  voice.release();
  EXPECT_TRUE(voice.released());
  voice.render(left, right);
  EXPECT_TRUE(counter.clean()) << counter.describe();
  EXPECT_FALSE(voice.sounding());
  // Only a start counts as an activation; the release leaves the number alone.
  EXPECT_EQ(voice.activation_count(), 1u);
}

TEST(ModularVoiceRender, TheShorterBufferBoundsTheFramesAndMarksTheRender) {
  const auto built = build(sine_patch());
  ASSERT_TRUE(built);
  ModularVoice voice = built->voice();
  voice.start(69, 0.0f, 1.0f);
  EXPECT_FALSE(voice.staged_rendered());
  // The lengths differ on purpose: the voice may write 32 frames to each side, so the left buffer
  // must keep its marker from frame 32 on, while frame 31 must be written.
  std::vector<float> left(64, 7.0f), right(32, 7.0f);
  voice.render(left, right);
  EXPECT_TRUE(voice.staged_rendered());
  for (std::size_t i = 32; i < 64; ++i) EXPECT_EQ(left[i], 7.0f) << i;
  EXPECT_NE(left[31], 7.0f);
  voice.start(69, 0.0f, 1.0f);
  // A new start clears the mark, so it speaks only for renders since the latest note began.
  EXPECT_FALSE(voice.staged_rendered());
}

// Only a monophonic topology builds a glide; asking a polyphonic voice to
// render one is a caller's fault, not something to play through.
TEST(ModularVoiceRenderDeathTest, TheGlideRenderOfAVoiceWithoutAGlideEndsTheProcess) {
  const auto built = build(sine_patch());
  ASSERT_TRUE(built);
  ModularVoice voice = built->voice();
  // Confirms the precondition first: the patch is polyphonic, so the voice has no glide for
  // render_glide to use.
  ASSERT_EQ(voice.mono_glide(), nullptr);
  std::vector<float> left(64, 0.0f), right(64, 0.0f);
  voice.start(60, 0.0f, 1.0f);
  EXPECT_DEATH(voice.render_glide(left, right), "mono topology constructs one glide");
}

}  // namespace
}  // namespace corvina::synth
