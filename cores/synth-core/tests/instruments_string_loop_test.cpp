// The string loop and its excitation, and the generator return kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "filter/fir.hpp"
#include "instruments_render_helpers.hpp"
#include "synth/generation/string_loop.hpp"
#include "synth/generator_return/generator_return_plan.hpp"

namespace corvina::synth {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<float> ring(StringLoop& loop, std::size_t frames) {
  std::vector<float> out(frames);
  for (auto& v : out) v = generation::read_loop_tap(loop);
  return out;
}

TEST(StringLoop, NewLoopSizesItsBufferFromTheLowestFrequency) {
  struct Case {
    float rate, lowest;
    std::size_t length;
    float frequency;
  };
  for (const Case c : {Case{48000, 20, 2432, 220}, Case{kNaN, kNaN, 2432, 220}, Case{1000, 20, 412, 220},
                       Case{48000, 1, 9704, 220}, Case{48000, 1e6f, 17, 6000}}) {
    const StringLoop loop(1, c.rate, c.lowest);
    EXPECT_EQ(loop.length(), c.length) << c.rate << " " << c.lowest;
    EXPECT_EQ(loop.frequency, c.frequency) << c.rate << " " << c.lowest;
    EXPECT_EQ(loop.decay_seconds, 2.5f);
    EXPECT_EQ(loop.damping, 0.21f);
    EXPECT_GE(loop.delay(), 2.0f);
  }
}

TEST(StringLoop, SeedZeroIsTheFixedSeed) {
  StringLoop zero(0, 48000.0f, 20.0f), fixed(795749149, 48000.0f, 20.0f), other(7, 48000.0f, 20.0f);
  EXPECT_EQ(zero.seed(), 795749149u);
  for (StringLoop* l : {&zero, &fixed, &other}) excitation::excite_string(*l, 330.0f, 0.8f, 0.6f, 0.3f);
  EXPECT_EQ(zero.buffer(), fixed.buffer());
  EXPECT_NE(zero.buffer(), other.buffer());
  zero.reset();
  EXPECT_EQ(zero.noise_state(), 795749149u);
  EXPECT_EQ(zero.energy(), 0.0f);
  for (float v : zero.buffer()) ASSERT_EQ(v, 0.0f);
}

TEST(StringLoop, ExcitationClampsItsFrequencyAndLandsBehindTheWriteIndex) {
  StringLoop high(1, 48000.0f, 20.0f);
  excitation::excite_string(high, 20000.0f, 1.0f, 1.0f, 0.0f);
  EXPECT_EQ(high.frequency, 6000.0f);
  EXPECT_GE(high.delay(), 2.0f);
  StringLoop odd(1, 48000.0f, 20.0f);
  excitation::excite_string(odd, kNaN, kNaN, kNaN, kNaN);
  EXPECT_EQ(odd.frequency, 220.0f);
  EXPECT_GT(odd.energy(), 0.0f);

  // Five steps in, a burst of one period wraps from the ring's end to its start.
  StringLoop loop(1, 48000.0f, 20.0f);
  ring(loop, 5);
  excitation::excite_string(loop, 220.0f, 1.0f, 0.8f, 0.2f);
  const auto& b = loop.buffer();
  const std::size_t period = static_cast<std::size_t>(loop.delay());
  std::size_t touched = 0;
  for (std::size_t i = 0; i < b.size(); ++i) touched += b[i] != 0.0f;
  EXPECT_GT(touched, period - 4);
  EXPECT_LE(touched, period);
  EXPECT_NE(b[0], 0.0f);
  EXPECT_NE(b[4], 0.0f);
  EXPECT_EQ(b[5], 0.0f);
  EXPECT_NE(b[b.size() - 1], 0.0f);
  EXPECT_EQ(b[b.size() - period + 5 - 1], 0.0f);
}

TEST(StringLoop, RingsAtItsFrequencyAndDiesInItsDecayTime) {
  struct Case {
    float frequency, decay, damping;
  };
  // Settings whose damping loss the loop gain can make up; past that (high
  // notes with heavy damping) the stability bound wins and the note dies sooner.
  for (const Case c : {Case{440, 1.0f, 0.21f}, Case{110, 1.0f, 0.0f}, Case{82.41f, 1.0f, 0.5f},
                       Case{1760, 1.0f, 0.21f}}) {
    StringLoop loop(3, 48000.0f, 20.0f);
    loop.decay_seconds = c.decay;
    loop.damping = c.damping;
    excitation::excite_string(loop, c.frequency, 1.0f, 0.3f, 0.5f);
    const auto early = ring(loop, 9600);
    const auto rest = ring(loop, 48000 - 9600);
    const auto late = ring(loop, 9600);
    EXPECT_NEAR(test_render::dft_peak(early, 48000.0, c.frequency - 10.0, c.frequency + 10.0, 0.05), c.frequency, 0.1)
        << c.frequency;
    // One decay time after the early window: about −60 dB in amplitude.
    const double drop = 20.0 * std::log10(test_render::dft_magnitude(late, 48000.0, c.frequency) /
                                          test_render::dft_magnitude(early, 48000.0, c.frequency));
    EXPECT_NEAR(drop, -60.0, 1.0) << c.frequency;
  }
}

// The loop's step against the straightforward form of its law, kept here:
// a whole-delay read, lowpass, DC blocker, allpass and gain, one sample at a
// time with every index reduced mod L. Taken one step at a time and in
// blocks of steps, the loop must give the same bits.
TEST(StringLoop, StepsAsTheStraightforwardLoop) {
  struct Case {
    float rate, frequency, damping, decay;
  };
  for (const Case c : {Case{48000.0f, 440.0f, 0.21f, 2.5f}, Case{48000.0f, 6000.0f, 0.0f, 20.0f},
                       Case{44100.0f, 82.4f, 0.6f, 0.3f}, Case{96000.0f, 1234.5f, 0.99f, 4.2f}}) {
    StringLoop loop(5, c.rate, 20.0f);
    loop.damping = c.damping;
    loop.decay_seconds = c.decay;
    loop.retune();
    excitation::excite_string(loop, c.frequency, 0.8f, 0.7f, 0.2f);
    StringLoop blocks = loop;

    std::vector<float> ring = loop.buffer();
    const std::uint64_t L = ring.size(), N = static_cast<std::uint64_t>(loop.delay());
    std::uint64_t write = loop.write_index();
    const float R = loop.sample_rate(), F = loop.frequency, d = loop.damping;
    const float w = 2.0f * std::numbers::pi_v<float> * F / R, h = 0.01f * w, a = 1.0f - h, g = (a + 1.0f) / 2.0f;
    const float ac = loop.allpass_coefficient(), gain = loop.loop_gain();
    const float ec = 1.0f - std::exp(-1.0f / (0.02f * R));
    float lp = 0.0f, dc_in = 0.0f, dc_out = 0.0f, ap_in = 0.0f, ap_out = 0.0f, energy = loop.energy();
    std::vector<float> expected;
    for (int i = 0; i < 6000; ++i) {
      const float y = ring[(write + 2 * L - N) % L];
      lp = d * lp + (1.0f - d) * y;
      const float dc = a * dc_out + g * (lp - dc_in);
      dc_in = lp;
      dc_out = dc;
      const float ap = ac * (dc - ap_out) + ap_in;
      ap_in = dc;
      ap_out = ap;
      const float out = ap * gain;
      ring[write] = out;
      write = (write + 1) % L;
      energy += (out * out - energy) * ec;
      expected.push_back(out);
      const StringLoopStep step = loop.next_sample();
      ASSERT_EQ(step.sample, out) << c.frequency << " step " << i;
      ASSERT_EQ(step.energy, energy) << c.frequency << " step " << i;
    }
    std::vector<float> taken;
    for (std::size_t size : {1u, 37u, 256u, 999u, 2000u, 2707u}) {
      StringLoopRun run = blocks.run();
      for (std::size_t k = 0; k < size && taken.size() < expected.size(); ++k) taken.push_back(run.step());
      blocks.keep(run);
    }
    EXPECT_EQ(taken, expected) << c.frequency;
    EXPECT_EQ(blocks.buffer(), loop.buffer()) << c.frequency;
    EXPECT_EQ(blocks.write_index(), loop.write_index()) << c.frequency;
    EXPECT_EQ(blocks.energy(), loop.energy()) << c.frequency;
  }
}

// Every mode at or above the fundamental sees the loop gain times the
// magnitude of the lowpass and DC blocker below one, and the gain stays
// within its low-frequency bound sqrt(P·h + 1); so no string grows by itself.
TEST(StringLoop, LoopGainNeverPassesItsStabilityBound) {
  for (float frequency : {20.0f, 55.0f, 220.0f, 1000.0f, 6000.0f}) {
    for (float decay : {0.05f, 2.5f, 20.0f, 1e6f}) {
      for (float damping : {0.0f, 0.0001f, 0.21f, 0.6f, 0.99f}) {
        StringLoop loop(1, 48000.0f, 20.0f);
        loop.frequency = frequency;
        loop.decay_seconds = decay;
        loop.damping = damping;
        loop.retune();
        const double w = 2.0 * 3.141592653589793 * frequency / 48000.0;
        const double s2 = std::sin(w / 2.0) * std::sin(w / 2.0);
        const double h = 0.01 * w, a = 1.0 - h, g = (a + 1.0) / 2.0, d = damping;
        double peak = 0.0;
        for (int i = 0; i <= 20000; ++i) {
          const double x = s2 + (1.0 - s2) * static_cast<double>(i) / 20000.0;
          const double m = (1.0 - d) / std::sqrt((1.0 - d) * (1.0 - d) + 4.0 * d * x) * 2.0 * g * std::sqrt(x) /
                           std::sqrt(h * h + 4.0 * a * x);
          peak = std::fmax(peak, m);
        }
        EXPECT_LT(loop.loop_gain() * peak, 1.0 + 1e-5) << frequency << " " << decay << " " << damping;
        EXPECT_LE(loop.loop_gain(), std::sqrt(48000.0 / frequency * h + 1.0) * (1.0 + 1e-6));
      }
    }
  }
  // And long rings at the longest decays only die away.
  for (float frequency : {55.0f, 1000.0f, 3000.0f, 6000.0f}) {
    for (float damping : {0.0f, 0.6f}) {
      StringLoop loop(9, 48000.0f, 20.0f);
      loop.decay_seconds = 20.0f;
      loop.damping = damping;
      excitation::excite_string(loop, frequency, 1.0f, 1.0f, 0.5f);
      float previous = test_render::peak(ring(loop, 48000));
      for (int second = 0; second < 4; ++second) {
        const float p = test_render::peak(ring(loop, 48000));
        EXPECT_LE(p, previous * 1.0001f) << frequency << " " << damping << " " << second;
        previous = p;
      }
    }
  }
}

TEST(GeneratorReturnPlan, WidensBothKernelsInOrder) {
  const auto plan = GeneratorReturnPlan::build();
  const auto halfband = filter::halfband_kernel_24();
  const auto lowpass = filter::lowpass_kernel_79();
  for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(plan.halfband[i], static_cast<double>(halfband[i]));
  for (std::size_t i = 0; i < 79; ++i) EXPECT_EQ(plan.lowpass[i], static_cast<double>(lowpass[i]));
}

}  // namespace
}  // namespace corvina::synth
