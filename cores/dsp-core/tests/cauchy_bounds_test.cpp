/*
 * Checks upper bounds on the series tail Σ_{n>=N} |f_n| t^n, where f is a scaled product of one to
 * three channel series and a phase exponential. Random operands are compared with a quad-precision
 * tail, and fixed cases pin which inputs are refused and which give an exact zero. The cache tests
 * look at stored state: CauchyCache keeps plans by radius for one phase, while a TailPowerCache
 * can be passed to several evaluations and is tied to the first reach it sees. The exponential
 * bound is tested last on its own.
 */
#include "dsp/cauchy/bounds.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "quad_reference.hpp"

namespace corvina::dsp {
namespace {

using testref::Quad;
using Channel = std::vector<Interval>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<std::span<const Interval>> views(const std::vector<Channel>& channels) {
  return {channels.begin(), channels.end()};
}

// Evaluates without a tail power cache. A caller that passes keep can inspect the plans
// afterwards, and must have made that cache from the same phase.
CauchyResult run(const Channel& phase, const std::vector<Channel>& channels, std::uint64_t b, std::uint64_t n,
                 double c, double t, CauchyCache* keep = nullptr) {
  CauchyCache local = CauchyCache::make(phase);
  CauchyCache& cache = keep ? *keep : local;
  const auto v = views(channels);
  return CauchyBounds::evaluate(cache, v, b, n, nullptr, c, t);
}

// Σ_{n=N}^{200} |f_n| t^n in quad for the point coefficients of the
// operands: f = c · Π A_j · exp(i·2πb·φ).
Quad quad_tail(const std::vector<Quad>& phase, const std::vector<std::vector<Quad>>& channels, std::uint64_t b,
               std::uint64_t order, Quad c, Quad t) {
  // With c and t nonnegative every term is too, so stopping at 200 can only lower the sum; a valid
  // bound on the infinite tail must still cover it.
  constexpr int kTop = 200;
  const Quad w = 2 * testref::quad_pi() * static_cast<Quad>(b);
  std::vector<Quad> er(kTop + 1, 0), ei(kTop + 1, 0);
  er[0] = 1;  // the constant phase only turns the series: |e^(iwφ0)| = 1
  for (int n = 1; n <= kTop; ++n) {
    // n E_n = i w Σ_k k φ_k E_{n-k}
    Quad sr = 0, si = 0;
    // Comparing coefficients in E' = i w φ' E gives this recurrence; k starts at 1 because the
    // constant phase has no derivative.
    for (int k = 1; k <= n && k < static_cast<int>(phase.size()); ++k) {
      sr += k * phase[k] * er[n - k];
      si += k * phase[k] * ei[n - k];
    }
    // Multiplying sr + i·si by i gives -si + i·sr, hence the swapped parts and the minus sign.
    er[n] = -w * si / n;
    ei[n] = w * sr / n;
  }
  for (const auto& a : channels) {
    std::vector<Quad> nr(kTop + 1, 0), ni(kTop + 1, 0);
    for (int n = 0; n <= kTop; ++n)
      for (int k = 0; k <= n && k < static_cast<int>(a.size()); ++k) {
        nr[n] += a[k] * er[n - k];
        ni[n] += a[k] * ei[n - k];
      }
    er.swap(nr);
    ei.swap(ni);
  }
  Quad tail = 0;
  for (int n = static_cast<int>(order); n <= kTop; ++n) tail += c * sqrtq(er[n] * er[n] + ei[n] * ei[n]) * powq(t, n);
  return tail;
}

TEST(CauchyBounds, BoundCoversTheQuadTail) {
  std::mt19937_64 rng(140);
  std::uniform_real_distribution<double> u(-1.0, 1.0), unit(0.0, 1.0);
  int found = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t n = 1 + rng() % 20;
    const double decay = 0.1 + 0.5 * unit(rng);
    Channel phase(n);
    std::vector<Quad> phase_q(n);
    for (std::size_t k = 0; k < n; ++k) {
      const double v = u(rng) * std::pow(decay, static_cast<double>(k));
      const double w = 1e-12 * unit(rng);
      phase[k] = {v - w, v + w};
      // The phase is a narrow interval and the quad operand a point inside it, so the bound must
      // hold for the interval's members and not just its centre.
      phase_q[k] = static_cast<Quad>(phase[k].lo) + (static_cast<Quad>(phase[k].hi) - phase[k].lo) * unit(rng);
    }
    std::vector<Channel> channels(1 + rng() % 3);
    std::vector<std::vector<Quad>> channels_q;
    for (Channel& a : channels) {
      a.resize(1 + rng() % 20);
      std::vector<Quad> q(a.size());
      for (std::size_t k = 0; k < a.size(); ++k) {
        const double v = u(rng) * std::pow(decay, static_cast<double>(k));
        a[k] = {v, v};
        q[k] = v;
      }
      channels_q.push_back(q);
    }
    const std::uint64_t b = rng() % 5;
    const std::uint64_t order = trial % 3 == 0 ? 1 + rng() % 64 : 24;
    const double c = unit(rng), t = 1.5 * unit(rng);
    const CauchyResult r = run(phase, channels, b, order, c, t);
    // A refusal is not an error here; the count after the loop demands more than 200 of 300
    // trials, so the test can't pass on refusals alone.
    if (!r.found) continue;
    ++found;
    ASSERT_GE(r.bound, 0.0);
    ASSERT_GE(static_cast<Quad>(r.bound), quad_tail(phase_q, channels_q, b, order, c, t)) << "trial " << trial;
  }
  EXPECT_GT(found, 200);
}

TEST(CauchyBounds, ValidationAndZeroShortcuts) {
  const Channel phase{{0.1, 0.1}, {0.2, 0.2}, {0.05, 0.05}};
  const Channel linear{{1.0, 1.0}, {0.5, 0.5}};
  const Channel constant{{0.7, 0.7}};
  // With no phase growth, three of these multiply to degree 24 with top coefficient 0.5^3 = 0.125,
  // so at N = 24 the tail is that one term and not zero.
  const Channel deg8{{1.0, 1.0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0.5, 0.5}};
  // Paired with b = 2^50, whose growth exponent lies far beyond the range exp_upper_bound accepts,
  // so these cases can only be found through a zero shortcut.
  const Channel huge(20, Interval{1e300, 1e300});
  const Channel zeros(5, Interval{0.0, -0.0});
  // A constant phase only turns the series, so even b = 2^53 adds no growth and the limits on b
  // and N can be tested alone.
  const Channel only_constant_phase{{3.0, 3.0}, {0, 0}};
  const std::vector<Channel> one{linear};
  const std::uint64_t kTwo53 = 9007199254740992ull;
  const struct {
    const char* what;
    CauchyResult got;
    bool found;
    bool zero;
  } cases[] = {
      {"no channel", run(phase, {}, 1, 24, 1.0, 0.5), false, false},
      {"four channels", run(phase, {linear, linear, linear, linear}, 1, 24, 1.0, 0.5), false, false},
      {"empty channel", run(phase, {Channel{}}, 1, 24, 1.0, 0.5), false, false},
      {"21 coefficients", run(phase, {Channel(21, Interval{0.1, 0.1})}, 1, 24, 1.0, 0.5), false, false},
      {"21 phase coefficients", run(Channel(21, Interval{0.1, 0.1}), one, 1, 24, 1.0, 0.5), false, false},
      {"no phase coefficient", run(Channel{}, one, 1, 24, 1.0, 0.5), false, false},
      {"infinite phase end", run(Channel{{0.0, kInf}}, one, 1, 24, 1.0, 0.5), false, false},
      {"NaN channel end", run(phase, {Channel{{kNaN, 1.0}}}, 1, 24, 1.0, 0.5), false, false},
      {"negative scale", run(phase, one, 1, 24, -1.0, 0.5), false, false},
      {"NaN reach", run(phase, one, 1, 24, 1.0, kNaN), false, false},
      {"negative reach", run(phase, one, 1, 24, 1.0, -0.5), false, false},
      {"b = 2^53 + 1", run(only_constant_phase, {deg8, deg8, deg8}, kTwo53 + 1, 24, 1.0, 0.5), false, false},
      {"b = 2^53 accepted", run(only_constant_phase, {deg8, deg8, deg8}, kTwo53, 24, 1.0, 0.5), true, false},
      {"N = 0", run(phase, one, 1, 0, 1.0, 0.5), false, false},
      {"N = 65", run(phase, one, 1, 65, 1.0, 0.5), false, false},
      {"N = 64 accepted", run(only_constant_phase, one, 5, 64, 1.0, 0.5), true, true},
      {"c = 0", run(phase, {huge}, 1ull << 50, 24, 0.0, 0.5), true, true},
      {"c = -0", run(phase, {huge}, 1ull << 50, 24, -0.0, 0.5), true, true},
      {"t = 0", run(phase, {huge}, 1ull << 50, 24, 1.0, -0.0), true, true},
      {"zero channel", run(phase, {huge, zeros}, 1ull << 50, 24, 1.0, 0.5), true, true},
      {"b = 0, degree 0", run(phase, {constant, constant}, 0, 24, 1.0, 0.5), true, true},
      {"b = 0, degrees sum to 24", run(phase, {deg8, deg8, deg8}, 0, 24, 1.0, 0.5), true, false},
      {"t = 2^30", run(phase, one, 1, 24, 1.0, 0x1p30), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.found, c.found) << c.what;
    if (!c.found) continue;
    if (c.zero) {
      // Comparing bits separates +0 from -0: a scale or reach of -0 must still give a bound of +0.
      EXPECT_EQ(bits_of(c.got.bound), bits_of(0.0)) << c.what;
    } else {
      EXPECT_GT(c.got.bound, 0.0) << c.what;
    }
  }
}

// Lists radii in slot order, not in the order of use, so a new plan shows up at the place of the
// one it evicted.
std::vector<double> plan_radii(const CauchyCache& cache) {
  std::vector<double> radii;
  for (const PhasePlan& p : cache.plans)
    if (p.state != PhasePlan::kEmpty) radii.push_back(from_bits(p.radius));
  return radii;
}

// The radii bound_at_radius reached show in the plan ring (each candidate
// above t computes its phase magnitude there).
TEST(CauchyBounds, StartRadiusAndCandidates) {
  // Here φ(t) = t, so the magnitude at radius r is r, and b = 1000 gives an exponent near
  // 2π·1000·1 = 6283, too large for a finite double exponential.
  const Channel phase{{0, 0}, {1.0, 1.0}};
  const Channel deg8{{1.0, 1.0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0.5, 0.5}};
  const std::vector<Channel> channels{deg8, deg8, deg8};
  // The first radius is the smallest power of two strictly above t, so t = 0.5 starts at 1 and t =
  // 1 at 2. From t = 2^29 the start is 2^30 and no doubling follows.
  const struct {
    double t;
    std::uint64_t b;
    std::vector<double> radii;
  } cases[] = {
      {0.5, 1000, {1, 2, 4}},            // the search stops at once: J, 2J, 4J
      {1.0, 1000, {2, 4, 8}},            // t = 1 gives J = 2
      {0x1p29, 0, {0x1p30}},             // J = 2^30, the only candidate
      {0x1p30 - 1, 0, {0x1p30}},
  };
  for (const auto& c : cases) {
    CauchyCache cache = CauchyCache::make(phase);
    run(phase, channels, c.b, 24, 1.0, c.t, &cache);
    EXPECT_EQ(plan_radii(cache), c.radii) << c.t;
  }
  // b = 0: ω is the outward rounding of 0 and the growth lies just above 1.
  CauchyCache cache = CauchyCache::make(phase);
  EXPECT_TRUE(run(phase, channels, 0, 24, 1.0, 0.5, &cache).found);
  for (const PhasePlan& p : cache.plans) {
    if (p.state == PhasePlan::kEmpty) continue;
    EXPECT_EQ(p.state, PhasePlan::kCertified);
    EXPECT_GT(p.growth, 1.0);
    EXPECT_LT(p.growth, 1.0 + 1e-13);
  }
}

TEST(CauchyCache, SixthRadiusEvictsTheOldestPlan) {
  const Channel phase{{0, 0}, {0.5, 0.5}, {0.25, 0.25}};
  CauchyCache cache = CauchyCache::make(phase);
  // Five slots fill with 1 to 16, then 32 overwrites slot 0, the oldest. The later request for 1
  // finds no plan and takes slot 1, which held 2.
  for (double r : {1.0, 2.0, 4.0, 8.0, 16.0, 32.0}) CauchyCache::phase_magnitude(cache, r);
  EXPECT_EQ(plan_radii(cache), (std::vector<double>{32, 2, 4, 8, 16}));
  const Interval at1 = CauchyCache::phase_magnitude(cache, 1.0);  // recomputed, evicts 2
  EXPECT_EQ(plan_radii(cache), (std::vector<double>{32, 1, 4, 8, 16}));
  EXPECT_TRUE(testref::contains(at1, Quad(0.75)));
  // Not a cached radius: computed, the ring unchanged.
  const Interval at3 = CauchyCache::phase_magnitude(cache, 3.0);
  EXPECT_TRUE(testref::contains(at3, Quad(0.5 * 3 + 0.25 * 9)));
  EXPECT_EQ(plan_radii(cache), (std::vector<double>{32, 1, 4, 8, 16}));
  // A stored growth is reused for the same harmonic and redone for another.
  const Interval omega{6.0, 7.0};
  const ExpBound g1 = CauchyCache::phase_growth(cache, 1, omega, at1, 1.0);
  EXPECT_TRUE(g1.ok);
  EXPECT_GE(static_cast<Quad>(g1.value), expq(7 * static_cast<Quad>(at1.hi)));
  EXPECT_EQ(cache.plans[1].state, PhasePlan::kCertified);
  // An ω of [0, 0] would give a growth of 1 if computed afresh, yet the stored value comes back:
  // the lookup goes by harmonic and does not compare ω, so one harmonic must keep one ω per cache.
  EXPECT_EQ(bits_of(CauchyCache::phase_growth(cache, 1, {0, 0}, at1, 1.0).value), bits_of(g1.value));
  const ExpBound g2 = CauchyCache::phase_growth(cache, 2, {0.0, 0.0}, at1, 1.0);
  EXPECT_EQ(g2.value, 1.0);
  EXPECT_EQ(cache.plans[1].harmonic, 2u);
}

TEST(CauchyCache, TailPowerCacheServesItsFirstReachOnly) {
  const Channel phase{{0, 0}, {0.01, 0.01}};
  const Channel deg8{{1.0, 1.0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0.5, 0.5}};
  const std::vector<Channel> channels{deg8, deg8, deg8};
  const auto v = views(channels);
  TailPowerCache tail;
  CauchyCache a = CauchyCache::make(phase), b = CauchyCache::make(phase);
  const CauchyResult with3 = CauchyBounds::evaluate(a, v, 1, 24, &tail, 1.0, 3.0);
  const CauchyResult plain3 = CauchyBounds::evaluate(b, v, 1, 24, nullptr, 1.0, 3.0);
  ASSERT_TRUE(with3.found);
  EXPECT_EQ(bits_of(with3.bound), bits_of(plain3.bound));
  EXPECT_EQ(tail.key, bits_of(3.0));
  // A snapshot, so that the run at reach 5 can be shown to leave key and slots untouched while
  // matching an evaluation without the cache.
  const TailPowerCache kept = tail;
  CauchyCache c5 = CauchyCache::make(phase), d5 = CauchyCache::make(phase);
  const CauchyResult with5 = CauchyBounds::evaluate(c5, v, 1, 24, &tail, 1.0, 5.0);
  EXPECT_EQ(bits_of(with5.bound), bits_of(CauchyBounds::evaluate(d5, v, 1, 24, nullptr, 1.0, 5.0).bound));
  EXPECT_EQ(tail.key, kept.key);
  for (std::size_t e = 0; e < tail.slots.size(); ++e) {
    EXPECT_EQ(tail.slots[e].filled, kept.slots[e].filled);
    EXPECT_EQ(tail.slots[e].value, kept.slots[e].value);
  }
  EXPECT_EQ(bits_of(CauchyBounds::evaluate(a, v, 1, 24, &tail, 1.0, 3.0).bound), bits_of(with3.bound));
}

TEST(ExpUpperBound, AboveTheQuadExponentialAndRefusals) {
  const struct {
    double x;
    bool ok;
  } edges[] = {{0.0, true}, {-1.0, false}, {1025.0, false}, {800.0, false}, {kNaN, false}, {kInf, false},
               {709.0, true}, {710.0, false}};
  // The second argument is what value holds on refusal. The cutoff lies between 709 and 710
  // because the logarithm of the largest double is about 709.78.
  for (const auto& e : edges) EXPECT_EQ(exp_upper_bound(e.x, -7.0).ok, e.ok) << e.x;
  EXPECT_EQ(exp_upper_bound(0.0, -7.0).value, 1.0);
  EXPECT_EQ(exp_upper_bound(800.0, -7.0).value, -7.0);
  const double e1 = exp_upper_bound(1.0, 0.0).value;
  EXPECT_GT(static_cast<Quad>(e1), expq(1));
  EXPECT_LT(e1, 2.718281828460);
  double worst = 0.0;
  // The step 3/128 is exact in binary, so x gathers no rounding error over some 30,000 points.
  for (double x = 0.0; x <= 709.0; x += 0.0078125 * 3.0) {
    const ExpBound g = exp_upper_bound(x, 0.0);
    ASSERT_TRUE(g.ok) << x;
    const Quad exact = expq(x);
    ASSERT_GE(static_cast<Quad>(g.value), exact) << x;
    worst = std::max(worst, static_cast<double>(g.value / exact - 1));
  }
  EXPECT_LT(worst, 1e-9);  // the k squarings multiply the sum's excess by 2^k
}

}  // namespace
}  // namespace corvina::dsp
