// The channel factor series, the mixture component with its truncation bound
// and the panel amplitude solve, against binary128 series to order 80 and a
// 64-point binary128 Gauss-Legendre integral.
#include <gtest/gtest.h>
#include <quadmath.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "dsp/numerics/cpu_features.hpp"
#include "dsp/numerics/float_bits.hpp"
#include "support/control_channel_fixture.hpp"
#include "support/quad_gauss.hpp"
#include "synth/phase_reconstruction/integration/mixture/panel.hpp"
#include "synth/phase_reconstruction/integration/solve/amplitude_component.hpp"
#include "synth/phase_reconstruction/integration/mixture/reader_polynomial/completion.hpp"
#include "synth/phase_reconstruction/integration/solve/reader_amplitude.hpp"

namespace corvina::synth {
namespace {

using Quad = __float128;
// Terms above this order are dropped throughout, so the tail from degree 24 to 80 stands in for
// the exact remainder.
constexpr int kOrder = 80;
using QSeries = std::array<Quad, kOrder + 1>;

// Widening a double to binary128 is exact, so the comparison adds no rounding of its own. Both
// ends count as inside, and a NaN anywhere gives false.
bool contains(Interval v, Quad q) { return static_cast<Quad>(v.lo) <= q && q <= static_cast<Quad>(v.hi); }
using testfix::bernstein;
using testfix::GaussLegendre64;
using testfix::qpi;

// Cauchy product cut off after kOrder. Skipping zero entries of a keeps products cheap when a is a
// short polynomial padded with zeros, so the shorter operand is best passed first.
QSeries mul(const QSeries& a, const QSeries& b) {
  QSeries out{};
  for (int i = 0; i <= kOrder; ++i)
    if (a[i] != 0)
      for (int j = 0; i + j <= kOrder; ++j) out[i + j] += a[i] * b[j];
  return out;
}

// Three harmonics: f(phi) = sum a_h cos(2 pi h phi) + b_h sin(2 pi h phi).
struct Wave {
  std::array<double, 3> a{0.5, -0.2, 0.1}, b{0.3, 0.15, -0.05};
  // Returns the k-th derivative at phi divided by k!. Each derivative of a harmonic multiplies it
  // by w and advances its argument by a quarter turn, hence the k * pi / 2: for k = 1, cos(arg)
  // turns into -sin(w * phi), as it should.
  Quad coefficient(int k, Quad phi) const {
    Quad sum = 0, fact = 1;
    for (int i = 2; i <= k; ++i) fact *= i;
    for (int h = 1; h <= 3; ++h) {
      const Quad w = 2 * qpi() * h;
      const Quad arg = w * phi + k * qpi() / 2;
      sum += powq(w, k) * (a[h - 1] * cosq(arg) + b[h - 1] * sinq(arg));
    }
    return sum / fact;
  }
  Quad value(Quad phi) const { return coefficient(0, phi); }
  // Bounds the size of coefficient(k, phi) at any phase by replacing sine and cosine with 1. For k
  // = 0 that is 0.8 + 0.35 + 0.15 = 1.3. The relative margin and next_up keep the conversion to
  // double from landing below the binary128 value.
  double bound(int k) const {
    Quad r = 0, fact = 1;
    for (int i = 2; i <= k; ++i) fact *= i;
    for (int h = 1; h <= 3; ++h) r += (fabsq(a[h - 1]) + fabsq(b[h - 1])) * powq(2 * qpi() * h, k) / fact;
    return dsp::next_up(static_cast<double>(r * (1 + static_cast<Quad>(1e-14))));
  }
};

// Holds one set of channels twice: as intervals for the code under test and as plain coefficients
// in poly for the binary128 reference. A solve context can point into cell, so a Scene must
// outlive the contexts prepared from its view.
struct Scene {
  ControlChannelSet set;
  ChannelProductTables tables;
  ChannelValueSlots values;
  FrameRecord frame;
  BernsteinMomentCell cell;
  ValidatedControls view;
  std::array<std::vector<double>, 4> poly;
  std::array<AffineWeight, 2> factors{};
  Wave wave;

  void channel(std::size_t ch, std::vector<double> c) {
    // The coefficients are used here before the next line moves them away; swapping the two lines
    // would hand over an empty vector.
    set.channels[ch] = testfix::point_channel(c);
    poly[ch] = std::move(c);
  }
  void build(std::uint8_t packed) {
    // The cell is reset so that nothing built for one value of packed is carried into the other.
    // The tests set up the channels before calling this.
    cell = {};
    view = ValidatedControls::build(tables, set, values, frame, cell, packed);
  }
  void frame_bounds(std::uint64_t cauchy) {
    // Degrees 0 to 23 go into bounds, and degree 24, the first one beyond them, goes into scale.
    for (int k = 0; k < 24; ++k) frame.bounds[k] = wave.bound(k);
    frame.scale = wave.bound(24);
    frame.cauchy_parameter = cauchy;
  }
};

// A fast phase (tens of turns per sample) makes the remainder beyond degree
// 23 matter on wide panels.
std::unique_ptr<Scene> random_scene(std::mt19937_64& rng, bool fast = false) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto s = std::make_unique<Scene>();
  const double speed = fast ? 40.0 : 0.05;
  // Elements of a braced list are evaluated from left to right, so a given seed always draws the
  // same scene. Reordering these lines or adding a draw changes every later trial.
  s->channel(kPhaseChannel, {0.3 + 0.2 * u(rng), speed * (1.0 + 0.4 * u(rng)), 0.2 * speed * u(rng), 0.003 * u(rng)});
  s->channel(kAmplitudeChannel, {0.7 + 0.2 * u(rng), 0.1 * u(rng), 0.05 * u(rng)});
  s->channel(kFrequencyChannel, {0.4 + 0.1 * u(rng), 0.05 * u(rng)});
  s->channel(kPositionChannel, {0.5 + 0.1 * u(rng), 0.1 * u(rng), 0.02 * u(rng)});
  // The last field selects the channel: 1 reads the position channel and 2 the frequency channel,
  // which is the pairing Integrand::weight hard-codes. Point intervals let the reference take lo
  // as the exact value.
  s->factors[0] = {Interval::point(2.0 + u(rng)), Interval::point(-0.5 + 0.1 * u(rng)), 1};
  s->factors[1] = {Interval::point(-1.0 + 0.1 * u(rng)), Interval::point(1.2), 2};
  return s;
}

// Horner's scheme with the coefficients stored from the constant term up. An empty vector gives 0.
Quad eval(const std::vector<double>& c, Quad x) {
  Quad s = 0;
  for (std::size_t n = c.size(); n-- > 0;) s = s * x + c[n];
  return s;
}

// The series in tau of a channel polynomial at x(tau) = x0 + z tau.
QSeries channel_series(const std::vector<double>& c, Quad x0, Quad z) {
  QSeries lin{};
  lin[0] = x0;
  lin[1] = z;
  // Horner's scheme again, with a series in place of the variable. For c = {1, 2}, x0 = 0.5 and z
  // = 0.25, the first pass leaves 2 and the second gives 2 * (0.5 + 0.25 tau) + 1, so out starts
  // {2, 0.5}.
  QSeries out{};
  for (std::size_t n = c.size(); n-- > 0;) {
    out = mul(out, lin);
    out[0] += c[n];
  }
  return out;
}

// The binary128 reference for one panel. value() evaluates the weighted wave directly and series()
// expands the same product in tau, so a change to the weight or phase must be made in both.
struct Integrand {
  const Scene& s;
  std::uint64_t n;
  Quad g, e;
  // g + e * tau is the place u within sample n, and 32 samples span x from -0.5 to 0.5: n = 0 with
  // u = 0 gives -0.5, n = 16 gives 0, and n = 31 with u = 1 gives 0.5.
  Quad x_of(Quad tau) const { return (static_cast<Quad>(n) + g + e * tau) / 32 - static_cast<Quad>(0.5); }
  Quad weight(Quad x) const {
    const Quad pos = eval(s.poly[kPositionChannel], x), freq = eval(s.poly[kFrequencyChannel], x);
    const AffineWeight& f0 = s.factors[0];
    const AffineWeight& f1 = s.factors[1];
    return eval(s.poly[kAmplitudeChannel], x) * (f0.offset.lo + f0.slope.lo * pos) * (f1.offset.lo + f1.slope.lo * freq);
  }
  Quad value(Quad tau) const {
    const Quad x = x_of(tau);
    return weight(x) * s.wave.value(eval(s.poly[kPhaseChannel], x));
  }
  // Taylor coefficients of the integrand about tau = 0, to order 80.
  QSeries series() const {
    const Quad x0 = x_of(0), z = e / 32;
    const QSeries a = channel_series(s.poly[kAmplitudeChannel], x0, z);
    QSeries w0 = channel_series(s.poly[kPositionChannel], x0, z);
    QSeries w1 = channel_series(s.poly[kFrequencyChannel], x0, z);
    // The slope is applied to the whole series before the offset is added to the constant term;
    // the other way round would scale the offset too.
    for (Quad& v : w0) v *= s.factors[0].slope.lo;
    for (Quad& v : w1) v *= s.factors[1].slope.lo;
    w0[0] += s.factors[0].offset.lo;
    w1[0] += s.factors[1].offset.lo;
    const QSeries w = mul(mul(a, w0), w1);
    QSeries delta = channel_series(s.poly[kPhaseChannel], x0, z);
    const Quad phi0 = delta[0];
    // With the constant term moved into phi0, the k-th power of delta starts at tau^k. Powers
    // beyond kOrder then cannot reach the kept coefficients, so the loop below loses nothing by
    // stopping there.
    delta[0] = 0;
    QSeries f{}, power{};
    power[0] = 1;
    for (int k = 0; k <= kOrder; ++k) {
      const Quad ck = s.wave.coefficient(k, phi0);
      for (int j = 0; j <= kOrder; ++j) f[j] += ck * power[j];
      power = mul(power, delta);
    }
    return mul(w, f);
  }
};

// ∫_c^d B_i(u) f(u) du by the 64-point rule.
template <typename F>
Quad panel_moment(const GaussLegendre64& gl, double c, double d, int i, F&& f) {
  // Maps the rule's nodes from [-1, 1] onto [c, d]; half is also the factor that scales the sum.
  // The cast comes first so that d - c and d + c are not rounded in double. An empty panel gives
  // 0.
  const Quad half = (static_cast<Quad>(d) - c) / 2, mid = (static_cast<Quad>(d) + c) / 2;
  Quad sum = 0;
  for (int k = 0; k < 64; ++k) {
    const Quad u = mid + half * gl.x[k];
    sum += gl.w[k] * bernstein(i, u) * f(u);
  }
  return sum * half;
}

WaveformCoefficients waveform_at(const Scene& s, Quad phi0) {
  WaveformCoefficients q;
  q.present = true;
  for (int k = 0; k < 25; ++k) {
    const Quad v = s.wave.coefficient(k, phi0);
    // The slack covers the rounding of v to double, and the tiny constant keeps the interval open
    // even if the bound were to vanish.
    const double slack = 1e-12 * s.wave.bound(k) + 1e-300;
    q.q[k] = {static_cast<double>(v) - slack, static_cast<double>(v) + slack};
  }
  return q;
}

struct PanelCase {
  std::uint64_t n;
  double c, d;
};

TEST(MixtureComponent, TruncationBoundCoversTheQuadRemainderOnBothPaths) {
  std::mt19937_64 rng(131);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int cauchy_found = 0;
  for (int trial = 0; trial < 60; ++trial) {
    // Speed changes every two trials and the frame parameter on every trial, so each group of four
    // covers all four pairings.
    auto s = random_scene(rng, trial % 4 >= 2);
    const bool lagrange = trial % 2 == 1;
    s->frame_bounds(lagrange ? std::numeric_limits<std::uint64_t>::max() : 3);
    s->build(0);
    double c = unit(rng), d = unit(rng);
    if (c > d) std::swap(c, d);
    if (trial % 5 == 0) c = 0.0, d = 1.0;
    const std::uint64_t n = rng() % 32;
    const auto plan = AmplitudePlan::build(s->view, n, panel_weights(c, d).w, c, d);
    ASSERT_TRUE(plan);
    const auto comp = AmplitudeComponent::prepare(s->view, *plan, s->frame, s->factors.data(), 2, nullptr,
                                                  {plan->channels[0].data(), 20});
    ASSERT_TRUE(comp) << trial << " " << int(comp.error().code);
    const Integrand in{*s, n, plan->g, plan->e};
    const QSeries g = in.series();
    Quad worst = 0;
    // Samples the tail at 41 points over [-1, 1]. Horner's scheme runs from degree 80 down to 24,
    // and the common factor tau^24 is put back at the end.
    for (int p = -20; p <= 20; ++p) {
      const Quad tau = static_cast<Quad>(p) / 20;
      Quad rem = 0;
      for (int k = kOrder; k >= 24; --k) rem = rem * tau + g[k];
      worst = fmaxq(worst, fabsq(rem * powq(tau, 24)));
    }
    EXPECT_GE(static_cast<Quad>(comp->bound), worst) << trial;
    // A remainder no larger than worst can shift moment i by at most worst times the integral of
    // basis function i. The lower end of that weight is used so that the check does not ask for
    // more than is proven.
    for (int i = 0; i < 8; ++i) EXPECT_GE(static_cast<Quad>(comp->radii[i]), worst * static_cast<Quad>(plan->weights[i].lo));
    // Guards against a run in which this branch never yields a positive bound.
    if (!lagrange && comp->bound > 0.0) ++cauchy_found;
  }
  EXPECT_GT(cauchy_found, 0);
}

TEST(PanelAmplitudeSolve, MomentsHoldTheGaussLegendreIntegralAndFormsAgree) {
  static const GaussLegendre64 gl;
  std::mt19937_64 rng(132);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const bool avx2 = dsp::cpu_features().avx2;
  for (int trial = 0; trial < 40; ++trial) {
    auto s = random_scene(rng, trial % 4 >= 2);
    s->frame_bounds(trial % 2 ? 3 : std::numeric_limits<std::uint64_t>::max());
    double c = unit(rng), d = unit(rng);
    if (c > d) std::swap(c, d);
    if (trial % 4 == 0) c = 0.0, d = 1.0;
    const std::uint64_t n = rng() % 32;
    std::array<std::array<Interval, 8>, 2> results{};
    // Without AVX2 just the first form runs, and the comparison between the forms at the end of
    // the trial is skipped.
    for (std::uint8_t packed = 0; packed < (avx2 ? 2 : 1); ++packed) {
      s->build(packed);
      const auto plan = AmplitudePlan::build(s->view, n, panel_weights(c, d).w, c, d);
      ASSERT_TRUE(plan);
      const auto comp = AmplitudeComponent::prepare(s->view, *plan, s->frame, s->factors.data(), 2, nullptr,
                                                    {plan->channels[0].data(), 20});
      ASSERT_TRUE(comp);
      auto scratch = std::make_unique<PanelSolveScratch>();
      const auto context = PanelSolveContext::prepare(*plan, *scratch);
      ASSERT_TRUE(context);
      const Integrand in{*s, n, plan->g, plan->e};
      // The waveform coefficients must be taken at the phase where tau = 0, since the solver's
      // powers of delta are measured from there.
      const Quad phi0 = eval(s->poly[kPhaseChannel], in.x_of(0));
      const auto mu = AmplitudeComponent::solve_panel(s->view, *comp, s->frame, *context, waveform_at(*s, phi0));
      ASSERT_TRUE(mu) << trial;
      results[packed] = *mu;
      // The second form has to equal the first exactly, so the costly binary128 integral is needed
      // for one form alone.
      if (packed == 1) continue;
      for (int i = 0; i < 8; ++i) {
        // The moments are integrals over u while the integrand takes tau, so each node is
        // converted back with tau = (u - g) / e.
        const Quad q = panel_moment(gl, c, d, i, [&](Quad u) { return in.value((u - plan->g) / plan->e); });
        EXPECT_TRUE(contains((*mu)[i], q)) << trial << " " << i << " " << (double)q << " [" << (*mu)[i].lo << ", "
                                           << (*mu)[i].hi << "]";
      }
    }
    if (avx2) {
      for (int i = 0; i < 8; ++i) EXPECT_EQ(results[0][i], results[1][i]) << trial << " " << i;
    }
  }
}

TEST(MixtureComponent, ErrorCodes) {
  std::mt19937_64 rng(133);
  auto s = random_scene(rng);
  s->frame_bounds(3);
  s->build(0);
  const auto plan = AmplitudePlan::build(s->view, 3, panel_weights(0.25, 0.5).w, 0.25, 0.5);
  ASSERT_TRUE(plan);
  const ChannelZeroSeries own{plan->channels[0].data(), 20};
  std::array<AffineWeight, 3> three{s->factors[0], s->factors[1], s->factors[1]};
  // Turns the outcome into one number, 0 for success and otherwise the error code, so that the
  // cases below read as a table.
  auto code = [&](const FrameRecord& frame, const AffineWeight* f, std::uint64_t count, ChannelZeroSeries ch0) {
    const auto r = AmplitudeComponent::prepare(s->view, *plan, frame, f, count, nullptr, ch0);
    return r ? 0 : int(r.error().code);
  };
  EXPECT_EQ(code(s->frame, three.data(), 3, {nullptr, 0}), 1);
  // The phase series must be passed with its full 20 entries; 19 are refused even though the
  // pointer is right.
  EXPECT_EQ(code(s->frame, s->factors.data(), 2, {plan->channels[0].data(), 19}), 1);
  // The copy has equal values at another address and is refused, so the series is recognised by
  // where it lives and not by its contents.
  const ChannelSeries copy = plan->channels[0];
  EXPECT_EQ(code(s->frame, s->factors.data(), 2, {copy.data(), 20}), 1);
  FrameRecord zero_bound = s->frame;
  // Negative zero counts as zero and passes, while the tiniest truly negative bound used below is
  // refused with code 2.
  zero_bound.bounds[5] = -0.0;
  EXPECT_EQ(code(zero_bound, s->factors.data(), 2, own), 0);
  zero_bound.bounds[5] = -1e-300;
  EXPECT_EQ(code(zero_bound, s->factors.data(), 2, own), 2);
  std::array<AffineWeight, 2> bad = s->factors;
  bad[1].offset.hi = INFINITY;
  EXPECT_EQ(code(s->frame, bad.data(), 2, own), 2);
  // The infinite offset sits in the second factor, so a count of 1 leaves it out and the same
  // array passes.
  EXPECT_EQ(code(s->frame, bad.data(), 1, own), 0);
  // Another view: error 1.
  Scene other;
  // Channels and frame are copied so that the two views agree in content and differ in identity.
  other.set = s->set;
  other.frame = s->frame;
  other.build(0);
  EXPECT_FALSE(AmplitudeComponent::prepare(other.view, *plan, s->frame, s->factors.data(), 2, nullptr, own));
  EXPECT_EQ(AmplitudeComponent::prepare(other.view, *plan, s->frame, s->factors.data(), 2, nullptr, own).error().code, 1);
}

TEST(PanelAmplitudeSolve, Refusals) {
  std::mt19937_64 rng(134);
  auto s = random_scene(rng);
  s->frame_bounds(3);
  s->build(0);
  const auto plan = AmplitudePlan::build(s->view, 3, panel_weights(0.25, 0.5).w, 0.25, 0.5);
  const auto plan2 = AmplitudePlan::build(s->view, 3, panel_weights(0.5, 0.75).w, 0.5, 0.75);
  ASSERT_TRUE(plan && plan2);
  const auto comp = AmplitudeComponent::prepare(s->view, *plan, s->frame, s->factors.data(), 2, nullptr,
                                                {plan->channels[0].data(), 20});
  ASSERT_TRUE(comp);
  auto scratch = std::make_unique<PanelSolveScratch>();
  auto scratch2 = std::make_unique<PanelSolveScratch>();
  const auto context = PanelSolveContext::prepare(*plan, *scratch);
  const auto context2 = PanelSolveContext::prepare(*plan2, *scratch2);
  ASSERT_TRUE(context && context2);
  // This partial panel keeps its matrix in the scratch. The whole-sample panel at the end of the
  // test expects 0 here and uses the matrix in the scene's cell instead.
  EXPECT_EQ(scratch->matrix.inline_matrix, 1u);
  WaveformCoefficients q = waveform_at(*s, 0.3);
  EXPECT_TRUE(AmplitudeComponent::solve_panel(s->view, *comp, s->frame, *context, q));
  // context2 comes from plan2 while the component was prepared from plan, and the mismatch is
  // refused although each is valid alone.
  EXPECT_FALSE(AmplitudeComponent::solve_panel(s->view, *comp, s->frame, *context2, q));
  // Equal contents are not enough: the solver wants the very frame record that the component was
  // prepared with.
  FrameRecord copy = s->frame;
  EXPECT_FALSE(AmplitudeComponent::solve_panel(s->view, *comp, copy, *context, q));
  WaveformCoefficients absent = q;
  absent.present = false;
  EXPECT_FALSE(AmplitudeComponent::solve_panel(s->view, *comp, s->frame, *context, absent));
  WaveformCoefficients top = q;
  // Index 24 is the last coefficient, so this shows that the finiteness check reaches the end of
  // the array.
  top.q[24].hi = INFINITY;
  EXPECT_FALSE(AmplitudeComponent::solve_panel(s->view, *comp, s->frame, *context, top));
  AmplitudeComponent radii = *comp;
  radii.radii[3] = -0.0;
  EXPECT_TRUE(AmplitudeComponent::solve_panel(s->view, radii, s->frame, *context, q));
  radii.radii[3] = INFINITY;
  EXPECT_FALSE(AmplitudeComponent::solve_panel(s->view, radii, s->frame, *context, q));

  // A constant phase: the powers of delta vanish beyond row 0.
  Scene flat;
  flat.set = s->set;
  // This has to follow the copy of set, which would otherwise overwrite it. The other entries of
  // poly stay empty, so this scene cannot be used with Integrand.
  flat.channel(kPhaseChannel, {0.3});
  flat.frame = s->frame;
  flat.build(0);
  const auto fp = AmplitudePlan::build(flat.view, 3, panel_weights(0.0, 1.0).w, 0.0, 1.0);
  ASSERT_TRUE(fp);
  auto fs = std::make_unique<PanelSolveScratch>();
  const auto fc = PanelSolveContext::prepare(*fp, *fs);
  ASSERT_TRUE(fc);
  EXPECT_EQ(fs->matrix.inline_matrix, 0u);
  // The context holds a pointer into flat, so flat must stay alive and in place while fc is used.
  EXPECT_EQ(fc->matrix, &flat.cell.matrix);
  for (std::size_t k = 1; k < 24; ++k)
    for (const Interval& v : fs->powers[k]) EXPECT_TRUE(v.is_zero());
}

TEST(ChannelFactorSeries, FactorsGatherAndProducts) {
  ChannelSeries ch1{}, ch2{}, ch3{};
  for (std::size_t k = 0; k < 20; ++k) {
    ch1[k] = Interval::point(1.0 / (k + 1));
    ch2[k] = Interval::point(0.5 / (k + 2));
    ch3[k] = Interval::point(-0.25 / (k + 1));
  }
  // AffineWeight lists the slope first and the offset second, so this one is the constant 0.5
  // whatever the channel holds.
  const AffineWeight flat{{0.0, 0.0}, {0.5, 0.5}, 0};
  const auto y = ChannelFactor::apply(flat, ch3);
  ASSERT_TRUE(y);
  EXPECT_EQ((*y)[0], (Interval{0.5, 0.5}));
  for (std::size_t k = 1; k < 20; ++k) EXPECT_TRUE((*y)[k].is_zero());
  const auto set = FactorSet::gather_channels(ch1, ch3, ch2, &flat, 1);
  ASSERT_TRUE(set);
  // A constant factor is recorded with degree 0, and the product below then equals ch1 times 0.5
  // to the bit, with no extra widening.
  EXPECT_EQ(set->degrees[1], 0u);
  const auto p = FactorSet::product(*set);
  ASSERT_TRUE(p);
  for (std::size_t k = 0; k < 20; ++k) EXPECT_EQ((*p)[k], Interval::mul(ch1[k], {0.5, 0.5}));
  // In these calls tag 1 takes the second argument, ch3, and the tags tried here take the third,
  // ch2, including values as odd as 255.
  for (std::uint8_t tag : {2, 3, 255}) {
    const AffineWeight w{{1.0, 1.0}, {0.0, 0.0}, tag};
    const auto g = FactorSet::gather_channels(ch1, ch3, ch2, &w, 1);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->series[1][4], Interval::mul(ch2[4], {1.0, 1.0})) << int(tag);
  }
  const AffineWeight position{{1.0, 1.0}, {0.0, 0.0}, 1};
  EXPECT_EQ(FactorSet::gather_channels(ch1, ch3, ch2, &position, 1)->series[1][4], Interval::mul(ch3[4], {1.0, 1.0}));
  // Three degree-19 factors: truncated after degree 24, holding the quad product.
  const std::array<ChannelSeries, 3> three{ch1, ch2, ch3};
  const auto s3 = FactorSet::gather(three);
  ASSERT_TRUE(s3);
  const auto p3 = FactorSet::product(*s3);
  ASSERT_TRUE(p3);
  for (int k = 0; k <= 24; ++k) {
    Quad exact = 0;
    for (int i = 0; i < 20; ++i)
      for (int j = 0; j < 20; ++j) {
        // The index left for ch3 must lie in 0 to 19. For k = 24, i = j = 0 would need entry 24,
        // which does not exist, so terms start at i + j = 5.
        const int l = k - i - j;
        if (l >= 0 && l < 20) exact += static_cast<Quad>(ch1[i].lo) * ch2[j].lo * ch3[l].lo;
      }
    EXPECT_TRUE(contains((*p3)[k], exact)) << k;
  }
  // A single series passes through unchanged, and entries 20 to 24 are filled with exact zeros.
  const auto one = FactorSet::product(*FactorSet::gather(std::span<const ChannelSeries>(three.data(), 1)));
  for (int k = 0; k < 20; ++k) EXPECT_EQ((*one)[k], ch1[k]);
  for (int k = 20; k < 25; ++k) EXPECT_TRUE((*one)[k].is_zero());
  const AffineWeight infinite{{0.0, 0.0}, {0.0, INFINITY}, 0};
  EXPECT_FALSE(ChannelFactor::apply(infinite, ch1));
  EXPECT_FALSE(FactorSet::gather(std::span<const ChannelSeries>(three.data(), 0)));
  std::array<AffineWeight, 3> f3{flat, flat, flat};
  // Three weights on top of the amplitude series make four factors, one more than the three that
  // gather accepted above.
  EXPECT_FALSE(FactorSet::gather_channels(ch1, ch3, ch2, f3.data(), 3));
}

TEST(MixtureComponent, MajorantCompositionAndRadii) {
  std::array<double, 25> m{};
  m[0] = 2.0;
  ChannelSeries d{};
  d[1] = {0.5, 0.5};
  const WeightSeries y = majorant_composition(majorant_points(m), d);
  EXPECT_TRUE(contains(y[0], 2));
  for (int k = 1; k < 25; ++k) EXPECT_TRUE(y[k].is_zero());
  m[1] = 1.0;
  m[2] = 1.0;
  // With d = 0.5 tau, 2 + d + d^2 becomes 2 + 0.5 tau + 0.25 tau^2, which gives the two values
  // checked below.
  const WeightSeries y2 = majorant_composition(majorant_points(m), d);
  EXPECT_TRUE(contains(y2[1], 0.5));
  EXPECT_TRUE(contains(y2[2], 0.25));
  std::array<Interval, 8> w{};
  w[0] = {0.1, 0.125};
  const auto r = component_radii(w, 2.0);
  // The upper end of the weight counts: 2 * 0.125 = 0.25, where the lower end would give 0.2. A
  // zero weight or a zero bound stays exactly 0 and is not rounded up.
  EXPECT_GE(r[0], 0.25);
  EXPECT_EQ(r[1], 0.0);
  EXPECT_EQ(component_radii(w, 0.0)[0], 0.0);
}

// A cell of 16 per period read along the panel's phase: the moments of
// W(tau) P(16 phase - b) hold the 64-point binary128 integral, in both forms.
TEST(ReaderAmplitudeSolve, MomentsHoldTheGaussLegendreIntegralAndFormsAgree) {
  static const GaussLegendre64 gl;
  std::mt19937_64 rng(133);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const bool avx2 = dsp::cpu_features().avx2;
  constexpr std::uint64_t kCells = 16;
  for (int trial = 0; trial < 30; ++trial) {
    auto s = random_scene(rng);
    s->frame_bounds(3);
    dsp::CellPolynomial cell;
    for (double& c : cell.c) c = 0.5 * (2.0 * unit(rng) - 1.0);
    double c = unit(rng), d = unit(rng);
    if (c > d) std::swap(c, d);
    if (trial % 3 == 0) c = 0.0, d = 1.0;
    const std::uint64_t n = rng() % 32;
    std::array<std::array<Interval, 8>, 2> results{};
    for (std::uint8_t packed = 0; packed < (avx2 ? 2 : 1); ++packed) {
      s->build(packed);
      const auto plan = AmplitudePlan::build(s->view, n, panel_weights(c, d).w, c, d);
      ASSERT_TRUE(plan);
      const Integrand in{*s, n, plan->g, plan->e};
      const Quad phi0 = eval(s->poly[kPhaseChannel], in.x_of(0));
      // The cell in which the phase at tau = 0 falls. For a phase of 0.3, 16 * 0.3 = 4.8 gives b =
      // 4 and a read position of 0.8 within that cell.
      const auto b = static_cast<std::int64_t>(floorq(phi0 * kCells));
      const auto input = ReaderPanelInput::prepare(*plan, cell, kCells, b, s->factors.data(), 2);
      ASSERT_TRUE(input);
      // The constant part of the phase is carried by the read position, so the deviation must
      // start at the linear term.
      EXPECT_TRUE(input->deviation[0].is_zero());
      auto scratch = std::make_unique<PanelSolveScratch>();
      const auto context = PanelSolveContext::prepare_reader(*plan, *scratch);
      ASSERT_TRUE(context);
      const ReaderAmplitudes r = ReaderPanelInput::solve_panel(*plan, *input, *context, nullptr);
      ASSERT_EQ(r.ok, 1u) << trial;
      EXPECT_GT(r.work, 0u);
      results[packed] = r.moments;
      if (packed == 1) continue;
      for (int i = 0; i < 8; ++i) {
        const Quad q = panel_moment(gl, c, d, i, [&](Quad u) {
          const Quad x = in.x_of((u - plan->g) / plan->e);
          // Measured from cell b and not clamped, so if the phase leaves that cell the reference
          // goes on evaluating the same polynomial beyond [0, 1].
          const Quad pos = eval(s->poly[kPhaseChannel], x) * kCells - b;
          Quad p = 0;
          for (int j = 7; j >= 0; --j) p = p * pos + cell.c[j];
          return in.weight(x) * p;
        });
        EXPECT_TRUE(contains(r.moments[i], q)) << trial << " " << i;
      }
    }
    if (avx2) {
      for (int i = 0; i < 8; ++i) EXPECT_EQ(results[0][i], results[1][i]) << trial << " " << i;
    }
  }
}

TEST(ReaderAmplitudeSolve, PreparationAndRefusals) {
  std::mt19937_64 rng(134);
  auto s = random_scene(rng);
  s->frame_bounds(3);
  s->build(0);
  const auto plan = AmplitudePlan::build(s->view, 5, panel_weights(0.25, 0.5).w, 0.25, 0.5);
  ASSERT_TRUE(plan);
  const dsp::CellPolynomial cell{{0.1, 0.2, -0.1, 0.05, 0.0, 0.0, 0.01, 0.0}};
  struct Size {
    std::uint64_t n;
    bool passes;
  };
  // The counts that pass are powers of two, from 1 up to 2^63. Zero, 3 and the largest 64-bit
  // value are refused.
  for (const Size& c : {Size{0, false}, Size{3, false}, Size{~0ull, false}, Size{1, true}, Size{1ull << 63, true}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(ReaderPanelInput::prepare(*plan, cell, c.n, 0, s->factors.data(), 2).has_value(), c.passes);
  }
  EXPECT_FALSE(ReaderPanelInput::prepare(*plan, cell, 16, 0, s->factors.data(), 3));

  // A read position outside [0, 1] is clamped; the deviation is not.
  const auto outside = ReaderPanelInput::prepare(*plan, cell, 16, -3, s->factors.data(), 2);
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->position.hi, 1.0);
  EXPECT_EQ(outside->position.lo, 1.0);
  EXPECT_FALSE(outside->deviation[1].is_zero());

  auto scratch = std::make_unique<PanelSolveScratch>();
  const auto context = PanelSolveContext::prepare_reader(*plan, *scratch);
  ASSERT_TRUE(context);
  // An input prepared for another plan: refused before any work.
  const auto other = AmplitudePlan::build(s->view, 6, panel_weights(0.25, 0.5).w, 0.25, 0.5);
  ASSERT_TRUE(other);
  const auto foreign = ReaderPanelInput::prepare(*other, cell, 16, 0, s->factors.data(), 2);
  ASSERT_TRUE(foreign);
  const ReaderAmplitudes refused = ReaderPanelInput::solve_panel(*plan, *foreign, *context, nullptr);
  EXPECT_EQ(refused.ok, 0u);
  EXPECT_EQ(refused.work, 0u);

  // An infinite entry in the powers of the phase deviation: code 2.
  AmplitudePlan wild = *plan;
  wild.channels[0][1] = {0.0, INFINITY};
  auto wild_scratch = std::make_unique<PanelSolveScratch>();
  const auto refused_context = PanelSolveContext::prepare_reader(wild, *wild_scratch);
  ASSERT_FALSE(refused_context);
  EXPECT_EQ(refused_context.error().code, 2);
}

// One level of one silent frame whose cells all hold the same polynomial.
struct CellGeometry {
  // The geometry stores a raw pointer to this buffer, so the cells must outlive any use of bound.
  // A copy of this struct would still point at the cells of the original.
  std::vector<dsp::CellPolynomial> cells;
  RateBoundGeometry bound;
  GeometryLocation location;

  // stored is how many cells exist and declared is how many the geometry claims. A test that
  // declares more than it stores relies on the panel being declined before the cells are read.
  CellGeometry(const dsp::CellPolynomial& cell, std::uint64_t stored, std::uint64_t declared, double base = 0.0)
      : cells(stored, cell) {
    auto g = std::make_shared<MixtureGeometry>();
    MixtureLevel level;
    level.frames.resize(1);
    level.frame_count = 1;
    level.harmonics = 64;
    g->levels.push_back(level);
    g->step_bounds.push_back(0.0);
    g->frame_store.push_back({MixtureFrameEntry{}});
    g->reader_base_bound = base;
    bound = std::move(*MixtureGeometry::bind_rate({g, 48000.0 * 32.0, 1, sizeof(RateBinding)}, {}));
    // Cells that no harmonics give: binding would refuse them, so they come
    // after it.
    g->frame_store[0][0] = {cells.data(), declared, nullptr};
    // Has to come after the cells are put in place above, since the location is looked up in the
    // geometry they belong to.
    location = MixtureGeometry::locate(bound, true, true, {0.0, 0.0}, {1000.0, 1000.0}, {1000.0, 1000.0}, 0.0, 1000.0);
  }
};

TEST(ReaderPolynomialCompletion, OneCellPanelsAreTheSolversMomentsWidenedByTheReaderRadius) {
  std::mt19937_64 rng(138);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const dsp::CellPolynomial cell{{0.1, 0.3, -0.2, 0.05, 0.02, 0.0, -0.01, 0.004}};
  int completed = 0;
  for (int trial = 0; trial < 40; ++trial) {
    auto s = random_scene(rng);
    s->frame_bounds(3);
    s->build(0);
    // Panels start below 0.9 and are narrower than 0.1, so they stay within the sample and often
    // within one cell.
    const double c = unit(rng) * 0.9, d = c + 0.1 * unit(rng);
    const auto plan = AmplitudePlan::build(s->view, rng() % 32, panel_weights(c, d).w, c, d);
    ASSERT_TRUE(plan);
    const double base = trial % 2 == 0 ? 0.0 : 1e-9;
    const CellGeometry geo(cell, 16, 16, base);
    ASSERT_EQ(geo.location.term_count, 1u);
    const Interval amplitude{0.5, 0.9};
    PhaseMixtureWork work;
    auto scratch = std::make_unique<PanelSolveScratch>();
    const ReaderPolynomialOutcome out = ReaderPolynomial::complete_panel(
        geo.bound, geo.location, s->view, *plan, plan->weights, amplitude, 0.0, work, *scratch, nullptr);
    // The attempt is counted whether or not the panel is then completed.
    EXPECT_EQ(work.reader_polynomial_attempts, 1u);
    const auto phase = ValidatedControls::phase_and_amplitude_on_panel(s->view, plan->n, c, d, 1.0);
    ASSERT_TRUE(phase);
    const Interval scaled = Interval::mul(phase->first, {16.0, 16.0});
    const double r = std::floor(scaled.lo);
    // The whole phase range must lie strictly inside one cell. A range of 4.2 to 4.7 qualifies
    // with r = 4; 4.0 to 4.5 does not, because its lower end sits on the boundary.
    const bool inside = r == std::floor(scaled.hi) && scaled.lo > r && scaled.hi < r + 1.0;
    const auto* sums = std::get_if<MomentSet>(&out.result);
    ASSERT_EQ(sums != nullptr, inside) << trial;
    if (!inside) continue;
    ++completed;
    const GeometryTerm& term = geo.location.terms[0];
    // The weights come from the geometry's own term and not from the scene's factors, so that the
    // solver gets the same input as complete_panel.
    const std::array<AffineWeight, 2> factors{term.frame_weight, term.level_weight};
    const auto input = ReaderPanelInput::prepare(*plan, cell, 16, static_cast<std::int64_t>(r), factors.data(), 2);
    ASSERT_TRUE(input);
    auto own = std::make_unique<PanelSolveScratch>();
    const auto context = PanelSolveContext::prepare_reader(*plan, *own);
    const ReaderAmplitudes solved = ReaderPanelInput::solve_panel(*plan, *input, *context, nullptr);
    ASSERT_EQ(solved.ok, 1u);
    EXPECT_EQ(work.reader_polynomial_component_evaluations, 1u);
    EXPECT_EQ(work.reader_polynomial_radius_evaluations, solved.work);
    EXPECT_EQ(work.reader_polynomial_admitted_panels, 1u);
    for (int k = 0; k < 8; ++k) {
      // With no reader error there is nothing to add, and the moments must match the solver's
      // exactly.
      if (base == 0.0) {
        EXPECT_EQ((*sums)[k], solved.moments[k]);
      } else {
        // u = 0.9 x 1e-9 (rounded up) times the basis integral.
        EXPECT_LT((*sums)[k].lo, solved.moments[k].lo);
        EXPECT_GT((*sums)[k].hi, solved.moments[k].hi);
        EXPECT_GE((*sums)[k].hi - solved.moments[k].hi, 0.9e-9 * plan->weights[k].hi * (1 - 1e-12));
      }
    }
  }
  // Panels that cross a boundary are skipped above, so this makes sure that enough of them were
  // really compared.
  EXPECT_GT(completed, 10);
}

TEST(ReaderPolynomialCompletion, DeclinesAndBudget) {
  std::mt19937_64 rng(139);
  auto s = random_scene(rng);
  s->frame_bounds(3);
  s->build(0);
  const auto plan = AmplitudePlan::build(s->view, 7, panel_weights(0.5, 0.5001).w, 0.5, 0.5001);
  ASSERT_TRUE(plan);
  const dsp::CellPolynomial cell{{0.1, 0.3, -0.2, 0.05, 0.0, 0.0, 0.0, 0.0}};
  auto scratch = std::make_unique<PanelSolveScratch>();
  auto run = [&](const CellGeometry& g, double p, PhaseMixtureWork& work) {
    return ReaderPolynomial::complete_panel(g.bound, g.location, s->view, *plan, plan->weights, {0.5, 0.9}, p, work,
                                            *scratch, nullptr);
  };
  struct Case {
    const char* name;
    std::uint64_t declared;
    double p;
  };
  // 2^40 cells: the panel's phase crosses many cell boundaries.
  for (const Case& c : {Case{"48 cells", 48, 0.0}, Case{"2^40 cells", 1ull << 40, 0.0}, Case{"negative P", 16, -1.0},
                        Case{"NaN P", 16, NAN}}) {
    SCOPED_TRACE(c.name);
    const CellGeometry g(cell, 16, c.declared);
    PhaseMixtureWork work;
    EXPECT_TRUE(std::holds_alternative<ReaderPolynomialDeclined>(run(g, c.p, work).result));
    EXPECT_EQ(work.reader_polynomial_attempts, 1u);
    EXPECT_EQ(work.reader_polynomial_admitted_panels, 0u);
  }
  const CellGeometry g(cell, 16, 16);
  PhaseMixtureWork full;
  // The counter is already at its 32-bit maximum. The call must report the exhausted budget as a
  // failure, not as a decline, and leave the counter there instead of wrapping to 0.
  full.reader_polynomial_attempts = 0xffffffffu;
  const auto out = run(g, 0.0, full);
  ASSERT_TRUE(std::holds_alternative<PhaseMixtureFailure>(out.result));
  EXPECT_EQ(std::get<PhaseMixtureFailure>(out.result), PhaseMixtureFailure::WorkBudgetExceeded);
  EXPECT_EQ(full.reader_polynomial_attempts, 0xffffffffu);

  // Half the widths are 0.5, 0, 2, 0, 0.1, 0.25, 0 and 0.25, so with limits of 2 the third entry
  // alone decides the result.
  const MomentSet m{Interval{0.0, 1.0}, {1.0, 1.0}, {-2.0, 2.0}, {0.0, 0.0}, {0.1, 0.3}, {5.0, 5.5}, {1.0, 1.0}, {0.0, 0.5}};
  // The distances are rounded up: [-2, 2] needs a limit just above 2.
  MomentValues limits;
  limits.fill(2.0);
  EXPECT_FALSE(ReaderPolynomial::midpoints_within(m, limits));
  limits[2] = dsp::next_up(2.0);
  EXPECT_TRUE(ReaderPolynomial::midpoints_within(m, limits));
  MomentSet wide = m;
  wide[5].hi = INFINITY;
  EXPECT_FALSE(ReaderPolynomial::midpoints_within(wide, limits));
  // No comparison with NaN holds, so a NaN limit must refuse the set and not let it through.
  limits[0] = NAN;
  EXPECT_FALSE(ReaderPolynomial::midpoints_within(m, limits));
}

}  // namespace
}  // namespace corvina::synth
