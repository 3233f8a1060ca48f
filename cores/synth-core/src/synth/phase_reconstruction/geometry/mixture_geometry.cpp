/*
 * Fits a wavetable's levels to a node rate and answers interval queries about the result. Binding
 * turns the rate into a band limit and gives each level a frequency band, refusing unusable
 * numbers or a geometry that disagrees with its harmonics. A query then maps position to one or
 * two frames and frequency to one or two levels, and their products become at most four weighted
 * terms. The variation bound takes that location together with the bound geometry it came from and
 * sums how far phase, position and frequency can each move the value.
 */
#include "synth/phase_reconstruction/geometry/mixture_geometry.hpp"

#include <cmath>
#include <limits>

#include "dsp/numerics/float_bits.hpp"
#include "dsp/numerics/float_environment.hpp"
#include "sync/fatal.hpp"
#include "sync/text.hpp"
#include "synth/phase_reconstruction/integration/zero_rule.hpp"

namespace corvina::synth {

namespace {

constexpr Interval kOne{1.0, 1.0};

// The reservation moves into a local that dies on return, so it ends here and not when the
// caller's parameter does.
void release(MixtureGeometryLease& lease) noexcept {
  dsp::SynthesisReservation gone = std::move(lease.reservation);
}

bool usable(double v) noexcept { return std::isfinite(v) && v >= 0.0; }

void ensure_lease_equal(std::uint64_t left, std::uint64_t right) noexcept {
  if (left != right) [[unlikely]]
    sync::fatal(sync::fill("assertion `left == right` failed: rate binding geometry lease mismatch\n  left: {}\n right: {}",
                           left, right));
}

AffineWeight constant(Interval w, std::uint8_t tag) noexcept { return {{0.0, 0.0}, w, tag}; }

struct Selection {
  std::uint64_t count = 0;
  std::array<std::uint64_t, 2> index{};
  std::array<AffineWeight, 2> weight{};
};

// The first test also catches NaN. Converting a double of 2^64 or more to the integer type is
// undefined, hence the saturation before the cast.
std::uint64_t truncate_saturating(double x) noexcept {
  if (!(x > 0.0)) return 0;
  if (x >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// Constant weights for a known position. With n = 5 and p = 0.3, t is 1.2, so frames 1 and 2 get
// weights of about 0.8 and 0.2.
std::optional<Selection> frames_at_point(double p, Interval position, std::uint64_t n) noexcept {
  if (!std::isfinite(p) || !(position.lo <= p && p <= position.hi)) return std::nullopt;
  const double clamped = p < 0.0 ? 0.0 : (p > 1.0 ? 1.0 : p);
  const double t = clamped * static_cast<double>(n - 1);
  // The index is held in a byte, and converting a double outside the byte's range would be
  // undefined.
  const double tt = t < 0.0 ? 0.0 : (t > 255.0 ? 255.0 : t);
  const auto k = static_cast<std::uint8_t>(tt);
  const auto k1 = static_cast<std::uint8_t>(std::min<std::uint64_t>(std::uint64_t{k} + 1, n - 1));
  Selection s;
  // There is no next frame: n is 1 or the position is at the end. With n = 5 and p = 1, k is 4 and
  // k1 is min(5, 4) = 4.
  if (k1 == k) {
    s.count = 1;
    s.index[0] = k;
    s.weight[0] = constant(kOne, kPositionWeightTag);
    return s;
  }
  const double r = t - k;
  if (r == 0.0 || r == 1.0) {
    s.count = 1;
    s.index[0] = r == 0.0 ? k : k1;
    s.weight[0] = constant(kOne, kPositionWeightTag);
    return s;
  }
  s.count = 2;
  s.index = {k, k1};
  s.weight[0] = constant(Interval::sub(kOne, Interval::point(r)), kPositionWeightTag);
  s.weight[1] = constant(Interval::point(r), kPositionWeightTag);
  return s;
}

// Weights that stay affine in the position, which needs the whole interval between two
// neighbouring frames. With n = 5, [0.3, 0.45] scales to about [1.2, 1.8] and gives frames 1 and
// 2; [0.3, 0.6] reaches 2.4 and is refused.
std::optional<Selection> frames_over(Interval position, std::uint64_t n) noexcept {
  const double c = position.lo;
  const double d = position.hi;
  Selection s;
  if (d <= 0.0 || n == 1) {
    s.count = 1;
    s.index[0] = 0;
    s.weight[0] = constant(kOne, kPositionWeightTag);
    return s;
  }
  if (c >= 1.0) {
    s.count = 1;
    s.index[0] = n - 1;
    s.weight[0] = constant(kOne, kPositionWeightTag);
    return s;
  }
  // The position is clamped at 0 and 1, so across either end the weight has a kink that no single
  // affine form describes.
  if (c < 0.0 || d > 1.0) return std::nullopt;
  const double last = static_cast<double>(n - 1);
  const double a = c * last;
  const double b = d * last;
  // The ends step outward so that rounding cannot hide a crossed frame; the clamp then undoes the
  // step at 0 and at the last frame.
  const Interval x = Interval::clamp_into({dsp::next_down(a < b ? a : b), dsp::next_up(a < b ? b : a)}, {0.0, last});
  const std::uint64_t k = std::min<std::uint64_t>(n - 2, truncate_saturating(x.lo));
  const std::uint64_t k1 = k + 1;
  // Because of the outward step, an interval that merely touches an inner frame is refused too:
  // for n = 5, an upper end of 0.5 becomes just above 2.
  if (static_cast<double>(k1) < x.hi) return std::nullopt;
  s.count = 2;
  s.index = {k, k1};
  // The weights are (k + 1) - last·p and last·p - k, which sum to one. For n = 5, k = 1 and p =
  // 0.3 they are 0.8 and 0.2.
  s.weight[0] = {Interval::point(-last), Interval::point(static_cast<double>(k + 1)), kPositionWeightTag};
  s.weight[1] = {Interval::point(last), Interval::point(-static_cast<double>(k)), kPositionWeightTag};
  return s;
}

// The first level whose harmonics times f stay within the band limit, else the last.
std::uint64_t level_for(const RateBoundGeometry& g, double f) noexcept {
  const std::uint64_t levels = g.bindings.size();
  // With a band limit of 21600 and harmonics 64 then 32, f = 400 gives 25600 at level 0 and 12800
  // at level 1, so level 1 is chosen.
  for (std::uint64_t v = 0; v < levels; ++v)
    if (static_cast<double>(g.bindings[v].harmonics) * f <= g.band_limit) return v;
  return levels - 1;
}

}  // namespace

AffineWeight AffineWeight::complement(const AffineWeight& w) noexcept {
  sync::ensure(std::isfinite(w.slope.lo) && std::isfinite(w.slope.hi) && w.slope.lo <= w.slope.hi,
               "affine weight slope is a valid interval");
  AffineWeight out;
  // Negation swaps the ends: a slope of [2, 3] becomes [-3, -2].
  out.slope = {-w.slope.hi, -w.slope.lo};
  out.offset = w.offset.is_zero() ? kOne : Interval::sub(kOne, w.offset);
  out.tag = w.tag;
  return out;
}

namespace interval_ops {
Interval negate_valid(double lo, double hi) noexcept {
  sync::ensure(std::isfinite(lo) && std::isfinite(hi) && lo <= hi, "affine weight slope is a valid interval");
  return {-hi, -lo};
}
}  // namespace interval_ops

namespace mixture_geometry {

// A level's band runs from where the previous level reaches the band limit to where it does so
// itself; level 0 starts at half its own limit. For 21600 and harmonics 64 then 32, level 0 starts
// at 168.75 with width 168.75, and level 1 at 337.5 with width 337.5.
std::vector<RateBinding> collect_rate_bindings(std::uint64_t level_count, const MixtureGeometry& geometry,
                                               double band_limit) {
  sync::ensure(level_count <= std::numeric_limits<std::size_t>::max() / sizeof(RateBinding),
               "validated template has addressable mip geometry");
  sync::ensure(level_count <= geometry.levels.size() && level_count <= geometry.step_bounds.size(),
               "index out of bounds: mip level");
  std::vector<RateBinding> out;
  out.reserve(level_count);
  for (std::uint64_t i = 0; i < level_count; ++i) {
    RateBinding b;
    b.harmonics = geometry.levels[i].harmonics;
    const double h = static_cast<double>(b.harmonics);
    if (i == 0) {
      b.band_start = (band_limit / h) * 0.5;
      b.band_width = band_limit / h - b.band_start;
    } else {
      const double previous = static_cast<double>(geometry.levels[i - 1].harmonics);
      b.band_start = band_limit / previous;
      b.band_width = band_limit / h - band_limit / previous;
    }
    b.level_step_bound = geometry.step_bounds[i];
    out.push_back(b);
  }
  return out;
}

}  // namespace mixture_geometry

std::expected<RateBoundGeometry, ReconstructionSetupError> MixtureGeometry::bind_rate(
    const MixtureGeometryRequest& request, MixtureGeometryLease lease) {
  if (!dsp::float_environment_is_pristine()) {
    release(lease);
    return std::unexpected(ReconstructionSetupError::UnsupportedArithmetic);
  }
  // A lease that holds budget must match the request exactly: the same bytes, and one allocation,
  // or none for zero bytes. A mismatch is fatal, not a returned error.
  if (lease.reservation.holds_budget()) {
    const dsp::StorageSize held = lease.reservation.size();
    ensure_lease_equal(held.bytes, request.binding_bytes);
    ensure_lease_equal(held.allocations, request.binding_bytes != 0 ? 1 : 0);
  }
  // At a rate of 48000 this is 21600, below the Nyquist frequency of 24000.
  const double band_limit = 0.45 * request.rate;
  std::vector<RateBinding> bindings =
      mixture_geometry::collect_rate_bindings(request.level_count, *request.geometry, band_limit);
  bool fine = usable(band_limit);
  for (const RateBinding& b : bindings) {
    if (!fine) break;
    // This refuses a level without harmonics, whose division is not finite, and one with more
    // harmonics than the level before, whose width is negative. Equal counts give width zero,
    // which passes and means no fade.
    fine = usable(b.band_start) && usable(b.band_width) && usable(b.level_step_bound);
  }
  if (!fine) {
    bindings = {};
    release(lease);
    return std::unexpected(ReconstructionSetupError::NonfiniteBounds);
  }
  // The certified paths read the derived fields as bounds of the harmonic
  // waveform; a geometry whose fields say otherwise would certify values
  // the waveform does not have.
  if (const auto wrong = mixture_geometry::disagreement(*request.geometry)) {
    bindings = {};
    release(lease);
    return std::unexpected(*wrong);
  }
  bindings.shrink_to_fit();
  RateBoundGeometry bound;
  bound.geometry = request.geometry;
  bound.bindings = std::move(bindings);
  bound.rate = request.rate;
  bound.band_limit = band_limit;
  // The reservation lives as long as the bindings it accounts for.
  bound.lease = std::move(lease);
  return bound;
}

GeometryLocation MixtureGeometry::locate(const RateBoundGeometry& bound, bool position_is_point, bool frequency_is_point,
                                         Interval position, Interval frequency, Interval frequency_range,
                                         double position_point, double frequency_point) noexcept {
  GeometryLocation out;
  out.geometry = &bound;
  out.position_mode = position_is_point ? 1 : 0;
  // Failed until every check has passed, so an early return carries no terms. Callers must test
  // this mode before using the location.
  out.frequency_mode = 2;
  for (double end : {position.lo, position.hi, frequency.lo, frequency.hi, frequency_range.lo, frequency_range.hi})
    if (!std::isfinite(end)) return out;
  const MixtureGeometry& g = *bound.geometry;
  sync::ensure(!g.levels.empty() && !bound.bindings.empty(), "index out of bounds: mip level 0");
  const std::uint64_t n = g.levels[0].frame_count;

  const auto frames = position_is_point ? frames_at_point(position_point, position, n) : frames_over(position, n);
  if (!frames) return out;

  const std::uint64_t level_count = bound.bindings.size();
  Selection levels;
  std::uint64_t v = 0;
  if (frequency_is_point) {
    const double m = frequency_point;
    if (!std::isfinite(m) || !(frequency.lo <= m && m <= frequency.hi) ||
        !(frequency_range.lo <= m && m <= frequency_range.hi))
      return out;
    const double am = std::fabs(m);
    v = level_for(bound, am);
    const RateBinding& b = bound.bindings[v];
    levels.count = 1;
    levels.index[0] = v;
    levels.weight[0] = constant(kOne, kFrequencyWeightTag);
    if (v + 1 < level_count && b.band_width > 0.0) {
      // The fade towards the next level. With start and width both 168.75, a magnitude of 253.125
      // gives k = 0.5, so both levels weigh one half.
      double k = (am - b.band_start) / b.band_width;
      k = k < 0.0 ? 0.0 : (k > 1.0 ? 1.0 : k);
      // Only the term moves to the next level; v still names the level whose band holds the fade,
      // which variation_bound reads.
      if (k == 1.0) {
        levels.index[0] = v + 1;
      } else if (k != 0.0) {
        levels.count = 2;
        levels.index = {v, v + 1};
        levels.weight[0] = constant(Interval::sub(kOne, Interval::point(k)), kFrequencyWeightTag);
        levels.weight[1] = constant(Interval::point(k), kFrequencyWeightTag);
      }
    }
  } else {
    const Interval m1 = zero_rule::magnitude(frequency);
    const Interval m2 = zero_rule::magnitude(frequency_range);
    // The chosen level never falls as the magnitude grows, so equal levels at the two extremes
    // settle every frequency between them.
    v = level_for(bound, m1.lo < m2.lo ? m1.lo : m2.lo);
    const std::uint64_t u = level_for(bound, m1.hi > m2.hi ? m1.hi : m2.hi);
    if (v != u) return out;
    const RateBinding& b = bound.bindings[v];
    levels.count = 1;
    levels.index[0] = v;
    levels.weight[0] = constant(kOne, kFrequencyWeightTag);
    if (!(v + 1 == level_count || b.band_width <= 0.0 || m1.hi <= b.band_start)) {
      // One affine weight cannot cover an interval that straddles the fade's start, passes its
      // end, or contains zero inside, where the magnitude has a kink.
      if (m1.lo < b.band_start || Interval::sub(Interval::point(m1.hi), Interval::point(b.band_start)).hi > b.band_width ||
          (frequency.lo < 0.0 && 0.0 < frequency.hi))
        return out;
      // The magnitude is sign·f. For start and width 168.75, f = -253.125 gives 1.5 - 1 = 0.5.
      const double sign = frequency.lo >= 0.0 ? 1.0 : -1.0;
      const Interval width = Interval::point(b.band_width);
      AffineWeight up;
      up.slope = Interval::div(Interval::point(sign), width);
      up.offset = Interval::div(Interval::point(-b.band_start), width);
      up.tag = kFrequencyWeightTag;
      levels.count = 2;
      levels.index = {v, v + 1};
      levels.weight[0] = AffineWeight::complement(up);
      levels.weight[1] = up;
    }
  }

  out.frequency_magnitude = zero_rule::magnitude(frequency_range);
  out.selected_level = v;
  out.frequency_mode = frequency_is_point ? 1 : 0;
  for (std::uint64_t l = 0; l < levels.count; ++l)
    for (std::uint64_t f = 0; f < frames->count; ++f)
      out.terms[out.term_count++] = {levels.index[l], frames->index[f], frames->weight[f], levels.weight[l]};
  return out;
}

VariationBound MixtureGeometry::variation_bound(const RateBoundGeometry& bound, const GeometryLocation& location,
                                                double a, double b, double c) noexcept {
  // The location is matched by address, so one taken from a copy of the bound geometry yields no
  // bound.
  if (location.geometry != &bound || !usable(a) || !usable(b) || !usable(c)) return {};
  const MixtureGeometry& g = *bound.geometry;
  using zero_rule::add;
  using zero_rule::mul;
  using zero_rule::point;
  Interval s = add(point(g.base_bound), mul(point(g.phase_slope_bound), point(a)));
  const std::uint64_t n = g.levels[0].frame_count;
  if (n != 1 && location.position_mode == 0) {
    const Interval k = Interval::point(static_cast<double>(n - 1));
    // Allows for rounding in the scaled position: a relative 2^-53 of at most n - 1, plus the
    // least subnormal.
    const Interval slack = add(mul(k, Interval::point(0x1p-53)), Interval::point(0x1p-1074));
    s = add(s, mul(point(g.frame_step_bound), add(mul(k, point(b)), slack)));
  }
  const std::uint64_t v = location.selected_level;
  sync::ensure(v < bound.bindings.size(), "index out of bounds: rate binding");
  const RateBinding& rb = bound.bindings[v];
  if (v + 1 < bound.bindings.size() && location.frequency_mode == 0 && rb.band_width > 0.0) {
    const Interval width = Interval::point(rb.band_width);
    const Interval t = c == 0.0 ? Interval{0.0, 0.0} : Interval::div(Interval::point(c), width);
    const Interval d = zero_rule::sub(location.frequency_magnitude, Interval::point(rb.band_start));
    Interval e{0.0, 0.0};
    // Rounding of the fade weight matters only where the frequency range meets the fade; elsewhere
    // the clamp makes the weight exactly 0 or 1.
    if (rb.band_start < location.frequency_magnitude.hi && d.lo < rb.band_width) {
      const Interval top = add(mul(Interval::point(0x1p-53), Interval::point(zero_rule::magnitude(d).hi)),
                               Interval::point(0x1p-1074));
      e = Interval::clamp_into(add(zero_rule::div(top, width), add(Interval::point(0x1p-53), Interval::point(0x1p-1074))),
                               {0.0, 1.0});
    }
    // A fade weight lies in [0, 1], so it cannot change by more than one and this term stays
    // within about one level step.
    s = add(s, mul(Interval::clamp_into(add(t, e), {0.0, 1.0}), point(rb.level_step_bound)));
  }
  if (!usable(s.hi)) return {};
  return {true, s.hi};
}

// Null for a rate that is not positive and finite, or an index out of range. The pointer refers
// into the shared geometry and must not outlive it.
const MixtureFrameEntry* MixtureGeometry::frame_view(const RateBoundGeometry& bound, std::uint64_t level,
                                                     std::uint64_t frame) noexcept {
  if (!std::isfinite(bound.rate) || !(bound.rate > 0.0)) return nullptr;
  const MixtureGeometry& g = *bound.geometry;
  if (level >= g.frame_store.size() || frame >= g.frame_store[level].size()) return nullptr;
  return &g.frame_store[level][frame];
}

}  // namespace corvina::synth
