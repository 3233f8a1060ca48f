/*
 * Tests the parts a voice is built from, mostly against a plain reference: an exact formula, the
 * standard library or a frame-by-frame loop. An envelope is configured, triggered, advanced by
 * next_level() or run(), then released until it is idle; its stage and level are public, so some
 * tests set them directly to pose a voice in mid-note. A fade multiplies its gain onto samples
 * until it reports its last frame, and run_voice_span() advances envelope and fade together. The
 * oscillator, table reader, pitch law and fast math functions are checked across their ranges and
 * at their edges.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "synth/envelope/model_envelope.hpp"
#include "synth/instruments/models/bandlimited_oscillator.hpp"
#include "synth/instruments/models/catmull_rom.hpp"
#include "synth/instruments/models/fast_pow2.hpp"
#include "synth/instruments/models/fast_sine.hpp"
#include "synth/instruments/models/pitch_law.hpp"
#include "synth/instruments/models/voice_fade.hpp"

namespace corvina::synth {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Times are in milliseconds and s is the sustain level. Configuring does not start the envelope;
// it stays idle until trigger().
ModelEnvelope envelope(float rate, float a, float d, float s, float r) {
  ModelEnvelope e;
  e.configure(rate, a, d, s, r);
  return e;
}

TEST(ModelEnvelope, HalfMillisecondAttackAt8kHzTakesFourFrames) {
  ModelEnvelope e = envelope(8000.0f, 0.5f, 150.0f, 0.7f, 250.0f);
  e.trigger();
  // 0.5 ms at 8000 Hz is 4 frames. The fourth call returns exactly 1.0 and moves the stage on at
  // once, so the peak frame still counts as part of the attack.
  for (int frame = 1; frame <= 3; ++frame) {
    EXPECT_LT(e.next_level(), 1.0f) << "frame " << frame;
    EXPECT_EQ(e.stage, EnvelopeStage::Attack);
  }
  EXPECT_EQ(e.next_level(), 1.0f);
  EXPECT_EQ(e.stage, EnvelopeStage::Decay);
}

TEST(ModelEnvelope, StagesReachTheirGoalsInTheirSampleCounts) {
  // 10 ms decay at 48 kHz is 480 samples down to the sustain level; 20 ms
  // release is about 960 samples down to silence.
  ModelEnvelope e = envelope(48000.0f, 1.0f, 10.0f, 0.5f, 20.0f);
  e.trigger();
  int frames = 0;
  // Stages change inside next_level(), so counting calls until the stage moves measures its
  // length: 1 ms of attack at 48 kHz is 48 frames.
  while (e.stage == EnvelopeStage::Attack) {
    e.next_level();
    ++frames;
  }
  EXPECT_NEAR(frames, 48, 1);
  frames = 0;
  while (e.stage == EnvelopeStage::Decay) {
    e.next_level();
    ++frames;
  }
  EXPECT_NEAR(frames, 480, 2);
  EXPECT_NEAR(e.level, 0.5f, 0.002f);
  e.release();
  frames = 0;
  while (e.stage == EnvelopeStage::Release) {
    e.next_level();
    ++frames;
  }
  EXPECT_EQ(e.stage, EnvelopeStage::Idle);
  EXPECT_EQ(e.level, 0.0f);
  // ln(0.5001 / 0.0002) / ln(10001) of the 960 samples a release from 1.0 takes.
  EXPECT_NEAR(frames, 815, 3) << "release starts from the sustain level 0.5";
}

// A held sustain of 0 is reached from below and then gives 0 for ever, while
// the level, left to the sustain step, creeps up through subnormal numbers
// for tens of seconds. The envelope ends there instead: the same output frame
// for frame, and no subnormal level.
TEST(ModelEnvelope, SustainZeroEndsWhereItsOutputReachesZero) {
  struct Case {
    float rate, attack, decay;
  } cases[] = {{48000.0f, 1.0f, 1500.0f}, {48000.0f, 1.0f, 120.0f}, {44100.0f, 1.0f, 3000.0f}, {8000.0f, 0.5f, 1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decay);
    ModelEnvelope e = envelope(c.rate, c.attack, c.decay, 0.0f, 250.0f);
    // The stage laws without the end, as the envelope ran before.
    float level = 0.0f;
    // Stages are 1 for attack, 2 for decay and 3 for sustain. The coefficients come from e, so the
    // comparison covers the stage laws and not how coefficients are derived.
    int stage = 1;
    auto unended = [&] {
      if (stage == 1) {
        level += (1.3f - level) * e.attack_coefficient;
        // The attack aims at 1.3, beyond the peak, so that it crosses the arrival level in finite
        // time; the level is then set to exactly 1.
        if (level >= kAttackArrival) level = 1.0f, stage = 2;
      } else if (stage == 2) {
        // Decay aims 0.001 below the sustain level of 0 for the same reason. It therefore ends at
        // or just under zero, and the sustain step draws it back up in ever smaller steps.
        level += (-0.001f - level) * e.decay_coefficient;
        if (level <= 0.0f) stage = 3;
      } else {
        level += (0.0f - level) * e.decay_coefficient;
      }
      // Negative levels are clamped here, so from stage 3 on the output is 0 whatever the level
      // does. That is why the envelope can end early without changing a frame.
      return level < 0.0f ? 0.0f : (level > 1.0f ? 1.0f : level);
    };
    e.trigger();
    bool unended_went_subnormal = false;
    std::int64_t ended_at = -1;
    // Forty seconds of frames give the reference time to drift into the subnormal range, which the
    // last check requires.
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(c.rate) * 40; ++i) {
      // The reference steps first, so level and stage in the checks below belong to the same frame
      // as next_level().
      const float expected = unended();
      unended_went_subnormal = unended_went_subnormal || std::fpclassify(level) == FP_SUBNORMAL;
      ASSERT_EQ(e.next_level(), expected) << "frame " << i;
      ASSERT_NE(std::fpclassify(e.level), FP_SUBNORMAL) << "frame " << i;
      if (ended_at < 0 && e.idle()) {
        ended_at = i;
        EXPECT_EQ(stage, 3) << "it ends where the sustain stage would begin";
      }
    }
    EXPECT_GE(ended_at, 0) << "the envelope ends by itself";
    EXPECT_TRUE(unended_went_subnormal) << "the case shows the drift it ends";
  }
}

TEST(ModelEnvelope, SustainOnePassesToSustainOnFirstDecayStep) {
  ModelEnvelope e = envelope(8000.0f, 0.5f, 150.0f, 1.0f, 250.0f);
  e.trigger();
  while (e.stage == EnvelopeStage::Attack) e.next_level();
  // The last attack call only enters Decay. One decay step from 1.0 towards a goal just below it
  // already passes a sustain level of 1.
  e.next_level();
  EXPECT_EQ(e.stage, EnvelopeStage::Sustain);
}

TEST(ModelEnvelope, RetriggerInReleaseClimbsFromWhereItWas) {
  ModelEnvelope e = envelope(48000.0f, 5.0f, 150.0f, 0.7f, 250.0f);
  e.stage = EnvelopeStage::Release;
  e.level = 0.4f;
  // Triggering changes the stage but keeps the level; a restart from 0 would cut the sound
  // abruptly. A 5 ms attack spans 240 frames at 48 kHz, so the first step up is small.
  e.trigger();
  EXPECT_EQ(e.stage, EnvelopeStage::Attack);
  const float first = e.next_level();
  EXPECT_GT(first, 0.4f);
  EXPECT_LT(first, 0.45f);
}

TEST(ModelEnvelope, ReleaseAndClear) {
  ModelEnvelope e = envelope(48000.0f, 5.0f, 150.0f, 0.7f, 250.0f);
  e.release();
  EXPECT_EQ(e.stage, EnvelopeStage::Idle) << "an idle envelope stays idle";
  e.trigger();
  e.next_level();
  e.clear();
  EXPECT_EQ(e.stage, EnvelopeStage::Idle);
  EXPECT_EQ(e.level, 0.0f);
}

struct ConfigureCase {
  std::string name;
  float attack, decay, sustain, release;
  float want_attack, want_decay, want_sustain, want_release;
  friend void PrintTo(const ConfigureCase& c, std::ostream* os) { *os << c.name; }
};

class EnvelopeConfigure : public ::testing::TestWithParam<ConfigureCase> {};

TEST_P(EnvelopeConfigure, RepairsValues) {
  const auto& c = GetParam();
  ModelEnvelope e;
  // Posing a sounding voice before configure() lets the later checks tell keeping the state from
  // resetting it.
  e.stage = EnvelopeStage::Sustain;
  e.level = 0.3f;
  e.configure(48000.0f, c.attack, c.decay, c.sustain, c.release);
  EXPECT_EQ(e.attack_ms, c.want_attack);
  EXPECT_EQ(e.decay_ms, c.want_decay);
  EXPECT_EQ(e.sustain, c.want_sustain);
  EXPECT_EQ(e.release_ms, c.want_release);
  EXPECT_EQ(e.stage, EnvelopeStage::Sustain) << "configuring keeps the stage";
  EXPECT_EQ(e.level, 0.3f) << "configuring keeps the level";
  // Each step moves the level by this fraction of the distance to its goal. Above 1 it would
  // overshoot, below 0 it would run away from the goal, and a NaN would stick in the level.
  for (float coefficient : {e.attack_coefficient, e.decay_coefficient, e.release_coefficient}) {
    EXPECT_TRUE(std::isfinite(coefficient) && coefficient >= 0.0f && coefficient <= 1.0f) << coefficient;
  }
}

// Non-finite times take the default and not a bound: an infinite decay becomes 150 ms, while the
// finite 1e9 becomes 20000 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvelopeConfigure,
    ::testing::Values(ConfigureCase{"non_finite_defaults", kNaN, kInf, -kInf, kNaN, 5.0f, 150.0f, 0.7f, 250.0f},
                      ConfigureCase{"below_range", 0.0f, 0.0f, -1.0f, 0.0f, 0.5f, 1.0f, 0.0f, 2.0f},
                      ConfigureCase{"above_range", 1e9f, 1e9f, 2.0f, 1e9f, 20000.0f, 20000.0f, 1.0f, 30000.0f}),
    [](const auto& info) { return info.param.name; });

TEST(PitchLaw, CentsShiftTheKeyAndBadValuesAreRepaired) {
  EXPECT_FLOAT_EQ(pitch_law::frequency(pitch_law::note_number(69, 0.0f)), 440.0f);
  EXPECT_FLOAT_EQ(pitch_law::frequency(pitch_law::note_number(60, 100.0f)),
                  pitch_law::frequency(pitch_law::note_number(61, 0.0f)));
  EXPECT_EQ(pitch_law::note_number(60, kNaN), 60.0f);
  EXPECT_EQ(pitch_law::note_number(60, kInf), 60.0f);
  // NaN falls back to note 69, which is 440 Hz. Notes are limited to -150 to 150, and the upper
  // end gives 440 * 2^((150 - 69) / 12), about 47359 Hz.
  EXPECT_FLOAT_EQ(pitch_law::frequency(kNaN), 440.0f);
  EXPECT_NEAR(pitch_law::frequency(1000.0f), 47359.285f, 0.01f);
  EXPECT_EQ(pitch_law::frequency(1000.0f), pitch_law::frequency(150.0f));
  EXPECT_EQ(pitch_law::frequency(-1000.0f), pitch_law::frequency(-150.0f));
}

struct OscillatorCase {
  std::string name;
  OscillatorShape shape;
  float increment;
  float pulse_width;
  friend void PrintTo(const OscillatorCase& c, std::ostream* os) { *os << c.name; }
};

class OscillatorRange : public ::testing::TestWithParam<OscillatorCase> {};

TEST_P(OscillatorRange, StaysWithinUnitRange) {
  const auto& c = GetParam();
  BandlimitedOscillator osc;
  osc.shape = c.shape;
  osc.increment = c.increment;
  osc.pulse_width = c.pulse_width;
  float lo = 0.0f, hi = 0.0f;
  // At the slowest increment, 0.001 of a cycle per sample, this covers 20 cycles. The phase must
  // be back below 1 after each step, even with an increment of 0.41.
  for (int i = 0; i < 20000; ++i) {
    const float v = osc.next_sample();
    ASSERT_TRUE(std::isfinite(v));
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    ASSERT_GE(osc.phase, 0.0f);
    ASSERT_LT(osc.phase, 1.0f);
  }
  EXPECT_GE(lo, -1.0f);
  EXPECT_LE(hi, 1.0f);
  EXPECT_LT(lo, -0.1f) << "the shape swings both ways";
  EXPECT_GT(hi, 0.1f);
}

// pulse_high moves 0.41 of a cycle per sample with a pulse only 0.3 wide, so one step can jump
// across the whole pulse, and the output must still stay within the unit range.
INSTANTIATE_TEST_SUITE_P(
    Shapes, OscillatorRange,
    ::testing::Values(OscillatorCase{"sine", OscillatorShape::Sine, 0.01f, 0.5f},
                      OscillatorCase{"saw_low", OscillatorShape::Saw, 0.001f, 0.5f},
                      OscillatorCase{"saw_high", OscillatorShape::Saw, 0.37f, 0.5f},
                      OscillatorCase{"pulse_narrow", OscillatorShape::Pulse, 0.013f, 0.05f},
                      OscillatorCase{"pulse_high", OscillatorShape::Pulse, 0.41f, 0.3f},
                      // A slow triangle drives its integrator to its ±2 bound.
                      OscillatorCase{"triangle_slow", OscillatorShape::Triangle, 0.002f, 0.5f},
                      OscillatorCase{"triangle_fast", OscillatorShape::Triangle, 0.2f, 0.5f}),
    [](const auto& info) { return info.param.name; });

TEST(BandlimitedOscillator, SawEdgeIsSmoothed) {
  const float dt = 0.1f;
  BandlimitedOscillator osc;
  osc.shape = OscillatorShape::Saw;
  osc.increment = dt;
  osc.phase = 0.02f;  // just after the wrap
  // next_sample() computes from the phase as set and advances it afterwards, so each probe reads a
  // known point. Both edge probes lie 0.02 from the wrap, inside one step of 0.1, where smoothing
  // applies.
  const float after = osc.next_sample();
  EXPECT_GT(after, -0.9f) << "a naive saw would give 2t - 1 = -0.96";
  osc.phase = 0.98f;  // just before the wrap
  const float before = osc.next_sample();
  EXPECT_LT(before, 0.9f) << "a naive saw would give 0.96";
  osc.phase = 0.5f;
  EXPECT_FLOAT_EQ(osc.next_sample(), 0.0f) << "away from the edge the saw is untouched";
}

TEST(CatmullRom, ExactAtWholePositionsAndClampedAtTheEnds) {
  const std::vector<float> table{0.5f, -1.0f, 2.0f, 0.25f, 3.0f};
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(catmull_rom::read(table, static_cast<double>(i)), table[i]) << i;
  }
  // The last index is 4, so 5.0 and 7.6 read the last entry, while negative and NaN positions read
  // the first. 1e300 fits no integer type, so a position has to be limited before it becomes an
  // index.
  EXPECT_EQ(catmull_rom::read(table, 5.0), 3.0f);
  EXPECT_EQ(catmull_rom::read(table, 7.6), 3.0f);
  EXPECT_EQ(catmull_rom::read(table, -4.0), 0.5f);
  EXPECT_EQ(catmull_rom::read(table, std::numeric_limits<double>::quiet_NaN()), 0.5f);
  EXPECT_EQ(catmull_rom::read(table, 1e300), 3.0f);
  const std::vector<float> one{0.75f};
  EXPECT_EQ(catmull_rom::read(one, 0.5), 0.75f);
}

TEST(CatmullRom, ReproducesAStraightLineBetweenPoints) {
  const std::vector<float> ramp{0.0f, 1.0f, 2.0f, 3.0f, 4.0f};
  // Both positions have two table entries on either side, such as 0 to 3 around 1.5, so the
  // clamping at the ends plays no part in the four-point read.
  EXPECT_FLOAT_EQ(catmull_rom::read(ramp, 1.5), 1.5f);
  EXPECT_FLOAT_EQ(catmull_rom::read(ramp, 2.25), 2.25f);
}

TEST(VoiceFade, FallsSixtyDecibelsInThreeMilliseconds) {
  VoiceFade fade;
  fade.coefficient = VoiceFade::coefficient_for(48000.0f);
  fade.begin_from_full();
  int frames = 0;
  float l = 1.0f, r = 1.0f;
  // apply() scales both samples in place and returns true on the fade's last frame, which the loop
  // does not count. The samples are set back to 1 so that each call gets the same input. 3 ms at
  // 48 kHz is 144 frames.
  while (!fade.apply(l, r)) {
    ++frames;
    l = r = 1.0f;
    ASSERT_LT(frames, 1000);
  }
  EXPECT_NEAR(frames, 144, 1);
  EXPECT_FALSE(fade.active);
  // The gain returns to 1 so that it cannot attenuate what the voice plays next.
  EXPECT_EQ(fade.gain, 1.0f);
  // Rates below 8000 Hz are treated as 8000 Hz.
  EXPECT_EQ(VoiceFade::coefficient_for(1000.0f), VoiceFade::coefficient_for(8000.0f));
}

// Span-wise rendering leans on run() giving next_level()'s frames exactly,
// across every stage change, and on the span stopping where the
// frame-by-frame loop stops.
TEST(ModelEnvelope, RunGivesTheFramesOfNextLevelThroughEveryStage) {
  struct Case {
    const char* name;
    float attack_ms, decay_ms, sustain, release_ms;
    int release_at;  // frame of the note-off, -1 for none
    bool start_idle;
  };
  for (const Case c : {Case{"attack, decay, sustain", 1.0f, 5.0f, 0.6f, 10.0f, -1, false},
                       Case{"decay to silence ends", 0.5f, 3.0f, 0.0f, 10.0f, -1, false},
                       Case{"release ends", 1.0f, 2.0f, 0.5f, 4.0f, 400, false},
                       Case{"release from the attack", 20.0f, 5.0f, 0.5f, 3.0f, 100, false},
                       Case{"idle", 1.0f, 5.0f, 0.6f, 10.0f, -1, true}}) {
    ModelEnvelope frame_by_frame;
    frame_by_frame.configure(48000.0f, c.attack_ms, c.decay_ms, c.sustain, c.release_ms);
    if (!c.start_idle) frame_by_frame.trigger();
    // Copied after trigger(), so both forms start from the same state.
    ModelEnvelope spans = frame_by_frame;
    std::size_t expected_idle = 0;
    bool was_idle = frame_by_frame.idle();
    for (std::size_t at = 0; at < 6000; at += 37) {  // spans of 37 cross every stage change
      // Finds the span that contains the release frame and releases at its start, since a note-off
      // cannot fall inside one run() call. Frame 400 lies in the span 370 to 406, so both forms
      // release at 370.
      if (c.release_at >= 0 && at <= std::size_t(c.release_at) && std::size_t(c.release_at) < at + 37) {
        // note-off lands on the span's start in both forms
        frame_by_frame.release();
        spans.release();
        was_idle = frame_by_frame.idle();
      }
      // run() returns the frames up to and including the one that turned idle: 37 if the envelope
      // keeps sounding, 0 if it was idle before the span.
      expected_idle = was_idle ? 0 : 37;
      std::vector<float> levels(37);
      for (std::size_t i = 0; i < 37; ++i) {
        levels[i] = frame_by_frame.next_level();
        if (!was_idle && frame_by_frame.idle()) {
          expected_idle = i + 1;
          was_idle = true;
        }
      }
      std::vector<float> run(37);
      EXPECT_EQ(spans.run(run.data(), 37), expected_idle) << c.name << " at " << at;
      ASSERT_EQ(run, levels) << c.name << " at " << at;
      // The state must match exactly as well, or the next span would start from a different point.
      ASSERT_EQ(spans.level, frame_by_frame.level) << c.name;
      ASSERT_EQ(spans.stage, frame_by_frame.stage) << c.name;
    }
  }
}

TEST(VoiceFade, SpanStopsOnTheFadesLastFrameAndKeepsTheEnvelopeThere) {
  ModelEnvelope envelope;
  envelope.configure(48000.0f, 1.0f, 5.0f, 0.6f, 10.0f);
  envelope.trigger();
  VoiceFade fade;
  fade.coefficient = VoiceFade::coefficient_for(48000.0f);
  ModelEnvelope reference = envelope;
  VoiceFade reference_fade = fade;
  std::vector<float> levels(256), gains(256);
  // Starts as true, so the first call has to write false for the check to hold.
  bool faded_out = true;
  EXPECT_EQ(run_voice_span(envelope, fade, levels.data(), gains.data(), 256, faded_out), 256u);
  EXPECT_FALSE(faded_out);
  for (std::size_t i = 0; i < 256; ++i) {
    ASSERT_EQ(levels[i], reference.next_level());
    ASSERT_EQ(gains[i], 1.0f);
  }
  fade.begin_from_full();
  reference_fade.begin_from_full();
  // The span stops early: 144 fading frames and the final one make about 145 of the 256 asked for.
  const std::size_t n = run_voice_span(envelope, fade, levels.data(), gains.data(), 256, faded_out);
  EXPECT_TRUE(faded_out);
  EXPECT_NEAR(double(n), 145.0, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(levels[i], reference.next_level());
    float g = 1.0f;
    EXPECT_EQ(reference_fade.apply(g), i + 1 == n);
    ASSERT_EQ(gains[i], g);
  }
  EXPECT_EQ(envelope.level, reference.level) << "the envelope stops with the fade";
  EXPECT_FALSE(fade.active);
}

}  // namespace
}  // namespace corvina::synth

namespace corvina::synth {
namespace {

TEST(FastPow2, PowersAndTangentsStayWithinAFewUlps) {
  float worst_pow = 0.0f;
  // The error is relative and measured against double precision. The four lanes hold the same
  // argument, so lane 0 stands for them. The bound of 5e-7 is about four times the float epsilon.
  for (float x = -19.0f; x <= 12.0f; x += 0.00731f) {
    const fast_sine::f32x4 y = fast_pow2::exp2(fast_sine::splat(x));
    worst_pow = std::max(worst_pow, static_cast<float>(std::fabs(y[0] / std::exp2(double(x)) - 1.0)));
  }
  EXPECT_LT(worst_pow, 5e-7f);
  EXPECT_EQ(fast_pow2::exp2(fast_sine::splat(3.0f))[0], 8.0f);
  float worst_tan = 0.0f;
  // Starts above 0, where a relative error would divide by zero, and ends below pi / 2, where the
  // tangent has its pole.
  for (float x = 0.0005f; x <= 1.4138f; x += 0.000913f) {
    const fast_sine::f32x4 y = fast_pow2::tan(fast_sine::splat(x));
    worst_tan = std::max(worst_tan, static_cast<float>(std::fabs(y[0] / std::tan(double(x)) - 1.0)));
  }
  EXPECT_LT(worst_tan, 1e-6f);
}

TEST(FastSine, MatchesTheLibrarySineOverTheOperatorRange) {
  double worst = 0.0;
  // The error is absolute because the sine passes through zero, where a relative one would blow
  // up.
  for (double x = -60.0; x <= 60.0; x += 0.001234) worst = std::max(worst, std::fabs(fast_sine::sin(x) - std::sin(x)));
  EXPECT_LT(worst, 1e-10);
  EXPECT_EQ(fast_sine::sin(0.0), 0.0);
  EXPECT_TRUE(std::isnan(fast_sine::sin(std::numeric_limits<double>::quiet_NaN())));
}

TEST(FastSine, TurnsMatchTheLibrarySineInSinglePrecision) {
  float worst = 0.0f;
  for (int i = 0; i < 100000; i += 4) {
    fast_sine::f32x4 phase;
    // One turn is a phase of 1. Four different phases in a vector would expose swapped lanes.
    for (int lane = 0; lane < 4; ++lane) phase[lane] = static_cast<float>(i + lane) / 100000.0f;
    const fast_sine::f32x4 s = fast_sine::sin_turns(phase);
    for (int lane = 0; lane < 4; ++lane) {
      // The expected value starts from the phase already rounded to float, so that rounding is not
      // charged to sin_turns().
      const float expected = static_cast<float>(std::sin(2.0 * std::numbers::pi * static_cast<double>(phase[lane])));
      worst = std::max(worst, std::fabs(s[lane] - expected));
    }
  }
  EXPECT_LT(worst, 3e-7f);
}

}  // namespace
}  // namespace corvina::synth
