#pragma once
// N binary64 lanes as one GCC vector, for a kernel written once as
// always-inline templates over N and compiled for each width inside a
// function of its own target, chosen by a stored path byte: 2 lanes at the
// baseline, 4 under target("avx2"), 8 under target("avx512f,avx2"). Each
// operator acts lane by lane with the scalar rounding (no contraction: the
// tree builds with -ffp-contract=off), so a lane gives the bits the same
// steps give one value at a time.
//
// Masks (Mask<N>: all-ones or zero lanes) come only from the comparisons
// below and are read only by select, all and any; between them they are
// plain integer lanes (&, |, ~). Those few are written once per width under
// that width's target. GCC 12 types a comparison by the target of the
// function whose body holds it: in a template, which is compiled for the
// baseline, an 8-lane mask has no AVX-512F form once inlined into its
// kernel and is taken apart lane by lane. Defined under their own target they
// become mask-register code. A baseline template may not inline a target
// function, so they are plain inline, and the target function of a kernel
// that uses them is `flatten` (CORVINA_LANE_KERNEL_*), which inlines them.
// any thread; no alloc, no lock.
#include <emmintrin.h>
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

// The helpers pass and return vectors wider than the baseline ABI's
// registers; inlined into a kernel of the matching target, no call ever
// takes that ABI.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// Every helper of a lane kernel, so that it takes the target of its kernel.
#define CORVINA_LANE_INLINE [[gnu::always_inline]] inline
// The attributes of a function that runs a lane kernel of one width.
#define CORVINA_LANE_KERNEL_256 __attribute__((target("avx2"), flatten))
#define CORVINA_LANE_KERNEL_512 __attribute__((target("avx512f,avx2"), flatten))
#define CORVINA_LANE_KERNEL_128 __attribute__((flatten))

namespace corvina::dsp::lanes {

template <int N>
struct Of {
  // The typedef form: GCC drops a dependent vector_size on an alias.
  typedef double F64 __attribute__((vector_size(8 * N)));
  typedef std::int64_t I64 __attribute__((vector_size(8 * N)));
  typedef std::uint64_t U64 __attribute__((vector_size(8 * N)));
  typedef float F32 __attribute__((vector_size(4 * N)));
  static_assert(sizeof(F64) == 8 * N);
};

template <int N>
using F64 = typename Of<N>::F64;
template <int N>
using I64 = typename Of<N>::I64;
template <int N>
using U64 = typename Of<N>::U64;
template <int N>
using F32 = typename Of<N>::F32;
template <int N>
using Mask = I64<N>;

// ---- masks, once per width ------------------------------------------------
// less, less_equal and equal are IEEE comparisons (false where either side
// is NaN); select(m, a, b) takes a where m is set. min_of(a, b) and
// max_of(a, b) are lane by lane `b < a ? b : a` and `b > a ? b : a`, the
// x86 minimum and maximum of (b, a): over NaN-free lanes the least and the
// greatest, differing from the other order at most in the sign of a zero;
// where either is NaN, a. Written as the instruction, not as a select, so
// that GCC never leaves it a compare and a blend.

inline Mask<2> less(F64<2> a, F64<2> b) noexcept { return a < b; }
inline Mask<2> less_equal(F64<2> a, F64<2> b) noexcept { return a <= b; }
inline Mask<2> equal(F64<2> a, F64<2> b) noexcept { return a == b; }
inline Mask<2> less(I64<2> a, I64<2> b) noexcept { return a < b; }
inline Mask<2> equal(I64<2> a, I64<2> b) noexcept { return a == b; }
inline F64<2> select(Mask<2> m, F64<2> a, F64<2> b) noexcept { return m ? a : b; }
inline I64<2> select(Mask<2> m, I64<2> a, I64<2> b) noexcept { return m ? a : b; }
inline F64<2> min_of(F64<2> a, F64<2> b) noexcept { return (F64<2>)_mm_min_pd((__m128d)b, (__m128d)a); }
inline F64<2> max_of(F64<2> a, F64<2> b) noexcept { return (F64<2>)_mm_max_pd((__m128d)b, (__m128d)a); }
inline bool all(Mask<2> m) noexcept { return _mm_movemask_pd((__m128d)m) == 0x3; }
inline bool any(Mask<2> m) noexcept { return _mm_movemask_pd((__m128d)m) != 0; }

#define CORVINA_LANES_256 __attribute__((target("avx2"))) inline
CORVINA_LANES_256 Mask<4> less(F64<4> a, F64<4> b) noexcept { return a < b; }
CORVINA_LANES_256 Mask<4> less_equal(F64<4> a, F64<4> b) noexcept { return a <= b; }
CORVINA_LANES_256 Mask<4> equal(F64<4> a, F64<4> b) noexcept { return a == b; }
CORVINA_LANES_256 Mask<4> less(I64<4> a, I64<4> b) noexcept { return a < b; }
CORVINA_LANES_256 Mask<4> equal(I64<4> a, I64<4> b) noexcept { return a == b; }
CORVINA_LANES_256 F64<4> select(Mask<4> m, F64<4> a, F64<4> b) noexcept { return m ? a : b; }
CORVINA_LANES_256 I64<4> select(Mask<4> m, I64<4> a, I64<4> b) noexcept { return m ? a : b; }
CORVINA_LANES_256 F64<4> min_of(F64<4> a, F64<4> b) noexcept { return (F64<4>)_mm256_min_pd((__m256d)b, (__m256d)a); }
CORVINA_LANES_256 F64<4> max_of(F64<4> a, F64<4> b) noexcept { return (F64<4>)_mm256_max_pd((__m256d)b, (__m256d)a); }
CORVINA_LANES_256 bool all(Mask<4> m) noexcept { return _mm256_movemask_pd((__m256d)m) == 0xF; }
CORVINA_LANES_256 bool any(Mask<4> m) noexcept { return _mm256_movemask_pd((__m256d)m) != 0; }
#undef CORVINA_LANES_256

#define CORVINA_LANES_512 __attribute__((target("avx512f,avx2"))) inline
CORVINA_LANES_512 Mask<8> less(F64<8> a, F64<8> b) noexcept { return a < b; }
CORVINA_LANES_512 Mask<8> less_equal(F64<8> a, F64<8> b) noexcept { return a <= b; }
CORVINA_LANES_512 Mask<8> equal(F64<8> a, F64<8> b) noexcept { return a == b; }
CORVINA_LANES_512 Mask<8> less(I64<8> a, I64<8> b) noexcept { return a < b; }
CORVINA_LANES_512 Mask<8> equal(I64<8> a, I64<8> b) noexcept { return a == b; }
CORVINA_LANES_512 F64<8> select(Mask<8> m, F64<8> a, F64<8> b) noexcept { return m ? a : b; }
CORVINA_LANES_512 I64<8> select(Mask<8> m, I64<8> a, I64<8> b) noexcept { return m ? a : b; }
CORVINA_LANES_512 F64<8> min_of(F64<8> a, F64<8> b) noexcept {
  return (F64<8>)_mm512_maskz_min_pd(0xFF, (__m512d)b, (__m512d)a);  // GCC 12 warns on the unmasked form
}
CORVINA_LANES_512 F64<8> max_of(F64<8> a, F64<8> b) noexcept {
  return (F64<8>)_mm512_maskz_max_pd(0xFF, (__m512d)b, (__m512d)a);
}
CORVINA_LANES_512 bool all(Mask<8> m) noexcept {
  const __m512i v = (__m512i)m;
  return _mm512_test_epi64_mask(v, v) == 0xFF;
}
CORVINA_LANES_512 bool any(Mask<8> m) noexcept {
  const __m512i v = (__m512i)m;
  return _mm512_test_epi64_mask(v, v) != 0;
}
#undef CORVINA_LANES_512

// ---- values ---------------------------------------------------------------

template <int N>
CORVINA_LANE_INLINE F64<N> load(const double* p) noexcept {
  F64<N> v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <int N>
CORVINA_LANE_INLINE void store(double* p, const F64<N>& v) noexcept {
  std::memcpy(p, &v, sizeof v);
}

template <int N>
CORVINA_LANE_INLINE F64<N> broadcast(double x) noexcept {
  double values[N];
  for (int i = 0; i < N; ++i) values[i] = x;  // one broadcast; keeps a zero's sign
  return load<N>(values);
}

template <int N>
CORVINA_LANE_INLINE I64<N> broadcast_bits(std::int64_t x) noexcept {
  return I64<N>{} + x;
}

template <int N>
CORVINA_LANE_INLINE I64<N> bits(const F64<N>& v) noexcept {
  return (I64<N>)v;
}

template <int N>
CORVINA_LANE_INLINE F64<N> from_bits(const I64<N>& b) noexcept {
  return (F64<N>)b;
}

// Where |v| is finite.
template <int N>
CORVINA_LANE_INLINE Mask<N> finite(const F64<N>& v) noexcept {
  const F64<N> magnitude = from_bits<N>(bits<N>(v) & broadcast_bits<N>(0x7fffffffffffffffLL));
  return less_equal(magnitude, broadcast<N>(1.7976931348623157e308));
}

// Each lane of v rounded to binary32.
template <int N>
CORVINA_LANE_INLINE F32<N> rounded(const F64<N>& v) noexcept {
  return __builtin_convertvector(v, F32<N>);
}

// Lane i of v rounded to binary32 into out[i].
template <int N>
CORVINA_LANE_INLINE void store_rounded(float* out, const F64<N>& v) noexcept {
  const F32<N> r = rounded<N>(v);
  std::memcpy(out, &r, sizeof r);
}

namespace detail {
template <int N, std::size_t... I>
CORVINA_LANE_INLINE void widen_pairs(const float* p, F64<N>& even, F64<N>& odd, std::index_sequence<I...>) noexcept {
  F32<2 * N> v;
  std::memcpy(&v, p, sizeof v);
  even = __builtin_convertvector(__builtin_shufflevector(v, v, (2 * I)...), F64<N>);
  odd = __builtin_convertvector(__builtin_shufflevector(v, v, (2 * I + 1)...), F64<N>);
}

// Blocks of S lanes taken in turn from a and b: the even-numbered blocks of
// each (High = 0) or the odd-numbered ones (High = 1).
template <int N, int S, int High, std::size_t... J>
CORVINA_LANE_INLINE F32<N> zip_blocks(const F32<N>& a, const F32<N>& b, std::index_sequence<J...>) noexcept {
  return __builtin_shufflevector(a, b,
                                 static_cast<int>(((J / S) % 2 ? N : 0) + (J / (2 * S)) * 2 * S + J % S + High * S)...);
}

template <int N, int S>
CORVINA_LANE_INLINE void transpose_from(F32<N>* rows) noexcept {
  if constexpr (S < N) {
    for (int i = 0; i < N; ++i) {
      if (i & S) continue;
      const F32<N> a = rows[i], b = rows[i + S];
      rows[i] = zip_blocks<N, S, 0>(a, b, std::make_index_sequence<N>{});
      rows[i + S] = zip_blocks<N, S, 1>(a, b, std::make_index_sequence<N>{});
    }
    transpose_from<N, 2 * S>(rows);
  }
}

// Lane j of the result: element j / 2 * 2 + High of a where j is even, of b
// where j is odd: the unpack of each 128-bit pair, the one shuffle that
// stays inside a pair.
template <int N, int High, std::size_t... J>
CORVINA_LANE_INLINE F64<N> unpack(const F64<N>& a, const F64<N>& b, std::index_sequence<J...>) noexcept {
  return __builtin_shufflevector(a, b, static_cast<int>((J % 2 ? N : 0) + J / 2 * 2 + High)...);
}
}  // namespace detail

// N rows of N binary32 lanes transposed in place: lane j of row i becomes
// lane i of row j.
template <int N>
CORVINA_LANE_INLINE void transpose(F32<N>* rows) noexcept {
  detail::transpose_from<N, 1>(rows);
}

// The 2N binary32 values at p as binary64 (exactly): those at even offsets
// into `even`, those at odd offsets into `odd`.
template <int N>
CORVINA_LANE_INLINE void load_widened_pairs(const float* p, F64<N>& even, F64<N>& odd) noexcept {
  detail::widen_pairs<N>(p, even, odd, std::make_index_sequence<N>{});
}

// N pairs at p (first, second, first, second, ...): the firsts into `first`
// and the seconds into `second`, in the pair order of unpack_order, which
// store_pairs undoes.
template <int N>
CORVINA_LANE_INLINE void load_pairs(const double* p, F64<N>& first, F64<N>& second) noexcept {
  const F64<N> a = load<N>(p), b = load<N>(p + N);
  first = detail::unpack<N, 0>(a, b, std::make_index_sequence<N>{});
  second = detail::unpack<N, 1>(a, b, std::make_index_sequence<N>{});
}

template <int N>
CORVINA_LANE_INLINE void store_pairs(double* p, const F64<N>& first, const F64<N>& second) noexcept {
  store<N>(p, detail::unpack<N, 0>(first, second, std::make_index_sequence<N>{}));
  store<N>(p + N, detail::unpack<N, 1>(first, second, std::make_index_sequence<N>{}));
}

// Lane j of load_pairs holds pair unpack_order(j): 0, 2, 1, 3 for four lanes,
// 0, 4, 1, 5, 2, 6, 3, 7 for eight.
constexpr int unpack_order(int n, int j) noexcept { return j % 2 ? n / 2 + j / 2 : j / 2; }

namespace detail {
template <int N, std::size_t... J>
CORVINA_LANE_INLINE F64<N> in_pair_order(const F64<N>& v, std::index_sequence<J...>) noexcept {
  return __builtin_shufflevector(v, v, unpack_order(N, static_cast<int>(J))...);
}
}  // namespace detail

// N values at p in the pair order of load_pairs.
template <int N>
CORVINA_LANE_INLINE F64<N> load_in_pair_order(const double* p) noexcept {
  return detail::in_pair_order<N>(load<N>(p), std::make_index_sequence<N>{});
}

namespace detail {
template <int N, std::size_t... P>
CORVINA_LANE_INLINE F64<N> in_entry_order(const F64<N>& v, std::index_sequence<P...>) noexcept {
  return __builtin_shufflevector(v, v, static_cast<int>(P < N / 2 ? 2 * P : 2 * (P - N / 2) + 1)...);
}
}  // namespace detail

// Lanes in the pair order of load_pairs put in entry order (lane j of the
// result holds pair j), and back: for kernels whose lanes must be
// neighbours (a window sliding one entry at a time, a shift by one lane).
template <int N>
CORVINA_LANE_INLINE F64<N> entry_order(const F64<N>& v) noexcept {
  return detail::in_entry_order<N>(v, std::make_index_sequence<N>{});
}

template <int N>
CORVINA_LANE_INLINE F64<N> pair_order(const F64<N>& v) noexcept {
  return detail::in_pair_order<N>(v, std::make_index_sequence<N>{});
}

}  // namespace corvina::dsp::lanes

#pragma GCC diagnostic pop
