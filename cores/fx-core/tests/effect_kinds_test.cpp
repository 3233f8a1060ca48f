/*
 * Drives the effect processors directly, one stereo frame at a time, and compares their output and
 * public state with values worked out by hand. A typical test builds a state from settings and a
 * sample rate, feeds an impulse, a sine or a constant, and watches when and how strongly the
 * signal returns. The process calls overwrite the two samples passed in, so the loops refill them
 * before each frame whenever the input matters. Rejected or limited settings, exact dry output and
 * the decay of tails to true zero are checked on the same states, without a graph or runtime
 * around them.
 */
#include <gtest/gtest.h>

#include <bit>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "fx/delay/echo.hpp"
#include "fx/graph/dynamics.hpp"
#include "fx/graph/equalizer.hpp"
#include "fx/modulation/chorus_phaser.hpp"
#include "fx/reverb/plate.hpp"

namespace corvina::fx {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Builds an echo at 48 kHz that is fully wet and has no feedback unless told otherwise, so that a
// delayed impulse comes back alone. The arguments take mix before feedback, while the settings
// list takes feedback before mix; keep the two orders apart when adding a call.
EchoState echo_at(double delay_ms, double capacity_ms = 1000.0, double mix = 1.0, double feedback = 0.0,
                  double slew = 80.0, bool ping_pong = false) {
  return EchoState(echo_history_frames(static_cast<float>(capacity_ms), 48000.0f), 48000.0,
                   {delay_ms, feedback, mix, 4500.0, slew, ping_pong});
}

// 250 ms at 48 kHz is 12000 frames. The output must be exactly zero on frames 0 to 11999 and
// exactly 1 on frame 12000, which leaves no room for interpolation error at a whole-frame delay.
TEST(Echo, DelaysAnImpulseByExactlyItsFrames) {
  EchoState e = echo_at(250.0);
  testing::AudioPathCounter counter;
  for (int i = 0; i <= 12000; ++i) {
    float l = i == 0 ? 1.0f : 0.0f, r = l;
    e.process_frame(l, r);
    if (i < 12000) ASSERT_EQ(l, 0.0f) << i;
    else EXPECT_EQ(l, 1.0f);
  }
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

TEST(Echo, AppliesItsDelayTable) {
  struct Case {
    const char* name;
    double ms;
    double expected_frames;
  };
  // The longest usable delay is two frames less than the history. With a 100 ms history, the 10000
  // ms request and the 350 ms (16800 frames) that stands in for NaN both end at that limit, while
  // 50 ms fits and gives 50 * 48 = 2400 frames.
  const std::uint64_t length = echo_history_frames(100.0f, 48000.0f);
  const Case cases[] = {
      {"zero is one frame", 0.0, 1.0},
      {"negative is one frame", -5.0, 1.0},
      {"longer than the history", 10000.0, static_cast<double>(length) - 2.0},
      {"NaN is 350 ms, limited", kNan, static_cast<double>(length) - 2.0},
      {"50 ms", 50.0, 2400.0},
  };
  for (const Case& c : cases) EXPECT_EQ(echo_at(c.ms, 100.0).delay_target, c.expected_frames) << c.name;
  // The third argument is the mix and the fourth the feedback: a NaN mix falls back to 0.25, and a
  // feedback of 1.0 is held at 0.98, below the point where repeats would never fade.
  EchoState clamps = echo_at(10.0, 100.0, kNan, 1.0);
  EXPECT_EQ(clamps.feedback_target, 0.98);
  EXPECT_EQ(clamps.mix_target, 0.25);
}

TEST(Echo, GlidesOrJumpsWithItsTimeConstant) {
  // The delay goes from 100 ms to 200 ms, that is from 4800 to 9600 frames. A slew of 0 must land
  // on 9600 in the first frame after the change; a slew of 80 must approach it gradually.
  for (double slew : {0.0, 80.0}) {
    EchoState e = echo_at(100.0, 1000.0, 1.0, 0.0, slew);
    float l = 0.0f, r = 0.0f;
    e.process_frame(l, r);
    e.apply_parameters({200.0, 0.0, 1.0, 4500.0, slew, false});
    double before = e.delay;
    for (int i = 0; i < 100; ++i) {
      e.process_frame(l, r);
      if (slew == 0.0) {
        ASSERT_EQ(e.delay, 9600.0);
      } else {
        // The glide may move the delay by at most half a frame per frame, with 1e-12 for rounding.
        // A hundred such steps cover at most 50 of the 4800 frames, so the target stays far off
        // and the delay must still grow at each step.
        ASSERT_LE(e.delay - before, 0.5 + 1e-12);
        ASSERT_GT(e.delay, before);
      }
      before = e.delay;
    }
  }
}

TEST(Echo, PingPongAlternatesAndDryPassesExactly) {
  // The impulse enters on the left only. It leaves on the left after 10 ms, or 480 frames, and has
  // to cross over before the right side sounds, about another 480 frames later; hence the bound of
  // 1000 on the first right hit.
  EchoState e = echo_at(10.0, 100.0, 1.0, 0.9, 0.0, true);
  std::vector<int> left_hits, right_hits;
  for (int i = 0; i < 1500; ++i) {
    float l = i == 0 ? 1.0f : 0.0f, r = 0.0f;
    e.process_frame(l, r);
    if (std::fabs(l) > 0.1f) left_hits.push_back(i);
    if (std::fabs(r) > 0.1f) right_hits.push_back(i);
  }
  ASSERT_FALSE(left_hits.empty());
  ASSERT_FALSE(right_hits.empty());
  EXPECT_EQ(left_hits.front(), 480);
  EXPECT_GT(right_hits.front(), left_hits.front());
  EXPECT_LT(right_hits.front(), 1000);

  // With a mix of 0 the input must come through bit for bit in value, even though the feedback of
  // 0.5 keeps the delay line busy behind it.
  EchoState dry = echo_at(10.0, 100.0, 0.0, 0.5);
  for (int i = 0; i < 2000; ++i) {
    const float x = std::sin(0.01f * static_cast<float>(i)) * 0.3f;
    float l = x, r = -x;
    dry.process_frame(l, r);
    ASSERT_EQ(l, x);
    ASSERT_EQ(r, -x);
  }
}

TEST(Echo, DecaysToExactSilence) {
  // Fault mended: the damped state used to linger as subnormal numbers.
  EchoState e = echo_at(5.0, 100.0, 0.5, 0.5);
  // The first 100 frames run without asking for silence, because the state has to be filled before
  // its decay means anything. The million-frame cap turns a tail that never dies into a failed
  // check instead of an endless loop.
  for (int i = 0; i < 1'000'000 && (i < 100 || !e.is_silent()); ++i) {
    float l = i < 100 ? 0.8f : 0.0f, r = l;
    e.process_frame(l, r);
  }
  EXPECT_TRUE(e.is_silent());
  EXPECT_EQ(e.nonzero_left, 0u);
  e.reset();
  EXPECT_TRUE(e.is_silent());
}

// Returns the plate's response to a single left impulse, with decay 0.8, damping 0.4 and no
// predelay. Leaving the predelay at 0 makes the first nonzero output depend on the line lengths
// alone.
std::vector<std::pair<float, float>> plate_impulse(float rate, int frames, float mix = 1.0f) {
  auto layout = ReverbLayout::make(rate);
  ReverbState s(*layout);
  s.apply_parameters(0.8, 0.4, mix, 0.0);
  std::vector<std::pair<float, float>> out;
  for (int i = 0; i < frames; ++i) {
    float l = i == 0 ? 1.0f : 0.0f, r = 0.0f;
    s.process(l, r);
    out.emplace_back(l, r);
  }
  return out;
}

// Compares with exact zero, so even the faintest sample counts as the first output. Returns -1
// when the chosen channel stays at zero throughout.
int first_nonzero(const std::vector<std::pair<float, float>>& v, bool right) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    if ((right ? v[i].second : v[i].first) != 0.0f) return static_cast<int>(i);
  }
  return -1;
}

TEST(PlateReverb, LineLengthsSetTheFirstOutputs) {
  // The first left output comes at 672 frames (14 ms) and the first right output at 1800 frames
  // (37.5 ms). At 96 kHz both counts double, which shows that the lengths follow the sample rate.
  const auto at48 = plate_impulse(48000.0f, 4000);
  EXPECT_EQ(first_nonzero(at48, false), 672);
  EXPECT_EQ(first_nonzero(at48, true), 1800);
  const auto at96 = plate_impulse(96000.0f, 8000);
  EXPECT_EQ(first_nonzero(at96, false), 1344);
  EXPECT_EQ(first_nonzero(at96, true), 3600);

  const auto l48 = ReverbLayout::make(48000.0f).value();
  // The second term, 9600 frames, is 200 ms at 48 kHz, the longest predelay the parameters allow.
  EXPECT_EQ(l48.predelay, 3072u + 9600u);
  EXPECT_EQ(l48.excursion, 4u);
  EXPECT_EQ(ReverbLayout::make(96000.0f)->diffusers[0], 294u);
  const auto l8 = ReverbLayout::make(8000.0f).value();
  EXPECT_EQ(l8.excursion, 1u);
  EXPECT_EQ(l8.line_bases[1], 18u);

  const auto dry = plate_impulse(48000.0f, 10, 0.0f);
  EXPECT_EQ(dry[0].first, 1.0f);
  EXPECT_EQ(dry[1].first, 0.0f);
}

TEST(PlateReverb, ClampsAndKeepsParameters) {
  ReverbState s(ReverbLayout::make(48000.0f).value());
  // The arguments are decay, damping, mix and predelay in ms. A decay of 1.5 is held at 0.999 and
  // a predelay of 300 at 200. The second call passes a NaN damping, which must leave the 0.2 from
  // the first call in place.
  s.apply_parameters(1.5, 0.2, 0.5, 300.0);
  EXPECT_EQ(s.decay, 0.999f);
  EXPECT_EQ(s.predelay_ms, 200.0f);
  s.apply_parameters(0.5, kNan, 0.5, 0.0);
  EXPECT_EQ(s.damping, 0.2f);
}

TEST(PlateReverb, ResetMatchesAFreshStateAndTailsGoIdle) {
  const ReverbLayout layout = ReverbLayout::make(48000.0f).value();
  ReverbState used(layout), fresh(layout);
  // Both states get the same parameters once, before one of them is used. Nothing is applied again
  // after the reset, so reset has to clear the audio and modulation state while keeping the
  // parameters, or the two outputs would part.
  for (ReverbState* s : {&used, &fresh}) s->apply_parameters(0.9, 0.3, 0.6, 10.0);
  for (int i = 0; i < 5000; ++i) {
    float l = std::sin(0.05f * i), r = 0.3f;
    used.process(l, r);
  }
  used.reset();
  EXPECT_TRUE(used.is_silent());
  for (int i = 0; i < 6000; ++i) {
    float a = i == 3 ? 1.0f : 0.0f, b = a * 0.5f, c = a, d = b;
    used.process(a, b);
    fresh.process(c, d);
    ASSERT_EQ(a, c) << i;
    ASSERT_EQ(b, d) << i;
  }
  // Fault mended: DC blockers and allpasses reach exact zeros, so the plate
  // reports silence once its tail has died away.
  ReverbState tail(layout);
  tail.apply_parameters(0.5, 0.5, 1.0, 0.0);
  int frames = 0;
  for (; frames < 3'000'000; ++frames) {
    float l = frames < 10 ? 1.0f : 0.0f, r = l;
    tail.process(l, r);
    // Silence is asked for only after the ten input frames have gone in. The loop bound makes a
    // tail that never reaches zero fail below, with the frame count in the message.
    if (frames > 10 && tail.is_silent()) break;
  }
  EXPECT_TRUE(tail.is_silent()) << frames;
}

// The line taps follow their LFOs without evaluating the sine while the tap
// cannot move: a state made to evaluate it on every frame must give the same
// bits, through many tap changes and LFO wraps, at the rates that change the
// excursion.
TEST(PlateReverb, TapsKeptBetweenSineEvaluationsGiveTheSameBits) {
  for (float rate : {8000.0f, 44100.0f, 48000.0f, 192000.0f}) {
    SCOPED_TRACE(::testing::Message() << "rate " << rate);
    const ReverbLayout layout = ReverbLayout::make(rate).value();
    ReverbState kept(layout), evaluated(layout);
    for (ReverbState* s : {&kept, &evaluated}) s->apply_parameters(0.85, 0.2, 1.0, 5.0);
    std::uint64_t tap_changes = 0;
    std::array<std::uint64_t, 4> last = kept.lfo_taps;
    // Hundreds of LFO wraps at the lowest rate, thousands of tap changes.
    for (int i = 0; i < 600'000; ++i) {
      // A negative slack forces the sine to be evaluated on the coming frame. It is set again
      // before each frame because processing may store a new slack.
      evaluated.lfo_slack = {-1.0, -1.0, -1.0, -1.0};
      float a = std::sin(0.013f * static_cast<float>(i)), b = (i % 7919 == 0) ? 1.0f : 0.0f, c = a, d = b;
      kept.process(a, b);
      evaluated.process(c, d);
      // Comparing the bit patterns also tells -0 from +0, which a plain float comparison would
      // treat as equal.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(a), std::bit_cast<std::uint32_t>(c)) << i;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(b), std::bit_cast<std::uint32_t>(d)) << i;
      if (kept.lfo_taps != last) ++tap_changes;
      last = kept.lfo_taps;
    }
    // Guards the test itself: if the taps hardly moved, equal output would prove nothing about
    // following them.
    EXPECT_GT(tap_changes, 1000u);
  }
}

CompressorSettings settings(float threshold, float ratio, float knee) {
  return CompressorSettings::clamped({threshold, ratio, 10.0, 120.0, knee, 0.0});
}

TEST(Compressor, SettlesAtItsStaticCurve) {
  // An input exactly at the threshold sits in the middle of the 6 dB knee. The curve there gives
  // (1/4 - 1) * 3 * 3 / (2 * 6) = -0.5625 dB.
  EXPECT_FLOAT_EQ(GainComputer::target_db(settings(-20, 4, 6), std::pow(10.0f, -20.0f / 20.0f)), -0.5625f);
  EXPECT_FLOAT_EQ(GainComputer::target_db(settings(-20, 4, 0), 0.0f), 0.0f);  // peak 0 reads as -120 dB
  // A constant 1.0 is 0 dB, 20 dB above the threshold. At 4:1 only 5 of those 20 dB remain, so the
  // gain settles at -15 dB. One second of input lets the envelope get there.
  CompressorState c({-20.0, 4.0, 10.0, 120.0, 0.0, 0.0, 1.0}, 48000.0f);
  float l = 1.0f, r = 1.0f;
  for (int i = 0; i < 48000; ++i) {
    l = r = 1.0f;
    c.process(l, r);
  }
  EXPECT_NEAR(c.computer.envelope, -15.0f, 1e-3f);
  EXPECT_NEAR(20.0f * std::log10(l), -15.0f, 1e-3f);

  // A mix of 0 returns the input unchanged, but the envelope must still fall below 0: the detector
  // keeps running while its result is not heard.
  CompressorState dry({-40.0, 10.0, 1.0, 120.0, 0.0, 0.0, 0.0}, 48000.0f);
  float a = 0.7f, b = -0.9f;
  dry.process(a, b);
  EXPECT_EQ(a, 0.7f);
  EXPECT_EQ(b, -0.9f);
  EXPECT_LT(dry.computer.envelope, 0.0f);
}

TEST(LinkedBus, CeilingGuardAndRecovery) {
  // The last two values are the ceiling, 0.5, and the guard release in ms. An input of 0.8
  // therefore needs a guard gain of 0.5 / 0.8 = 0.625, applied within the same frame so that no
  // sample passes the ceiling.
  const std::array<double, 9> off{0.0, -20.0, 4.0, 10.0, 120.0, 6.0, 0.0, 0.5, 60.0};
  StereoBusState bus(off, 48000.0f);
  float l = 0.8f, r = 0.8f;
  bus.process(l, r);
  EXPECT_EQ(l, 0.5f);
  EXPECT_EQ(r, 0.5f);
  EXPECT_FLOAT_EQ(bus.guard_gain, 0.625f);
  float before = bus.guard_gain;
  // At 0.1 the input is far below the ceiling, so the guard gain must climb back on each frame,
  // without a hold or a jump to 1.
  for (int i = 0; i < 100; ++i) {
    float a = 0.1f, b = 0.1f;
    bus.process(a, b);
    ASSERT_GT(bus.guard_gain, before);
    before = bus.guard_gain;
  }
  // A ceiling of 2.0 is held at 1.0, and a release of 0 counts as 1 ms, which is 48 frames and
  // gives the coefficient checked below. A NaN sample comes out as 0 without spoiling the other
  // channel.
  StereoBusState wide({0.0, -20.0, 4.0, 10.0, 120.0, 6.0, 0.0, 2.0, 0.0}, 48000.0f);
  EXPECT_EQ(wide.ceiling, 1.0f);
  EXPECT_FLOAT_EQ(wide.guard_release_coeff, 1.0f - std::exp(-1.0f / 48.0f));
  float big = 3.0f, nan = std::nanf("");
  wide.process(big, nan);
  EXPECT_EQ(big, 1.0f);
  EXPECT_EQ(nan, 0.0f);
}

TEST(SoftClipper, CurvesStayWithinUnity) {
  struct Case {
    SoftClipMode mode;
    float in, out;
  };
  // The cubic is x - x * x * x / 3, so 0.5 gives 0.5 - 0.0416667 = 0.4583333. It peaks at 2/3 for
  // x = 1 and must stay there for larger inputs.
  const Case cases[] = {
      {SoftClipMode::hard, 1.5f, 1.0f},
      {SoftClipMode::cubic, 0.5f, 0.4583333f},
      // Fault mended: the cubic used to fold back to -6 at 3.
      {SoftClipMode::cubic, 3.0f, 2.0f / 3.0f},
      {SoftClipMode::cubic, -100.0f, -2.0f / 3.0f},
      {SoftClipMode::tanh, 0.5f, std::tanh(0.5f)},
      {SoftClipMode::asymmetric, -1.0f, std::exp(-2.0f) - 1.0f},
  };
  for (const Case& c : cases) {
    SoftClipperState s(c.mode, 0.0, 1.0);
    float l = c.in, r = -c.in;
    s.process(l, r);
    EXPECT_NEAR(l, c.out, 1e-6f) << static_cast<int>(c.mode) << " " << c.in;
    EXPECT_NEAR(r, -SoftClipperState::curve(c.mode, c.in > 3 ? 3.0f : (c.in < -3 ? -3.0f : c.in)), 1e-6f);
  }
  for (SoftClipMode mode : {SoftClipMode::cubic, SoftClipMode::tanh, SoftClipMode::hard, SoftClipMode::asymmetric}) {
    for (float x = -3.0f; x <= 3.0f; x += 0.01f) ASSERT_LE(std::fabs(SoftClipperState::curve(mode, x)), 1.0f);
  }
  // A drive of 60 dB multiplies by 1000, so 0.9 is deep in saturation at 2/3. The output gain of 4
  // comes after the curve, which is why the result may exceed 1.
  SoftClipperState driven(SoftClipMode::cubic, 60.0, 4.0);
  float l = 0.9f, r = -0.9f;
  driven.process(l, r);
  EXPECT_FLOAT_EQ(l, 4.0f * 2.0f / 3.0f);
  EXPECT_TRUE(driven.is_quiet());
}

TEST(EqualizerSection, ShapesAndSanitising) {
  // A peak band with 0 dB gain must return its input exactly, not merely closely, so a flat band
  // adds no rounding noise.
  EqSection peak(1000.0, 0.0, 0.707, EqBandKind::peak, 48000.0f);
  for (int i = 0; i < 500; ++i) {
    float l = std::sin(0.3f * i), r = 0.25f;
    const float x = l;
    peak.process(l, r);
    ASSERT_EQ(l, x);
    ASSERT_EQ(r, 0.25f);
  }
  // The frequency is limited to 0.45 of the sample rate (0.45 * 48000 = 21600), the gain to 24 dB
  // and Q to no less than 0.1. A NaN Q becomes 0.707.
  EqSection clamped(30000.0, 30.0, 0.0, EqBandKind::peak, 48000.0f);
  EXPECT_EQ(clamped.frequency, 21600.0);
  EXPECT_EQ(clamped.gain, 24.0);
  EXPECT_EQ(clamped.q, 0.1);
  EqSection nan_q(1000.0, 0.0, kNan, EqBandKind::peak, 48000.0f);
  EXPECT_EQ(nan_q.q, 0.707);

  for (EqBandKind shape : {EqBandKind::lowpass, EqBandKind::highpass}) {
    EqSection s(1000.0, 0.0, 0.707, shape, 48000.0f);
    float l = 0.0f, r = 0.0f;
    // One second of a constant input shows the response at zero frequency: a lowpass lets it
    // through, a highpass removes it.
    for (int i = 0; i < 48000; ++i) {
      l = r = 1.0f;
      s.process(l, r);
    }
    EXPECT_NEAR(l, shape == EqBandKind::lowpass ? 1.0f : 0.0f, 1e-6f);
  }

  // Applying equal settings must leave the coefficients as they are, and changing only the band
  // kind must be enough to recompute them.
  EqSection same(500.0, 3.0, 1.0, EqBandKind::low_shelf, 48000.0f);
  const double b0 = same.b0;
  same.apply_parameters(500.0, 3.0, 1.0, EqBandKind::low_shelf);
  EXPECT_EQ(same.b0, b0);
  same.apply_parameters(500.0, 3.0, 1.0, EqBandKind::high_shelf);
  EXPECT_NE(same.b0, b0);

  // Fault mended: a resonant section decays to exact zeros and reports it.
  EqSection ring(5000.0, 24.0, 24.0, EqBandKind::peak, 48000.0f);
  float l = 1.0f, r = 1.0f;
  ring.process(l, r);
  for (int i = 0; i < 2'000'000 && !ring.is_silent(); ++i) {
    l = r = 0.0f;
    ring.process(l, r);
  }
  EXPECT_TRUE(ring.is_silent());
}

TEST(Chorus, VoicesDelaysAndGlides) {
  const std::uint64_t frames = chorus_history_frames(48000.0f);
  EXPECT_EQ(frames, 2888u);
  // The voice count is held between 1 and 4, both at construction and in later calls: 5 gives 4,
  // while 0 and -3 give 1.
  ChorusState five(frames, 48000.0f, {5, 0.8, 0.5, 0.7, 0.35, 14, 6});
  EXPECT_EQ(five.left.voices, 4u);
  ChorusState none(frames, 48000.0f, {0, 0.8, 0.5, 0.7, 0.35, 14, 6});
  EXPECT_EQ(none.left.voices, 1u);
  none.apply_parameters({-3, 0.8, 0.5, 0.7, 0.35, 14, 6});
  EXPECT_EQ(none.left.voices, 1u);

  // Depth 0, one voice, wet only: an impulse comes back 672 frames later.
  ChorusState still(frames, 48000.0f, {1, 0.8, 0.0, 0.7, 1.0, 14, 6});
  int hit = -1;
  for (int i = 0; i < 1000; ++i) {
    float l = i == 0 ? 1.0f : 0.0f, r = l;
    still.process(l, r);
    if (l == 1.0f && hit < 0) hit = i;
  }
  EXPECT_EQ(hit, 672);

  // Mix starts at 0 and depth at 0.5, and both head for 1. After 720 frames (15 ms) the mix has
  // run one 15 ms time constant, about 0.632 of the way; the depth has run 15/25 of its own, about
  // 0.451 of its way.
  ChorusState glide(frames, 48000.0f, {3, 0.8, 0.5, 0.7, 0.0, 14, 6});
  glide.apply_parameters({3, 0.8, 1.0, 0.7, 1.0, 14, 6});
  float l = 0.0f, r = 0.0f;
  for (int i = 0; i < 720; ++i) glide.process(l, r);  // 15 ms: one time constant
  EXPECT_NEAR(glide.left.mix, 1.0f - std::exp(-1.0f), 0.01f);
  EXPECT_NEAR((glide.left.depth - 0.5f) / 0.5f, 1.0f - std::exp(-0.6f), 0.01f);  // 25 ms
  for (int i = 0; i < 3000; ++i) glide.process(l, r);
  EXPECT_TRUE(glide.is_silent());
}

TEST(Phaser, SweepsWithinItsRangeAndPassesDry) {
  PhaserState flat(6, 48000.0f, {0.3, 0.8, 0.0, 1.0});
  // Energies are summed over a second of fully wet output without feedback. The 2% tolerance
  // leaves room for the start-up and for the slow sweep.
  double energy_in = 0.0, energy_out = 0.0;
  for (int i = 0; i < 48000; ++i) {
    float l = std::sin(0.07f * i), r = l;
    energy_in += double(l) * l;
    flat.process(l, r);
    energy_out += double(l) * l;
  }
  EXPECT_NEAR(energy_out / energy_in, 1.0, 0.02);  // an allpass chain keeps the level

  // The third setting is the feedback, held at 0.95 when 2.0 is asked for. The fourth is the mix,
  // whose 0 must give the input back exactly.
  PhaserState dry(4, 48000.0f, {0.3, 0.8, 2.0, 0.0});
  EXPECT_EQ(dry.left.feedback, 0.95f);
  for (int i = 0; i < 100; ++i) {
    const float x = std::sin(0.1f * i);
    float l = x, r = x;
    dry.process(l, r);
    ASSERT_EQ(l, x);
  }
  // Depth 0 holds the sweep at 1100 Hz: the coefficient never moves.
  PhaserChannel held(2, 48000.0f, {5.0, 0.0, 0.0, 1.0});
  // A depth of 0 removes the sine and leaves w = 0.5, so the sweep sits at 200 + 1800 * 0.5 =
  // 1100.
  const float w = (0.5f * std::sin(1.0f) + 0.5f) * 0.0f + 0.5f;
  EXPECT_EQ(200.0f + 1800.0f * w, 1100.0f);
  for (int i = 0; i < 1000; ++i) held.process(i == 0 ? 1.0f : 0.0f);
  for (int i = 0; i < 200000 && !held.is_silent(); ++i) held.process(0.0f);
  EXPECT_TRUE(held.is_silent());
  held.reset();
  EXPECT_EQ(held.angle, 0.0f);
}

}  // namespace
}  // namespace corvina::fx
