// Whether a geometry's derived fields follow its harmonics: what the
// certified paths read besides the harmonics (bounds, the periodic Taylor
// data, the Cauchy parameter, the scalar bounds, the cells and fallback
// ranges) is checked against figures taken from the harmonics in plain
// binary64. A figure is trusted with a relative slack of 2^-30: far above
// its own rounding (about 2^-37 relative at 3449 harmonics), far below any
// disagreement that would move a certified bound. The cells and ranges are
// read at a few phases per frame, so the check costs a few passes over the
// harmonics, where the builder sums every harmonic for every cell.
#include <cmath>
#include <numbers>
#include <span>

#include "synth/phase_reconstruction/geometry/mixture_geometry.hpp"

namespace corvina::synth::mixture_geometry {
namespace {

constexpr double kSlack = 0x1p-30;
constexpr std::size_t kOrders = 25;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

using Harmonics = std::span<const HarmonicCoefficients>;

bool at_least(double bound, double figure) noexcept { return bound >= figure - figure * kSlack; }

// Σ_k 2·|a_k|·(2πk)^n / n! for n = 0..24: the order-n Taylor bound the
// harmonics give.
std::array<double, kOrders> order_figures(Harmonics h) noexcept {
  std::array<double, kOrders> sum{};
  for (std::size_t k = 1; k < h.size(); ++k) {
    double term = 2.0 * std::hypot(h[k].cosine, h[k].sine);
    if (term == 0.0) continue;
    const double w = kTwoPi * static_cast<double>(k);
    for (std::size_t n = 0; n < kOrders; ++n) {
      if (n > 0) term = term * w / static_cast<double>(n);
      sum[n] += term;
    }
  }
  return sum;
}

// Harmonic k of a frame, zero past its list (harmonic 0 first).
HarmonicCoefficients harmonic(Harmonics h, std::size_t k) noexcept { return k < h.size() ? h[k] : HarmonicCoefficients{}; }

// Σ_k 2·|a_k − b_k|: the largest |f − g| of two frames.
double difference_figure(Harmonics a, Harmonics b) noexcept {
  double sum = 0.0;
  for (std::size_t k = 1; k < std::max(a.size(), b.size()); ++k) {
    const HarmonicCoefficients x = harmonic(a, k), y = harmonic(b, k);
    sum += 2.0 * std::hypot(x.cosine - y.cosine, x.sine - y.sine);
  }
  return sum;
}

// f(φ) = Σ_k 2·(cosine_k·cos 2πkφ − sine_k·sin 2πkφ), the k-th phasor as
// the first one's k-th power (its rounding grows with k, to about 2^-40 at
// the most harmonics a level holds).
double wave(Harmonics h, double phase) noexcept {
  const double c1 = std::cos(kTwoPi * phase), s1 = std::sin(kTwoPi * phase);
  double c = 1.0, s = 0.0, sum = 0.0;
  for (std::size_t k = 1; k < h.size(); ++k) {
    const double next_c = c * c1 - s * s1;
    s = s * c1 + c * s1;
    c = next_c;
    sum += 2.0 * (h[k].cosine * c - h[k].sine * s);
  }
  return sum;
}

double cell_value(const dsp::CellPolynomial& cell, double x, double& magnitude) noexcept {
  double y = 0.0;
  magnitude = 0.0;
  for (int i = 7; i >= 0; --i) {
    y = y * x + cell.c[static_cast<std::size_t>(i)];
    magnitude += std::fabs(cell.c[static_cast<std::size_t>(i)]);
  }
  return y;
}

// The cells at the centre and the start of eight cells spread over the
// period lie within `distance` of the harmonic waveform, and so does the
// fallback range (when given).
bool cells_follow(std::span<const dsp::CellPolynomial> cells, Harmonics h, double distance, double amplitude,
                  const Interval* range) noexcept {
  const std::uint64_t m = cells.size();
  if (m == 0) return true;
  for (std::uint64_t q = 0; q < 8; ++q) {
    const std::uint64_t j = (q * m / 8 + q) % m;
    for (double x : {0.0, 0.5}) {
      const double phase = (static_cast<double>(j) + x) / static_cast<double>(m);
      const double f = wave(h, phase);
      double magnitude = 0.0;
      const double p = cell_value(cells[j], x, magnitude);
      if (!(std::fabs(p - f) <= distance + kSlack * (amplitude + magnitude))) return false;
      const double slack = kSlack * amplitude;
      if (range != nullptr && !(range->lo - slack <= f && f <= range->hi + slack)) return false;
    }
  }
  return true;
}

bool taylor_follows(const FrameRecord& r, const std::array<double, kOrders>& figures) noexcept {
  const dsp::PeriodicTaylorSource& t = r.taylor;
  if (t.factors.size() < t.amplitudes.size()) return false;
  const std::size_t count = std::max(t.amplitudes.size() + 1, r.harmonics.size());
  bool silent = true;
  for (std::size_t k = 1; k < count; ++k) {
    const HarmonicCoefficients h = harmonic(r.harmonics, k);
    const dsp::HarmonicAmplitude a = k <= t.amplitudes.size() ? t.amplitudes[k - 1] : dsp::HarmonicAmplitude{};
    if (!(a.re == h.cosine && a.im == h.sine)) return false;
    if (a.re == 0.0 && a.im == 0.0) continue;
    silent = false;
    const Interval w = t.factors[k - 1][0];  // 2πk
    const double exact = kTwoPi * static_cast<double>(k);
    if (!(w.lo <= exact + exact * kSlack && exact - exact * kSlack <= w.hi)) return false;
  }
  if (t.silent != 0 && !silent) return false;
  for (std::size_t n = 0; n < kOrders; ++n)
    if (!at_least(t.order_bounds[n], figures[n])) return false;
  return true;
}

}  // namespace

std::optional<ReconstructionSetupError> disagreement(const MixtureGeometry& g) noexcept {
  using E = ReconstructionSetupError;
  for (std::size_t v = 0; v < g.levels.size(); ++v) {
    const MixtureLevel& level = g.levels[v];
    for (std::size_t j = 0; j < level.frames.size(); ++j) {
      const FrameRecord& r = level.frames[j];
      const Harmonics h = r.harmonics;
      // The carrier's spectral sum would take a constant term that the
      // Taylor data and the cells do not hold.
      if (!h.empty() && !(h[0].cosine == 0.0 && h[0].sine == 0.0)) return E::HarmonicPreparation;
      if (h.size() > level.harmonics + 1) return E::HarmonicPreparation;
      const std::array<double, kOrders> figures = order_figures(h);
      for (std::size_t n = 0; n < 24; ++n)
        if (!at_least(r.bounds[n], figures[n])) return E::HarmonicPreparation;
      if (!at_least(r.scale, figures[24])) return E::HarmonicPreparation;
      for (std::size_t k = h.size(); k-- > 1;)
        if (h[k].cosine != 0.0 || h[k].sine != 0.0) {
          if (r.cauchy_parameter < k) return E::HarmonicPreparation;
          break;
        }
      if (!at_least(g.carrier_scale, figures[0]) || !at_least(g.phase_slope_bound, figures[1]))
        return E::HarmonicPreparation;
      if (j + 1 < level.frames.size() && !at_least(g.frame_step_bound, difference_figure(h, level.frames[j + 1].harmonics)))
        return E::HarmonicPreparation;
      if (v + 1 < g.levels.size() && j < g.levels[v + 1].frames.size() &&
          !(v < g.step_bounds.size() && at_least(g.step_bounds[v], difference_figure(h, g.levels[v + 1].frames[j].harmonics))))
        return E::HarmonicPreparation;

      if (!taylor_follows(r, figures)) return E::TaylorPreparation;

      const Interval* range = v < g.fallback_ranges.size() && j < g.fallback_ranges[v].size() ? &g.fallback_ranges[v][j]
                                                                                             : nullptr;
      const double amplitude = figures[0];
      if (v < g.frame_store.size() && j < g.frame_store[v].size()) {
        const MixtureFrameEntry& e = g.frame_store[v][j];
        if (e.cells != nullptr &&
            !cells_follow({e.cells, e.cell_count}, h, g.reader_base_bound, amplitude, range))
          return E::ReaderPreparation;
      }
      if (v < g.frame_grids.size() && j < g.frame_grids[v].frames.size() &&
          !cells_follow(g.frame_grids[v].frames[j].cells, h, g.reader_base_bound, amplitude, range))
        return E::ReaderPreparation;
    }
  }
  return std::nullopt;
}

}  // namespace corvina::synth::mixture_geometry
