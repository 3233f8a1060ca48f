// The point and certified decimators, the graph-return cascade, the B-spline
// prefilter and the dense alignment: gains, stopband, failure reports,
// enclosures against binary128 recomputations, and the vector forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "dsp/enclosure/packed.hpp"
#include "support/reconstruction_fixture.hpp"
#include "synth/phase_reconstruction/decimator/bound_decimator.hpp"
#include "synth/phase_reconstruction/decimator/halfband_cascade.hpp"
#include "synth/phase_reconstruction/decimator/point_decimator.hpp"
#include "synth/phase_reconstruction/prefilter/prefilter.hpp"
#include "synth/phase_reconstruction/source/dense_alignment.hpp"

namespace corvina::synth {
namespace {

using dsp::Interval;
using testfix::bits;
using testfix::Quad;
using Block = PointDecimator::Block32;

bool contains(Interval iv, Quad v) { return static_cast<Quad>(iv.lo) <= v && v <= static_cast<Quad>(iv.hi); }

// The decimation chain as plain convolutions over whole histories, in binary128.
class QuadChain {
 public:
  explicit QuadChain(const ReconstructionKernels& k) : k_(k) {}
  Quad push(const std::array<Quad, 32>& in) {
    std::vector<Quad> x(in.begin(), in.end());
    for (int s = 0; s < 4; ++s) x = halfband(s, x);
    for (Quad v : x) final_.push_back(v);
    const std::size_t n = final_.size() - 1;  // newest
    const auto w = [&](std::size_t age) { return age <= n ? final_[n - age] : Quad(0); };
    Quad y = static_cast<Quad>(k_.lowpass_centre) * w(64);
    for (std::size_t f = 0; f < 64; ++f) y += static_cast<Quad>(k_.lowpass_taps[f]) * (w(f) + w(128 - f));
    return y;
  }

 private:
  std::vector<Quad> halfband(int s, const std::vector<Quad>& in) {
    std::vector<Quad>& hist = stages_[s];
    std::vector<Quad> out;
    for (std::size_t i = 0; i < in.size(); i += 2) {
      hist.push_back(in[i]);
      hist.push_back(in[i + 1]);
      const long m2 = static_cast<long>(hist.size()) - 2;  // index of x(2m)
      const auto x = [&](long i2) { return i2 >= 0 ? hist[static_cast<std::size_t>(i2)] : Quad(0); };
      Quad y = x(m2 - 31) / 2;
      for (long j = 0; j < 16; ++j) y += static_cast<Quad>(k_.halfband_taps[j]) * (x(m2 - 62 + 2 * j) + x(m2 - 2 * j));
      out.push_back(y);
    }
    return out;
  }
  const ReconstructionKernels& k_;
  std::vector<Quad> stages_[4];
  std::vector<Quad> final_;
};

TEST(PointDecimator, UnitGainAtDcOnceFull) {
  auto k = testfix::kernels_at(SimdLevel::Scalar);
  auto d = std::make_unique<PointDecimator>();
  Block ones;
  ones.fill(1.0);
  // The first output sees silent rings but for the newest end of the window.
  EXPECT_LT(std::fabs(PointDecimator::push32(*d, *k, ones)), 1e-20);
  double y = 0.0;
  for (int n = 0; n < 300; ++n) y = PointDecimator::push32(*d, *k, ones);
  EXPECT_NEAR(y, 1.0, 8 * std::numeric_limits<double>::epsilon());
  // 300 + 1 pushes of two values each: the final position is (602 mod 256).
  EXPECT_EQ(d->final_position, 602u % 256u);
}

TEST(PointDecimator, SweptSineStopbandAttenuation) {
  // Sub-sample sines at every frequency that folds below the passband edge
  // (0.435 of the output rate): from 0.565 up to the sub-sample Nyquist.
  auto k = testfix::kernels_at(SimdLevel::Scalar);
  double worst_db = -400.0, worst_f = 0.0;
  for (double f = 0.565; f < 15.99; f += 0.0731) {
    auto d = std::make_unique<PointDecimator>();
    double peak = 0.0;
    for (int n = 0; n < 400; ++n) {
      Block x;
      for (int j = 0; j < 32; ++j) x[j] = std::sin(2.0 * M_PI * f * (n * 32 + j) / 32.0);
      const double y = PointDecimator::push32(*d, *k, x);
      if (n >= 200) peak = std::fmax(peak, std::fabs(y));
    }
    const double db = 20.0 * std::log10(std::fmax(peak, 1e-30));
    if (db > worst_db) worst_db = db, worst_f = f;
  }
  std::printf("point decimator: worst stopband level %.1f dB at %.4f of the output rate\n", worst_db, worst_f);
  RecordProperty("stopband_db", std::to_string(worst_db));
  EXPECT_LT(worst_db, -95.0);
}

TEST(PointDecimator, CheckedFormNamesTheFirstNonFiniteStageAndLane) {
  auto k = testfix::kernels_at(SimdLevel::Scalar);
  struct Case {
    std::size_t lane;
    double value;
    std::uint8_t stage;
    std::uint64_t index;
  };
  const Case cases[] = {{7, std::nan(""), 0, 7}, {31, std::numeric_limits<double>::infinity(), 0, 31}};
  for (const Case& c : cases) {
    auto d = std::make_unique<PointDecimator>();
    Block x{};
    x[c.lane] = c.value;
    const DecimationOutcome o = PointDecimator::push32_checked(*d, *k, x);
    EXPECT_EQ(o.stage, c.stage);
    EXPECT_EQ(o.index(), c.index);
  }
  // 1.5e308 overflows where two such values pair up in a tap: not yet in the
  // first call, in output 0 of the first stage on the second.
  auto d = std::make_unique<PointDecimator>();
  Block huge;
  huge.fill(1.5e308);
  EXPECT_TRUE(PointDecimator::push32_checked(*d, *k, huge).ok());
  const DecimationOutcome o = PointDecimator::push32_checked(*d, *k, huge);
  EXPECT_EQ(o.stage, 1);
  EXPECT_EQ(o.index(), 0u);
  // The unchecked form reads a NaN as 0.
  auto a = std::make_unique<PointDecimator>();
  auto b = std::make_unique<PointDecimator>();
  Block x{}, y{};
  for (int n = 0; n < 80; ++n) {
    for (int j = 0; j < 32; ++j) x[j] = y[j] = std::sin(0.1 * (n * 32 + j));
    x[3] = std::nan("");
    y[3] = 0.0;
    ASSERT_EQ(bits(PointDecimator::push32(*a, *k, x)), bits(PointDecimator::push32(*b, *k, y)));
    const DecimationOutcome ok = PointDecimator::push32_checked(*b, *k, y);
    ASSERT_TRUE(ok.ok());
    PointDecimator::push32(*a, *k, y);
  }
}

TEST(PointDecimator, EveryFormGivesTheScalarBits) {
  auto scalar = testfix::kernels_at(SimdLevel::Scalar);
  for (SimdLevel level : testfix::kLevels) {
    if (!testfix::host_runs(level)) {
      std::printf("decimator form %d skipped: not on this processor\n", static_cast<int>(level));
      continue;
    }
    auto k = testfix::kernels_at(level);
    auto a = std::make_unique<PointDecimator>();
    auto b = std::make_unique<PointDecimator>();
    auto checked_a = std::make_unique<PointDecimator>();
    auto checked_b = std::make_unique<PointDecimator>();
    auto copy = std::make_unique<PointDecimator>();
    std::mt19937_64 r(3);
    std::uniform_real_distribution<double> v(-2.0, 2.0);
    testing::AudioPathCounter counter;
    for (int n = 0; n < 3200; ++n) {
      // NaNs, infinities, and huge values whose sums overflow inside the
      // stages.
      Block x;
      for (double& e : x)
        e = (r() % 64 == 0)    ? std::nan("")
            : (r() % 97 == 0)  ? 1.5e308
            : (r() % 251 == 0) ? std::copysign(std::numeric_limits<double>::infinity(), v(r))
                               : v(r);
      ASSERT_EQ(bits(PointDecimator::push32(*a, *scalar, x)), bits(PointDecimator::push32(*b, *k, x)))
          << static_cast<int>(level) << " at " << n;
      // The checked form runs each stage on its own; finite blocks only, so
      // that the states go on together. One side pushes a copy and takes
      // back only what the push wrote, as a proposal's commit does.
      for (double& e : x)
        if (!std::isfinite(e) || std::fabs(e) > 2.0) e = 0.25;
      const DecimationOutcome p = PointDecimator::push32_checked(*checked_a, *scalar, x);
      *copy = *checked_b;
      const DecimationOutcome q = PointDecimator::push32_checked(*copy, *k, x);
      PointDecimator::commit_push(*checked_b, *copy);
      ASSERT_EQ(p.stage, q.stage) << static_cast<int>(level) << " at " << n;
      ASSERT_EQ(bits(p.value), bits(q.value)) << static_cast<int>(level) << " at " << n;
      ASSERT_EQ(std::memcmp(checked_a.get(), checked_b.get(), sizeof(PointDecimator)), 0)
          << static_cast<int>(level) << " at " << n;
    }
    EXPECT_TRUE(counter.clean()) << counter.describe();
  }
}

std::array<Interval, 32> widened(const Block& x, double r) {
  std::array<Interval, 32> out;
  for (int j = 0; j < 32; ++j) out[j] = {x[j] - r, x[j] + r};
  return out;
}

TEST(BoundDecimator, EnclosesThePointValueAndTheBinary128Chain) {
  auto k = testfix::kernels_at(SimdLevel::Scalar);
  auto point = std::make_unique<PointDecimator>();
  auto bound = std::make_unique<BoundDecimator>();
  QuadChain chain(*k);
  std::mt19937_64 r(17);
  std::uniform_real_distribution<double> v(-1.0, 1.0);
  double widest = 0.0;
  for (int n = 0; n < 10000; ++n) {
    Block x;
    for (double& e : x) e = v(r);
    std::array<Quad, 32> exact;
    for (int j = 0; j < 32; ++j) exact[j] = x[j];
    const double y = PointDecimator::push32(*point, *k, x);
    const auto z = BoundDecimator::enclose(*bound, *k, widened(x, 0.0));
    ASSERT_TRUE(z) << n;
    const Quad q = chain.push(exact);
    ASSERT_TRUE(contains(*z, q)) << n << ": [" << z->lo << ", " << z->hi << "]";
    ASSERT_TRUE(z->lo <= y && y <= z->hi) << n;
    widest = std::fmax(widest, z->hi - z->lo);
  }
  EXPECT_LT(widest, 1e-12);
}

TEST(BoundDecimator, ZerosConstantsAndFailures) {
  auto k = testfix::kernels_at(SimdLevel::Scalar);
  auto bound = std::make_unique<BoundDecimator>();
  std::array<Interval, 32> zeros{};
  const auto z = BoundDecimator::enclose(*bound, *k, zeros);
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, (Interval{0.0, 0.0}));
  // [1, 1] held until every ring is full: a narrow enclosure of the exact
  // chain output for that constant (each of the ~700 outward steps adds its
  // ulp, scaled by the taps downstream: about 150 ulp in all).
  std::array<Interval, 32> ones;
  ones.fill(Interval::point(1.0));
  QuadChain chain(*k);
  std::array<Quad, 32> ones_q;
  ones_q.fill(1);
  chain.push(std::array<Quad, 32>{});
  Interval last{};
  Quad exact = 0;
  for (int n = 0; n < 300; ++n) {
    last = *BoundDecimator::enclose(*bound, *k, ones);
    exact = chain.push(ones_q);
  }
  EXPECT_TRUE(contains(last, exact));
  EXPECT_LT(last.hi - last.lo, 256 * std::numeric_limits<double>::epsilon());
  std::printf("bound decimator: constant 1 enclosed in a width of %.3g\n", last.hi - last.lo);
  // A NaN input fails before the state changes.
  const auto before = std::make_unique<BoundDecimator>(*bound);
  std::array<Interval, 32> bad = ones;
  bad[17].hi = std::nan("");
  EXPECT_EQ(BoundDecimator::enclose(*bound, *k, bad).error(), (PhaseReturnFailure{PhaseReturnStage::Input, 17}));
  EXPECT_EQ(std::memcmp(before.get(), bound.get(), sizeof(BoundDecimator)), 0);
  // 1.5e308 pairs overflow in output 0 of the first stage on the second call.
  auto fresh = std::make_unique<BoundDecimator>();
  std::array<Interval, 32> huge;
  huge.fill(Interval::point(1.5e308));
  EXPECT_TRUE(BoundDecimator::enclose(*fresh, *k, huge));
  const auto first = std::make_unique<BoundDecimator>(*fresh);
  EXPECT_EQ(BoundDecimator::enclose(*fresh, *k, huge).error(), (PhaseReturnFailure{PhaseReturnStage::Halfband1, 0}));
  // The failing stage has stored its inputs; the stages after it have not.
  EXPECT_EQ(fresh->stages[0].position, 32u);
  EXPECT_EQ(fresh->stages[0].even_ring[32], Interval::point(1.5e308));
  EXPECT_EQ(std::memcmp(&fresh->stages[1], &first->stages[1], sizeof(BoundDecimator) - sizeof(BoundHalfbandStage)), 0);
  // final_position wraps from 255 to 1.
  fresh = std::make_unique<BoundDecimator>();
  fresh->final_position = 255;
  ASSERT_TRUE(BoundDecimator::enclose(*fresh, *k, zeros));
  EXPECT_EQ(fresh->final_position, 1u);
}

// Both packed forms: AVX2 (groups of four) and, with the point lowpass's
// 512-bit form, eight-lane groups for the wide stages and the final lowpass;
// and the plain form of the wider halfband stages, where no operand is
// [0, 0]. Stretches with structural zeros among the inputs, without them,
// and without them but with huge values (a sum overflows, the stages fail):
// the same enclosures or failures, and the same states.
TEST(BoundDecimator, PackedPathGivesTheScalarEnclosures) {
  if (!dsp::cpu_features().avx2) GTEST_SKIP() << "no AVX2 on this processor";
  auto scalar = testfix::kernels_at(SimdLevel::Scalar);
  for (SimdLevel level : {SimdLevel::Wide256, SimdLevel::Wide512}) {
    if (!testfix::host_runs(level)) continue;
    auto packed = testfix::kernels_at(level);
    ASSERT_EQ(packed->avx2, 1);
    auto a = std::make_unique<BoundDecimator>();
    auto b = std::make_unique<BoundDecimator>();
    std::mt19937_64 r(23);
    std::uniform_real_distribution<double> v(-1.0, 1.0), w(0.0, 1e-9);
    int failed = 0;
    for (int n = 0; n < 4800; ++n) {
      const int stretch = n / 400 % 3;  // 0 zeros, 1 none, 2 none but huge values
      const bool huge = stretch == 2 && r() % 32 == 0;  // pair sums overflow
      Block x;
      for (double& e : x) {
        e = huge ? 1.6e308 + 1e307 * v(r) : v(r);
        if (stretch == 0 && r() % 16 == 0) e = 0.0;
      }
      const auto in = widened(x, r() % 2 ? 0.0 : w(r));
      const auto za = BoundDecimator::enclose(*a, *scalar, in);
      const auto zb = BoundDecimator::enclose(*b, *packed, in);
      ASSERT_EQ(za.has_value(), zb.has_value()) << "level " << static_cast<int>(level) << ", block " << n;
      if (za) {
        ASSERT_EQ(std::memcmp(&*za, &*zb, sizeof *za), 0) << "level " << static_cast<int>(level) << ", block " << n;
      } else {
        ASSERT_TRUE(za.error() == zb.error()) << "level " << static_cast<int>(level) << ", block " << n;
        ++failed;
      }
      ASSERT_EQ(std::memcmp(a.get(), b.get(), sizeof(BoundDecimator)), 0) << static_cast<int>(level) << ", " << n;
    }
    EXPECT_GT(failed, 0);
    EXPECT_LT(failed, 1600);
  }
}

TEST(HalfbandCascade, ImpulsesPositionsAndPassThrough) {
  const ReturnCoefficients c = ReturnCoefficients::build();
  HalfbandCascade cascade;
  const double passed[4] = {0.75, 9.0, 9.0, 9.0};
  EXPECT_EQ(cascade.push(c, 0, passed), 0.75);
  const HalfbandCascade untouched{};
  EXPECT_EQ(std::memcmp(&cascade, &untouched, sizeof cascade), 0);
  // Code 1: an impulse as value 0 lands at age 1, then 3, 5, ...
  const double impulse[4] = {1.0, 0.0, 0.0, 0.0};
  const double zero[4] = {0.0, 0.0, 0.0, 0.0};
  EXPECT_EQ(cascade.push(c, 1, impulse), c.lowpass[1]);
  for (int n = 1; n < 39; ++n) EXPECT_EQ(cascade.push(c, 1, zero), c.lowpass[2 * n + 1]) << n;
  EXPECT_EQ(cascade.push(c, 1, zero), 0.0);
  // Code 2: an impulse as value 3 reaches the lowpass ring as h_0.
  HalfbandCascade four;
  const double last[4] = {0.0, 0.0, 0.0, 1.0};
  four.push(c, 2, last);
  EXPECT_EQ(four.lowpass_ring[four.lowpass_position], c.halfband[0]);
  HalfbandCascade turns;
  for (int n = 0; n < 32; ++n) turns.push(c, 2, zero);
  EXPECT_EQ(turns.halfband_position, 0u);
  EXPECT_EQ(turns.lowpass_position, 64u);
  for (int n = 0; n < 32; ++n) turns.push(c, 2, zero);
  EXPECT_EQ(turns.lowpass_position, 0u);
}

TEST(HalfbandCascade, MatchesDirectConvolutionsInBinary128) {
  const ReturnCoefficients c = ReturnCoefficients::build();
  HalfbandCascade cascade;
  std::vector<Quad> in, mid;
  std::mt19937_64 r(29);
  std::uniform_real_distribution<double> v(-1.0, 1.0);
  for (int n = 0; n < 500; ++n) {
    double x[4];
    for (double& e : x) e = v(r), in.push_back(e);
    const double y = cascade.push(c, 2, x);
    for (int pair = 0; pair < 2; ++pair) {
      const long newest = static_cast<long>(in.size()) - 3 + 2 * pair;
      const auto age = [&](long a) { return newest - a >= 0 ? in[newest - a] : Quad(0); };
      Quad h = age(23) / 2;
      for (long kk = 0; kk < 24; ++kk) h += static_cast<Quad>(c.halfband[kk]) * age(2 * kk);
      mid.push_back(h);
    }
    Quad ref = 0;
    for (long kk = 0; kk < 79; ++kk) {
      const long i = static_cast<long>(mid.size()) - 1 - kk;
      if (i >= 0) ref += static_cast<Quad>(c.lowpass[kk]) * mid[i];
    }
    ASSERT_NEAR(y, static_cast<double>(ref), 1e-14) << n;
  }
}

TEST(ReturnCoefficients, CompanionBackingIsTheGeneratorReturnPlan) {
  dsp::SynthesisMemoryBudget budget({1 << 16, 4});
  ReturnCoefficientsBacking backing = new_kernel_companion(*budget.reserve(856, 1));
  EXPECT_EQ(budget.reserved(), (dsp::StorageSize{856, 1}));
  // The half-band design is symmetric: h_k = h_(23 - k).
  for (int kk = 0; kk < 24; ++kk) EXPECT_EQ(backing.payload().halfband[kk], backing.payload().halfband[23 - kk]);
}

TEST(PrefilterKernel, NumeratorsAndTheirForms) {
  const PrefilterNumerators expected = {{{1, 0, 0, 0, 0, 0, 0, 0},
                                         {120, 64, 32, 16, 8, 4, 2, 1},
                                         {1191, 946, 716, 520, 368, 256, 176, 120},
                                         {2416, 2416, 2336, 2176, 1952, 1696, 1436, 1191},
                                         {1191, 1436, 1696, 1952, 2176, 2336, 2416, 2416},
                                         {120, 176, 256, 368, 520, 716, 946, 1191},
                                         {1, 2, 4, 8, 16, 32, 64, 120},
                                         {0, 0, 0, 0, 0, 0, 0, 1}}};
  const PrefilterNumerators n = prefilter_numerators();
  EXPECT_EQ(n, expected);
  auto k = std::make_unique<PrefilterKernel>();
  PrefilterKernel::build(*k);
  EXPECT_EQ(k->coefficients[0][0], 1.0 / 5040.0);
  EXPECT_EQ(k->coefficients[7][7], 1.0 / 5040.0);
  for (int j = 1; j < 8; ++j) EXPECT_EQ(bits(k->coefficients[0][j]), bits(0.0));
  int zeros = 0;
  for (int r = 0; r < 8; ++r)
    for (int j = 0; j < 8; ++j) {
      const Interval e = k->enclosures[r][j];
      const Quad exact = static_cast<Quad>(n[r][j]) / 5040;
      if (n[r][j] == 0) {
        ++zeros;
        EXPECT_EQ(e, (Interval{0.0, 0.0}));
      } else {
        EXPECT_TRUE(static_cast<Quad>(e.lo) < exact && exact < static_cast<Quad>(e.hi)) << r << " " << j;
      }
    }
  EXPECT_EQ(zeros, 14);  // rows 0 and 7 hold seven each
  for (int j = 0; j < 8; ++j) {
    Interval column{0.0, 0.0};
    for (int r = 0; r < 8; ++r) column = column.is_zero() ? k->enclosures[r][j] : Interval::add(column, k->enclosures[r][j]);
    EXPECT_TRUE(column.lo <= 1.0 && 1.0 <= column.hi) << j;
  }
  EXPECT_EQ(k->packed, dsp::PackedEnclosure::path_byte());
  // The meaning: sum_j N[r][j] / 5040 B_j(u) = M(r + 1 - u), M the degree-7
  // cardinal B-spline by its truncated powers, in binary128.
  const auto spline = [](Quad x) {
    static const int c8[9] = {1, 8, 28, 56, 70, 56, 28, 8, 1};
    Quad s = 0;
    for (int m = 0; m <= 8; ++m) s += (m % 2 ? -1 : 1) * c8[m] * (x > m ? powq(x - m, 7) : Quad(0));
    return s / 5040;
  };
  static const int c7[8] = {1, 7, 21, 35, 35, 21, 7, 1};
  for (int r = 0; r < 8; ++r)
    for (double u : {0.0, 0.125, 0.5, 0.9, 1.0}) {
      Quad sum = 0;
      for (int j = 0; j < 8; ++j) sum += static_cast<Quad>(n[r][j]) / 5040 * c7[j] * powq(u, j) * powq(1 - u, 7 - j);
      EXPECT_NEAR(static_cast<double>(sum), static_cast<double>(spline(r + 1 - static_cast<Quad>(u))), 1e-30) << r;
    }
}

TEST(PrefilterKernelDeathTest, SelfChecksStopOnABrokenTable) {
  PrefilterNumerators n = prefilter_numerators();
  n[2][3] = -n[2][3];
  EXPECT_DEATH(prefilter_detail::check_numerators(n), "assertion failed: \\*numerator >= 0");
  n = prefilter_numerators();
  n[1][1] += 1;
  EXPECT_DEATH(prefilter_detail::check_numerators(n), "assertion `left == right` failed\n  left: 65\n right: 64");
  n = prefilter_numerators();
  n[1][1] += 1, n[6][6] += 1;
  EXPECT_DEATH(prefilter_detail::check_numerators(n), "left: 5041\n right: 5040");
  dsp::SynthesisMemoryBudget budget({1 << 16, 4});
  EXPECT_DEATH(new_prefilter_kernel(*budget.reserve(1575, 1)), "shared backing must consume its exact reserved layout");
}

struct PrefilterFixture {
  PrefilterFixture() {
    dsp::SynthesisMemoryBudget budget({1 << 16, 4});
    prefilter.kernel = PrefilterKernelHandle(new_prefilter_kernel(std::nullopt));
  }
  Prefilter prefilter;
  PrefilterHistory history;
  std::array<SubIntervalMoments, 32> moments{};
};

TEST(Prefilter, ZerosAndASingleBlock) {
  PrefilterFixture f;
  auto r = Prefilter::run(f.prefilter, f.history, f.moments);
  ASSERT_TRUE(r);
  for (int s = 0; s < 32; ++s) {
    EXPECT_EQ(bits(r->values[s]), bits(0.0));
    EXPECT_EQ(r->enclosures[s], (Interval{0.0, 0.0}));
  }
  // One block at sub-interval 0 reaches sub-samples 0..7 only, through rows 0..7.
  const double x[8] = {0.5, -1.0, 2.0, 0.25, 3.0, -0.75, 1.5, 1.0};
  for (int j = 0; j < 8; ++j) {
    f.moments[0].midpoints[j] = x[j];
    f.moments[0].enclosures[j] = Interval::point(x[j]);
  }
  r = Prefilter::run(f.prefilter, f.history, f.moments);
  ASSERT_TRUE(r);
  const PrefilterNumerators n = prefilter_numerators();
  for (int s = 0; s < 32; ++s) {
    Quad exact = 0;
    if (s < 8)
      for (int j = 0; j < 8; ++j) exact += static_cast<Quad>(n[s][j]) / 5040 * x[j];
    if (s >= 8) {
      EXPECT_EQ(r->values[s], 0.0) << s;
      EXPECT_EQ(r->enclosures[s], (Interval{0.0, 0.0})) << s;
    } else {
      EXPECT_NEAR(r->values[s], static_cast<double>(exact), 1e-15) << s;
      EXPECT_TRUE(contains(r->enclosures[s], exact)) << s;
    }
  }
  // The next history holds sub-intervals 24..31 from slot b; positions agree.
  EXPECT_EQ(r->history.position, r->state.position);
  EXPECT_EQ(r->state.position, 0u);
}

TEST(Prefilter, FailuresLeaveTheGivenStates) {
  PrefilterFixture f;
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> v(-1.0, 1.0);
  for (auto& m : f.moments)
    for (int j = 0; j < 8; ++j) m.midpoints[j] = v(rng), m.enclosures[j] = Interval::point(m.midpoints[j]);
  f.prefilter.state.position = 3;
  f.history.position = 3;
  auto ok = Prefilter::run(f.prefilter, f.history, f.moments);
  ASSERT_TRUE(ok);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(ok->history.blocks[(3 + k) & 7], f.moments[24 + k].enclosures);
  EXPECT_EQ(ok->history.position, 3u);
  EXPECT_EQ(ok->state.position, 3u);
  auto nan = f.moments;
  nan[5].midpoints[2] = std::nan("");
  EXPECT_EQ(Prefilter::run(f.prefilter, f.history, nan).error(), (SubSampleFailure{0, 5}));
  EXPECT_EQ(f.prefilter.state.position, 3u);
  PrefilterHistory off = f.history;
  off.position = 4;
  EXPECT_EQ(Prefilter::run(f.prefilter, off, f.moments).error(), (SubSampleFailure{1, 0}));
  auto wide = f.moments;
  wide[9].enclosures[0].hi = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Prefilter::run(f.prefilter, f.history, wide).error(), (SubSampleFailure{1, 9}));
  testing::AudioPathCounter counter;
  for (int n = 0; n < 16; ++n) ASSERT_TRUE(Prefilter::run(f.prefilter, f.history, f.moments));
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

// Every packed path against the scalar kernel: the sums four sub-samples at
// a time against its 32 steps, and the enclosures (AVX2 groups of four, or
// eight-lane ones, or the plain form where no operand is [0, 0]) against one
// scalar step per tap and entry. Every ring position; ordinary, huge (a sum
// overflows), signed-zero, subnormal and NaN midpoints and enclosure ends,
// in the new sub-intervals and the held ones, with structural zeros among
// the enclosures or none; the built kernel and one with a negative tap; the
// same values, enclosures, rings and histories, or the same failure.
TEST(Prefilter, PackedFormsEqualTheStepByStepOnes) {
  if (!dsp::cpu_features().avx2) GTEST_SKIP() << "no AVX2 on this processor";
  auto built = std::make_shared<PrefilterKernel>();
  PrefilterKernel::build(*built);
  EXPECT_EQ(built->packed, dsp::PackedEnclosure::path_byte());
  auto negative = std::make_shared<PrefilterKernel>(*built);
  negative->enclosures[3][4] = {-negative->enclosures[3][4].hi, -negative->enclosures[3][4].lo};
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> v(-1.0, 1.0), w(0.0, 1e-6);
  auto draw = [&](int kind) {
    switch (kind) {
      case 1: return (rng() & 1) ? std::numeric_limits<double>::infinity() : v(rng) * 1.7e308;
      case 2: return (rng() & 1) ? 0.0 : -0.0;
      case 3: return v(rng) * 1e-310;
      case 4: return std::nan("");
      default: return v(rng);
    }
  };
  bool zeros = true;  // structural zeros among the enclosures
  auto enclosure = [&](int kind) {
    if (rng() % 64 == 0) {
      const double a = draw(kind), b = draw(kind);
      return rng() % 2 ? Interval{a, a} : Interval{std::fmin(a, b), std::fmax(a, b)};
    }
    if (zeros && rng() % 8 == 0) return Interval{0.0, 0.0};
    const double m = v(rng), r = w(rng);
    return Interval{m - r, m + r};
  };
  int plain = 0;  // rounds with neither zeros nor a failure: the plain form's
  for (const auto& taps : {built, negative}) {
    auto scalar_kernel = std::make_shared<PrefilterKernel>(*taps);
    scalar_kernel->packed = 0;
    Prefilter scalar{PrefilterKernelHandle(std::shared_ptr<const PrefilterKernel>(scalar_kernel)), {}};
    std::vector<Prefilter> packed;
    for (std::uint8_t mode = 1; mode <= dsp::PackedEnclosure::path_byte(); ++mode) {
      auto k = std::make_shared<PrefilterKernel>(*taps);
      k->packed = mode;
      packed.push_back(Prefilter{PrefilterKernelHandle(std::shared_ptr<const PrefilterKernel>(k)), {}});
    }
    for (int round = 0; round < 800; ++round) {
      const int kind = round % 5;
      zeros = round % 2 == 0;
      std::array<SubIntervalMoments, 32> moments{};
      for (auto& m : moments) {
        for (double& x : m.midpoints) x = rng() % 64 == 0 ? draw(kind) : v(rng);
        for (Interval& e : m.enclosures) e = enclosure(kind);
      }
      PrefilterState state;
      for (auto& block : state.blocks)
        for (double& x : block) x = rng() % 16 == 0 ? draw(kind == 4 ? 0 : kind) : v(rng);
      state.position = rng() % 8;
      PrefilterHistory history;
      for (auto& block : history.blocks)
        for (Interval& e : block) e = enclosure(kind == 4 ? 0 : kind);
      history.position = state.position;
      scalar.state = state;
      const auto a = Prefilter::run(scalar, history, moments);
      plain += !zeros && a.has_value();
      for (std::size_t m = 0; m < packed.size(); ++m) {
        packed[m].state = state;
        const auto b = Prefilter::run(packed[m], history, moments);
        ASSERT_EQ(a.has_value(), b.has_value()) << "mode " << m + 1 << ", round " << round;
        if (!a) {
          ASSERT_EQ(a.error(), b.error()) << "mode " << m + 1 << ", round " << round;
          continue;
        }
        ASSERT_EQ(std::memcmp(a->values.data(), b->values.data(), sizeof a->values), 0) << m + 1 << " " << round;
        ASSERT_EQ(std::memcmp(&a->state, &b->state, sizeof a->state), 0) << m + 1 << " " << round;
        ASSERT_EQ(std::memcmp(a->enclosures.data(), b->enclosures.data(), sizeof a->enclosures), 0)
            << "mode " << m + 1 << ", round " << round;
        ASSERT_EQ(std::memcmp(&a->history, &b->history, sizeof a->history), 0) << m + 1 << " " << round;
      }
    }
  }
  EXPECT_GT(plain, 100);
}

TEST(DenseAlignment, DelaysBothStreamsByTwentyEightSubSamples) {
  AlignmentHistory history;
  for (int block = 0; block < 3; ++block) {
    std::array<Interval, 32> e;
    std::array<double, 32> v;
    for (int i = 0; i < 32; ++i) v[i] = 32 * block + i, e[i] = Interval::point(v[i]);
    const auto a = AlignedBlock::align(history, e, v);
    ASSERT_TRUE(a);
    for (int i = 0; i < 32; ++i) {
      const double expected = block == 0 ? (i < 28 ? 0.0 : i - 28) : 32 * block + i - 28;
      EXPECT_EQ(a->values[i], expected) << block << " " << i;
      EXPECT_EQ(a->enclosures[i], Interval::point(expected));
    }
    history = a->next;
  }
  std::array<Interval, 32> e{};
  std::array<double, 32> v{};
  e[2].lo = std::nan("");
  v[9] = std::nan("");
  EXPECT_EQ(AlignedBlock::align(history, e, v).error(), (SubSampleFailure{0, 9}));
  v[9] = 0.0;
  e[2] = {};
  e[31].hi = std::numeric_limits<double>::infinity();
  EXPECT_EQ(AlignedBlock::align(history, e, v).error(), (SubSampleFailure{1, 31}));
}

}  // namespace
}  // namespace corvina::synth
