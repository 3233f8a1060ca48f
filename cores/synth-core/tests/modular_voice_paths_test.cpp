// The voice's other render paths: binary64 ("wide") graphs through their
// carrier, timed loops whose cables and gates read earlier graph steps, and
// the monophonic glide, each without allocation or lock while rendering.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "modular_voice_fixture.hpp"
#include "synth/voice/voice_bank.hpp"

namespace corvina::synth {
namespace {

using test::build_voices;
using test::nodes_of;
using test::render_note;
using test::sine_patch;
using test::wire;
using test::zero_crossing_hz;

// Compiles small patches and plays them on the voice's less common paths, then compares graph
// cells or output samples with worked values. A typical test shapes a document, passes it to
// build_voices, takes a voice from the result, starts a note and renders. The slot_value helper
// hides whether the cells are binary32 or binary64, so one set of expectations can serve both.
// Counting patches turn each graph step into a whole number, which makes a delay readable as a
// difference between counts. A few tests drive a MonoGlide or a GraphReturn alone, with no voice
// around it. Allocation counters open after the buffers exist, so that only the audio work is
// counted.
constexpr NodeKind kPerformance = NodeKind::plain(NodeKindTag::Performance);
constexpr NodeKind kConstant = NodeKind::plain(NodeKindTag::Constant);
constexpr NodeKind kMixer = NodeKind::plain(NodeKindTag::Mixer);
constexpr NodeKind kDelay = NodeKind::plain(NodeKindTag::UnitDelay);
constexpr NodeKind kHold = NodeKind::plain(NodeKindTag::SampleHold);
constexpr NodeKind kOut = NodeKind::plain(NodeKindTag::Output);

// Takes the document by value and changes only that copy, so a test can compile the same patch in
// both precisions and compare the results.
PatchDocument wide(PatchDocument document) {
  document.signal_precision = GraphPrecision::Binary64;
  return document;
}

// The current value of node index `node`'s first output, from whichever
// signal cells the voice has.
double slot_value(ModularVoice& voice, std::size_t node) {
  // The index is the node's place in the compiled program, not its id and not its place in the
  // document's node list; see counter_patch for how these differ.
  const std::uint64_t slot = voice.program().nodes[node].first_output_slot;
  // The carrier has to be asked first: a wide voice keeps its binary32 signal vector empty, so
  // indexing that vector would read out of bounds. A binary32 cell widens to double without loss,
  // so exact comparisons hold on both branches.
  if (WideCarrier* carrier = voice.wide()) return carrier->signals()[slot];
  return voice.graph().signals[slot];
}

// Output buffers made before any counted render.
struct Buffers {
  // 24000 frames is the longest block a test here passes to render_frames, half a second at 48
  // kHz.
  std::vector<float> left = std::vector<float>(24000, 0.0f);
  std::vector<float> right = std::vector<float>(24000, 0.0f);
};

// Each call writes from the start of the buffers, so a later block overwrites an earlier one.
// `frames` must not exceed 24000, since taking a longer prefix of a span is undefined.
void render_frames(ModularVoice& voice, std::size_t frames, Buffers& buffers) {
  voice.render(std::span<float>(buffers.left).first(frames), std::span<float>(buffers.right).first(frames));
}

TEST(ModularVoiceWide, ABinary64SinePlaysItsPitchWithoutAllocating) {
  const auto built = build_voices(wide(sine_patch()));
  ASSERT_TRUE(built);
  for (const auto& [key, hz] : {std::pair{69, 440.0}, std::pair{60, 261.6256}}) {
    SCOPED_TRACE(key);
    ModularVoice voice = built->voice();
    // A non-null carrier together with empty binary32 cells shows that the patch really runs wide
    // and does not keep a second set of signals.
    ASSERT_NE(voice.wide(), nullptr);
    EXPECT_TRUE(voice.graph().signals.empty());
    voice.start(static_cast<std::uint8_t>(key), 0.0f, 1.0f);
    std::vector<float> left(48000, 0.0f), right(48000, 0.0f);
    // Opened after the two vectors are made, as their own allocations would otherwise count
    // against the render.
    corvina::testing::AudioPathCounter counter;
    voice.render(left, right);
    EXPECT_TRUE(counter.clean()) << counter.describe();
    EXPECT_NEAR(zero_crossing_hz(left), hz, 0.01);
    EXPECT_EQ(left, right);
  }
}

TEST(ModularVoiceWide, AgreesWithTheBinary32PathToBinary32Precision) {
  for (const OversamplingFactor quality : {OversamplingFactor::X1, OversamplingFactor::X2, OversamplingFactor::X4}) {
    SCOPED_TRACE(static_cast<int>(quality));
    // The document is built once per factor and compiled twice, so signal precision is the only
    // difference between the two voices.
    PatchDocument document = sine_patch();
    document.quality = quality;
    const auto narrow = build_voices(document);
    const auto precise = build_voices(wide(document));
    ASSERT_TRUE(narrow && precise);
    ModularVoice a = narrow->voice(), b = precise->voice();
    const std::vector<float> x = render_note(a, 64, 1.0f, 4800);
    const std::vector<float> y = render_note(b, 64, 1.0f, 4800);
    double worst = 0.0, peak = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      worst = std::max(worst, std::abs(static_cast<double>(x[i]) - y[i]));
      peak = std::max(peak, std::abs(static_cast<double>(y[i])));
    }
    // Without this floor two silent voices would agree perfectly and the test would pass. It also
    // gives the error bound a scale: 2e-4 against a peak above 0.1 is less than 0.2 percent.
    EXPECT_GT(peak, 0.1);
    EXPECT_LT(worst, 2e-4);
  }
}

// constant 1 (value `step`) and the delayed mix feed mixer 2; unit delay 3
// holds the mix, so mixer 2 counts `step` per graph step.
PatchDocument counter_patch(float step) {
  // In program order these nodes take indices by rising id, so constant 1 is index 0, mixer 2 is
  // index 1 and output 9 comes last. Nodes 4 and 5, which timed_patch appends after the output,
  // are therefore read at indices 3 and 4 although they stand at positions 4 and 5 in the
  // document.
  PatchDocument document = nodes_of({{1, kConstant}, {2, kMixer}, {3, kDelay}, {9, kOut}}, 9);
  document.nodes[0].parameters.binary32 = {{*parameter_id_from_name("value"), step}};
  // The order of this list matters, because a TimedLoopRequest names a cable by its position.
  // These four are cables 0 to 3, so the first one a derived patch appends is cable 4. Inserting a
  // cable here would move the delays requested further down onto other cables.
  document.cables = {wire(1, 0, 2, 0), wire(3, 0, 2, 1), wire(2, 0, 3, 0), wire(2, 0, 9, 0)};
  return document;
}

TEST(ModularVoiceWide, AUnitDelayKeepsItsBinary64ValueAndStartsAtZeroAfterReset) {
  const float step = 1e-8f;  // 1 + k·step has no binary32 neighbour close by
  PatchDocument document = counter_patch(1.0f);
  document.nodes.push_back(nodes_of({{4, kConstant}}).nodes[0]);
  document.nodes.back().parameters.binary32 = {{*parameter_id_from_name("value"), step}};
  // The second constant enters the mixer at its own port 2, so each step adds 1 and 1e-8 to the
  // delayed sum. Near 1 neighbouring binary32 values lie about 1.2e-7 apart, so a cell or delay of
  // that width would lose the small part.
  document.cables.push_back(wire(4, 0, 2, 2));
  const auto built = build_voices(wide(document));
  ASSERT_TRUE(built);
  ModularVoice voice = built->voice();
  voice.start(69, 0.0f, 1.0f);
  double expected = 0.0;
  for (int k = 0; k < 4; ++k) {
    ASSERT_EQ(voice.wide_epoch(false).kind, WideEpochResult::Kind::Sample);
    // The comparison is exact, so the expectation widens the float `step` instead of writing 1e-8
    // as a double, which is a slightly different number. The count runs 1.00000001, 2.00000002 and
    // so on.
    expected = (1.0 + static_cast<double>(step)) + expected;
    EXPECT_EQ(slot_value(voice, 1), expected) << k;
  }
  voice.reset();
  // The epoch's output is binary32, where 1 + 1e-8 rounds to 1. The check therefore tells a
  // cleared delay, which gives 1, from one that kept its sum, which would give about 5.
  EXPECT_EQ(voice.wide_epoch(false).left, static_cast<float>(1.0 + static_cast<double>(step)));
}

TEST(ModularVoiceWide, TheTuningOffsetSettlesAndTheActiveFlagFollowsIt) {
  struct Case {
    const char* name;
    float transpose;
    bool active_after;
    double hz;
  };
  for (const Case c : {Case{"no offset clears the flag", 0.0f, false, 440.0},
                       Case{"an octave keeps it", 12.0f, true, 880.0}}) {
    SCOPED_TRACE(c.name);
    PatchDocument document = nodes_of({{1, kPerformance}, {2, kOut}}, 2);
    document.cables = {wire(1, 0, 2, 0)};
    // Twelve semitones double the frequency, taking key 69 from 440 to 880 Hz. With no offset the
    // flag must be clear after the first graph step.
    document.tuning_controls.transpose_semitones = c.transpose;
    const auto built = build_voices(wide(document));
    ASSERT_TRUE(built);
    ModularVoice voice = built->voice();
    voice.start(69, 0.0f, 1.0f);
    (void)voice.wide_epoch(false);
    EXPECT_EQ(voice.tuning_offset_active(), c.active_after);
    // Node index 0 is the performance node, whose first output is the frequency. A relative 1e-12
    // is 4.4e-10 Hz at 440 Hz, while neighbouring binary32 values there lie about 3e-5 Hz apart.
    EXPECT_NEAR(slot_value(voice, 0), c.hz, c.hz * 1e-12);
  }
}

TEST(ModularVoiceWide, AMonophonicBinary64PatchGlidesInItsPitchState) {
  PatchDocument document = wide(sine_patch());
  document.play_mode.monophonic = true;
  const auto built = build_voices(document);
  ASSERT_TRUE(built);
  ModularVoice voice = built->voice();
  EXPECT_NE(voice.wide(), nullptr);
  // A wide voice holds its glide in the wide pitch state, so a null mono_glide() does not by
  // itself mean that the voice is polyphonic.
  EXPECT_EQ(voice.mono_glide(), nullptr);
  EXPECT_NE(voice.wide_pitch().glide, nullptr);
}

TEST(ModularVoiceWideDeathTest, EpochsNeedTheCarrier) {
  const auto built = build_voices(sine_patch());
  ASSERT_TRUE(built);
  ModularVoice voice = built->voice();
  // EXPECT_DEATH runs the call in a child process and matches the text against its error output,
  // so rewording that message in the voice breaks this test.
  EXPECT_DEATH((void)voice.wide_epoch(false), "construction bound wide graph");
}

// counter_patch plus mixer 4 reading mixer 2 over cable 4 and a
// sample-and-hold 5 of mixer 2 triggered by the voice gate; node indices
// 1: mixer 2, 3: mixer 4, 4: hold 5.
PatchDocument timed_patch() {
  PatchDocument document = counter_patch(1.0f);
  document.nodes.push_back(nodes_of({{4, kMixer}}).nodes[0]);
  document.nodes.push_back(nodes_of({{5, kHold}}).nodes[0]);
  document.cables.push_back(wire(2, 0, 4, 0));
  // The hold's trigger, port 1, gets no cable and so falls back to the voice gate. Its output
  // feeds nothing either; the tests read its cell directly.
  document.cables.push_back(wire(2, 0, 5, 0));
  document.cables.push_back(wire(4, 0, 9, 1));
  return document;
}

TEST(ModularVoiceTimed, DelayedCablesAndGatesReadEarlierGraphSteps) {
  struct Case {
    const char* name;
    GraphPrecision precision;
    OversamplingFactor quality;
    std::uint64_t steps_per_frame;
  };
  const Case cases[] = {
      {"binary32", GraphPrecision::LegacyF32, OversamplingFactor::X1, 1},
      {"binary32 at x2", GraphPrecision::LegacyF32, OversamplingFactor::X2, 2},
      {"binary64", GraphPrecision::Binary64, OversamplingFactor::X1, 1},
      {"binary64 at x4", GraphPrecision::Binary64, OversamplingFactor::X4, 4},
  };
  // Mixer 4 reads the count 3 steps late; the hold sees the gate rise 2
  // steps late, so it takes the count of step 3 (1 without the delay).
  const TimedLoopRequest request{{{4, 3}}, {{4, 1, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchDocument document = timed_patch();
    document.signal_precision = c.precision;
    document.quality = c.quality;
    const auto built = build_voices(document, request);
    ASSERT_TRUE(built);
    ModularVoice voice = built->voice();
    Buffers buffers;
    ASSERT_TRUE(voice.program().transport.has_value());
    // The longest delay is 3 steps, so 4 entries cover the current step and the three before it,
    // and a power of two lets the position wrap with a mask of 3.
    EXPECT_EQ(voice.program().transport->history_frames, 4u);
    voice.start(69, 0.0f, 1.0f);
    for (std::uint64_t frame = 1; frame <= 5; ++frame) {
      corvina::testing::AudioPathCounter counter;
      render_frames(voice, 1, buffers);
      EXPECT_TRUE(counter.clean()) << counter.describe();
      // Delays are counted in graph steps, not output frames. At x4 the first frame already runs 4
      // steps, so mixer 2 reads 4 and mixer 4 reads 1; at x1 mixer 4 stays at 0 until the fourth
      // frame.
      const double steps = static_cast<double>(frame * c.steps_per_frame);
      EXPECT_EQ(slot_value(voice, 1), steps) << frame;
      EXPECT_EQ(slot_value(voice, 3), std::max(0.0, steps - 3.0)) << frame;
      // The gate rises on step 1 and is seen on step 3, when the count is 3. The value must then
      // stay 3, as the gate does not rise again. At x2 the first frame that can show it ends on
      // step 4.
      if (steps >= 3.0) {
        EXPECT_EQ(slot_value(voice, 4), 3.0) << frame;
      }
      // The position moves once per graph step, wrapping at the mask.
      const std::uint64_t position =
          voice.wide() ? voice.wide()->transport().cursor : voice.timed_loop()->position;
      // For example, frame 3 at x2 has run 6 steps, and 6 & 3 is 2.
      EXPECT_EQ(position, (frame * c.steps_per_frame) & 3u) << frame;
    }
    voice.reset();
    voice.start(69, 0.0f, 1.0f);
    render_frames(voice, 1, buffers);
    // A history that survived the reset would hand mixer 4 a count from the earlier note. Cleared,
    // it gives 0 after one frame at x1 or x2 and 1 at x4.
    EXPECT_EQ(slot_value(voice, 3), std::max(0.0, static_cast<double>(c.steps_per_frame) - 3.0));
  }
}

TEST(ModularVoiceTimed, WithoutTheGateDelayTheHoldTakesTheFirstCount) {
  const auto built = build_voices(timed_patch(), TimedLoopRequest{{{4, 3}}, {}});
  ASSERT_TRUE(built);
  ModularVoice voice = built->voice();
  Buffers buffers;
  voice.start(69, 0.0f, 1.0f);
  render_frames(voice, 5, buffers);
  // The undelayed gate is already high on step 1, so the hold takes 1 and keeps it through all
  // five frames. The cable delay stays in the request to show that it leaves the hold alone.
  EXPECT_EQ(slot_value(voice, 4), 1.0);
}

// The timed step of a voice without its history is a broken build, stopped
// before it reads or records anything.
TEST(ModularVoiceTimedDeathTest, TheTimedStepNeedsTheVoicesHistory) {
  const auto built = build_voices(timed_patch(), TimedLoopRequest{{{4, 3}}, {}});
  ASSERT_TRUE(built);
  ModularVoice voice = built->voice();
  const PerformanceInputs performance{&voice.graph().transport};
  // The null pointer stands in the history argument's place, while the program itself was compiled
  // with a delayed cable and so needs one.
  EXPECT_DEATH((void)graph_step::run_timed(voice.program(), voice.graph(), nullptr, performance),
               "timed loop owns transport");
}

// performance 1 → output 2 on a monophonic patch: the performance node's
// first output is the frequency the glide gives.
PatchDocument mono_patch(GlideLaw::Kind law, GlideApplication application) {
  PatchDocument document = nodes_of({{1, kPerformance}, {2, kOut}}, 2);
  document.cables = {wire(1, 0, 2, 0)};
  document.voice.envelope = AdsrSettings{0.5f, 1.0f, 1.0f, 30000.0f};
  document.play_mode.monophonic = true;
  document.play_mode.config.glide_application = application;
  // The two rates are rise and fall. At 12 semitones per second under the linear law, the octave
  // from key 69 to 81 takes exactly one second, or 48000 frames.
  document.play_mode.config.glide = GlideLaw{law, 12.0f, 12.0f};
  return document;
}

TEST(ModularVoiceGlide, TheSecondNoteGlidesOrJumpsByTheConfiguration) {
  struct Case {
    const char* name;
    GlideLaw::Kind law;
    GlideApplication application;
    bool overlapping;
    double hz_after_half_a_second;
  };
  // Half an octave up is a factor of the square root of 2, about 622.25 Hz.
  const double half_way = 440.0 * std::sqrt(2.0);  // 6 of 12 semitones at 12 per second
  const Case cases[] = {
      {"an overlapping note glides", GlideLaw::Kind::Linear, GlideApplication::OverlapOnly, true, half_way},
      {"every note glides", GlideLaw::Kind::Linear, GlideApplication::Always, false, half_way},
      {"a detached note jumps", GlideLaw::Kind::Linear, GlideApplication::OverlapOnly, false, 880.0},
      {"law off jumps", GlideLaw::Kind::Off, GlideApplication::Always, true, 880.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto built = build_voices(mono_patch(c.law, c.application));
    ASSERT_TRUE(built);
    ModularVoice voice = built->voice();
    ASSERT_NE(voice.mono_glide(), nullptr);
    Buffers buffers;
    // The first note jumps to its pitch.
    voice.start_mono_note(69, {}, 0.0f, 1.0f, false);
    render_frames(voice, 1, buffers);
    EXPECT_NEAR(slot_value(voice, 0), 440.0, 1e-3);
    // The overlap flag matters only under OverlapOnly, where it separates the first case from the
    // third. Under Always the law alone decides between gliding and jumping.
    voice.start_mono_note(81, {}, 0.0f, 1.0f, c.overlapping);
    corvina::testing::AudioPathCounter counter;
    render_frames(voice, 24000, buffers);
    EXPECT_TRUE(counter.clean()) << counter.describe();
    EXPECT_NEAR(slot_value(voice, 0), c.hz_after_half_a_second, 0.05);
    render_frames(voice, 24000, buffers);
    // The second half-second completes the octave, so gliding and jumping cases both end at 880
    // Hz.
    EXPECT_NEAR(slot_value(voice, 0), 880.0, 1e-3);
    // Reset forgets the glide: the next note jumps again.
    voice.reset();
    // Key 57 is 220 Hz. The note is marked as overlapping so that even the OverlapOnly case would
    // glide down from 880 Hz if any pitch were remembered.
    voice.start_mono_note(57, {}, 0.0f, 1.0f, true);
    render_frames(voice, 1, buffers);
    EXPECT_NEAR(slot_value(voice, 0), 220.0, 1e-3);
  }
}

TEST(ModularVoiceGlide, TimesTheLawRefusesSelectTheDefaultConfiguration) {
  struct Case {
    const char* name;
    VoiceConfiguration given;
    VoiceConfiguration kept;
  };
  // Options differ from the defaults so that a replacement shows.
  const VoiceConfiguration defaults = VoiceConfiguration::defaults();
  // A refused time replaces the whole configuration, options included, not just the bad number.
  // The limits depend on the law: a linear rise of 1e9 is kept and 2e9 is not, and a linear fall
  // of 0 is kept. With the law off even NaN times pass through unchanged.
  const Case cases[] = {
      {"linear rise 2e9", {kGlideLinear, 2e9f, 36.0f, 0, 1, 0, 2}, defaults},
      {"exponential fall 0.005", {kGlideExponential, 100.0f, 0.005f, 0, 1, 0, 2}, defaults},
      {"law off keeps its options", {kGlideOff, NAN, NAN, 0, 1, 0, 2}, {kGlideOff, NAN, NAN, 0, 1, 0, 2}},
      {"linear in range", {kGlideLinear, 1e9f, 0.0f, 0, 1, 0, 2}, {kGlideLinear, 1e9f, 0.0f, 0, 1, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MonoGlide glide = MonoGlide::make(c.given, 48000.0f);
    // In the law-off case both sides hold NaN, which an ordinary float comparison would call
    // unequal, so `equal` must not rest on that. The options are compared again one by one so that
    // a failure names the field.
    EXPECT_TRUE(VoiceConfiguration::equal(glide.configuration, c.kept));
    EXPECT_EQ(glide.configuration.legato, c.kept.legato);
    EXPECT_EQ(glide.configuration.glide_application, c.kept.glide_application);
    EXPECT_EQ(glide.configuration.note_priority, c.kept.note_priority);
    EXPECT_FALSE(glide.primed);
  }
}


// Checked when this file compiles: a change that drops an operation one of these voice concepts
// requires stops the build before any test runs.
static_assert(PoolVoice<ModularVoice> && ExpressiveVoice<ModularVoice> && CheckpointVoice<ModularVoice> && MonoVoice<ModularVoice>);

TEST(ModularVoiceCheckpoint, ATwinTakesTheStateAndRendersTheSameFromThere) {
  struct Case {
    const char* name;
    PatchDocument document;
    TimedLoopRequest timing;
  };
  PatchDocument mono = sine_patch();
  mono.play_mode.monophonic = true;
  // The move from key 57 to 69 is 12 semitones, half a second at this rate. The state is copied 50
  // frames into it, so the twin has to take over a glide that is still moving.
  mono.play_mode.config.glide = GlideLaw{GlideLaw::Kind::Linear, 24.0f, 24.0f};
  mono.play_mode.config.glide_application = GlideApplication::Always;
  PatchDocument timed = timed_patch();
  timed.voice.envelope = AdsrSettings{0.5f, 1.0f, 1.0f, 30000.0f};
  const Case cases[] = {
      {"binary32", sine_patch(), {}},
      {"binary64", wide(sine_patch()), {}},
      {"binary32 timed", timed, {{{4, 3}}, {{4, 1, 2}}}},
      {"binary64 timed", wide(timed), {{{4, 3}}, {{4, 1, 2}}}},
      {"monophonic glide", mono, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto built = build_voices(c.document, c.timing);
    ASSERT_TRUE(built);
    // Both voices come from one build and share its program, which is what makes their layouts
    // equal and the copy possible.
    ModularVoice live = built->voice(), twin = built->voice(1);
    EXPECT_TRUE(live.layout() == twin.layout());
    HeldNote first, second;
    first.key = 57;
    first.velocity = 0.7f;
    second.key = 69;
    second.velocity = 0.9f;
    live.play_mono_note(first, 0);
    Buffers a, b;
    render_frames(live, 300, a);
    live.play_mono_note(second, kMonoLegato | kMonoOverlap);
    render_frames(live, 50, a);
    {
      corvina::testing::AudioPathCounter counter;
      EXPECT_TRUE(twin.copy_state_from(live));
      EXPECT_TRUE(counter.clean()) << counter.describe();
    }
    EXPECT_EQ(twin.activation_count(), live.activation_count());
    // The comparison covers the whole buffers, while each voice renders only 2000 frames. Clearing
    // the live side's earlier output leaves both with the same zeros elsewhere.
    std::fill(a.left.begin(), a.left.end(), 0.0f);
    render_frames(live, 2000, a);
    render_frames(twin, 2000, b);
    EXPECT_EQ(a.left, b.left);
    // The last rendered sample must be non-zero, or two voices that had fallen silent would pass
    // as equal.
    EXPECT_NE(a.left[1999], 0.0f);
  }
}

TEST(ModularVoiceCheckpoint, VoicesOfAnotherProgramAreNotCopied) {
  const auto one = build_voices(sine_patch());
  const auto other = build_voices(wide(sine_patch()));
  ASSERT_TRUE(one && other);
  ModularVoice a = one->voice(), b = other->voice();
  a.start(69, 0.0f, 1.0f);
  EXPECT_FALSE(a.layout() == b.layout());
  // The precision differs, so the layouts differ and the copy is refused. The target must stay
  // idle and not be left holding part of a sounding voice's state.
  EXPECT_FALSE(b.copy_state_from(a));
  EXPECT_FALSE(b.sounding());
}

TEST(ModularVoiceExpression, TheNoteLayerAndTheExpressionLayerBendThePitch) {
  struct Case {
    const char* name;
    void (*apply)(ModularVoice&);
    double hz;
  };
  // The bend is in semitones on top of key 69, so +12 gives 880 Hz and -12 gives 220 Hz.
  const Case cases[] = {
      {"an identified start with a direct bend of 12",
       [](ModularVoice& v) { v.start_note(69, ExpressionQuad{12.0f, 0.0f, 0.0f, 0.0f}, 0.0f, 1.0f); }, 880.0},
      {"a direct bend after the start",
       [](ModularVoice& v) {
         v.start(69, 0.0f, 1.0f);
         v.set_direct_expression(ExpressionQuad{-12.0f, 0.0f, 0.0f, 0.0f});
       },
       220.0},
      {"a smoothed bend set at once",
       [](ModularVoice& v) {
         v.start(69, 0.0f, 1.0f);
         v.start_smoothed_expression(ExpressionQuad{12.0f, 0.0f, 0.0f, 0.0f});
       },
       880.0},
      {"a smoothed bend glides there", [](ModularVoice& v) {
         v.start(69, 0.0f, 1.0f);
         v.glide_smoothed_expression(ExpressionQuad{12.0f, 0.0f, 0.0f, 0.0f});
       },
       880.0},
  };
  for (const GraphPrecision precision : {GraphPrecision::LegacyF32, GraphPrecision::Binary64}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      PatchDocument document = nodes_of({{1, kPerformance}, {2, kOut}}, 2);
      document.cables = {wire(1, 0, 2, 0)};
      document.voice.envelope = AdsrSettings{0.5f, 1.0f, 1.0f, 30000.0f};
      document.signal_precision = precision;
      const auto built = build_voices(document);
      ASSERT_TRUE(built);
      ModularVoice voice = built->voice();
      Buffers buffers;
      c.apply(voice);
      // 4800 frames, a tenth of a second, give the smoothed bend time to arrive within the
      // tolerance of 1e-4, or 0.088 Hz at 880 Hz. The other cases need no such wait.
      render_frames(voice, 4800, buffers);
      EXPECT_NEAR(slot_value(voice, 0), c.hz, c.hz * 1e-4);
    }
  }
}

TEST(ModularVoiceGlide, ALegatoMoveKeepsTheEnvelopeAndTheKeptVelocity) {
  const auto built = build_voices(mono_patch(GlideLaw::Kind::Off, GlideApplication::Always));
  ASSERT_TRUE(built);
  ModularVoice voice = built->voice();
  Buffers buffers;
  HeldNote note;
  note.key = 60;
  note.velocity = 0.5f;
  voice.play_mono_note(note, 0);
  render_frames(voice, 100, buffers);
  note.key = 72;
  note.velocity = 1.0f;
  // With the legato flag the pitch moves to 72 but no new activation is counted, and the
  // keep-velocity flag leaves 0.5 in force although the note carries 1.0.
  voice.play_mono_note(note, kMonoLegato | kMonoOverlap | kMonoKeepVelocity);
  EXPECT_EQ(voice.activation_count(), 1u);
  EXPECT_EQ(voice.velocity(), 0.5f);
  EXPECT_EQ(voice.note_pitch(), 72.0f);
  // The same note without the legato and keep-velocity flags starts afresh: the activation count
  // rises to 2 and the note's own velocity of 1.0 is taken.
  voice.play_mono_note(note, kMonoOverlap);
  EXPECT_EQ(voice.activation_count(), 2u);
  EXPECT_EQ(voice.velocity(), 1.0f);
}

// The legacy return's 79-tap lowpass delays a signal by 39 graph steps,
// 19.5 output frames at x2, counted from the graph step each output frame
// is taken at (its last sub-step); counted from the frame's first sub-step
// the same output is 19 frames late, the figure the instrument's latency
// report gives for x2. Both are recorded; neither is checked against the
// other.
TEST(ModularVoiceReturn, TheLegacyReturnDelaysAnX2SignalByThirtyNineGraphSteps) {
  GraphReturn graph_return = GraphReturn::make(GraphReturnLaw::Legacy, OversamplingFactor::X2, nullptr);
  // A 1 kHz sine at the 96 kHz graph rate crosses upward every 96 steps.
  std::vector<float> out;
  for (std::size_t frame = 0; frame < 480; ++frame) {
    std::array<float, 2> sub{};
    for (std::size_t k = 0; k < 2; ++k)
      sub[k] = static_cast<float>(std::sin(2.0 * M_PI * static_cast<double>(2 * frame + k) / 96.0));
    out.push_back(graph_return.render(sub, sub, 1.0f, 1.0f)[0]);
  }
  std::vector<double> steps;
  // The first 96 frames are two full periods, or 192 graph steps, well past the 79 steps the
  // filter needs to fill.
  for (std::size_t i = 96; i + 1 < out.size(); ++i) {
    if (out[i] < 0.0f && out[i + 1] >= 0.0f) {
      // Places the crossing between two frames by a straight line. With samples of -0.02 and 0.06
      // it lies 0.02 / 0.08 = 0.25 of a frame after `i`.
      const double t = static_cast<double>(i) + out[i] / (static_cast<double>(out[i]) - out[i + 1]);
      // Output frame t is taken at graph step 2t + 1, its last sub-step, and the input crosses
      // upward at multiples of 96, so the remainder is the delay. A crossing at t = 115 gives 231,
      // and 231 mod 96 is 39.
      steps.push_back(std::fmod(2.0 * t + 1.0, 96.0));
    }
  }
  ASSERT_FALSE(steps.empty());
  for (const double d : steps) EXPECT_NEAR(d, 39.0, 0.05);
  // Recorded properties go into the test report and do not decide whether the test passes.
  RecordProperty("measured_delay_output_frames", std::to_string(steps.front() / 2.0));
  RecordProperty("reported_latency_output_frames", "19");
}

}  // namespace
}  // namespace corvina::synth
