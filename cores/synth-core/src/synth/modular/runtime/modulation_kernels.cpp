// The 4- and 8-lane dense modulation writers. Each lane follows the scalar
// rule (keep the base where the offset is zero, else clamp base + offset in
// binary64 and round), with separate add and compare-select; the tails fall
// back to the narrower forms and then to the scalar rule.
// GCC 12 reports its own AVX-512 conversion intrinsics as reading an
// uninitialised value; the lanes are all written.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstring>

#include "sync/fatal.hpp"
#include "synth/modular/runtime/modulation.hpp"

namespace corvina::synth {

namespace {

// The first four pointers move in step, one entry per target. slots stays at the table's start,
// because the entries of expressions index it from there.
struct Cursor {
  float* saved;
  const ClampRange* clamps;
  float* parameters;
  const std::uint64_t* expressions;
  const double* slots;
  std::size_t slot_count;
};

// Runs before a block loads any offset, so every index is tested before it is used to read slots.
void check_slots(const Cursor& c, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i)
    sync::ensure(c.expressions[i] < c.slot_count, "index out of bounds: modulation offset slot");
}

// Needs at least four entries left behind each moving pointer. The bases come from saved, which
// dense_kernel has already filled.
__attribute__((target("avx2"))) void block4(const Cursor& c) noexcept {
  check_slots(c, 4);
  // _mm256_set_pd takes its highest lane first, so expressions[0] lands in lane 0, beside saved[0]
  // and clamps[0].
  const __m256d offset = _mm256_set_pd(c.slots[c.expressions[3]], c.slots[c.expressions[2]],
                                       c.slots[c.expressions[1]], c.slots[c.expressions[0]]);
  const __m256d base = _mm256_cvtps_pd(_mm_loadu_ps(c.saved));
  // (lo0, hi0, lo1, hi1, ...) → (lo0..lo3, hi0..hi3)
  const __m256 pairs = _mm256_loadu_ps(reinterpret_cast<const float*>(c.clamps));
  const __m256 split = _mm256_permutevar8x32_ps(pairs, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
  const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(split));
  const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(split, 1));
  __m256d x = _mm256_add_pd(base, offset);
  // With base 0.75, offset 0.5 and range [0, 1], the sum 1.25 passes the lo test and the hi test
  // replaces it with 1. Both compares are false for NaN, so a NaN sum is left as it is.
  x = _mm256_blendv_pd(x, lo, _mm256_cmp_pd(x, lo, _CMP_LT_OQ));
  x = _mm256_blendv_pd(x, hi, _mm256_cmp_pd(x, hi, _CMP_GT_OQ));
  // Must follow the clamps: a base of 1.5 with range [0, 1] and a zero offset stays 1.5 instead of
  // becoming 1. An offset of -0.0 counts as zero too.
  x = _mm256_blendv_pd(x, base, _mm256_cmp_pd(offset, _mm256_setzero_pd(), _CMP_EQ_OQ));
  _mm_storeu_ps(c.parameters, _mm256_cvtpd_ps(x));
}

__attribute__((target("avx512f,avx2"))) void block8(const Cursor& c) noexcept {
  check_slots(c, 8);
  // The aligned load below requires a 64-byte boundary.
  alignas(64) double gathered[8];
  for (int i = 0; i < 8; ++i) gathered[i] = c.slots[c.expressions[i]];
  const __m512d offset = _mm512_load_pd(gathered);
  const __m512d base = _mm512_cvtps_pd(_mm256_loadu_ps(c.saved));
  const __m512 pairs = _mm512_loadu_ps(reinterpret_cast<const float*>(c.clamps));
  const __m512 split =
      _mm512_permutexvar_ps(_mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15), pairs);
  const __m512d lo = _mm512_cvtps_pd(_mm512_castps512_ps256(split));
  // The upper half is taken through a double cast because extractf64x4 belongs to AVX-512F, while
  // the float form, extractf32x8, would need AVX-512DQ.
  const __m512d hi =
      _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(split), 1)));
  __m512d x = _mm512_add_pd(base, offset);
  x = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(x, lo, _CMP_LT_OQ), x, lo);
  x = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(x, hi, _CMP_GT_OQ), x, hi);
  x = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(offset, _mm512_setzero_pd(), _CMP_EQ_OQ), x, base);
  _mm256_storeu_ps(c.parameters, _mm512_cvtpd_ps(x));
}

void one(const Cursor& c) noexcept {
  sync::ensure(c.expressions[0] < c.slot_count, "index out of bounds: modulation offset slot");
  c.parameters[0] = modulation_detail::modulated(c.saved[0], c.slots[c.expressions[0]], c.clamps[0]);
}

Cursor advanced(Cursor c, std::size_t n) noexcept {
  c.saved += n;
  c.clamps += n;
  c.parameters += n;
  c.expressions += n;
  return c;
}

// Widest is the largest block in lanes, 4 or 8. Saved bases and clamps are packed group after
// group, while each group's parameters start at group.first.
template <int Widest>
void dense_kernel(std::span<float> saved, std::span<const ClampRange> clamps, const ModulationPlan& plan,
                  std::span<float> parameters, std::span<const double> slots) noexcept {
  sync::ensure(!plan.groups.empty(), "cold-selected dense targets");
  std::size_t cursor = 0;
  for (const DenseTargetGroup& group : plan.groups) {
    // cursor grows only by lengths that passed this test, so it stays within both sizes and the
    // subtractions cannot wrap.
    if (saved.size() - cursor < group.length || clamps.size() - cursor < group.length)
      modulation_detail::mid_beyond_length();
    // Comparing against the remaining size avoids forming first + length, which could overflow.
    sync::ensure(group.first <= parameters.size() && group.length <= parameters.size() - group.first,
                 "range end index out of range for parameter values");
    // The parameters must hold unmodulated values here, since this copy becomes the saved bases.
    // It must also precede the blocks, which read the bases from saved and overwrite the
    // parameters.
    std::memcpy(saved.data() + cursor, parameters.data() + group.first, group.length * sizeof(float));
    Cursor c{saved.data() + cursor, clamps.data() + cursor, parameters.data() + group.first,
             group.expressions.data(), slots.data(), slots.size()};
    std::size_t left = group.length;
    // A group of 23 targets runs as two blocks of 8, one of 4 and three single targets; with
    // Widest 4 it is five blocks of 4 and three singles.
    if constexpr (Widest == 8) {
      for (; left >= 8; left -= 8, c = advanced(c, 8)) block8(c);
    }
    if constexpr (Widest == 8) {
      // Fewer than 8 targets remain here, so one block of 4 at most fits and no loop is needed.
      if (left >= 4) {
        block4(c);
        left -= 4;
        c = advanced(c, 4);
      }
    } else {
      for (; left >= 4; left -= 4, c = advanced(c, 4)) block4(c);
    }
    for (; left > 0; --left, c = advanced(c, 1)) one(c);
    cursor += group.length;
  }
}

}  // namespace

void dense_kernel_x4(std::span<float> saved, std::span<const ClampRange> clamps, const ModulationPlan& plan,
                     std::span<float> parameters, std::span<const double> slots) noexcept {
  dense_kernel<4>(saved, clamps, plan, parameters, slots);
}

void dense_kernel_x8(std::span<float> saved, std::span<const ClampRange> clamps, const ModulationPlan& plan,
                     std::span<float> parameters, std::span<const double> slots) noexcept {
  dense_kernel<8>(saved, clamps, plan, parameters, slots);
}

}  // namespace corvina::synth
