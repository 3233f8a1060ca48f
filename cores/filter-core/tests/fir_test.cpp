// The two windowed-sinc designs and the oversampling return stage.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "dsp/numerics/cpu_features.hpp"
#include "filter/fir.hpp"

namespace corvina::filter {
namespace {

TEST(FirDesigns, BesselI0MatchesTheLibrary) {
  for (double x : {0.0, 0.5, 1.0, 3.0, 7.0, 8.0}) {
    // The tolerance is relative because I0 grows from 1 at x = 0 to over 400 at x = 8.
    EXPECT_NEAR(bessel_i0(x), std::cyl_bessel_i(0.0, x), 1e-9 * std::cyl_bessel_i(0.0, x)) << x;
  }
}

TEST(FirDesigns, HalfBandIsSymmetricWithUnitDcGain) {
  const auto h = halfband_kernel_24();
  for (std::size_t j = 0; j < 24; ++j) EXPECT_EQ(h[j], h[23 - j]) << j;
  EXPECT_NEAR(h[11], 0.31607f, 1e-5f);
  EXPECT_NEAR(h[0], -3.2368e-5f, 1e-8f);
  // The 24 values are the side taps alone. The half-band centre tap of 0.5 is not among them and
  // has to be added to reach a DC gain of 1.
  EXPECT_NEAR(0.5f + std::accumulate(h.begin(), h.end(), 0.0f), 1.0f, 1e-5f);
}

TEST(FirDesigns, LowpassHas79SymmetricTapsWithUnitSum) {
  const auto taps = lowpass_kernel_79();
  ASSERT_EQ(taps.size(), 79u);
  EXPECT_EQ(lowpass_kernel_shape(), (std::pair<std::size_t, std::size_t>{79, 316}));
  for (std::size_t i = 0; i < 79; ++i) EXPECT_EQ(taps[i], taps[78 - i]) << i;
  // Index 39 is its own mirror (78 − 39), so the symmetry loop proves nothing about the centre tap
  // and its value is checked here.
  EXPECT_EQ(taps[39], 0.435f);
  EXPECT_NEAR(taps[38], 0.31103f, 1e-5f);
  EXPECT_NEAR(taps[0], 5.3e-6f, 2e-7f);
  EXPECT_NEAR(std::accumulate(taps.begin(), taps.end(), 0.0f), 1.0f, 1e-4f);
}

TEST(Oversampler, FactorTwoSettlesAtTheTapSumAfterFortyCalls) {
  Oversampler o(1, 79);
  const float sum = std::accumulate(o.taps().begin(), o.taps().end(), 0.0f);
  const float ones[2] = {1.0f, 1.0f};
  float out = 0.0f;
  // Each call takes two samples, so 39 calls supply 78 of the 79 needed. What is missing is an
  // outermost tap of about 5.3e-6, which exceeds the 1e-6 margin; the fortieth call fills the
  // kernel.
  for (int i = 0; i < 39; ++i) out = o.process_sample(ones);
  EXPECT_LT(out, sum - 1e-6f) << "one call short of the full kernel";
  out = o.process_sample(ones);
  EXPECT_NEAR(out, sum, 1e-6f);
}

TEST(Oversampler, FactorFourPassesDcAndStopsTheUpperBand) {
  // A constant settles at unit gain; a tone at 3/8 of the 4x rate (far above
  // the output Nyquist) comes out strongly attenuated.
  Oversampler dc(2, 79);
  const float ones[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  float out = 0.0f;
  for (int i = 0; i < 100; ++i) out = dc.process_sample(ones);
  EXPECT_NEAR(out, 1.0f, 2e-4f);
  Oversampler tone(2, 79);
  float peak = 0.0f;
  for (int i = 0; i < 400; ++i) {
    float frame[4];
    // Sample 0 of frame i is cos(3πi), so merely keeping every fourth sample would give +1, −1, +1
    // and a peak of 1. Only filtering before the rate reduction brings it below 1e-3.
    for (int j = 0; j < 4; ++j) frame[j] = std::cos(2.0f * 3.14159265f * 0.375f * static_cast<float>(4 * i + j));
    const float y = tone.process_sample(frame);
    if (i > 100) peak = std::fmax(peak, std::fabs(y));
  }
  EXPECT_LT(peak, 1e-3f);
}

TEST(Oversampler, FactorOneReturnsItsInputAndTouchesNoRing) {
  Oversampler o(0, 79);
  const float frame[1] = {0.625f};
  EXPECT_EQ(o.process_sample(frame), 0.625f);
  for (float v : o.ring()) EXPECT_EQ(v, 0.0f);
  for (float v : o.halfband_ring()) EXPECT_EQ(v, 0.0f);
}

TEST(Oversampler, StateCopiesOnlyBetweenEqualFactorsAndResetKeepsCoefficients) {
  Oversampler two(1, 79), four(2, 79), other(1, 79);
  const float frame[4] = {0.5f, -0.25f, 0.125f, 1.0f};
  for (int i = 0; i < 5; ++i) {
    two.process_sample(frame);
    four.process_sample(frame);
  }
  const auto before = four.ring();
  // A refused copy must leave the target's ring as it was, which the comparison with the earlier
  // snapshot shows.
  EXPECT_FALSE(four.copy_state_from(two));
  EXPECT_EQ(four.ring(), before);
  EXPECT_TRUE(other.copy_state_from(two));
  EXPECT_EQ(other.ring(), two.ring());
  // Equal output after the copy also needs the ring position to match, not just the contents.
  EXPECT_EQ(other.process_sample(frame), two.process_sample(frame));
  two.reset();
  for (float v : two.ring()) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(two.taps(), lowpass_kernel_79());
}

// Samples with every sign and a range of magnitudes, subnormals included.
std::vector<float> noise(std::size_t n, std::uint32_t seed) {
  std::vector<float> out(n);
  for (float& v : out) {
    // Unsigned arithmetic wraps modulo 2³², which the generator relies on; a given seed yields the
    // same samples on every run.
    seed = seed * 1664525u + 1013904223u;
    // The top 24 bits fit a float exactly, so unit runs from −0.5 up to but not including 0.5.
    const float unit = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    // Bits 4 to 7 of the seed pick the special values: 3 scales the sample down to a subnormal and
    // 7 gives negative zero.
    v = (seed & 0xF0u) == 0x30u ? unit * 1e-39f : ((seed & 0xF0u) == 0x70u ? -0.0f : unit);
  }
  return out;
}

// Unlike ==, this tells −0.0 from 0.0.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

TEST(Oversampler, SpanFormMatchesTheSampleFormBitForBit) {
  // The ring's position when the span starts (`lead` frames played), the
  // span lengths across the pass size, and tap counts to past the ring.
  struct Case {
    std::uint8_t factor;
    std::size_t taps;
    std::size_t lead;
    std::vector<std::size_t> spans;
  };
  const Case cases[] = {
      {1, 79, 0, {32, 32, 32}},  {1, 79, 5, {1, 2, 3, 31, 33}},  {1, 79, 63, {64, 100, 7}},
      {1, 1, 9, {17, 40}},       {1, 2, 2, {5, 9}},              {1, 128, 40, {32, 65}},
      {1, 129, 3, {10, 30}},     {2, 79, 0, {16, 16, 16}},       {2, 79, 7, {1, 15, 17, 33}},
      {2, 79, 31, {64, 5}},      {2, 40, 100, {9, 16}},          {0, 79, 4, {3, 70}},
  };
  // Path 0 is tested on every machine; path 1 is added only where the processor reports AVX2.
  std::vector<std::uint8_t> paths{0};
  if (dsp::cpu_features().avx2) paths.push_back(1);
  for (const std::uint8_t path : paths) {
    for (const Case& c : cases) {
      const std::size_t step = std::size_t{1} << c.factor;
      Oversampler sample_form(c.factor, c.taps), span_form(c.factor, c.taps);
      span_form.set_vector_path(path);
      const std::vector<float> lead = noise(c.lead * step, 7u + static_cast<std::uint32_t>(c.lead));
      // Both forms play the lead one sample at a time, so they enter the spans with the same
      // history and ring position.
      for (std::size_t k = 0; k < c.lead; ++k) {
        sample_form.process_sample(lead.data() + k * step);
        span_form.process_sample(lead.data() + k * step);
      }
      bool ok = true;
      std::uint32_t seed = 11;
      for (const std::size_t frames : c.spans) {
        const std::vector<float> in = noise(frames * step, seed++);
        // Filled with 1 so that an output the span form fails to write shows up as a mismatch.
        std::vector<float> out(frames, 1.0f);
        span_form.process_span(in.data(), frames, out.data());
        // The &= evaluates its right side even when ok is already false. With && the sample form
        // would stop advancing after a mismatch and fall out of step.
        for (std::size_t k = 0; k < frames; ++k) ok &= same_bits(out[k], sample_form.process_sample(in.data() + k * step));
      }
      for (std::size_t i = 0; i < Oversampler::kRing; ++i) ok &= same_bits(span_form.ring()[i], sample_form.ring()[i]);
      for (std::size_t i = 0; i < Oversampler::kHalfbandRing; ++i)
        ok &= same_bits(span_form.halfband_ring()[i], sample_form.halfband_ring()[i]);
      // The ring positions agree too: the next sample reads the same history.
      const std::vector<float> next = noise(step, 99);
      ok &= same_bits(span_form.process_sample(next.data()), sample_form.process_sample(next.data()));
      EXPECT_TRUE(ok) << "path " << int(path) << " factor " << int(c.factor) << " taps " << c.taps << " lead "
                      << c.lead;
    }
  }
}

}  // namespace
}  // namespace corvina::filter
