// The span form of the point decimator. In the 512-bit form a batch of
// consecutive samples runs each stage and the final lowpass over the
// batch's whole stream, with vector lanes across consecutive outputs: one
// sample's 4, 2 and 1 outputs of the later stages are short dependent sums,
// and sample by sample the first stages' windows would be read back from
// the ring stores of the call before. Across samples the stages only share
// their rings. Every output adds its taps in the per-sample order, multiply
// and add apart, and the rings end as the per-sample form leaves them. The
// 256-bit form measured slower batched than its per-sample chain (which
// overlaps across calls), so it and the scalar form run sample by sample.
// The vector helpers are only ever inlined into the forms' target functions,
// so no vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "synth/phase_reconstruction/decimator/point_decimator.hpp"
#include "synth/phase_reconstruction/decimator/ring_vectors.hpp"

// GCC 12's AVX-512 headers self-initialise their undefined operands, which
// -Wuninitialized reports at every inlined use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

namespace corvina::synth {

namespace {

// Samples per batch: the final lowpass fills whole 512-bit vectors, and
// stage 4's outputs split into whole vectors of evens and odds. A span runs
// as few batches as it can: each batch starts from the rings, and the
// rings a batch has just written would be read back at once, each load
// waiting for the stores to reach the cache.
constexpr std::size_t kBatch = 8;
constexpr std::size_t kMidBatch = 16;
constexpr std::size_t kLongBatch = 32;

// Older values each stream carries in front of the batch's: the 31 evens and
// 16 odds a halfband window reaches back (the final window reaches 127).
constexpr std::size_t kEvenHistory = 31;
constexpr std::size_t kOddHistory = 16;

template <std::size_t L>
struct Lanes;
template <>
struct Lanes<8> {
  using V = double __attribute__((vector_size(64)));
  using M = std::int64_t __attribute__((vector_size(64)));
};

template <std::size_t L>
using Vec = typename Lanes<L>::V;

template <std::size_t L>
__attribute__((always_inline)) inline Vec<L> load(const double* p) noexcept {
  Vec<L> v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <std::size_t L>
__attribute__((always_inline)) inline void store(double* p, const Vec<L>& v) noexcept {
  std::memcpy(p, &v, sizeof v);
}

// Every lane x, its bits kept (0 + x would turn -0 into +0, and costs an
// add). One broadcast: the compiler builds the lane-by-lane initialiser as
// eight masked moves (from memory, eight loads) where it is not hoisted.
template <std::size_t L>
__attribute__((target("avx512f"), always_inline)) inline Vec<L> broadcast(double x) noexcept {
  static_assert(L == 8);
  return (Vec<L>)_mm512_set1_pd(x);
}

// Non-finite lanes as +0, the others' bits kept.
template <std::size_t L>
__attribute__((target("avx512f"), always_inline)) inline Vec<L> finite_or_zero(const Vec<L>& x) noexcept {
  using M = typename Lanes<L>::M;
  const Vec<L> magnitude = (Vec<L>)((M)x & (M{} + 0x7fffffffffffffffLL));
  const M keep = magnitude < broadcast<L>(INFINITY);
  return (Vec<L>)((M)x & keep);
}

// The even and odd lanes of the 2L values a, b.
template <std::size_t L>
__attribute__((always_inline)) inline void split(const Vec<L>& a, const Vec<L>& b, Vec<L>& even,
                                                 Vec<L>& odd) noexcept {
  using M = typename Lanes<L>::M;
  static_assert(L == 8);
  even = __builtin_shuffle(a, b, M{0, 2, 4, 6, 8, 10, 12, 14});
  odd = __builtin_shuffle(a, b, M{1, 3, 5, 7, 9, 11, 13, 15});
}

// One halfband stage's streams: evens (kEvenHistory older first) and odds
// (kOddHistory older first), sanitised as they enter.
template <std::size_t N>
struct StageStreams {
  // One slot in front, so that the batch's evens, like its odds, start on
  // a cache line.
  alignas(64) double even_run[1 + kEvenHistory + N];
  alignas(64) double odd_run[kOddHistory + N];
  double* even() noexcept { return even_run + 1; }
  const double* even() const noexcept { return even_run + 1; }
  double* odd() noexcept { return odd_run; }
  const double* odd() const noexcept { return odd_run; }
};

// The final ring's stream F (127 older values, then the batch's)
// split into F[2i] and F[2i + 1], so that the lanes of consecutive outputs,
// two values apart in F, load as runs.
template <std::size_t B>
struct FinalStreams {
  alignas(64) double even[64 + B];
  alignas(64) double odd_run[1 + 63 + B];
  double* odd() noexcept { return odd_run + 1; }
  const double* odd() const noexcept { return odd_run + 1; }
};

// Even ring slots of the older evens, the odd ring's older odds.
template <std::size_t N>
void load_history(const HalfbandStageState& state, StageStreams<N>& s) noexcept {
  const std::uint64_t old = state.position;
  std::memcpy(s.even(), state.even.data() + ((old + 64 - 30) & 63), kEvenHistory * sizeof(double));
  for (std::size_t i = 0; i < kOddHistory; ++i) s.odd()[i] = state.odd[(old + 17 + i) & 31];
}

// `count` values (a multiple of 8) from v at slots t, t + 1, ... of a ring
// of n slots stored twice (slot i mirrored at i + n): each vector at its
// slot, its run reaching into the mirror where it passes slot n - 1, and
// again n entries further on, wrapping at 2n.
__attribute__((target("avx512f"), always_inline)) inline void mirrored_write(double* ring, std::size_t n,
                                                                              std::size_t t, const double* v,
                                                                              std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; i += 8) {
    const std::size_t slot = (t + i) & (n - 1);
    const Vec<8> x = load<8>(v + i);
    store<8>(ring + slot, x);
    ring_vectors::store_512(ring, 2 * n - 1, slot + n, (__m512d)x);
  }
}

// The rings as N per-sample inputs in order leave them: the newest 64 evens
// and 32 odds, each at its slot, in whole vectors from the streams (whose
// newest runs start on cache lines, so that each load meets one store).
template <std::size_t N>
__attribute__((target("avx512f"), always_inline)) inline void store_history(HalfbandStageState& state,
                                                                             const StageStreams<N>& s) noexcept {
  const std::uint64_t old = state.position;
  constexpr std::size_t evens = std::min<std::size_t>(N, 64), odds = std::min<std::size_t>(N, 32);
  mirrored_write(state.even.data(), 64, (old + 1 + N - evens) & 63, s.even() + kEvenHistory + N - evens, evens);
  const double* o = s.odd() + kOddHistory + N - odds;
#pragma GCC unroll 4
  for (std::size_t i = 0; i < odds; i += 8)
    ring_vectors::store_512(state.odd.data(), 31, (old + 1 + N - odds + i) & 31, (__m512d)load<8>(o + i));
  state.position = (old + N) & 63;
}

// Inputs x[0 .. 2n) (n a multiple of L) into the streams after their older
// values.
template <std::size_t L, std::size_t N>
__attribute__((target("avx512f"), always_inline)) inline void enter(const double* x, std::size_t n, StageStreams<N>& s) noexcept {
  for (std::size_t i = 0; i < n; i += L) {
    Vec<L> even, odd;
    split<L>(load<L>(x + 2 * i), load<L>(x + 2 * i + L), even, odd);
    store<L>(s.even() + kEvenHistory + i, finite_or_zero<L>(even));
    store<L>(s.odd() + kOddHistory + i, finite_or_zero<L>(odd));
  }
}

// Lanes K .. K + 7 of the window whose lanes 8i .. 8i + 7 W[i] holds:
// loaded where K < 16, cut from two of W elsewhere. A load that crosses a
// cache line takes the load unit twice, and one output vector's 32 window
// runs all would; the cuts take the shuffle unit instead, so the two share
// the work.
template <std::size_t K>
__attribute__((target("avx512f"), always_inline)) inline Vec<8> window_at(const Vec<8> (&W)[5],
                                                                          const double* w) noexcept {
  if constexpr (K % 8 == 0)
    return W[K / 8];
  else if constexpr (K < 16)
    return load<8>(w + K);
  else
    return (Vec<8>)_mm512_alignr_epi64((__m512i)W[K / 8 + 1], (__m512i)W[K / 8], K % 8);
}

// Tap j of one output vector: tap j (spread over the lanes in T[j]) times
// the pair of window runs j and 31 - j, added to partial sum j mod 4. The
// empty asm first renames W, so that each tap cuts its runs next to its
// adds (the compiler would cut every run up front and spill them).
template <std::size_t J>
__attribute__((target("avx512f"), always_inline)) inline void halfband_tap(Vec<8> (&W)[5], const double* w,
                                                                           const Vec<8> (&T)[16],
                                                                           Vec<8> (&a)[4]) noexcept {
  asm("" : "+v"(W[0]), "+v"(W[1]), "+v"(W[2]), "+v"(W[3]), "+v"(W[4]));
  a[J % 4] = a[J % 4] + T[J] * (window_at<J>(W, w) + window_at<31 - J>(W, w));
}

template <std::size_t... J>
__attribute__((target("avx512f"), always_inline)) inline void halfband_taps(Vec<8> (&W)[5], const double* w,
                                                                            const Vec<8> (&T)[16], Vec<8> (&a)[4],
                                                                            std::index_sequence<J...>) noexcept {
  (halfband_tap<J>(W, w, T, a), ...);
}

// Outputs m .. m + 7 of a halfband stage from their window w (the stream's
// evens from m) and centres c: each lane's taps in the per-sample order,
// partial sum j mod 4 over j = r, r + 4, r + 8, r + 12.
template <std::size_t L>
__attribute__((target("avx512f"), always_inline)) inline Vec<L> halfband_lanes(const double* w, const double* c,
                                                                               const Vec<8> (&T)[16]) noexcept {
  static_assert(L == 8);
  Vec<8> W[5] = {load<8>(w), load<8>(w + 8), load<8>(w + 16), load<8>(w + 24), load<8>(w + 32)};
  Vec<8> a[4] = {};
  halfband_taps(W, w, T, a, std::make_index_sequence<16>{});
  const Vec<8> sum = ((a[0] + a[1]) + a[2]) + a[3];
  return broadcast<8>(0.5) * load<8>(c) + sum;
}

// Hides where p points, so that the compiler neither keeps values loaded in
// one pass for the next (more than the registers hold) nor hoists the
// lowpass taps' 64 broadcasts.
template <class T>
__attribute__((always_inline)) inline T* opaque(T* p) noexcept {
  asm("" : "+r"(p));
  return p;
}

// A stage's N outputs, two vectors at a time, split into the next stage's
// evens and odds (sanitised) at `even` and `odd`.
template <std::size_t L, std::size_t N>
__attribute__((target("avx512f"), always_inline)) inline void halfband_batch(const StageStreams<N>& s, const double* h, double* even,
                                                          double* odd) noexcept {
  static_assert(N % (2 * L) == 0);
  // The taps stay spread over the stage: spreading them in every pass
  // took the load unit 32 times a pass.
  Vec<L> T[16];
#pragma GCC unroll 16
  for (std::size_t j = 0; j < 16; ++j) T[j] = broadcast<L>(h[j]);
  for (std::size_t m = 0; m < N; m += 2 * L) {
    const double* w = opaque(s.even() + m);
    const double* c = opaque(s.odd() + m);
    const Vec<L> lo = halfband_lanes<L>(w, c, T);
    const Vec<L> hi = halfband_lanes<L>(w + L, c + L, T);
    Vec<L> e, o;
    split<L>(lo, hi, e, o);
    store<L>(even + m / 2, finite_or_zero<L>(e));
    store<L>(odd + m / 2, finite_or_zero<L>(o));
  }
}

// Outputs b .. b + L - 1 of the final lowpass: tap j pairs F[2b + j] with
// F[2b + 128 - j], partial sum j mod 8 in the per-sample order.
template <std::size_t L, std::size_t B>
__attribute__((target("avx512f"), always_inline)) inline Vec<L> lowpass_lanes(const FinalStreams<B>& f, std::size_t b,
                                                           const ReconstructionKernels& k) noexcept {
  const double* taps = opaque(k.lowpass_taps.data());
  const double* even = opaque(f.even + b);
  const double* odd = opaque(f.odd() + b);
  Vec<L> l[8] = {};
#pragma GCC unroll 8
  for (std::size_t rep = 0; rep < 8; ++rep) {
#pragma GCC unroll 8
    for (std::size_t r = 0; r < 8; ++r) {
      const std::size_t j = r + 8 * rep;
      const std::size_t m = j / 2;
      const Vec<L> p = r % 2 == 0 ? load<L>(even + m) + load<L>(even + 64 - m) : load<L>(odd + m) + load<L>(odd + 63 - m);
      l[r] = l[r] + broadcast<L>(taps[j]) * p;
    }
  }
  Vec<L> sum = l[0];
#pragma GCC unroll 8
  for (std::size_t r = 1; r < 8; ++r) sum = sum + l[r];
  return sum + broadcast<L>(k.lowpass_centre) * load<L>(even + 32);
}

// B samples' chains; `values` holds their 32 sub-samples each in order.
template <std::size_t L, std::size_t B>
__attribute__((target("avx512f"), always_inline)) inline void batch(PointDecimator& state,
                                                                   const ReconstructionKernels& k,
                                                                   const double* values, double* out) noexcept {
  StageStreams<4 * B> s3;
  StageStreams<2 * B> s4;
  FinalStreams<B> f;
  const double* h = k.halfband_taps.data();
  StageStreams<16 * B> s1;
  StageStreams<8 * B> s2;
  load_history(state.stages[0], s1);
  load_history(state.stages[1], s2);
  load_history(state.stages[2], s3);
  load_history(state.stages[3], s4);
  enter<L>(values, 16 * B, s1);
  halfband_batch<L>(s1, h, s2.even() + kEvenHistory, s2.odd() + kOddHistory);
  halfband_batch<L>(s2, h, s3.even() + kEvenHistory, s3.odd() + kOddHistory);
  halfband_batch<L>(s3, h, s4.even() + kEvenHistory, s4.odd() + kOddHistory);

  // F[i] sits at final slot (position - 126 + i); stage 4's output n is
  // F[127 + n], so its evens go to F's odd entries from 63 and its odds to
  // F's even entries from 64.
  const std::uint64_t p = state.final_position;
  const double* older = state.final_ring.data() + ((p + 256 - 126) & 255);
  // Split two vectors at a time; the last odd entry read (slot position +
  // 1) is overwritten by stage 4's first output below.
  for (std::size_t i = 0; i < 64; i += L) {
    Vec<L> e, o;
    split<L>(load<L>(older + 2 * i), load<L>(older + 2 * i + L), e, o);
    store<L>(f.even + i, e);
    store<L>(f.odd() + i, o);
  }
  halfband_batch<L>(s4, h, f.odd() + 63, f.even + 64);
  for (std::size_t b = 0; b < B; b += L) store<L>(out + b, lowpass_lanes<L, B>(f, b, k));

  store_history(state.stages[0], s1);
  store_history(state.stages[1], s2);
  store_history(state.stages[2], s3);
  store_history(state.stages[3], s4);
  // Stage 4's outputs in order again: F[127 + n].
  alignas(64) double newest[2 * B];
  for (std::size_t b = 0; b < B; b += L) {
    using M = typename Lanes<L>::M;
    const Vec<L> e = load<L>(f.odd() + 63 + b), o = load<L>(f.even + 64 + b);
    store<L>(newest + 2 * b, __builtin_shuffle(e, o, M{0, 8, 1, 9, 2, 10, 3, 11}));
    store<L>(newest + 2 * b + L, __builtin_shuffle(e, o, M{4, 12, 5, 13, 6, 14, 7, 15}));
  }
  mirrored_write(state.final_ring.data(), 256, (p + 1) & 255, newest, 2 * B);
  state.final_position = (p + 2 * B) & 255;
}

template <std::size_t B>
__attribute__((target("avx512f"))) void batch_512(PointDecimator& state, const ReconstructionKernels& k,
                                                 const double* values, double* out) noexcept {
  batch<8, B>(state, k, values, out);
}

}  // namespace

void PointDecimator::push32_span(PointDecimator& state, const ReconstructionKernels& kernels, const Block32* values,
                                 std::size_t count, double* out) noexcept {
  std::size_t t = 0;
  if (kernels.lowpass_path == SimdLevel::Wide512) {
    for (; t + kLongBatch <= count; t += kLongBatch) batch_512<kLongBatch>(state, kernels, values[t].data(), out + t);
    if (t + kMidBatch <= count) {
      batch_512<kMidBatch>(state, kernels, values[t].data(), out + t);
      t += kMidBatch;
    }
    for (; t + kBatch <= count; t += kBatch) batch_512<kBatch>(state, kernels, values[t].data(), out + t);
  }
  for (; t < count; ++t) out[t] = push32(state, kernels, values[t]);
}

}  // namespace corvina::synth
