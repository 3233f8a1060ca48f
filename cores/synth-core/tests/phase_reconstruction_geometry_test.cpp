// Wavetable mixture geometry: rate binding with its lease and arithmetic
// checks, term location, the variation bound and the frame view, over
// hand-built geometries.
#include <gtest/gtest.h>
#include <quadmath.h>
#include <xmmintrin.h>

#include <array>
#include <cmath>
#include <random>

#include "dsp/numerics/float_bits.hpp"
#include "synth/phase_reconstruction/geometry/mixture_geometry.hpp"

namespace corvina::synth {
namespace {

// Hand-built wavetable geometries are bound to a sample rate, and the band edges, blending
// weights, error bounds and frame pointers that follow are compared with values worked out by
// hand. geometry() makes the levels, request() sizes the storage for their bindings, and bind()
// turns both into the RateBoundGeometry that the later tests start from. A located result goes
// back into variation_bound() together with the very binding that produced it. The tests share
// only constants, though one of them changes a processor setting and must put it back.
constexpr double kRate = 48000.0 * 32.0;
// The geometries made here store pointers into this array, so it needs static storage to outlive
// them.
const std::array<dsp::CellPolynomial, 8> kCells{};  // silent, as the frames

bool contains(Interval v, double x) { return v.lo <= x && x <= v.hi; }

// Makes one level per harmonic count, with the same number of frames in each. Levels, step bounds
// and the frame store grow together so that one index means the same level in all three.
std::shared_ptr<MixtureGeometry> geometry(std::vector<std::uint64_t> harmonics, std::uint64_t frames) {
  auto g = std::make_shared<MixtureGeometry>();
  for (std::uint64_t h : harmonics) {
    MixtureLevel level;
    level.frames.resize(frames);
    level.frame_count = frames;
    level.harmonics = h;
    g->levels.push_back(level);
    g->step_bounds.push_back(0.01);
    g->frame_store.emplace_back(frames, MixtureFrameEntry{kCells.data(), kCells.size(), nullptr});
  }
  // VariationBoundHoldsItsTerms writes these limits and the 0.01 step out again as literals, so a
  // change here has to be made there too.
  g->base_bound = 1e-12;
  g->phase_slope_bound = 40.0;
  g->frame_step_bound = 0.5;
  g->carrier_scale = 1.0;
  return g;
}

MixtureGeometryRequest request(std::shared_ptr<MixtureGeometry> g, double rate = kRate) {
  // The count is taken before g is moved into the result; a braced list is evaluated left to
  // right, so reading g->levels inside it would follow an emptied pointer.
  const std::uint64_t levels = g->levels.size();
  return {std::move(g), rate, levels, levels * sizeof(RateBinding)};
}

RateBoundGeometry bind(std::vector<std::uint64_t> harmonics, std::uint64_t frames) {
  // The empty lease binds without a budget; tests that count storage make their own request and
  // lease.
  auto bound = MixtureGeometry::bind_rate(request(geometry(std::move(harmonics), frames)), {});
  EXPECT_TRUE(bound);
  return std::move(*bound);
}

// Both flags true ask for a single point: the first governs position, the second frequency. The
// intervals admit positions in [0, 1] and frequencies up to 1e6 in size, so within those ranges p
// and m alone decide the result.
GeometryLocation at_point(const RateBoundGeometry& b, double p, double m) {
  return MixtureGeometry::locate(b, true, true, {0.0, 1.0}, {-1e6, 1e6}, {-1e6, 1e6}, p, m);
}

TEST(MixtureGeometry, BindRateBandsLeaseAndFailures) {
  const RateBoundGeometry b = bind({64, 32, 16}, 1);
  EXPECT_EQ(b.band_limit, 0.45 * kRate);
  EXPECT_NEAR(b.band_limit, 691200.0, 1e-9);
  ASSERT_EQ(b.bindings.size(), 3u);
  // The band limit divided by the harmonic count is a level's upper frequency, and its band starts
  // at half of that: 691200 / 64 = 10800, so level 0 fades from 5400 over a width of 5400. Because
  // the counts halve, the next band starts where this one ends.
  EXPECT_NEAR(b.bindings[0].band_start, 5400.0, 1e-9);
  EXPECT_NEAR(b.bindings[0].band_width, 5400.0, 1e-9);
  EXPECT_NEAR(b.bindings[1].band_start, 10800.0, 1e-9);
  EXPECT_NEAR(b.bindings[1].band_width, 10800.0, 1e-9);
  EXPECT_NEAR(b.bindings[2].band_start, 21600.0, 1e-9);
  EXPECT_EQ(b.bindings[2].harmonics, 16u);
  EXPECT_EQ(b.bindings[1].level_step_bound, 0.01);
  // Without spare capacity, the storage held equals the bytes that the request declared.
  EXPECT_EQ(b.bindings.capacity(), b.bindings.size());

  dsp::SynthesisMemoryBudget budget({1 << 20, 16});
  {
    auto req = request(geometry({64, 32}, 1));
    auto lease = budget.reserve(req.binding_bytes, 1);
    ASSERT_TRUE(lease);
    // The lease moves into the bound geometry and stays charged while held lives; the zero after
    // this block shows that it is returned with it.
    auto held = MixtureGeometry::bind_rate(req, {std::move(*lease)});
    ASSERT_TRUE(held);
    EXPECT_EQ(budget.reserved().bytes, req.binding_bytes);
  }
  EXPECT_EQ(budget.reserved().bytes, 0u);

  struct Bad {
    std::vector<std::uint64_t> harmonics;
    double rate;
  };
  // A zero count would divide the band limit by zero, 16 before 32 would put the band starts in
  // falling order (21600, then 10800), and the rate must be finite and positive. All these cases
  // share one error code.
  for (const Bad& bad : {Bad{{64, 0}, kRate}, Bad{{0}, kRate}, Bad{{16, 32}, kRate}, Bad{{64}, -1.0}, Bad{{64}, INFINITY}}) {
    auto req = request(geometry(bad.harmonics, 2), bad.rate);
    auto lease = budget.reserve(req.binding_bytes, 1);
    ASSERT_TRUE(lease);
    const auto r = MixtureGeometry::bind_rate(req, {std::move(*lease)});
    ASSERT_FALSE(r) << bad.harmonics.size() << " " << bad.rate;
    EXPECT_EQ(r.error(), ReconstructionSetupError::NonfiniteBounds);
    // r is still alive here, so a refused binding must not keep the lease inside its error result.
    EXPECT_EQ(budget.reserved().bytes, 0u);
  }
}

TEST(MixtureGeometry, FlushToZeroRefusesBeforeTheLeaseIsRead) {
  dsp::SynthesisMemoryBudget budget({1 << 20, 16});
  auto req = request(geometry({64}, 1));
  auto wrong = budget.reserve(req.binding_bytes + 8, 1);  // would die if compared
  ASSERT_TRUE(wrong);
  const unsigned saved = _mm_getcsr();
  // Bit 15 of the SSE control register turns on flush-to-zero, which replaces subnormal results by
  // zero; the variation bound counts terms as small as 0x1p-1074.
  _mm_setcsr(saved | 0x8000);
  const auto r = MixtureGeometry::bind_rate(req, {std::move(*wrong)});
  // Restored before the first assertion, since a failing ASSERT returns at once and would leave
  // the mode on for later tests on this thread.
  _mm_setcsr(saved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ReconstructionSetupError::UnsupportedArithmetic);
  EXPECT_EQ(budget.reserved().bytes, 0u);
}

TEST(MixtureGeometryDeathTest, LeaseMismatchDies) {
  EXPECT_DEATH(
      {
        dsp::SynthesisMemoryBudget budget({1 << 20, 16});
        auto req = request(geometry({64}, 1));
        auto wrong = budget.reserve(req.binding_bytes + 8, 1);
        (void)MixtureGeometry::bind_rate(req, {std::move(*wrong)});
      },
      "rate binding geometry lease mismatch");
  // Here the byte size fits and only the count is wrong, 0 instead of 1, so both halves of the
  // lease have to match.
  EXPECT_DEATH(
      {
        dsp::SynthesisMemoryBudget budget({1 << 20, 16});
        auto req = request(geometry({64}, 1));
        auto wrong = budget.reserve(req.binding_bytes, 0);
        (void)MixtureGeometry::bind_rate(req, {std::move(*wrong)});
      },
      "rate binding geometry lease mismatch");
}

TEST(MixtureGeometry, LocateFrames) {
  const RateBoundGeometry one = bind({64}, 1);
  for (double p : {0.0, 0.3, 1.0}) {
    const GeometryLocation l = at_point(one, p, 100.0);
    ASSERT_EQ(l.term_count, 1u);
    EXPECT_EQ(l.terms[0].frame, 0u);
    EXPECT_EQ(l.terms[0].frame_weight.offset, (Interval{1.0, 1.0}));
  }
  // The point 0.0 lies outside [0.2, 0.9], yet a term comes back: with the position flag false,
  // the interval decides and the point is ignored.
  const GeometryLocation over = MixtureGeometry::locate(one, false, true, {0.2, 0.9}, {0, 1e3}, {0, 1e3}, 0.0, 100.0);
  ASSERT_EQ(over.term_count, 1u);
  EXPECT_EQ(over.terms[0].frame, 0u);

  // Five frames divide [0, 1] into four cells, so position p sits at p * 4 in frames: 0.25 is
  // exactly frame 1 and 1.0 is frame 4.
  const RateBoundGeometry five = bind({64}, 5);
  // On a frame: one term.
  for (auto [p, frame] : {std::pair{0.25, 1u}, std::pair{0.5, 2u}, std::pair{0.0, 0u}, std::pair{1.0, 4u}}) {
    const GeometryLocation l = at_point(five, p, 100.0);
    ASSERT_EQ(l.term_count, 1u) << p;
    EXPECT_EQ(l.terms[0].frame, frame);
    EXPECT_EQ(l.position_mode, 1);
  }
  std::mt19937_64 rng(134);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 500; ++trial) {
    const double p = unit(rng);
    const GeometryLocation l = at_point(five, p, 100.0);
    ASSERT_GE(l.term_count, 1u);
    if (l.term_count == 1) continue;
    ASSERT_EQ(l.term_count, 2u);
    // Scaling by 4 and removing the whole part are exact in double, hence the exact match for r
    // below; 1 - r may round, so that weight need only contain it. For p = 0.3, t is about 1.2:
    // frame 1 weighs 0.8 and frame 2 weighs 0.2.
    const double t = p * 4.0;
    const double r = t - std::floor(t);
    EXPECT_EQ(l.terms[0].frame, static_cast<std::uint64_t>(t));
    EXPECT_EQ(l.terms[1].frame, l.terms[0].frame + 1);
    EXPECT_TRUE(contains(l.terms[0].frame_weight.offset, 1.0 - r) || r != r);
    EXPECT_EQ(l.terms[1].frame_weight.offset, Interval::point(r));
    EXPECT_TRUE(l.terms[0].frame_weight.slope.is_zero());
  }
  // Outside the position interval, or not finite: no terms.
  EXPECT_EQ(MixtureGeometry::locate(five, true, true, {0.0, 0.2}, {0, 1e3}, {0, 1e3}, 0.3, 100.0).frequency_mode, 2);
  // The point 100.0 itself is finite; one infinite end in the second frequency interval is enough
  // to refuse.
  EXPECT_EQ(MixtureGeometry::locate(five, true, true, {0.0, 1.0}, {0, 1e3}, {0, INFINITY}, 0.3, 100.0).term_count, 0u);

  auto span = [&](double c, double d) {
    return MixtureGeometry::locate(five, false, true, {c, d}, {0, 1e3}, {0, 1e3}, 0.0, 100.0);
  };
  // [0.2, 0.3] spans 0.8 to 1.2 in frames and crosses frame 1, where the weights change slope. No
  // single affine pair fits, so mode 2 comes back without terms.
  EXPECT_EQ(span(0.2, 0.3).frequency_mode, 2);
  EXPECT_EQ(span(0.2, 0.3).term_count, 0u);
  const GeometryLocation cell = span(0.3, 0.4);
  ASSERT_EQ(cell.term_count, 2u);
  EXPECT_EQ(cell.position_mode, 0);
  EXPECT_EQ(cell.terms[0].frame, 1u);
  EXPECT_EQ(cell.terms[1].frame, 2u);
  // frame 2: 4x - 1, frame 1: -4x + 2
  EXPECT_EQ(cell.terms[1].frame_weight.slope, Interval::point(4.0));
  EXPECT_EQ(cell.terms[1].frame_weight.offset, Interval::point(-1.0));
  EXPECT_EQ(cell.terms[0].frame_weight.slope, Interval::point(-4.0));
  EXPECT_EQ(cell.terms[0].frame_weight.offset, Interval::point(2.0));
  // An interval wholly at or beyond an end holds the end frame, while one that straddles an end,
  // as in the two refusals below, would mix that held frame with a ramp.
  EXPECT_EQ(span(-0.5, 0.0).terms[0].frame, 0u);
  EXPECT_EQ(span(1.0, 1.5).terms[0].frame, 4u);
  EXPECT_EQ(span(-0.1, 0.1).frequency_mode, 2);
  EXPECT_EQ(span(0.8, 1.1).frequency_mode, 2);
  ASSERT_EQ(span(0.76, 0.99).term_count, 2u);
  EXPECT_EQ(span(0.76, 0.99).terms[1].frame, 4u);
}

TEST(MixtureGeometry, LocateLevels) {
  const RateBoundGeometry b = bind({64, 32, 16}, 1);
  struct PointCase {
    double m;
    std::vector<std::uint64_t> levels;
  };
  // Level 0 stands alone up to 5400, blends into level 1 up to 10800, and level 1 blends into
  // level 2 from there to 21600. At exactly 10800 the first blend is complete and the second has
  // not begun, so one term remains. The sign of the frequency does not matter.
  for (const PointCase& c : {PointCase{3000.0, {0}}, PointCase{8100.0, {0, 1}}, PointCase{-8100.0, {0, 1}},
                             PointCase{10800.0, {1}}, PointCase{30000.0, {2}}, PointCase{1e6, {2}}}) {
    const GeometryLocation l = at_point(b, 0.0, c.m);
    ASSERT_EQ(l.term_count, c.levels.size()) << c.m;
    EXPECT_EQ(l.frequency_mode, 1);
    for (std::size_t i = 0; i < c.levels.size(); ++i) EXPECT_EQ(l.terms[i].level, c.levels[i]) << c.m;
    if (c.levels.size() == 2) {
      // For 8100 this is (8100 - 5400) / 5400 = 0.5 for each of the two levels.
      EXPECT_TRUE(contains(l.terms[1].level_weight.offset, (std::fabs(c.m) - 5400.0) / 5400.0));
      EXPECT_TRUE(contains(l.terms[0].level_weight.offset, 1.0 - (std::fabs(c.m) - 5400.0) / 5400.0));
    }
  }
  // 200.0 is inside the second frequency interval but outside the first, which is enough for a
  // refusal.
  EXPECT_EQ(MixtureGeometry::locate(b, true, true, {0, 1}, {0, 100}, {0, 1e6}, 0.0, 200.0).frequency_mode, 2);

  auto over = [&](double lo, double hi) {
    return MixtureGeometry::locate(b, true, false, {0, 1}, {lo, hi}, {lo, hi}, 0.0, 0.0);
  };
  const GeometryLocation band = over(7000.0, 8000.0);
  ASSERT_EQ(band.term_count, 2u);
  EXPECT_EQ(band.frequency_mode, 0);
  // level 1: x/5400 - 1, level 0: its complement 2 - x/5400
  EXPECT_TRUE(contains(band.terms[1].level_weight.slope, 1.0 / 5400.0));
  // 1 / 5400 has no exact double, so the level weights are checked as enclosures; the frame
  // weights, with slope 4, could be compared exactly.
  EXPECT_TRUE(contains(band.terms[1].level_weight.offset, -1.0));
  EXPECT_TRUE(contains(band.terms[0].level_weight.slope, -1.0 / 5400.0));
  EXPECT_TRUE(contains(band.terms[0].level_weight.offset, 2.0));
  EXPECT_EQ(band.terms[0].level_weight.tag, kFrequencyWeightTag);
  // The weight follows the magnitude of the frequency, so its slope against the signed value turns
  // negative on this side.
  const GeometryLocation negative = over(-8000.0, -7000.0);
  ASSERT_EQ(negative.term_count, 2u);
  EXPECT_TRUE(contains(negative.terms[1].level_weight.slope, -1.0 / 5400.0));
  EXPECT_TRUE(contains(negative.frequency_magnitude, 7500.0));
  const GeometryLocation low = over(3000.0, 4000.0);
  ASSERT_EQ(low.term_count, 1u);
  EXPECT_EQ(low.terms[0].level_weight.offset, (Interval{1.0, 1.0}));
  EXPECT_EQ(over(5000.0, 6000.0).frequency_mode, 2);    // starts below band_start, ends above
  EXPECT_EQ(over(9000.0, 12000.0).frequency_mode, 2);   // crosses a level limit
  EXPECT_EQ(over(30000.0, 40000.0).term_count, 1u);     // the last level
}

TEST(MixtureGeometry, ComplementAndNegate) {
  const AffineWeight w{{0.5, 0.75}, {0.25, 0.25}, 7};
  const AffineWeight c = AffineWeight::complement(w);
  // Negating an interval also swaps its ends, which keeps the lower end first.
  EXPECT_EQ(c.slope, (Interval{-0.75, -0.5}));
  EXPECT_EQ(c.offset, Interval::sub({1.0, 1.0}, {0.25, 0.25}));
  EXPECT_EQ(c.tag, 7);
  // The complement of a zero weight must be exactly one, with no widening from rounding.
  EXPECT_EQ(AffineWeight::complement({{0.0, 0.0}, {0.0, 0.0}, 1}).offset, (Interval{1.0, 1.0}));
  EXPECT_EQ(interval_ops::negate_valid(1.0, 2.0), (Interval{-2.0, -1.0}));
  EXPECT_DEATH(AffineWeight::complement({{1.0, 0.0}, {0.0, 0.0}, 0}), "affine weight slope is a valid interval");
  EXPECT_DEATH(interval_ops::negate_valid(0.0, INFINITY), "affine weight slope is a valid interval");
}

TEST(MixtureGeometry, VariationBoundHoldsItsTerms) {
  const RateBoundGeometry b = bind({64, 32, 16}, 5);
  // Same numbers but a separate binding: a location counts only for the binding it came from, so
  // this one is refused below.
  const RateBoundGeometry other = bind({64, 32, 16}, 5);
  // Two frames times two levels give four terms. The position stays between frames 1 and 2, and
  // the frequency inside the 5400 to 10800 band.
  const GeometryLocation l = MixtureGeometry::locate(b, false, false, {0.3, 0.4}, {7000, 8000}, {7000, 8000}, 0, 0);
  ASSERT_EQ(l.term_count, 4u);
  using Quad = __float128;
  std::mt19937_64 rng(135);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 200; ++trial) {
    const double a = unit(rng) * 1e-6, pos = unit(rng) * 1e-3, f = unit(rng) * 10.0;
    const VariationBound v = MixtureGeometry::variation_bound(b, l, a, pos, f);
    ASSERT_TRUE(v.available);
    // Frame step 0.5 times the change in frame weight: slope 4 times the position error, plus
    // allowances for rounding. With a = 1e-6, pos = 1e-3 and f = 10, the parts are 0.00004 for
    // phase, 0.002 for frames and 0.01 * 10 / 5400, about 0.0000185, for levels: about 0.00206 in
    // all.
    const Quad frame_part = static_cast<Quad>(0.5) * (4 * static_cast<Quad>(pos) + 4 * 0x1p-53 + 0x1p-1074);
    const Quad d_top = 8000.0 - 5400.0;
    Quad e = (0x1p-53 * d_top + 0x1p-1074) / 5400.0 + 0x1p-53 + 0x1p-1074;
    Quad level_part = static_cast<Quad>(f) / 5400.0 + e;
    // A level weight lies between 0 and 1, so its change cannot exceed 1 however large the
    // frequency error.
    if (level_part > 1) level_part = 1;
    const Quad exact = static_cast<Quad>(1e-12) + 40 * static_cast<Quad>(a) + frame_part + level_part * static_cast<Quad>(0.01);
    // The bound must not fall below the binary128 sum, and the next check keeps it from being
    // needlessly loose.
    EXPECT_GE(static_cast<Quad>(v.bound), exact) << trial;
    EXPECT_LE(static_cast<Quad>(v.bound), exact * (1 + 1e-12)) << trial;
  }
  EXPECT_FALSE(MixtureGeometry::variation_bound(other, l, 0, 0, 0).available);
  for (double bad : {-1.0, double(INFINITY), std::nan("")}) {
    EXPECT_FALSE(MixtureGeometry::variation_bound(b, l, bad, 0, 0).available);
    EXPECT_FALSE(MixtureGeometry::variation_bound(b, l, 0, bad, 0).available);
    EXPECT_FALSE(MixtureGeometry::variation_bound(b, l, 0, 0, bad).available);
  }
  // Negative zero compares equal to zero, so it passes where -1.0 is refused.
  EXPECT_TRUE(MixtureGeometry::variation_bound(b, l, -0.0, 0, 0).available);
  // Points everywhere: only the base and the phase slope remain.
  const GeometryLocation points = at_point(b, 0.3, 100.0);
  // At a point the weights are constants, so the large position and frequency errors of 1.0 add
  // nothing.
  const VariationBound p = MixtureGeometry::variation_bound(b, points, 1e-3, 1.0, 1.0);
  ASSERT_TRUE(p.available);
  EXPECT_GE(p.bound, 1e-12 + 40 * 1e-3);
  EXPECT_LE(p.bound, (1e-12 + 40 * 1e-3) * (1 + 1e-12));
}

TEST(MixtureGeometry, FrameView) {
  RateBoundGeometry b = bind({64, 32}, 3);
  const MixtureFrameEntry* e = MixtureGeometry::frame_view(b, 1, 2);
  ASSERT_NE(e, nullptr);
  // The view leads to the caller's own cells, not to a copy of them.
  EXPECT_EQ(e->cells, kCells.data());
  EXPECT_EQ(e->cell_count, 8u);
  // With two levels of three frames, the first index past either end gives null instead of an
  // entry.
  EXPECT_EQ(MixtureGeometry::frame_view(b, 2, 0), nullptr);
  EXPECT_EQ(MixtureGeometry::frame_view(b, 0, 3), nullptr);
  for (double rate : {0.0, -1.0, double(INFINITY), std::nan("")}) {
    // The rate is changed after binding, so the view has to check it on its own account.
    b.rate = rate;
    EXPECT_EQ(MixtureGeometry::frame_view(b, 0, 0), nullptr) << rate;
  }
  // The smallest positive subnormal is accepted: the rule is finite and above zero, with no lower
  // threshold.
  b.rate = 0x1p-1074;
  EXPECT_NE(MixtureGeometry::frame_view(b, 0, 0), nullptr);
}

}  // namespace
}  // namespace corvina::synth
