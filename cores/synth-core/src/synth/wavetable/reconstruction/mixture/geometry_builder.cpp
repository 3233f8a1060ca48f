#include "synth/wavetable/reconstruction/mixture/geometry_builder.hpp"

// Sections: validation; harmonic bounds; cells; moment trees; assembly; bank
// frames. Every bound is an outward-rounded interval computation (its upper
// end); only the cell coefficients themselves are rounded to nearest, and
// their rounding is part of each cell's stated distance.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "dsp/cauchy/bounds.hpp"
#include "dsp/interval/pi_interval.hpp"
#include "dsp/lanes/intervals.hpp"
#include "dsp/memory/shared.hpp"
#include "dsp/numerics/float_bits.hpp"
#include "dsp/periodic/affine_moments/cell.hpp"
#include "dsp/periodic/taylor/series.hpp"
#include "dsp/spectral_proof/trig.hpp"
#include "sync/fatal.hpp"
// The lane kernels pass wide vectors between always-inlined helpers only
// (see dsp/lanes/lanes.hpp).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace corvina::synth {

struct MixtureGeometryStore {
  // Pays for the geometry, this store and all their arrays when they were
  // built inside a budget; the first member, so the last to go.
  std::optional<dsp::SynthesisReservation> reservation;
  struct Level {
    std::vector<HarmonicCoefficients> harmonics;     // H + 1 per frame, harmonic 0 first
    std::vector<dsp::HarmonicAmplitude> amplitudes;  // H per frame
    std::vector<dsp::HarmonicFactors> factors;       // H rows, shared by the level's frames
    std::vector<dsp::CellPolynomial> cells;          // M per frame
    std::vector<dsp::MomentRecord> tree_records;     // M / 4 - 1 per frame
    std::vector<dsp::MomentTree> trees;              // one per frame
    std::vector<dsp::WaveFrame> wave_frames;         // one per frame
  };
  std::vector<Level> levels;
};

namespace {

namespace lanes = dsp::lanes;
namespace il = dsp::interval_lanes;
using dsp::series_interval_add;
using dsp::series_interval_mul;
using il::Intervals, lanes::F64;

constexpr double kTaylorSlope = 9.0;  // |Δcos| + |Δsin| of e^(2πiφ) is at most 2π·√2·|Δφ|
constexpr std::size_t kOrders = 25;   // Taylor orders 0..24 of the frame record

Interval point(double x) noexcept { return Interval::point(x); }
double up(Interval v) noexcept { return v.hi; }

Interval two_pi() noexcept {
  const dsp::PiInterval& pi = dsp::pi_interval();
  return Interval::outward(pi.value.lo + pi.value.lo, pi.value.hi + pi.value.hi);
}

// An upper bound of |re + i·im|.
double magnitude_bound(double re, double im) noexcept {
  if (re == 0.0 && im == 0.0) return 0.0;
  const double square = up(Interval::add(Interval::mul(point(re), point(re)), Interval::mul(point(im), point(im))));
  return dsp::next_up(std::sqrt(square));
}

double max_of(double a, double b) noexcept { return b > a || a != a ? b : a; }

// An upper bound of |a − b|; exactly 0 for equal values.
double difference_magnitude(double a, double b) noexcept {
  if (a == b) return 0.0;
  const Interval d = Interval::sub(point(a), point(b));
  return max_of(std::fabs(d.lo), std::fabs(d.hi));
}

// ---- validation -----------------------------------------------------------

std::expected<void, MixtureGeometryBuildError> validate(std::span<const SpectralLevel> levels) {
  using E = MixtureGeometryBuildError;
  if (levels.empty()) return std::unexpected(E::NoLevels);
  const std::size_t frames = levels[0].frames.size();
  for (const SpectralLevel& level : levels) {
    if (level.frames.empty()) return std::unexpected(E::NoFrames);
    if (level.frames.size() != frames) return std::unexpected(E::FrameCountsDiffer);
  }
  if (frames > kMaxMixtureFrames) return std::unexpected(E::TooManyFrames);
  for (std::size_t v = 0; v < levels.size(); ++v) {
    const SpectralLevel& level = levels[v];
    if (level.harmonics == 0) return std::unexpected(E::NoHarmonics);
    if (level.harmonics > kMaxMixtureHarmonics) return std::unexpected(E::TooManyHarmonics);
    if (v > 0 && level.harmonics > levels[v - 1].harmonics) return std::unexpected(E::HarmonicsIncrease);
    for (const SpectralFrame& frame : level.frames) {
      if (frame.harmonics.size() > level.harmonics) return std::unexpected(E::HarmonicsAboveLevel);
      for (const HarmonicCoefficients& h : frame.harmonics)
        if (!std::isfinite(h.cosine) || !std::isfinite(h.sine)) return std::unexpected(E::NonfiniteFrame);
    }
  }
  return {};
}

// ---- harmonic bounds ------------------------------------------------------

// The harmonic k of a frame, or zero past its list.
HarmonicCoefficients harmonic(const SpectralFrame& frame, std::size_t k) noexcept {
  return k >= 1 && k <= frame.harmonics.size() ? frame.harmonics[k - 1] : HarmonicCoefficients{};
}

// m_n >= Σ_k 2·|a_k|·(2πk)^n / n!, the largest |f^(n)(φ)| / n! can be.
std::array<double, kOrders> order_bounds(const SpectralFrame& frame) noexcept {
  std::array<Interval, kOrders> sum{};
  const Interval w = two_pi();
  for (std::size_t k = 1; k <= frame.harmonics.size(); ++k) {
    const HarmonicCoefficients a = frame.harmonics[k - 1];
    const double m = magnitude_bound(a.cosine, a.sine);
    if (m == 0.0) continue;
    const Interval kw = Interval::mul(point(static_cast<double>(k)), w);
    Interval term = Interval::mul(point(2.0), point(m));
    for (std::size_t n = 0; n < kOrders; ++n) {
      if (n > 0) term = Interval::div(Interval::mul(term, kw), point(static_cast<double>(n)));
      sum[n] = series_interval_add(sum[n], term);
    }
  }
  std::array<double, kOrders> bounds{};
  for (std::size_t n = 0; n < kOrders; ++n) bounds[n] = sum[n].is_zero() ? 0.0 : up(sum[n]);
  return bounds;
}

// Σ_k 2·|a_k − b_k| over the harmonics of either frame: the largest |f − g|.
double difference_bound(const SpectralFrame& a, const SpectralFrame& b) noexcept {
  const std::size_t count = std::max(a.harmonics.size(), b.harmonics.size());
  Interval sum{0.0, 0.0};
  for (std::size_t k = 1; k <= count; ++k) {
    const HarmonicCoefficients x = harmonic(a, k), y = harmonic(b, k);
    const double m = magnitude_bound(difference_magnitude(x.cosine, y.cosine), difference_magnitude(x.sine, y.sine));
    if (m != 0.0) sum = series_interval_add(sum, Interval::mul(point(2.0), point(m)));
  }
  return sum.is_zero() ? 0.0 : up(sum);
}

// Rows K0 = 2πk, K(j) = (2πk)² / (j·(j + 1)) of the periodic Taylor data.
std::vector<dsp::HarmonicFactors> factor_rows(std::uint64_t harmonics) {
  std::vector<dsp::HarmonicFactors> rows(harmonics);
  const Interval w = two_pi();
  for (std::uint64_t k = 1; k <= harmonics; ++k) {
    const Interval kw = Interval::mul(point(static_cast<double>(k)), w);
    const Interval kw2 = Interval::mul(kw, kw);
    rows[k - 1][0] = kw;
    for (std::size_t j = 1; j < rows[k - 1].size(); ++j)
      rows[k - 1][j] = Interval::div(kw2, point(static_cast<double>(j * (j + 1))));
  }
  return rows;
}

// ---- cells ----------------------------------------------------------------

// What one level's cells share: e^(2πi·r / 2M) for r = 0 .. 2M - 1 (the
// phasors of every harmonic at every cell centre), and g(k, n) = 2·θ_k^n / n!
// with θ_k = 2πk / M, the phase one cell spans at harmonic k.
struct CellBasis {
  std::uint64_t cells = 0;
  std::vector<Interval> cos, sin;
  std::vector<std::array<Interval, 8>> g;  // entry k - 1
  std::vector<Interval> half_theta;        // θ_k / 2, entry k - 1

  static std::optional<CellBasis> build(std::uint64_t cells, std::uint64_t harmonics) {
    CellBasis b;
    b.cells = cells;
    b.cos.resize(2 * cells);
    b.sin.resize(2 * cells);
    for (std::uint64_t r = 0; r < 2 * cells; ++r) {
      const double turns = static_cast<double>(r) / static_cast<double>(2 * cells);  // exact
      const dsp::SinCosEnclosure e = dsp::spectral_proof::sin_cos_enclosure(turns, turns);
      if (!e.valid) return std::nullopt;
      b.cos[r] = e.cos;
      b.sin[r] = e.sin;
    }
    const Interval w = Interval::div(two_pi(), point(static_cast<double>(cells)));  // exact divisor
    b.g.resize(harmonics);
    b.half_theta.resize(harmonics);
    for (std::uint64_t k = 1; k <= harmonics; ++k) {
      const Interval theta = Interval::mul(point(static_cast<double>(k)), w);
      b.half_theta[k - 1] = Interval::mul(theta, point(0.5));
      std::array<Interval, 8>& row = b.g[k - 1];
      row[0] = point(2.0);
      for (std::size_t n = 1; n < 8; ++n) row[n] = Interval::div(Interval::mul(row[n - 1], theta), point(static_cast<double>(n)));
    }
    return b;
  }
};

// C(n, i)·(−1/2)^(n − i): the weight of (x − 1/2)^n's power x^i (exact).
constexpr std::array<std::array<double, 8>, 8> shift_table() {
  std::array<std::array<double, 8>, 8> t{};
  for (int n = 0; n < 8; ++n) {
    double c = 1.0;  // C(n, i), built from i = n downwards
    for (int i = n; i >= 0; --i) {
      double w = c;
      for (int m = 0; m < n - i; ++m) w *= -0.5;
      t[n][i] = w;
      c = c * i / (n - i + 1);
    }
  }
  return t;
}
constexpr auto kShift = shift_table();

// Σ_{n>=8} of the cell Taylor series at |s| <= 1/2: at most
// Σ_k 2·|a_k|·u^8 / 8!·e^u with u = θ_k / 2.
std::optional<double> truncation_bound(const SpectralFrame& frame, const CellBasis& basis) noexcept {
  Interval sum{0.0, 0.0};
  for (std::size_t k = 1; k <= frame.harmonics.size(); ++k) {
    const HarmonicCoefficients a = frame.harmonics[k - 1];
    const double m = magnitude_bound(a.cosine, a.sine);
    if (m == 0.0) continue;
    const Interval u = basis.half_theta[k - 1];
    Interval u8 = u;
    for (int i = 1; i < 8; ++i) u8 = Interval::mul(u8, u);
    const dsp::ExpBound e = dsp::exp_upper_bound(u.hi, 0.0);
    if (!e.ok) return std::nullopt;
    const Interval term = Interval::mul(Interval::div(Interval::mul(point(2.0 * m), u8), point(40320.0)), point(e.value));
    sum = series_interval_add(sum, term);
  }
  if (sum.is_zero()) return 0.0;
  if (!std::isfinite(sum.hi)) return std::nullopt;
  return sum.hi;
}

// Rounds a cell's interval coefficients q (of x^i) to nearest into `cell`;
// the distance the rounding adds (Σ of the coefficient radii), or nothing
// for a coefficient that is not finite.
std::optional<double> round_cell(const std::array<Interval, 8>& q, dsp::CellPolynomial& cell) noexcept {
  Interval radius_sum{0.0, 0.0};
  for (std::size_t i = 0; i < 8; ++i) {
    if (!std::isfinite(q[i].lo) || !std::isfinite(q[i].hi)) return std::nullopt;
    if (q[i].is_zero()) {
      cell.c[i] = 0.0;
      continue;
    }
    const dsp::MidpointRadius mr = Interval::midpoint_radius(q[i].lo, q[i].hi);
    cell.c[i] = mr.midpoint;
    if (mr.radius != 0.0) radius_sum = series_interval_add(radius_sum, point(mr.radius));
  }
  return radius_sum.is_zero() ? 0.0 : radius_sum.hi;
}

// Cells j0 .. j0 + N - 1 of a frame, one per lane: each the degree-7
// Taylor polynomial of the frame about the cell centre, in the cell
// coordinate x (φ = (j + x) / M), rounded to nearest. Returns the largest
// distance the rounding adds, or nothing when a coefficient is not finite.
//
// Each lane takes the steps of the zero-exact interval sums of one cell;
// what decides their branches is known for every lane at once. A harmonic
// with both parts zero is skipped. A product with a zero part of the
// harmonic is [0, 0]; a phasor end pair may be [0, 0] and is tested per
// lane. Everything else is an outward-rounded result, whose ends are never
// both zero and never NaN (an outward step moves each end away, and a sum
// of NaN-free ends that is not ordered is the whole line): so the first
// term a coefficient meets replaces its [0, 0] unrounded, every later one
// is added, and no product with a basis factor (finite, both ends nonzero)
// or a shift weight can be NaN.
template <int N>
CORVINA_LANE_INLINE std::optional<double> make_cells(const SpectralFrame& frame, const CellBasis& basis,
                                                     std::uint64_t j0, dsp::CellPolynomial* cells) noexcept {
  std::array<Intervals<N>, 8> d;  // coefficients of s^n, s = x − 1/2
  bool any = false;               // d holds a term (else it is [0, 0])
  const std::uint64_t period = 2 * basis.cells;
  // a·phasor: [0, 0] for a zero part a or phasor, else the outward product.
  const auto times = [](double a, const Intervals<N>& phasor) {
    if (a == 0.0) return il::zero<N>();
    return il::if_zero<N>(phasor, il::zero<N>(), il::mul_point<N>(a, phasor));
  };
  for (std::size_t k = 1; k <= frame.harmonics.size(); ++k) {
    const HarmonicCoefficients a = frame.harmonics[k - 1];
    if (a.cosine == 0.0 && a.sine == 0.0) continue;
    // k·(2j + 1) / 2M turns is the harmonic's phase at the cell centre.
    double c_lo[N], c_hi[N], s_lo[N], s_hi[N];
    for (int l = 0; l < N; ++l) {
      const std::uint64_t r = (k * (2 * (j0 + l) + 1)) % period;  // below 2^30
      c_lo[l] = basis.cos[r].lo, c_hi[l] = basis.cos[r].hi;
      s_lo[l] = basis.sin[r].lo, s_hi[l] = basis.sin[r].hi;
    }
    const Intervals<N> c{lanes::load<N>(c_lo), lanes::load<N>(c_hi)}, s{lanes::load<N>(s_lo), lanes::load<N>(s_hi)};
    const Intervals<N> re = il::sub<N>(times(a.cosine, c), times(a.sine, s));
    const Intervals<N> im = il::add<N>(times(a.cosine, s), times(a.sine, c));
    // Re(z·i^n): Re z, −Im z, −Re z, Im z.
    const Intervals<N> parts[4] = {re, il::negate<N>(im), il::negate<N>(re), im};
    for (std::size_t n = 0; n < 8; ++n) {
      const Intervals<N> term = il::mul_nan_free<N>(il::uniform<N>(basis.g[k - 1][n]), parts[n % 4]);
      d[n] = any ? il::add<N>(d[n], term) : term;
    }
    any = true;
  }
  std::array<Intervals<N>, 8> q;
  q.fill(il::zero<N>());
  if (any)
    for (std::size_t i = 0; i < 8; ++i)
      for (std::size_t n = i; n < 8; ++n) {
        const Intervals<N> term = il::mul_nan_free<N>(d[n], il::uniform<N>(point(kShift[n][i])));
        q[i] = n == i ? term : il::add<N>(q[i], term);
      }
  double lo[8][N], hi[8][N];
  for (std::size_t i = 0; i < 8; ++i) lanes::store<N>(lo[i], q[i].lo), lanes::store<N>(hi[i], q[i].hi);
  double rounding = 0.0;
  for (int l = 0; l < N; ++l) {
    std::array<Interval, 8> cell_q;
    for (std::size_t i = 0; i < 8; ++i) cell_q[i] = {lo[i][l], hi[i][l]};
    const std::optional<double> r = round_cell(cell_q, cells[l]);
    if (!r) return std::nullopt;
    rounding = max_of(rounding, *r);
  }
  return rounding;
}

// Every cell of a frame (their count is a power of two, at least 8), N at
// a time; the largest rounding distance, or nothing.
template <int N>
CORVINA_LANE_INLINE std::optional<double> frame_cells(const SpectralFrame& frame, const CellBasis& basis,
                                                      std::span<dsp::CellPolynomial> cells) noexcept {
  double rounding = 0.0;
  for (std::uint64_t j = 0; j < cells.size(); j += N) {
    const std::optional<double> r = make_cells<N>(frame, basis, j, cells.data() + j);
    if (!r) return std::nullopt;
    rounding = max_of(rounding, *r);
  }
  return rounding;
}

CORVINA_LANE_KERNEL_128 std::optional<double> frame_cells_baseline(const SpectralFrame& frame, const CellBasis& basis,
                                                                   std::span<dsp::CellPolynomial> cells) noexcept {
  return frame_cells<2>(frame, basis, cells);
}

CORVINA_LANE_KERNEL_256 std::optional<double> frame_cells_256(const SpectralFrame& frame, const CellBasis& basis,
                                                              std::span<dsp::CellPolynomial> cells) noexcept {
  return frame_cells<4>(frame, basis, cells);
}

CORVINA_LANE_KERNEL_512 std::optional<double> frame_cells_512(const SpectralFrame& frame, const CellBasis& basis,
                                                              std::span<dsp::CellPolynomial> cells) noexcept {
  return frame_cells<8>(frame, basis, cells);
}

std::optional<double> frame_cells(SimdLevel path, const SpectralFrame& frame, const CellBasis& basis,
                                  std::span<dsp::CellPolynomial> cells) noexcept {
  switch (path) {
    case SimdLevel::Wide512: return frame_cells_512(frame, basis, cells);
    case SimdLevel::Wide256: return frame_cells_256(frame, basis, cells);
    case SimdLevel::Scalar: break;
  }
  return frame_cells_baseline(frame, basis, cells);
}

// ---- moment trees ---------------------------------------------------------

using Moments = std::array<Interval, 8>;

void accumulate(Moments& sum, const Moments& add) noexcept {
  for (std::size_t k = 0; k < 8; ++k) sum[k] = dsp::moment_interval_add(sum[k], add[k]);
}

bool finite(const Moments& m) noexcept {
  for (const Interval& v : m)
    if (!std::isfinite(v.lo) || !std::isfinite(v.hi)) return false;
  return true;
}

// What the moments of every cell over piece i of its block of eight share
// (the cell's phase runs over the whole cell, x from [0, 0] to [1, 1],
// while its time runs over [i/8, (i+1)/8]): per Gauss node its phase, its
// weight and, per piece, T^k·S^(7-k)·C(7, k) of the node's time; and per
// piece the width of the time range. Every value is the one
// dsp::AffineMomentCell::integrate computes on its partial path for that
// piece, in its order; only the cell's Horner sums and what they touch are
// left per cell.
struct PieceRules {
  std::array<Interval, 8> x{}, w{}, dt{};
  std::array<std::array<std::array<Interval, 8>, 8>, 8> p{};  // [piece][node][k]

  static PieceRules build(const dsp::AffineMomentTables& tables) noexcept {
    using dsp::moment_interval_add, dsp::moment_interval_mul, dsp::moment_interval_neg;
    const auto clamp = [](Interval v, double lo, double hi) { return Interval::clamp_into(v, {lo, hi}); };
    PieceRules r;
    const Interval x0{0.0, 0.0}, x1{1.0, 1.0};
    const Interval dx = clamp(Interval::sub(x1, x0), -1.0, 1.0);
    for (std::size_t n = 0; n < 8; ++n) {
      r.x[n] = clamp(moment_interval_add(x0, moment_interval_mul(dx, tables.nodes[n])), 0.0, 1.0);
      r.w[n] = tables.weights[n];
    }
    for (std::size_t i = 0; i < 8; ++i) {
      const Interval t0 = point(i / 8.0), t1 = point((i + 1) / 8.0);
      r.dt[i] = clamp(Interval::sub(t1, t0), 0.0, 1.0);
      for (std::size_t n = 0; n < 8; ++n) {
        const Interval t = clamp(moment_interval_add(t0, moment_interval_mul(r.dt[i], tables.nodes[n])), 0.0, 1.0);
        const Interval sc = clamp(moment_interval_add({1.0, 1.0}, moment_interval_neg(t)), 0.0, 1.0);
        std::array<Interval, 8> tp{}, sp{};
        tp[0] = sp[0] = {1.0, 1.0};
        for (std::size_t k = 1; k < 8; ++k) {
          tp[k] = moment_interval_mul(tp[k - 1], t);
          sp[k] = moment_interval_mul(sp[k - 1], sc);
        }
        for (std::size_t k = 0; k < 8; ++k) {
          Interval prod = moment_interval_mul(tp[k], sp[7 - k]);
          if (k >= 1 && k <= 6) prod = moment_interval_mul(prod, point(dsp::BINOMIAL7[k]));
          r.p[i][n][k] = prod;
        }
      }
    }
    return r;
  }
};

// The records of N neighbouring blocks of eight cells, one block per lane
// (block b starts at cell 8·(first + b); a block past `blocks` repeats the
// first and is dropped): per block the sum over its pieces of the partial
// moments of its cells, each as dsp::AffineMomentCell::integrate gives them.
// False when a cell's moments are not finite.
template <int N>
CORVINA_LANE_INLINE bool block_moments(std::span<const dsp::CellPolynomial> cells, const PieceRules& rules,
                                       std::uint64_t first, std::uint64_t blocks, dsp::MomentRecord* out) noexcept {
  std::array<Intervals<N>, 8> sum;
  sum.fill(il::zero<N>());
  for (std::size_t i = 0; i < 8; ++i) {
    double c[8][N];
    for (int l = 0; l < N; ++l) {
      const std::uint64_t block = first + l < blocks ? first + l : first;
      const dsp::CellPolynomial& cell = cells[8 * block + i];
      for (std::size_t j = 0; j < 8; ++j) {
        if (!std::isfinite(cell.c[j])) return false;
        c[j][l] = cell.c[j];
      }
    }
    std::array<Intervals<N>, 8> a;
    a.fill(il::zero<N>());
    for (std::size_t n = 0; n < 8; ++n) {
      const Intervals<N> x = il::uniform<N>(rules.x[n]);
      const F64<N> c7 = lanes::load<N>(c[7]);
      Intervals<N> y{c7, c7};
      for (int j = 6; j >= 0; --j) {
        const F64<N> cj = lanes::load<N>(c[j]);
        y = il::series_add<N>(il::series_mul<N>(y, x), Intervals<N>{cj, cj});
      }
      if (!il::all_finite<N>(y)) return false;
      const Intervals<N> f = il::series_mul<N>(il::uniform<N>(rules.w[n]), y);
      for (std::size_t k = 0; k < 8; ++k)
        a[k] = il::series_add<N>(a[k], il::series_mul<N>(il::uniform<N>(rules.p[i][n][k]), f));
    }
    const Intervals<N> dt = il::uniform<N>(rules.dt[i]);
    for (std::size_t k = 0; k < 8; ++k) {
      const Intervals<N> m = il::series_mul<N>(a[k], dt);
      if (!il::all_finite<N>(m)) return false;
      sum[k] = il::series_add<N>(sum[k], m);
    }
  }
  double lo[8][N], hi[8][N];
  for (std::size_t k = 0; k < 8; ++k) lanes::store<N>(lo[k], sum[k].lo), lanes::store<N>(hi[k], sum[k].hi);
  for (int l = 0; l < N && first + l < blocks; ++l)
    for (std::size_t k = 0; k < 8; ++k) out[l].c[k] = {lo[k][l], hi[k][l]};
  return true;
}

template <int N>
CORVINA_LANE_INLINE bool all_block_moments(std::span<const dsp::CellPolynomial> cells, const PieceRules& rules,
                                           dsp::MomentRecord* out) noexcept {
  const std::uint64_t blocks = cells.size() / 8;
  for (std::uint64_t b = 0; b < blocks; b += N)
    if (!block_moments<N>(cells, rules, b, blocks, out + b)) return false;
  return true;
}

CORVINA_LANE_KERNEL_128 bool block_moments_baseline(std::span<const dsp::CellPolynomial> cells, const PieceRules& rules,
                                                    dsp::MomentRecord* out) noexcept {
  return all_block_moments<2>(cells, rules, out);
}

CORVINA_LANE_KERNEL_256 bool block_moments_256(std::span<const dsp::CellPolynomial> cells, const PieceRules& rules,
                                               dsp::MomentRecord* out) noexcept {
  return all_block_moments<4>(cells, rules, out);
}

CORVINA_LANE_KERNEL_512 bool block_moments_512(std::span<const dsp::CellPolynomial> cells, const PieceRules& rules,
                                               dsp::MomentRecord* out) noexcept {
  return all_block_moments<8>(cells, rules, out);
}

// Records for the aligned blocks of f = 8, 16, .., M cells; the block of f
// cells at s is record M / f + s / f − 1, holding ∫_0^1 G(σ)·B_k(σ) dσ for
// the block's waveform G in its own coordinate σ. Blocks of 8 integrate
// their cells (their records lie first, at M / 8 − 1 onwards); a larger
// block joins its halves, each integrated over its half of [0, 1].
std::optional<std::vector<dsp::MomentRecord>> moment_records(SimdLevel path,
                                                            std::span<const dsp::CellPolynomial> cells,
                                                            const PieceRules& rules) {
  const std::uint64_t m = cells.size();
  std::vector<dsp::MomentRecord> records(m / 4 - 1);
  const auto index = [m](std::uint64_t f, std::uint64_t s) { return m / f + s / f - 1; };
  dsp::MomentRecord* eights = records.data() + index(8, 0);
  const bool enclosed = path == SimdLevel::Wide512   ? block_moments_512(cells, rules, eights)
                        : path == SimdLevel::Wide256 ? block_moments_256(cells, rules, eights)
                                                     : block_moments_baseline(cells, rules, eights);
  if (!enclosed) return std::nullopt;
  for (std::uint64_t f = 16; f <= m; f *= 2) {
    for (std::uint64_t s = 0; s < m; s += f) {
      const auto left = dsp::MomentTree::integrate(records[index(f / 2, s)], false, {0.0, 0.0}, {0.5, 0.5});
      const auto right = dsp::MomentTree::integrate(records[index(f / 2, s + f / 2)], false, {0.5, 0.5}, {1.0, 1.0});
      if (!left || !right) return std::nullopt;
      Moments sum = *left;
      accumulate(sum, *right);
      if (!finite(sum)) return std::nullopt;
      records[index(f, s)].c = sum;
    }
  }
  return records;
}

// ---- assembly -------------------------------------------------------------

// What the builder learns of one frame beyond its storage.
struct FrameFacts {
  std::array<double, kOrders> bounds{};
  double cell_distance = 0.0;
  Interval range{};
};

}  // namespace

std::uint64_t cells_per_frame(std::uint64_t harmonics) noexcept {
  if (harmonics >= kMaxCellsPerFrame / 19) return kMaxCellsPerFrame;
  return std::max<std::uint64_t>(8, std::bit_ceil(19 * harmonics));
}

std::string_view text(MixtureGeometryBuildError error) noexcept {
  switch (error) {
    case MixtureGeometryBuildError::NoLevels: return "wavetable has no mip levels";
    case MixtureGeometryBuildError::NoFrames: return "wavetable has no frames";
    case MixtureGeometryBuildError::FrameCountsDiffer: return "wavetable mip levels differ in frame count";
    case MixtureGeometryBuildError::TooManyFrames: return "wavetable has more than 256 frames";
    case MixtureGeometryBuildError::NoHarmonics: return "wavetable mip level holds no harmonics";
    case MixtureGeometryBuildError::HarmonicsIncrease: return "wavetable mip level holds more harmonics than the level before";
    case MixtureGeometryBuildError::TooManyHarmonics: return "wavetable mip level holds more than 3449 harmonics";
    case MixtureGeometryBuildError::HarmonicsAboveLevel: return "wavetable frame holds harmonics above its mip level's count";
    case MixtureGeometryBuildError::FrameLength: return "wavetable frame length is not a power of two";
    case MixtureGeometryBuildError::NonfiniteFrame: return "wavetable frame holds a value that is not finite";
    case MixtureGeometryBuildError::NonfiniteBounds: return "wavetable bounds are not finite";
  }
  return "wavetable geometry error";
}

std::uint64_t mixture_geometry_work(std::uint64_t frames, std::span<const std::uint64_t> level_harmonics) noexcept {
  std::uint64_t per_frame = 0;
  for (std::uint64_t h : level_harmonics) {
    std::uint64_t term = 0;
    if (__builtin_mul_overflow(cells_per_frame(h), h + 32, &term) || __builtin_add_overflow(per_frame, term, &per_frame))
      return UINT64_MAX;
  }
  std::uint64_t work = 0;
  return __builtin_mul_overflow(per_frame, frames, &work) ? UINT64_MAX : work;
}

std::expected<dsp::StorageSize, dsp::StorageLayoutError> mixture_geometry_storage(
    std::uint64_t frames, std::span<const std::uint64_t> level_harmonics) {
  using Level = MixtureGeometryStore::Level;
  const std::uint64_t levels = level_harmonics.size();
  dsp::StorageTally tally;
  tally.block(dsp::make_shared_bytes<MixtureGeometryStore>()).array(levels, sizeof(Level));
  tally.block(dsp::make_shared_bytes<MixtureGeometry>());
  tally.array(levels, sizeof(std::vector<MixtureFrameEntry>))
      .array(levels, sizeof(MixtureLevel))
      .array(levels, sizeof(double))
      .array(levels, sizeof(dsp::FrameGrid))
      .array(levels, sizeof(std::vector<Interval>));
  for (std::uint64_t h : level_harmonics) {
    const std::uint64_t m = cells_per_frame(h);
    std::uint64_t harmonics = 0, cells = 0, records = 0;
    if (__builtin_mul_overflow(frames, h + 1, &harmonics) || __builtin_mul_overflow(frames, m, &cells) ||
        __builtin_mul_overflow(frames, m / 4 - 1, &records))
      return std::unexpected(dsp::StorageLayoutError::CapacityOverflow);
    // The store's level: harmonics, amplitudes, factors, cells, moment
    // records, trees and wave frames.
    tally.array(harmonics, sizeof(HarmonicCoefficients))
        .array(harmonics - frames, sizeof(dsp::HarmonicAmplitude))
        .array(h, sizeof(dsp::HarmonicFactors))
        .array(cells, sizeof(dsp::CellPolynomial))
        .array(records, sizeof(dsp::MomentRecord))
        .array(frames, sizeof(dsp::MomentTree))
        .array(frames, sizeof(dsp::WaveFrame));
    // The geometry's level: its frame entries, records and fallback ranges.
    tally.array(frames, sizeof(MixtureFrameEntry)).array(frames, sizeof(FrameRecord)).array(frames, sizeof(Interval));
  }
  return tally.total();
}

const void* mixture_geometry_budget(const MixtureGeometry& geometry) noexcept {
  if (!geometry.store || !geometry.store->reservation) return nullptr;
  return geometry.store->reservation->budget_identity();
}

std::expected<SharedMixtureGeometry, MixtureGeometryBuildError> build_mixture_geometry(
    std::span<const SpectralLevel> levels, std::optional<dsp::SynthesisReservation> reservation) {
  return build_mixture_geometry(levels, std::move(reservation), widest_simd_level());
}

std::expected<SharedMixtureGeometry, MixtureGeometryBuildError> build_mixture_geometry(
    std::span<const SpectralLevel> levels, std::optional<dsp::SynthesisReservation> reservation, SimdLevel path) {
  sync::ensure(runs_simd_level(path), "mixture geometry path the host runs");
  if (auto valid = validate(levels); !valid) return std::unexpected(valid.error());
  const auto nonfinite = std::unexpected(MixtureGeometryBuildError::NonfiniteBounds);
  const std::size_t frames = levels[0].frames.size();
  const PieceRules rules = PieceRules::build(dsp::AffineMomentTables::build());

  auto store = std::make_shared<MixtureGeometryStore>();
  store->reservation = std::move(reservation);
  store->levels.resize(levels.size());
  std::vector<std::vector<FrameFacts>> facts(levels.size(), std::vector<FrameFacts>(frames));
  double reader_distance = 0.0;

  for (std::size_t v = 0; v < levels.size(); ++v) {
    const SpectralLevel& level = levels[v];
    MixtureGeometryStore::Level& out = store->levels[v];
    const std::uint64_t h = level.harmonics, m = cells_per_frame(h);
    const std::optional<CellBasis> basis = CellBasis::build(m, h);
    if (!basis) return nonfinite;
    out.factors = factor_rows(h);
    out.harmonics.assign(frames * (h + 1), HarmonicCoefficients{});
    out.amplitudes.assign(frames * h, dsp::HarmonicAmplitude{});
    out.cells.resize(frames * m);
    out.tree_records.reserve(frames * (m / 4 - 1));
    for (std::size_t j = 0; j < frames; ++j) {
      const SpectralFrame& frame = level.frames[j];
      for (std::size_t k = 1; k <= frame.harmonics.size(); ++k) {
        out.harmonics[j * (h + 1) + k] = frame.harmonics[k - 1];
        out.amplitudes[j * h + k - 1] = {frame.harmonics[k - 1].cosine, frame.harmonics[k - 1].sine};
      }
      FrameFacts& f = facts[v][j];
      f.bounds = order_bounds(frame);
      for (double b : f.bounds)
        if (!std::isfinite(b)) return nonfinite;
      const std::optional<double> truncation = truncation_bound(frame, *basis);
      if (!truncation) return nonfinite;
      const std::span<dsp::CellPolynomial> cells(out.cells.data() + j * m, m);
      const std::optional<double> rounding = frame_cells(path, frame, *basis, cells);
      if (!rounding) return nonfinite;
      f.cell_distance =
          *truncation == 0.0 && *rounding == 0.0 ? 0.0 : up(Interval::add(point(*truncation), point(*rounding)));
      if (!std::isfinite(f.cell_distance)) return nonfinite;
      reader_distance = max_of(reader_distance, f.cell_distance);
      // The frame's values over the period: its cells' ranges, widened by the
      // cells' distance and held within the amplitude bound.
      Interval range = dsp::CellPolynomial::range(cells[0], 0.0, 1.0);
      for (const dsp::CellPolynomial& cell : cells) {
        const Interval r = dsp::CellPolynomial::range(cell, 0.0, 1.0);
        range = {std::min(range.lo, r.lo), std::max(range.hi, r.hi)};
      }
      if (f.cell_distance != 0.0) range = Interval::add(range, {-f.cell_distance, f.cell_distance});
      f.range = f.bounds[0] == 0.0 ? Interval{0.0, 0.0}
                                   : Interval{std::max(range.lo, -f.bounds[0]), std::min(range.hi, f.bounds[0])};
      if (!std::isfinite(f.range.lo) || !std::isfinite(f.range.hi)) return nonfinite;
      auto records = moment_records(path, cells, rules);
      if (!records) return nonfinite;
      out.tree_records.insert(out.tree_records.end(), records->begin(), records->end());
    }
  }

  // Every span below points into the store, whose vectors no longer grow.
  auto g = std::make_shared<MixtureGeometry>();
  g->levels.reserve(levels.size());
  g->step_bounds.reserve(levels.size());
  g->frame_store.reserve(levels.size());
  g->frame_grids.reserve(levels.size());
  g->fallback_ranges.reserve(levels.size());
  double carrier = 0.0, slope = 0.0, frame_step = 0.0;
  for (std::size_t v = 0; v < levels.size(); ++v) {
    MixtureGeometryStore::Level& out = store->levels[v];
    const std::uint64_t h = levels[v].harmonics, m = cells_per_frame(h);
    const std::uint64_t per_tree = m / 4 - 1;
    out.trees.resize(frames);
    out.wave_frames.resize(frames);
    MixtureLevel level;
    level.frame_count = frames;
    level.harmonics = h;
    level.frames.resize(frames);
    std::vector<MixtureFrameEntry> row(frames);
    std::vector<Interval> fallbacks(frames);
    for (std::size_t j = 0; j < frames; ++j) {
      const FrameFacts& f = facts[v][j];
      const SpectralFrame& frame = levels[v].frames[j];
      out.trees[j] = {std::span<const dsp::MomentRecord>(out.tree_records.data() + j * per_tree, per_tree), m};
      out.wave_frames[j] = {std::span<const dsp::CellPolynomial>(out.cells.data() + j * m, m)};
      row[j] = {out.cells.data() + j * m, m, &out.trees[j]};
      fallbacks[j] = f.range;

      FrameRecord& record = level.frames[j];
      record.harmonics = std::span<const HarmonicCoefficients>(out.harmonics.data() + j * (h + 1), h + 1);
      std::copy_n(f.bounds.begin(), 24, record.bounds.begin());
      // A bound may be raised at will; the scale must be a normal number.
      record.scale = std::max(f.bounds[24], std::numeric_limits<double>::min());
      for (std::size_t k = frame.harmonics.size(); k >= 1; --k)
        if (frame.harmonics[k - 1].cosine != 0.0 || frame.harmonics[k - 1].sine != 0.0) {
          record.cauchy_parameter = k;
          break;
        }
      dsp::PeriodicTaylorSource& taylor = record.taylor;
      taylor.amplitudes = std::span<const dsp::HarmonicAmplitude>(out.amplitudes.data() + j * h, h);
      taylor.factors = out.factors;
      taylor.order_bounds = f.bounds;
      taylor.slope_lo = taylor.slope_hi = kTaylorSlope;
      taylor.silent = f.bounds[0] == 0.0 ? 1 : 0;

      carrier = max_of(carrier, f.bounds[0]);
      slope = max_of(slope, f.bounds[1]);
      if (j + 1 < frames) frame_step = max_of(frame_step, difference_bound(frame, levels[v].frames[j + 1]));
    }
    double step = 0.0;
    if (v + 1 < levels.size())
      for (std::size_t j = 0; j < frames; ++j) step = max_of(step, difference_bound(levels[v].frames[j], levels[v + 1].frames[j]));
    g->levels.push_back(std::move(level));
    g->step_bounds.push_back(step);
    g->frame_store.push_back(std::move(row));
    g->frame_grids.push_back({out.wave_frames});
    g->fallback_ranges.push_back(std::move(fallbacks));
  }
  g->carrier_scale = carrier;
  g->phase_slope_bound = slope;
  g->frame_step_bound = frame_step;
  // The variation bound's own slack: one relative rounding of the mixed value.
  g->base_bound = carrier == 0.0 ? 0.0 : up(Interval::mul(point(carrier), point(0x1p-50)));
  g->reader_base_bound = reader_distance;
  for (double b : {g->carrier_scale, g->phase_slope_bound, g->frame_step_bound, g->base_bound, g->reader_base_bound})
    if (!std::isfinite(b)) return nonfinite;
  for (double b : g->step_bounds)
    if (!std::isfinite(b)) return nonfinite;
  g->store = std::move(store);
  return SharedMixtureGeometry(std::move(g));
}

// ---- bank frames ----------------------------------------------------------

std::expected<SpectralFrame, MixtureGeometryBuildError> frame_spectrum(std::span<const float> samples,
                                                                       std::uint64_t harmonics) {
  const std::uint64_t n = samples.size();
  if (n == 0 || !std::has_single_bit(n)) return std::unexpected(MixtureGeometryBuildError::FrameLength);
  for (float x : samples)
    if (!std::isfinite(x)) return std::unexpected(MixtureGeometryBuildError::NonfiniteFrame);
  // The Nyquist bin has no phase of its own, so it is never a harmonic.
  const std::uint64_t count = std::min<std::uint64_t>(harmonics, n / 2 == 0 ? 0 : n / 2 - 1);
  std::vector<long double> cos_table(n), sin_table(n);
  const long double step = 2.0L * 3.141592653589793238462643383279502884L / static_cast<long double>(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    cos_table[i] = std::cos(step * static_cast<long double>(i));
    sin_table[i] = std::sin(step * static_cast<long double>(i));
  }
  SpectralFrame frame;
  frame.harmonics.resize(count);
  for (std::uint64_t k = 1; k <= count; ++k) {
    long double re = 0.0L, im = 0.0L;
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t r = (k * i) & (n - 1);
      re += samples[i] * cos_table[r];
      im -= samples[i] * sin_table[r];
    }
    frame.harmonics[k - 1] = {static_cast<double>(re / n), static_cast<double>(im / n)};
  }
  while (!frame.harmonics.empty() && frame.harmonics.back().cosine == 0.0 && frame.harmonics.back().sine == 0.0)
    frame.harmonics.pop_back();
  return frame;
}

std::expected<SharedMixtureGeometry, MixtureGeometryBuildError> build_mixture_geometry(
    const WavetableBank& bank, std::optional<dsp::SynthesisReservation> reservation) {
  std::vector<SpectralLevel> levels(bank.levels.size());
  for (std::size_t v = 0; v < bank.levels.size(); ++v) {
    const WavetableLevel& level = bank.levels[v];
    levels[v].harmonics = level.harmonics;
    for (const std::vector<float>& samples : level.frames) {
      auto frame = frame_spectrum(samples, level.harmonics);
      if (!frame) return std::unexpected(frame.error());
      levels[v].frames.push_back(std::move(*frame));
    }
  }
  return build_mixture_geometry(levels, std::move(reservation));
}

}  // namespace corvina::synth
