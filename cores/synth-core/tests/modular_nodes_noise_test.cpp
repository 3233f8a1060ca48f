// Noise generators and the shaped-noise spectra.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "dsp/numerics/cpu_features.hpp"
#include "synth/noise/noise_node.hpp"
#include "transform/radix.hpp"

namespace corvina::synth {
namespace {

// Checks the random generators against known outputs, then the shaped-noise node built on a filter
// spectrum with two laws, bilinear and physical. A node is made from a section count, an identity,
// a control list, a law and a rate, then rendered frame by frame with that same control list. Its
// second and third outputs carry the shaped and the white signal, which the flatness and slope
// tests compare. Other tests cover seeding, restarts, limits on parameters and agreement between
// the scalar and wide kernels.
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Index 1 is the slope, 2 to 4 are start, end and unity frequency, and 5 is the seed. The default
// slope is 10·log10(1/2) = -3.0103 dB, so power halves with each octave.
std::vector<float> noise_controls(float slope = -3.0103f, float seed = 0.0f) {
  return {1.0f, slope, 20.0f, 20000.0f, 1000.0f, seed, 0.0f, 0.0f};
}

TEST(ModularNoiseGenerators, PublishedReferenceVectors) {
  SplitMix64 sm{1234567};
  for (const std::uint64_t expected : {6457827717110365317ULL, 3203168211198807973ULL, 9817491932198370423ULL,
                                       4593380528125082431ULL, 16408922859458223821ULL})
    EXPECT_EQ(sm.next(), expected);
  Xoshiro256PlusPlus x;
  // The state is set directly, bypassing the seeding. The first output can be checked by hand: s0
  // + s3 = 5, rotated left by 23 bits is 41943040, and adding s0 gives 41943041.
  x.s[0] = 1, x.s[1] = 2, x.s[2] = 3, x.s[3] = 4;
  for (const std::uint64_t expected :
       {41943041ULL, 58720359ULL, 3588806011781223ULL, 3591011842654386ULL, 9228616714210784205ULL,
        9973669472204895162ULL, 14011001112246962877ULL, 12406186145184390807ULL, 15849039046786891736ULL,
        10450023813501588000ULL})
    EXPECT_EQ(x.next(), expected);
  // Seeding takes the first four SplitMix64 outputs.
  const Xoshiro256PlusPlus seeded = Xoshiro256PlusPlus::seeded(1234567);
  EXPECT_EQ(seeded.s[0], 6457827717110365317ULL);
  EXPECT_EQ(seeded.s[3], 4593380528125082431ULL);
}

TEST(ModularNoiseGenerators, WhiteNoiseNode) {
  WhiteNoiseNode zero = WhiteNoiseNode::make(0);
  // Shifts and XORs cannot leave an all-zero state, so seed 0 yields -1 at each step, scaled here
  // by the level 0.5.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(zero.step(0.5f), -0.5f);
  WhiteNoiseNode a = WhiteNoiseNode::make(0x1234), b = WhiteNoiseNode::make(0x1234);
  std::uint32_t s = 0x1234;
  for (int i = 0; i < 100; ++i) {
    s ^= s << 13, s ^= s >> 17, s ^= s << 5;
    const float v = a.step(1.0f);
    // The top 24 bits fit a float exactly. They run from 0 to 16777215, so the result spans -1 up
    // to just under 1, and 8388608 lands on 0.
    EXPECT_EQ(v, static_cast<float>(s >> 8) * 0x1p-23f - 1.0f);
    EXPECT_GE(v, -1.0f);
    EXPECT_LT(v, 1.0f);
    b.step(1.0f);
  }
  // `b` has taken 100 steps by now, so matching a fresh node shows that the reset brings back the
  // seed and not merely some fixed state.
  b.reset();
  WhiteNoiseNode fresh = WhiteNoiseNode::make(0x1234);
  EXPECT_EQ(b.step(1.0f), fresh.step(1.0f));
}

std::vector<float> shaped_run(std::uint32_t identity, float seed, NoiseLaw law, int n, int restart_at = -1) {
  const std::vector<float> ctl = noise_controls(-3.0103f, seed);
  NoiseNode node = NoiseNode::make(8, identity, ctl, law, 48000.0);
  std::vector<float> out;
  for (int i = 0; i < n; ++i) {
    // Input 0 is the restart gate, high for a single frame. The default `restart_at` of -1 never
    // equals an index, so the gate then stays low.
    const float in[6] = {i == restart_at ? 1.0f : 0.0f, 0, 0, 0, 0, 1};
    float o[3];
    node.render(in, ctl, o);
    out.push_back(o[0]);
  }
  return out;
}

TEST(ModularShapedNoise, SeedsAndRestartsRepeatTheSequence) {
  for (const NoiseLaw law : {NoiseLaw::Bilinear, NoiseLaw::Physical}) {
    EXPECT_EQ(shaped_run(5, 3.0f, law, 200), shaped_run(5, 3.0f, law, 200));
    EXPECT_EQ(shaped_run(5, 3.0f, law, 200), shaped_run(5, 3.7f, law, 200));  // truncated
    EXPECT_NE(shaped_run(5, 3.0f, law, 200), shaped_run(6, 3.0f, law, 200));
    EXPECT_NE(shaped_run(5, 3.0f, law, 200), shaped_run(5, 4.0f, law, 200));
    EXPECT_EQ(shaped_run(5, kNaNf, law, 50), shaped_run(5, -7.0f, law, 50));  // both seed 0
    // A rising restart gate starts the same sequence over.
    const std::vector<float> run = shaped_run(5, 3.0f, law, 200, 100);
    // Frame 100 must already equal frame 0: the restart acts in the frame where the gate rises,
    // not in the one after.
    EXPECT_EQ(std::vector<float>(run.begin() + 100, run.end()), std::vector<float>(run.begin(), run.begin() + 100));
  }
}

TEST(ModularShapedNoise, ParameterSanitising) {
  struct Case {
    float slope, start, end, unity;
    double rate;
    NoiseSpectrumParameters expected;
  };
  // NaN gives the defaults. Slopes are held to ±6, so 9 becomes 6, and a reversed range is put in
  // order, so 30000 and 0.5 end as 1 and 20000. At a rate of 8000 the end drops to 0.45 × 8000 =
  // 3600.
  const Case cases[] = {
      {kNaNf, kNaNf, kNaNf, kNaNf, 48000.0, {-3.0103f, 20.0f, 20000.0f, 1000.0f}},
      {9.0f, 5000.0f, 100.0f, 0.0f, 48000.0, {6.0f, 100.0f, 5000.0f, 1.0f}},  // swapped range
      {-9.0f, 30000.0f, 0.5f, 1e9f, 48000.0, {-6.0f, 1.0f, 20000.0f, 20000.0f}},
      {0.0f, 20.0f, 20000.0f, 1000.0f, 8000.0, {0.0f, 20.0f, 3600.0f, 1000.0f}},  // 0.45 × rate
  };
  for (const Case& c : cases) EXPECT_EQ(NoiseSpectrumParameters::sanitized(c.slope, c.start, c.end, c.unity, c.rate), c.expected);
  // Section counts 0 and above 32.
  EXPECT_EQ(NoiseSpectrum(NoiseLaw::Bilinear, 0, 48000.0).sections(), 1u);
  EXPECT_EQ(NoiseSpectrum(NoiseLaw::Physical, 200, 48000.0).sections(), 32u);
  EXPECT_EQ(NoiseSpectrum(NoiseLaw::Physical, 8, std::nan("")).rate(), 48000.0);
}

TEST(ModularShapedNoise, SlopeZeroIsFlat) {
  for (const NoiseLaw law : {NoiseLaw::Bilinear, NoiseLaw::Physical}) {
    const std::vector<float> ctl = noise_controls(0.0f);
    NoiseNode node = NoiseNode::make(12, 1, ctl, law, 48000.0);
    for (int i = 0; i < 500; ++i) {
      const float in[6] = {0, 0, 0, 0, 0, 1};
      float o[3];
      node.render(in, ctl, o);
      // Exact equality, with no tolerance: at slope 0 the filter must hand the white signal
      // through unchanged.
      ASSERT_EQ(o[1], o[2]) << i;
    }
  }
}

TEST(ModularShapedNoise, KernelFormsAreBitIdentical) {
  NoiseSpectrum spectrum(NoiseLaw::Physical, 32, 48000.0);
  spectrum.retune(-4.5f, 30.0f, 15000.0f, 700.0f);
  PoleTerms poles[32];
  double hz[32];
  for (std::size_t i = 0; i < 32; ++i) {
    hz[i] = spectrum.pole(i);
    const double x = 48000.0 / (M_PI * hz[i]);
    // The first term differs from pole to pole, so results written to the wrong lane would not
    // match. For a pole at 1000 Hz, x is about 15.28 and its square about 233.4.
    poles[i] = {1.0 + 1e-3 * static_cast<double>(i), 0.1, 0.01, x * x};
  }
  const auto& cpu = dsp::cpu_features();
  // 3 is too few for a wide step, 8 divides evenly, 13 leaves a remainder at both widths, and 32
  // fills the arrays.
  for (const std::size_t n : {std::size_t{3}, std::size_t{8}, std::size_t{13}, std::size_t{32}}) {
    PhysicalSection scalar[32], wide[32];
    design_physical_sections(NoiseKernel::Scalar, poles, hz, n, 0.83, 0.01, 48000.0, scalar);
    for (const NoiseKernel k : {NoiseKernel::Wide4, NoiseKernel::Wide8}) {
      // Running a kernel whose instructions the CPU lacks would crash the test, so it is skipped.
      if ((k == NoiseKernel::Wide4 && !cpu.avx) || (k == NoiseKernel::Wide8 && !cpu.avx512f)) continue;
      design_physical_sections(k, poles, hz, n, 0.83, 0.01, 48000.0, wide);
      // Limited to the first `n` sections, since the rest of both arrays may never have been
      // written.
      EXPECT_EQ(std::memcmp(scalar, wide, n * sizeof(PhysicalSection)), 0) << n << " " << static_cast<int>(k);
    }
  }
  EXPECT_EQ(choose_noise_kernel(3), NoiseKernel::Scalar);
}

TEST(ModularShapedNoiseDeathTest, CheckpointCopyNeedsTheSameLaw) {
  // Section count and rate match in both objects, which leaves the law as the one difference that
  // can stop the copy.
  NoiseSpectrum a(NoiseLaw::Bilinear, 8, 48000.0);
  const NoiseSpectrum b(NoiseLaw::Physical, 8, 48000.0);
  EXPECT_DEATH(a.copy_state(b), "checkpoint construction law");
}

// Welch estimate (Hann, 2^14 points, half overlap) of shaped over white power
// in third-octave bands; pink noise falls 3.0103 dB per octave from 0 dB at
// the unity frequency (physical Hz for the physical law, prewarped frequency
// for the bilinear law).
TEST(ModularShapedNoise, PinkSlopeAcrossTheAudioBand) {
  constexpr std::size_t kSegment = 1 << 14, kTotal = 1 << 20;
  for (const NoiseLaw law : {NoiseLaw::Bilinear, NoiseLaw::Physical}) {
    const std::vector<float> ctl = noise_controls();
    NoiseNode node = NoiseNode::make(16, 77, ctl, law, 48000.0);
    std::vector<float> shaped(kTotal), white(kTotal);
    for (std::size_t i = 0; i < kTotal; ++i) {
      const float in[6] = {0, 0, 0, 0, 0, 1};
      float o[3];
      node.render(in, ctl, o);
      shaped[i] = o[1];
      white[i] = o[2];
    }
    std::vector<double> ps(kSegment / 2 + 1, 0.0), pw(kSegment / 2 + 1, 0.0);
    for (std::size_t start = 0; start + kSegment <= kTotal; start += kSegment / 2) {
      // Both signals go through the same window and transform, so window gain and scaling cancel
      // once their powers are divided.
      for (auto [x, acc] : {std::pair{&shaped, &ps}, std::pair{&white, &pw}}) {
        std::vector<float> re(kSegment), im(kSegment, 0.0f);
        for (std::size_t n = 0; n < kSegment; ++n)
          re[n] = (*x)[start + n] * static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * n / kSegment));
        fft::radix2_fft(re, im, false);
        for (std::size_t b = 0; b <= kSegment / 2; ++b) (*acc)[b] += double(re[b]) * re[b] + double(im[b]) * im[b];
      }
    }
    const double bin = 48000.0 / kSegment;
    double worst = 0.0;
    for (double fc = 20.0; fc < 21000.0; fc *= std::exp2(1.0 / 3.0)) {
      double s = 0.0, w = 0.0;
      for (std::size_t b = 1; b <= kSegment / 2; ++b) {
        const double f = b * bin;
        // The upper edge is excluded, so neighbouring bands do not share a bin. Bins are about
        // 2.93 Hz apart, which leaves the 20 Hz band, roughly 17.8 to 22.4 Hz, with bin 7 alone.
        if (f >= fc * std::exp2(-1.0 / 6.0) && f < fc * std::exp2(1.0 / 6.0)) s += ps[b], w += pw[b];
      }
      const double level = 10.0 * std::log10(s / w);
      // The bilinear law is pink in prewarped frequency K·tan(πf / rate).
      const auto warped = [&](double f) { return law == NoiseLaw::Bilinear ? std::tan(M_PI * f / 48000.0) : f; };
      // K cancels in the ratio. At 20000 Hz the physical law should read about -13.0 dB and the
      // bilinear one about -17.6 dB, because the tangent grows quickly near half the rate.
      const double ideal = -3.0103 * std::log2(warped(fc) / warped(1000.0));
      worst = std::max(worst, std::fabs(level - ideal));
    }
    EXPECT_LT(worst, 0.5) << static_cast<int>(law);
  }
}

}  // namespace
}  // namespace corvina::synth
