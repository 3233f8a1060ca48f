#include "dsp/periodic/affine_moments/batch.hpp"

#include <cmath>

#include "sync/fatal.hpp"
#include "sync/text.hpp"

namespace corvina::dsp {
namespace {

enum class Kind { Alone, Full, Partial };

// The lane kernels step ends on their bit patterns, which is right for
// finite values only (a NaN's payload can carry into the sign bit and come
// out a number), so they take no cell whose values could overflow. Under
// this magnitude none can: on the partial path |y| < 8·2^1012 at every
// Horner step, a row factor C(7, k)·T^k·S^(7-k) is at most 35 and the Gauss
// weights sum to 1, so no term, sum or moment reaches 280·2^1012; on the
// full sample a composed coefficient is below 70·2^1012 and a table entry at
// most 1/8. Larger cells are integrated alone, where integrate refuses what
// overflows.
constexpr double kLaneMagnitude = 0x1p1012;

// The three comparisons fail at a NaN or infinite end, so they are the whole
// test; taken together, without a branch each.
bool proper_in_unit(Interval v) noexcept { return (v.lo >= 0.0) & (v.hi <= 1.0) & (v.lo <= v.hi); }

// Which lane kernel reproduces integrate for this piece; Alone where its
// inputs lead integrate to a refusal or to values no lane kernel forms.
Kind kind_of(const AffinePiece& piece) noexcept {
  bool small = true;
  for (double c : piece.cell->c) small &= std::fabs(c) <= kLaneMagnitude;  // false for a NaN
  const AffineSegment& s = piece.segment;
  if (!(small & proper_in_unit(s.x0) & proper_in_unit(s.x1))) return Kind::Alone;
  if (s.t0.lo == 0.0 && s.t0.hi == 0.0 && s.t1.lo == 1.0 && s.t1.hi == 1.0) return Kind::Full;
  if (!(proper_in_unit(s.t0) & proper_in_unit(s.t1) & (s.t0.lo <= s.t1.hi))) return Kind::Alone;
  return Kind::Partial;
}

using LaneKernel = void (*)(const AffineMomentTables&, const AffinePiece* const*, const Interval* const*, std::size_t,
                            AffineMoments* const*, std::uint8_t*) noexcept;

// One piece alone, scaled when there is a weight.
AffineMoments alone(const AffineMomentTables& tables, const AffinePiece& piece, const Interval* weight) noexcept {
  AffineMoments m = AffineMomentCell::integrate(tables, *piece.cell, true, piece.segment);
  if (weight != nullptr)
    for (Interval& v : m.moments) v = moment_interval_mul(*weight, v);
  return m;
}

// Pieces of one kind gathered until the lanes are full.
struct Gathered {
  LaneKernel kernel;
  std::size_t lanes;
  bool scaled;
  const AffinePiece* pieces[8];
  const Interval* weights[8];
  AffineMoments* out[8];
  std::size_t count = 0;

  void run(const AffineMomentTables& tables) noexcept {
    if (count == 0) return;
    std::uint8_t simple[8];
    kernel(tables, pieces, scaled ? weights : nullptr, count, out, simple);
    for (std::size_t l = 0; l < count; ++l)
      if (simple[l] == 0) *out[l] = alone(tables, *pieces[l], weights[l]);
    count = 0;
  }

  void add(const AffineMomentTables& tables, const AffinePiece& piece, const Interval* weight,
           AffineMoments& result) noexcept {
    pieces[count] = &piece;
    weights[count] = weight;
    out[count] = &result;
    if (++count == lanes) run(tables);
  }
};

void integrate(std::uint8_t path, const AffineMomentTables& tables, std::span<const AffinePiece> pieces,
               const Interval* weights, std::span<AffineMoments> out) noexcept {
  if (pieces.size() != out.size()) [[unlikely]]
    sync::fatal(sync::fill("assertion `left == right` failed\n  left: {}\n right: {}", pieces.size(), out.size()));
  auto weight = [&](std::size_t i) { return weights == nullptr ? nullptr : &weights[i]; };
  if (path == 0) {
    for (std::size_t i = 0; i < pieces.size(); ++i) out[i] = alone(tables, pieces[i], weight(i));
    return;
  }
  const bool eight = path == 2;
  const bool scaled = weights != nullptr;
  Gathered full{eight ? affine_batch_detail::full_lanes8 : affine_batch_detail::full_lanes4, eight ? 8u : 4u, scaled,
                {}, {}, {}};
  Gathered partial{eight ? affine_batch_detail::partial_lanes8 : affine_batch_detail::partial_lanes4,
                   eight ? 8u : 4u, scaled, {}, {}, {}};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // A weight with an infinite end makes NaN products that the lanes' four-
    // product minimum can drop, where moment_interval_mul gives the whole line.
    const bool finite_weight = !scaled || (std::isfinite(weights[i].lo) & std::isfinite(weights[i].hi));
    switch (finite_weight ? kind_of(pieces[i]) : Kind::Alone) {
      case Kind::Alone:
        out[i] = alone(tables, pieces[i], weight(i));
        break;
      case Kind::Full:
        full.add(tables, pieces[i], weight(i), out[i]);
        break;
      case Kind::Partial:
        partial.add(tables, pieces[i], weight(i), out[i]);
        break;
    }
  }
  full.run(tables);
  partial.run(tables);
}

}  // namespace

std::uint8_t AffineMomentBatch::lane_path(const CpuFeatures& cpu) noexcept {
  if (!cpu.avx2) return 0;
  return cpu.avx512f ? 2 : 1;
}

void AffineMomentBatch::integrate_packed(std::uint8_t path, const AffineMomentTables& tables,
                                         std::span<const AffinePiece> pieces, std::span<AffineMoments> out) noexcept {
  integrate(path, tables, pieces, nullptr, out);
}

void AffineMomentBatch::integrate_packed_scaled(std::uint8_t path, const AffineMomentTables& tables,
                                                std::span<const AffinePiece> pieces,
                                                std::span<const Interval> weights,
                                                std::span<AffineMoments> out) noexcept {
  if (weights.size() != pieces.size()) [[unlikely]]
    sync::fatal(sync::fill("assertion `left == right` failed\n  left: {}\n right: {}", weights.size(), pieces.size()));
  integrate(path, tables, pieces, weights.data(), out);
}

}  // namespace corvina::dsp
