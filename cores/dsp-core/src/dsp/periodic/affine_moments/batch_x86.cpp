// The lane kernels of the batched packed path, built twice from one body:
// four lanes with AVX2 and eight with AVX-512F. Run only where the processor
// has them (AffineMomentBatch::lane_path).
#include <cstddef>
#include <cstdint>

#include "dsp/periodic/affine_moments/batch.hpp"

namespace corvina::dsp::affine_batch_detail {

#pragma GCC push_options
#pragma GCC target("avx2")
namespace lanes4 {
constexpr std::size_t kLanes = 4;
#include "dsp/periodic/affine_moments/batch_lanes.inc"
}  // namespace lanes4
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx2")
namespace lanes8 {
constexpr std::size_t kLanes = 8;
#include "dsp/periodic/affine_moments/batch_lanes.inc"
}  // namespace lanes8
#pragma GCC pop_options

void full_lanes4(const AffineMomentTables& tables, const AffinePiece* const* pieces,
                 const Interval* const* weights, std::size_t count, AffineMoments* const* out,
                 std::uint8_t* simple) noexcept {
  lanes4::full_lanes(tables, pieces, weights, count, out, simple);
}

void partial_lanes4(const AffineMomentTables& tables, const AffinePiece* const* pieces,
                    const Interval* const* weights, std::size_t count, AffineMoments* const* out,
                    std::uint8_t* simple) noexcept {
  lanes4::partial_lanes(tables, pieces, weights, count, out, simple);
}

void full_lanes8(const AffineMomentTables& tables, const AffinePiece* const* pieces,
                 const Interval* const* weights, std::size_t count, AffineMoments* const* out,
                 std::uint8_t* simple) noexcept {
  lanes8::full_lanes(tables, pieces, weights, count, out, simple);
}

void partial_lanes8(const AffineMomentTables& tables, const AffinePiece* const* pieces,
                    const Interval* const* weights, std::size_t count, AffineMoments* const* out,
                    std::uint8_t* simple) noexcept {
  lanes8::partial_lanes(tables, pieces, weights, count, out, simple);
}

}  // namespace corvina::dsp::affine_batch_detail
