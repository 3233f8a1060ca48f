#pragma once
// Tests on a span's columns and controls that let a kernel take a value once
// for the whole span: a recurrence fed the same bits every step gives the
// same bits as running it per step. Audio thread; no alloc, no lock.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "synth/modular/nodes/node_span.hpp"

namespace corvina::synth::span_columns {

using Words = std::uint32_t __attribute__((vector_size(16)));
using Float4 = float __attribute__((vector_size(16)));

// The hold every input sum and node output follows: non-finite 0, else
// within ±1e6.
inline float held(float x) noexcept {
  if (!std::isfinite(x)) return 0.0f;
  return x < -1e6f ? -1e6f : (x > 1e6f ? 1e6f : x);
}
// The same, four values at once without a branch: x − x is 0 only for a
// finite x.
inline Float4 held4(Float4 x) noexcept {
  const Float4 low = {-1e6f, -1e6f, -1e6f, -1e6f}, high = {1e6f, 1e6f, 1e6f, 1e6f}, zero = {};
  const Float4 y = x < low ? low : (x > high ? high : x);
  return (x - x) == zero ? y : zero;
}
// The hold over n values in place, four at a time.
inline void hold(float* c, std::size_t n) noexcept {
  std::size_t t = 0;
  for (; t + 4 <= n; t += 4) {
    Float4 x;
    std::memcpy(&x, c + t, sizeof x);
    x = held4(x);
    std::memcpy(c + t, &x, sizeof x);
  }
  for (; t < n; ++t) c[t] = held(c[t]);
}

// Output k holds v on every step: its marks, when the hold would leave v.
inline void mark_one_value(const NodeSpan& s, std::size_t k, float v) noexcept {
  const std::uint32_t w = std::bit_cast<std::uint32_t>(v);
  if ((w & 0x7fffffffu) > 0x49742400u) return;  // above 1e6 in size, or not finite
  const std::uint32_t bit = 1u << k;
  s.marks.checked |= bit;
  s.marks.one_value |= bit;
  if (w == 0x80000000u) s.marks.negative_zero |= bit;
}

// The bits of a[i] and b[i] agree for every i < n. No early exit: four
// lanes at a time.
inline bool same_bits(const float* a, const float* b, std::size_t n) noexcept {
  Words lanes = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    Words x, y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    lanes |= x ^ y;
  }
  std::uint32_t differ = lanes[0] | lanes[1] | lanes[2] | lanes[3];
  for (; i < n; ++i) differ |= std::bit_cast<std::uint32_t>(a[i]) ^ std::bit_cast<std::uint32_t>(b[i]);
  return differ == 0;
}

// Input column p holds the bits of its first step on every step: marked so
// by the graph, or found so here.
inline bool uniform(const NodeSpan& s, std::size_t p) noexcept {
  if (s.input_uniform(p) || s.steps <= 1) return true;
  // Each value against the one before it: all agree with the first.
  const float* col = s.input_column(p);
  return same_bits(col + 1, col, s.steps - 1);
}

// Every control holds the bits of the first step's on every step.
inline bool steady_controls(const NodeSpan& s) noexcept {
  if (s.control_stride == 0 || s.steps <= 1) return true;
  return same_bits(s.controls + s.control_stride, s.controls, (s.steps - 1) * s.control_stride);
}

// out[t] = out[t] * control k of step t; `one_set` (the controls are the
// same every step) lets it take four steps at a time.
inline void scale_by_control(const NodeSpan& s, std::size_t k, bool one_set, float* out) noexcept {
  if (!one_set) {
    for (std::size_t t = 0; t < s.steps; ++t) out[t] = out[t] * s.controls_at(t)[k];
    return;
  }
  using Floats = float __attribute__((vector_size(16)));
  const float level = s.controls[k];
  const Floats levels = {level, level, level, level};
  std::size_t t = 0;
  for (; t + 4 <= s.steps; t += 4) {
    Floats v;
    std::memcpy(&v, out + t, sizeof v);
    v = v * levels;
    std::memcpy(out + t, &v, sizeof v);
  }
  for (; t < s.steps; ++t) out[t] = out[t] * level;
}

}  // namespace corvina::synth::span_columns
