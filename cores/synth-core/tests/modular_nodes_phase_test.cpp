// The accurate phase, the compensated phase advance and the tuning laws.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "synth/accurate_phase.hpp"
#include "synth/tuning.hpp"

namespace corvina::synth {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ModularAccuratePhase, StartPhaseTableAndTriangleState) {
  struct Case {
    double start, phase, triangle;
  };
  // A finite start is wrapped into 0..1, so 1.25 becomes 0.25 and -0.25 becomes 0.75, and a start
  // that is not finite becomes 0. The triangle then follows from the phase as 4p − 1 in the first
  // half and 3 − 4p in the second: 0.25 and 0.75 both give 0, and 0.5 gives the peak 1.
  const Case cases[] = {{1.25, 0.25, 0.0}, {-0.25, 0.75, 0.0}, {kNaN, 0.0, -1.0}, {kInf, 0.0, -1.0},
                        {0.0, 0.0, -1.0},  {0.5, 0.5, 1.0},    {-1.0, 0.0, -1.0}, {3.0, 0.0, -1.0}};
  for (const Case& c : cases) {
    AccuratePhase p(48000.0f);
    p.set_phase(c.start);
    EXPECT_EQ(p.normalised_phase(), c.phase) << c.start;
    // The waveform is chosen after the phase because entering the triangle is what derives its
    // state from the phase held at that moment.
    p.set_waveform(Waveform::Triangle);
    EXPECT_EQ(p.triangle(), c.triangle) << c.start;
  }
  // Entering the triangle re-derives the integrator; staying on it does not.
  AccuratePhase p(48000.0f);
  p.set_phase(0.25);
  p.set_waveform(Waveform::Triangle);
  EXPECT_EQ(p.triangle(), 0.0);
  // One sample moves the integrator off the value derived on entry, so the repeated set_waveform
  // below would show if it started over.
  p.sample();
  const double moved = p.triangle();
  p.set_waveform(Waveform::Triangle);
  EXPECT_EQ(p.triangle(), moved);
}

// Rates under 8000, and NaN, are raised to 8000. The period, step and leak have to be based on
// that raised rate, not on the one passed in.
TEST(ModularAccuratePhase, InitialStateAndRateFloor) {
  struct Case {
    float rate;
    double expected_rate, frequency;
  };
  const Case cases[] = {{48000.0f, 48000.0, 440.0},
                        {100.0f, 8000.0, 440.0},
                        {std::numeric_limits<float>::quiet_NaN(), 8000.0, 440.0},
                        {8000.0f, 8000.0, 440.0}};
  for (const Case& c : cases) {
    AccuratePhase p(c.rate);
    EXPECT_EQ(p.rate(), c.expected_rate);
    EXPECT_EQ(p.record().period, c.expected_rate);
    EXPECT_EQ(p.frequency(), c.frequency);
    EXPECT_EQ(p.step(), c.frequency / c.expected_rate);
    // The leak is the larger of a floor set by the rate and a quarter of the step. At 48000 and
    // 440 Hz the floor is 1/7200, about 0.00014, and the quarter step about 0.0023, so the step
    // decides in these cases.
    EXPECT_EQ(p.leak(), std::max(1.0 / (0.15 * c.expected_rate), p.step() * 0.25));
    EXPECT_EQ(p.triangle(), -1.0);
  }
}

TEST(ModularAccuratePhase, FrequencySettingSanitisesAndLimits) {
  // The limit of 0.45 times the rate is formed in float and then widened, since the comparisons
  // below are exact and allow no rounding difference.
  const double limit = static_cast<double>(48000.0f * 0.45f);
  struct Case {
    double f, expected;
  };
  // Infinities and NaN fall back to 440 Hz instead of going to the nearer limit; finite values are
  // held between 0 and the limit.
  const Case cases[] = {{kInf, 440.0}, {-kInf, 440.0}, {kNaN, 440.0}, {-5.0, 0.0}, {1e6, limit}, {1000.5, 1000.5}};
  for (const Case& c : cases) {
    AccuratePhase p(48000.0f);
    p.set_frequency(c.f);
    EXPECT_EQ(p.frequency(), c.expected) << c.f;
    EXPECT_EQ(p.step(), c.expected / 48000.0);
    AccuratePhase q(48000.0f);
    q.set_frequency_f32(static_cast<float>(c.f));
    // The float setter may keep no more precision than its argument had, so the expectation is
    // narrowed and widened again.
    EXPECT_EQ(q.frequency(), static_cast<double>(static_cast<float>(c.expected))) << c.f;
  }
  // The leak keeps its floor when the edge term is smaller.
  AccuratePhase p(48000.0f);
  p.set_frequency(0.0);
  EXPECT_EQ(p.leak(), 1.0 / (0.15 * 48000.0));
}

// A negative frequency is held at 0, which makes the step 0. The phase then stands still, and the
// edge correction, whose width is the step, has to drop out without dividing by it.
TEST(ModularAccuratePhase, ZeroFrequencyHoldsAndGivesNaiveEdges) {
  AccuratePhase p(48000.0f);
  p.set_phase(0.0);
  p.set_frequency(-3.0);
  p.set_waveform(Waveform::Saw);
  EXPECT_EQ(p.sample(), -1.0);  // naive 2p − 1 at p = 0, no correction
  EXPECT_EQ(p.normalised_phase(), 0.0);
  p.set_waveform(Waveform::Pulse);
  p.set_pulse_width(0.5);
  EXPECT_EQ(p.sample(), 1.0);
  EXPECT_EQ(p.normalised_phase(), 0.0);
}

TEST(ModularAccuratePhase, SawAndPulseMatchTheirPolyBlepForms) {
  // naive − residual at the saw's falling edge, naive pulse + two edge terms.
  const auto blep = [](double t, double dt) {
    // Just after an edge, x runs from 0 to 1 over one step and the residual rises from −1 to 0.
    if (t < dt) {
      const double x = t / dt;
      return 2 * x - x * x - 1;
    }
    if (t > 1 - dt) {
      // Just before the edge, x runs from −1 to 0 and the residual rises from 0 to 1. Elsewhere it
      // is 0. At 15000 Hz the step is 0.3125, so the two windows still do not overlap.
      const double x = (t - 1) / dt;
      return x * x + 2 * x + 1;
    }
    return 0.0;
  };
  for (const double f : {440.0, 5000.0, 15000.0}) {
    AccuratePhase saw(48000.0f), pulse(48000.0f);
    saw.set_waveform(Waveform::Saw);
    pulse.set_waveform(Waveform::Pulse);
    saw.set_frequency(f);
    pulse.set_frequency(f);
    pulse.set_pulse_width(0.3);
    const double dt = f / 48000.0;
    for (int i = 0; i < 2000; ++i) {
      // The phase is read before sample advances it. Both oscillators start alike and run at the
      // same frequency, so the saw's phase serves for the pulse as well.
      const double p = saw.normalised_phase();
      EXPECT_NEAR(saw.sample(), std::clamp(2 * p - 1 - blep(p, dt), -1.0, 1.0), 1e-9) << f << " " << i;
      // Distance past the falling edge at 0.3, wrapped into 0..1, so that the residual can be
      // taken there too: p = 0.1 gives 0.8. The upward edge at phase 0 adds its term and the
      // downward edge subtracts it.
      double t2 = p - 0.3;
      if (t2 < 0) t2 += 1;
      const double expected = (p < 0.3 ? 1.0 : -1.0) + blep(p, dt) - blep(t2, dt);
      EXPECT_NEAR(pulse.sample(), std::clamp(expected, -1.0, 1.0), 1e-9) << f << " " << i;
    }
  }
}

TEST(ModularAccuratePhase, SineAndTriangleFollowThePhase) {
  AccuratePhase sine(48000.0f);
  sine.set_frequency(1234.5);
  for (int i = 0; i < 5000; ++i) {
    const double p = sine.normalised_phase();
    EXPECT_NEAR(sine.sample(), std::sin(2 * 3.141592653589793 * p), 1e-12);
  }
  // A low triangle stays near the ideal shape and never leaves ±2.
  AccuratePhase tri(48000.0f);
  // The triangle comes from a leaky integrator, so it is compared with the ideal shape through its
  // worst error over 100 periods and not sample by sample.
  tri.set_waveform(Waveform::Triangle);
  tri.set_frequency(100.0);
  double worst = 0.0;
  for (int i = 0; i < 48000; ++i) {
    const double p = tri.normalised_phase();
    const double v = tri.sample();
    worst = std::max(worst, std::fabs(v - (p < 0.5 ? 4 * p - 1 : 3 - 4 * p)));
    // This bounds the integrator's own state, not the output. ASSERT ends the test at the first
    // excess, where EXPECT could report thousands.
    ASSERT_LE(std::fabs(tri.triangle()), 2.0);
  }
  EXPECT_LT(worst, 0.05);
}

// Crossing is the point at which the phase passes the period or 0, measured in whole samples. From
// 47990 with step 100 it is 10/100 = 0.1 even though the advance covers a quarter sample; the
// phase ends at 48015 − 48000 = 15. When nothing is crossed, crossing returns the fraction itself,
// as the rows with 1.0 and 0.0 show.
TEST(ModularCompensatedPhase, WrapsCrossingsAndDirections) {
  struct Case {
    double hi, step, fraction;
    bool wrapped;
    int direction;
    double crossing, hi_after, after;
  };
  const double P = 48000.0;
  const Case cases[] = {
      // backward step from exactly 0: no wrap, lands at 1 − step/period
      {0.0, -100.0, 1.0, false, 0, 1.0, P - 100.0, 1.0 - 100.0 / P},
      // forward landing exactly on the period wraps to 0
      {47900.0, 100.0, 1.0, true, 1, 1.0, 0.0, 0.0},
      {47950.0, 100.0, 1.0, true, 1, 0.5, 50.0, 50.0 / P},
      {50.0, -100.0, 1.0, true, -1, 0.5, 47950.0, 47950.0 / P},
      // backward landing exactly on 0 wraps but stays at 0
      {100.0, -100.0, 1.0, true, -1, 1.0, 0.0, 0.0},
      // sub-sample fraction
      {47990.0, 100.0, 0.25, true, 1, 0.1, 15.0, 15.0 / P},
      {1000.0, 100.0, 1.0, false, 0, 1.0, 1100.0, 1100.0 / P},
      {1000.0, 100.0, 0.0, false, 0, 0.0, 1000.0, 1000.0 / P},
  };
  for (const Case& c : cases) {
    PhaseRecord r{c.hi, 0.0, P};
    // advance moves the record in place and returns what happened on the way, so the case is
    // checked on both r and a.
    const PhaseAdvance a = CompensatedPhase::advance(r, c.step, c.fraction);
    EXPECT_EQ(a.wrapped, c.wrapped) << c.hi << " " << c.step;
    EXPECT_EQ(a.direction, c.direction) << c.hi << " " << c.step;
    EXPECT_NEAR(a.crossing, c.crossing, 1e-15) << c.hi << " " << c.step;
    // The position is held as the sum of hi and lo, so neither part is compared by itself.
    EXPECT_EQ(r.hi + r.lo, c.hi_after) << c.hi << " " << c.step;
    EXPECT_NEAR(a.after, c.after, 1e-16);
    EXPECT_EQ(a.before, c.hi / P);
  }
  // before and after stay below 1 even for a phase a hair under the period.
  PhaseRecord r{std::nextafter(P, 0.0), 0.0, P};
  EXPECT_LE(CompensatedPhase::advance(r, 0.0, 1.0).before, kBelowOne);
}

// The step and record are valid here, so the fraction alone causes the stop.
TEST(ModularCompensatedPhaseDeathTest, FractionMustBeFiniteAndNonNegative) {
  for (const double f : {-1.0, kNaN, kInf}) {
    PhaseRecord r{0.0, 0.0, 48000.0};
    EXPECT_DEATH(CompensatedPhase::advance(r, 100.0, f),
                 "internal error: entered unreachable code: phase advance fraction must be finite and non-negative");
  }
}

// 10^9 samples of 440.1 Hz at 48 kHz against the exact rational phase
// n · f mod 48000, counted in units of f's last bit. The run is cut into
// segments on threads; each segment starts from the exact phase at its first
// sample and is checked at its end. One step is a long dependency chain
// (~30 ns), so 10^8 samples run one sample per advance and the whole 10^9 run
// takes 64 samples per advance (64 · f is exact, so the law is the same sum).
TEST(ModularCompensatedPhase, BillionSamplesStayOnTheExactPhase) {
  const double f = 440.1;
  int e = 0;
  const double mant = std::frexp(f, &e);
  // frexp gives a mantissa in 0.5..1, and scaling by 2^53 makes it a whole number without
  // rounding. For 440.1 the exponent is 9, so a unit is 2^−44.
  const auto m = static_cast<__int128>(std::ldexp(mant, 53));  // f = m · 2^(e − 53)
  const int shift = 53 - e;                                   // units of 2^−shift
  const __int128 period_units = static_cast<__int128>(48000) << shift;
  // n · m reaches about 2^83 for the last sample, which is why the product needs 128 bits.
  const auto exact_at = [&](std::int64_t n) { return (static_cast<__int128>(n) * m) % period_units; };
  constexpr std::int64_t kSamples = 1'000'000'000;
  constexpr int kSegments = 8;
  double worst[kSegments] = {};
  std::int64_t samples = 0, per_call = 1;
  const auto run = [&](int segment) {
    // A segment of the long run has 125,000,000 samples, an exact multiple of 64, so the loop
    // lands on last without stepping past it. Changing the sample, segment or call counts has to
    // keep that division exact.
    const std::int64_t first = samples / kSegments * segment, last = first + samples / kSegments;
    const __int128 start = exact_at(first);  // below 2^60: an exact double-double
    // The start can need more than the 53 bits of a double. hi takes the rounded value and lo the
    // exact remainder, so a segment begins without an error of its own.
    const double hi = std::ldexp(static_cast<double>(start), -shift);
    const double lo = std::ldexp(static_cast<double>(start - static_cast<__int128>(std::ldexp(hi, shift))), -shift);
    PhaseRecord r{hi, lo, 48000.0};
    for (std::int64_t n = first; n < last; n += per_call)
      CompensatedPhase::advance(r, f, static_cast<double>(per_call));
    // The large parts are subtracted as integers and lo is added later as a double, since forming
    // hi + lo first would round away the error being measured.
    __int128 diff = static_cast<__int128>(std::ldexp(r.hi, shift)) - exact_at(last);
    // The distance is taken the shorter way round the circle. A phase just under the period and an
    // exact phase just over 0 differ by nearly a full period here, and the folding turns that into
    // the small true error.
    if (diff > period_units / 2) diff -= period_units;
    if (diff < -period_units / 2) diff += period_units;
    worst[segment] = std::fabs((std::ldexp(static_cast<double>(diff), -shift) + r.lo) / 48000.0);
  };
  // Half the hardware threads are used, between 1 and 8. hardware_concurrency may return 0, which
  // the lower bound turns into 1.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u);
  for (const auto& [total, step] : {std::pair<std::int64_t, std::int64_t>{kSamples / 10, 1}, {kSamples, 64}}) {
    // run reads samples and per_call by reference. They are set before the threads start and stay
    // unchanged until the threads are joined, and a thread writes just its own element of worst,
    // so no lock is needed.
    samples = total;
    per_call = step;
    // Segments run in batches of one per thread: with 3 threads these are 0 to 2, 3 to 5, and 6 to
    // 7.
    for (int base = 0; base < kSegments; base += static_cast<int>(threads)) {
      std::vector<std::thread> pool;
      for (int s = base; s < std::min(kSegments, base + static_cast<int>(threads)); ++s) pool.emplace_back(run, s);
      for (auto& t : pool) t.join();
    }
    for (int s = 0; s < kSegments; ++s) EXPECT_LT(worst[s], 1e-18) << total << " " << s;
  }
}

// The inputs are base, semitones and offset, and the controls ratio, transpose and cents, so 100
// Hz with 12 semitones gives 200. Writing a false ratio of 3 into the cache shows whether it is
// used: 300 means the entry was reused, another value that it was computed again.
TEST(ModularTuningLaw, CachesTheRatioByItsKeyBits) {
  TuningCache32 c32;
  const float in[3] = {100.0f, 12.0f, 0.0f};
  const float ctl[3] = {1.0f, 0.0f, 0.0f};
  EXPECT_EQ(tuning_law::frequency_hz(c32, in, ctl), 200.0f);
  EXPECT_EQ(c32.key, std::bit_cast<std::uint32_t>(12.0f));
  c32.ratio = 3.0f;  // a reused entry is not recomputed
  EXPECT_EQ(tuning_law::frequency_hz(c32, in, ctl), 300.0f);
  const float in2[3] = {100.0f, 24.0f, 0.0f};
  EXPECT_EQ(tuning_law::frequency_hz(c32, in2, ctl), 400.0f);

  TuningCache64 c64;
  const double win[3] = {100.0, 12.0, 0.0};
  const double wctl[3] = {1.0, 0.0, 0.0};
  EXPECT_EQ(binary64_tuning::frequency_hz(c64, win, wctl), 200.0);
  // The wide cache is keyed by octaves, here 12/12 = 1, while the narrow one is keyed by
  // semitones.
  EXPECT_EQ(c64.key, std::bit_cast<std::uint64_t>(1.0));
  c64.ratio = 3.0;
  EXPECT_EQ(binary64_tuning::frequency_hz(c64, win, wctl), 300.0);
  // The tiny change still alters the bits of the octave value, so the false ratio has to be
  // replaced. The key is compared exactly, with no tolerance.
  const double win2[3] = {100.0, 12.0 + 1e-13, 0.0};
  EXPECT_NE(binary64_tuning::frequency_hz(c64, win2, wctl), 300.0);
}

TEST(ModularTuningLaw, SemitonesClampTo192) {
  struct Case {
    float transpose, input, expected;
  };
  // The sum of transpose and input is clamped, not the parts: −96 − 200 becomes −192, which is
  // 2^−16, and 300 becomes 192, which is 2^16.
  const Case cases[] = {{300.0f, 0.0f, 65536.0f}, {-96.0f, -200.0f, 0x1p-16f}, {12.0f, 0.0f, 2.0f}};
  for (const Case& c : cases) {
    // Fresh caches for a case keep a ratio from the case before out of the result.
    TuningCache32 c32;
    TuningCache64 c64;
    const float in[3] = {1.0f, c.input, 0.0f};
    const float ctl[3] = {1.0f, c.transpose, 0.0f};
    EXPECT_EQ(tuning_law::frequency_hz(c32, in, ctl), c.expected) << c.transpose;
    const double win[3] = {1.0, c.input, 0.0};
    const double wctl[3] = {1.0, c.transpose, 0.0};
    EXPECT_EQ(binary64_tuning::frequency_hz(c64, win, wctl), c.expected) << c.transpose;
  }
  // A NaN semitone sum passes the clamp and gives a NaN frequency.
  TuningCache32 c32;
  const float in[3] = {1.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f};
  const float ctl[3] = {1.0f, 0.0f, 0.0f};
  EXPECT_TRUE(std::isnan(tuning_law::frequency_hz(c32, in, ctl)));
}

TEST(ModularTuningLaw, Binary64LawRoundsOnceAfterTheProduct) {
  struct Case {
    double base, ratio_control, cents, offset;
  };
  // The offsets are nonzero because adding 0 would make one rounding and two give the same result,
  // and the cases would then show nothing.
  const Case cases[] = {{261.6255653005986, 1.0, 0.0, 0.1},
                        {440.0, 1.5, 7.0, 1e-7},
                        {0.1, 3.0, 3.3, 0.3},
                        {1000.0 / 3.0, 0.7, -1199.0, -12.25}};
  for (const Case& c : cases) {
    TuningCache64 cache;
    const double in[3] = {c.base, 0.0, c.offset};
    const double ctl[3] = {c.ratio_control, 0.0, c.cents};
    const double got = binary64_tuning::frequency_hz(cache, in, ctl);
    const double ratio = std::exp2((c.cents / 100.0 + 0.0) / 12.0);
    // The control times the base is rounded in double first, as the law does. Its product with the
    // ratio then fits binary128 exactly, so the cast below is the one rounding to double that the
    // law may make after that.
    const __float128 exact = static_cast<__float128>(c.ratio_control * c.base) * ratio + c.offset;
    EXPECT_EQ(got, static_cast<double>(exact)) << c.base;
  }
}

}  // namespace
}  // namespace corvina::synth
