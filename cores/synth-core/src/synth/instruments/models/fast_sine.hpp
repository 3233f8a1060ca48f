#pragma once
// Sines for the voice loops, where a library call per partial per frame is
// too slow. Both reduce the argument to a quarter wave and evaluate the odd
// Taylor series to the x^15 term (error below 1e-11 on ±π/2), so the
// single-precision results match a correctly rounded sine to within an ulp.
// Plain arithmetic only: the same bits on every x86-64 host.
#include <cstring>

namespace corvina::synth::fast_sine {

// Four single-precision lanes (SSE2, the x86-64 baseline).
typedef float f32x4 __attribute__((vector_size(16)));
typedef int i32x4 __attribute__((vector_size(16)));

inline f32x4 load(const float* p) noexcept {
  f32x4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(float* p, f32x4 v) noexcept { std::memcpy(p, &v, sizeof v); }
inline f32x4 splat(float x) noexcept { return f32x4{x, x, x, x}; }
inline f32x4 select(i32x4 mask, f32x4 yes, f32x4 no) noexcept { return mask ? yes : no; }
inline f32x4 abs(f32x4 v) noexcept { return select(v < 0.0f, -v, v); }
inline f32x4 max(f32x4 a, f32x4 b) noexcept { return select(a < b, b, a); }
inline float sum(f32x4 v) noexcept { return (v[0] + v[1]) + (v[2] + v[3]); }

// v[0..3] transposed: lane k of c[j] is lane j of v[k].
inline void transpose(const f32x4* v, f32x4 (&c)[4]) noexcept {
  const f32x4 t01 = __builtin_shufflevector(v[0], v[1], 0, 4, 1, 5);
  const f32x4 t23 = __builtin_shufflevector(v[2], v[3], 0, 4, 1, 5);
  const f32x4 u01 = __builtin_shufflevector(v[0], v[1], 2, 6, 3, 7);
  const f32x4 u23 = __builtin_shufflevector(v[2], v[3], 2, 6, 3, 7);
  c[0] = __builtin_shufflevector(t01, t23, 0, 1, 4, 5);
  c[1] = __builtin_shufflevector(t01, t23, 2, 3, 6, 7);
  c[2] = __builtin_shufflevector(u01, u23, 0, 1, 4, 5);
  c[3] = __builtin_shufflevector(u01, u23, 2, 3, 6, 7);
}
// Lane k: sum(v[k]), with its order of additions.
inline f32x4 sum_each(const f32x4* v) noexcept {
  f32x4 c[4];
  transpose(v, c);
  return (c[0] + c[1]) + (c[2] + c[3]);
}
// Lane k: std::max(std::max(v[k][0], v[k][1]), std::max(v[k][2], v[k][3])).
inline f32x4 max_each(const f32x4* v) noexcept {
  f32x4 c[4];
  transpose(v, c);
  return max(max(c[0], c[1]), max(c[2], c[3]));
}

namespace detail {
// Odd series in y on |y| ≤ π/2, Horner in y². Always inlined, so that a
// wider caller (AVX2, AVX-512) keeps its own lanes.
template <typename T, typename S>
[[gnu::always_inline]] inline T odd_series(T y) noexcept {
  const T y2 = y * y;
  T p = y2 * S(-1.0 / 1307674368000.0) + S(1.0 / 6227020800.0);  // -1/15!, 1/13!
  p = p * y2 + S(-1.0 / 39916800.0);                               // -1/11!
  p = p * y2 + S(1.0 / 362880.0);                                  // 1/9!
  p = p * y2 + S(-1.0 / 5040.0);                                   // -1/7!
  p = p * y2 + S(1.0 / 120.0);                                     // 1/5!
  p = p * y2 + S(-1.0 / 6.0);                                      // -1/3!
  return y + y * y2 * p;
}
}  // namespace detail

// sin(x) in double precision for the moderate arguments of the FM operators.
inline double sin(double x) noexcept {
  constexpr double kInvTwoPi = 0.15915494309189533577;
  constexpr double kTwoPi = 6.28318530717958647693;
  constexpr double kRound = 6755399441055744.0;  // 1.5 · 2^52: adds and subtracts to the nearest integer
  double t = x * kInvTwoPi;
  if (!(t > -1e15 && t < 1e15)) return t != t ? t : 0.0;  // NaN stays NaN; huge arguments are meaningless here
  t -= (t + kRound) - kRound;                            // now in [-0.5, 0.5]
  if (t > 0.25) t = 0.5 - t;
  if (t < -0.25) t = -0.5 - t;
  return detail::odd_series<double, double>(t * kTwoPi);
}

// sin(2π · phase) for phases in [0, 1), lane by lane for any width of
// float lanes (the wider kernels call it from their own target).
// The fold to a quarter wave is max(min(p, 0.5 − p), p − 1): on [0, 1) it
// gives bit for bit what folding to [-0.5, 0.5) and then each half would
// (every difference is exact there), in four operations instead of nine.
template <typename V>
[[gnu::always_inline]] inline V sin_turns_lanes(V phase) noexcept {
  const V zero{};
  const V mirrored = (zero + 0.5f) - phase;
  const V low = phase < mirrored ? phase : mirrored;
  const V wrapped = phase - 1.0f;
  const V t = low > wrapped ? low : wrapped;  // [-0.25, 0.25]
  return detail::odd_series<V, float>(t * 6.28318530717958647693f);
}

inline f32x4 sin_turns(f32x4 phase) noexcept { return sin_turns_lanes(phase); }

}  // namespace corvina::synth::fast_sine
