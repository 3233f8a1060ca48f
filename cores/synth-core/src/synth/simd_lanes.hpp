#pragma once
// N binary64 lanes as one GCC vector, for a kernel written once as an
// always-inline template and compiled for each width inside a function of
// its own target: 2 lanes at the baseline, 4 under target("avx2"), 8 under
// target("avx512f,avx2"). Each operator acts lane by lane with the scalar
// rounding (no contraction: the tree builds with -ffp-contract=off), so a
// lane gives the bits the same steps give one value at a time. Comparisons
// give masks of all-ones lanes; `mask ? a : b` picks lane by lane.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

// The helpers pass and return vectors wider than the baseline ABI's
// registers; they are always inlined into a kernel of the matching target,
// so no call ever takes that ABI.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace corvina::synth::lanes {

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
[[gnu::always_inline]] inline F64<N> load(const double* p) noexcept {
  F64<N> v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <int N>
[[gnu::always_inline]] inline void store(double* p, const F64<N>& v) noexcept {
  std::memcpy(p, &v, sizeof v);
}

template <int N>
[[gnu::always_inline]] inline F64<N> broadcast(double x) noexcept {
  double values[N];
  for (int i = 0; i < N; ++i) values[i] = x;  // one broadcast; keeps a zero's sign
  return load<N>(values);
}

// Each lane of v rounded to binary32.
template <int N>
[[gnu::always_inline]] inline F32<N> rounded(const F64<N>& v) noexcept {
  return __builtin_convertvector(v, F32<N>);
}

// Lane i of v rounded to binary32 into out[i].
template <int N>
[[gnu::always_inline]] inline void store_rounded(float* out, const F64<N>& v) noexcept {
  const F32<N> r = rounded<N>(v);
  std::memcpy(out, &r, sizeof r);
}

namespace detail {
template <int N, std::size_t... I>
[[gnu::always_inline]] inline void widen_pairs(const float* p, F64<N>& even, F64<N>& odd,
                                               std::index_sequence<I...>) noexcept {
  F32<2 * N> v;
  std::memcpy(&v, p, sizeof v);
  even = __builtin_convertvector(__builtin_shufflevector(v, v, (2 * I)...), F64<N>);
  odd = __builtin_convertvector(__builtin_shufflevector(v, v, (2 * I + 1)...), F64<N>);
}

// Blocks of S lanes taken in turn from a and b: the even-numbered blocks of
// each (High = 0) or the odd-numbered ones (High = 1).
template <int N, int S, int High, std::size_t... J>
[[gnu::always_inline]] inline F32<N> zip_blocks(const F32<N>& a, const F32<N>& b, std::index_sequence<J...>) noexcept {
  return __builtin_shufflevector(
      a, b, static_cast<int>(((J / S) % 2 ? N : 0) + (J / (2 * S)) * 2 * S + J % S + High * S)...);
}

template <int N, int S>
[[gnu::always_inline]] inline void transpose_from(F32<N>* rows) noexcept {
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
}  // namespace detail

// N rows of N binary32 lanes transposed in place: lane j of row i becomes
// lane i of row j.
template <int N>
[[gnu::always_inline]] inline void transpose(F32<N>* rows) noexcept {
  detail::transpose_from<N, 1>(rows);
}

// The 2N binary32 values at p as binary64 (exactly): those at even offsets
// into `even`, those at odd offsets into `odd`.
template <int N>
[[gnu::always_inline]] inline void load_widened_pairs(const float* p, F64<N>& even, F64<N>& odd) noexcept {
  detail::widen_pairs<N>(p, even, odd, std::make_index_sequence<N>{});
}

}  // namespace corvina::synth::lanes

#pragma GCC diagnostic pop
