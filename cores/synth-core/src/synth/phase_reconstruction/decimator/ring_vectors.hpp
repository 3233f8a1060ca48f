#pragma once
// Vector stores into the decimators' rings, shared by the per-sample and the
// span forms. Only ever inlined into AVX-512F target functions.
// GCC 12's AVX-512 headers self-initialise their undefined operands, which
// -Wuninitialized reports at every inlined use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstdint>

namespace corvina::synth::ring_vectors {

// Eight lanes at slot s of a ring of mask + 1 slots (at least 8): a run
// that wraps goes as two masked stores, the second rotated to slot 0.
__attribute__((target("avx512f"), always_inline)) inline void store_512(double* ring, std::uint64_t mask,
                                                                        std::uint64_t s, __m512d v) noexcept {
  const std::uint64_t n = mask + 1;
  if (__builtin_expect(s + 8 <= n, 1)) return _mm512_storeu_pd(ring + s, v);
  const std::uint64_t first = n - s;
  _mm512_mask_storeu_pd(ring + s, static_cast<__mmask8>((1u << first) - 1), v);
  const __m512i lanes = _mm512_add_epi64(_mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0),
                                         _mm512_set1_epi64(static_cast<long long>(first)));
  _mm512_mask_storeu_pd(ring, static_cast<__mmask8>((1u << (8 - first)) - 1), _mm512_permutex2var_pd(v, lanes, v));
}

}  // namespace corvina::synth::ring_vectors
