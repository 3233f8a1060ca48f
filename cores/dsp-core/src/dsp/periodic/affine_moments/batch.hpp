#pragma once
// Many cell pieces integrated side by side: the packed path of
// AffineMomentCell::integrate with one piece per vector lane, four lanes
// under AVX2 and eight under AVX-512F. Every lane gives the bits the packed
// path gives for its piece alone, refusals included. A piece runs in the
// lanes only when its inputs are proper, its coefficients and weight small
// enough that no value the lanes form can overflow (batch.cpp), and its
// scaled moments finite; any other piece is done by
// AffineMomentCell::integrate alone.
// any thread; no alloc, no lock. The lane path comes from the caller.
#include <cstdint>
#include <span>

#include "dsp/numerics/cpu_features.hpp"
#include "dsp/periodic/affine_moments/cell.hpp"

namespace corvina::dsp {

struct AffinePiece {
  const CellPolynomial* cell = nullptr;
  AffineSegment segment{};
};

struct AffineMomentBatch {
  // 0: one piece at a time through integrate; 1: four lanes (AVX2); 2: eight
  // lanes (AVX-512F with AVX2).
  static std::uint8_t lane_path(const CpuFeatures& cpu) noexcept;

  // out[i] = AffineMomentCell::integrate(tables, *pieces[i].cell, true, pieces[i].segment)
  // bit for bit; out.size() == pieces.size(). Path 0 also needs AVX2, as the
  // packed flag does.
  static void integrate_packed(std::uint8_t path, const AffineMomentTables& tables,
                               std::span<const AffinePiece> pieces, std::span<AffineMoments> out) noexcept;
  // The same, each moment then scaled: moment_interval_mul(weights[i], m_k).
  static void integrate_packed_scaled(std::uint8_t path, const AffineMomentTables& tables,
                                      std::span<const AffinePiece> pieces, std::span<const Interval> weights,
                                      std::span<AffineMoments> out) noexcept;
};

namespace affine_batch_detail {
// The lane kernels (batch_x86.cpp) over `count` pieces of one kind (all full
// or all partial), count <= lanes, scaled by their weights unless `weights`
// is null; `simple` gets one flag per piece: 1 where out holds the lane
// result, 0 where the piece must be redone alone.
void full_lanes4(const AffineMomentTables& tables, const AffinePiece* const* pieces,
                 const Interval* const* weights, std::size_t count, AffineMoments* const* out,
                 std::uint8_t* simple) noexcept;
void partial_lanes4(const AffineMomentTables& tables, const AffinePiece* const* pieces,
                    const Interval* const* weights, std::size_t count, AffineMoments* const* out,
                    std::uint8_t* simple) noexcept;
void full_lanes8(const AffineMomentTables& tables, const AffinePiece* const* pieces,
                 const Interval* const* weights, std::size_t count, AffineMoments* const* out,
                 std::uint8_t* simple) noexcept;
void partial_lanes8(const AffineMomentTables& tables, const AffinePiece* const* pieces,
                    const Interval* const* weights, std::size_t count, AffineMoments* const* out,
                    std::uint8_t* simple) noexcept;
}  // namespace affine_batch_detail

}  // namespace corvina::dsp
