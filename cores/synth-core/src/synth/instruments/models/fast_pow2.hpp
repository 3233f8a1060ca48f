#pragma once
// Powers of two and tangents four lanes at a time, for control values that
// move every frame (a vibrato's pitch, an envelope's cutoff), where two
// library calls per frame cost more than the voice's audio. Both stay within
// a few single-precision ulps (relative error below 5e-7); plain arithmetic,
// the same bits on every x86-64 host.
#include "synth/instruments/models/fast_sine.hpp"

namespace corvina::synth::fast_pow2 {

using fast_sine::f32x4;
using fast_sine::i32x4;

// 2^x for |x| ≤ 100; other lanes (NaN, huge) are the caller's to replace.
// Any width of float lanes; always inlined, so a wider caller keeps its own.
template <typename V>
[[gnu::always_inline]] inline V exp2_lanes(V x) noexcept {
  using I = decltype(x < x);
  const V zero{};
  const V limit = zero + 100.0f;
  x = x > limit ? limit : x;
  x = x < -limit ? -limit : x;
  x = x != x ? zero : x;
  constexpr float kRound = 12582912.0f;  // 1.5 · 2^23: adds and subtracts to the nearest integer
  const V whole = (x + kRound) - kRound;
  const V f = (x - whole) * 0.69314718055994531f;  // |f| ≤ ln 2 / 2
  // e^f to the f^7 term: error below 6e-9 on |f| ≤ 0.35.
  V p = f * float(1.0 / 5040.0) + float(1.0 / 720.0);
  p = p * f + float(1.0 / 120.0);
  p = p * f + float(1.0 / 24.0);
  p = p * f + float(1.0 / 6.0);
  p = p * f + 0.5f;
  p = p * f + 1.0f;
  p = p * f + 1.0f;
  const I n = __builtin_convertvector(whole, I);
  const I bits = (n + 127) << 23;
  V scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

inline f32x4 exp2(f32x4 x) noexcept { return exp2_lanes(x); }

// tan(x) for 0 ≤ x ≤ 1.45 (a filter's π · cutoff / rate up to 0.45 · rate),
// as sin x / sin(π/2 − x).
inline f32x4 tan(f32x4 x) noexcept {
  const f32x4 sine = fast_sine::detail::odd_series<f32x4, float>(x);
  const f32x4 cosine = fast_sine::detail::odd_series<f32x4, float>(1.57079632679489662f - x);
  return sine / cosine;
}

}  // namespace corvina::synth::fast_pow2
