#include "synth/instruments/models/sine_kernels.hpp"

namespace corvina::synth {

namespace {

using fast_sine::f32x4;

// Phase and level live in registers across the frames of one group.
void add_group_sse2(PartialBank b, std::size_t at, f32x4* acc, std::size_t n) noexcept {
  const f32x4 amplitude = fast_sine::load(b.amplitude + at);
  const f32x4 increment = fast_sine::load(b.increment + at);
  const f32x4 decay = fast_sine::load(b.decay + at);
  const auto audible = amplitude != 0.0f;
  f32x4 phase = fast_sine::load(b.phase + at);
  f32x4 level = fast_sine::load(b.level + at);
  for (std::size_t i = 0; i < n; ++i) {
    acc[i] += fast_sine::sin_turns(phase) * amplitude * level;
    f32x4 next = phase + increment;
    next = fast_sine::select(next >= 1.0f, next - 1.0f, next);
    f32x4 decayed = level * decay;
    decayed = fast_sine::select(decayed < 1e-9f, fast_sine::splat(0.0f), decayed);
    phase = fast_sine::select(audible, next, phase);
    level = fast_sine::select(audible, decayed, level);
  }
  fast_sine::store(b.phase + at, phase);
  fast_sine::store(b.level + at, level);
}

void add_partials_sse2(PartialBank b, std::size_t groups, f32x4* acc, std::size_t n) noexcept {
  for (std::size_t g = 0; g < groups; ++g) add_group_sse2(b, 4 * g, acc, n);
}

typedef float f32x8 __attribute__((vector_size(32)));
typedef int i32x8 __attribute__((vector_size(32)));

#define CORVINA_AVX2 __attribute__((target("avx2"), always_inline)) inline
CORVINA_AVX2 f32x8 load8(const float* p) noexcept {
  f32x8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
CORVINA_AVX2 f32x8 splat8(float x) noexcept { return f32x8{x, x, x, x, x, x, x, x}; }
CORVINA_AVX2 f32x8 select8(i32x8 m, f32x8 yes, f32x8 no) noexcept { return m ? yes : no; }
#undef CORVINA_AVX2

// Two groups side by side in eight lanes: the same operations lane by lane,
// and each frame still adds the lower group before the upper one.
__attribute__((target("avx2"))) void add_group_pair_avx2(PartialBank b, std::size_t at, f32x4* acc,
                                                         std::size_t n) noexcept {
  const f32x8 amplitude = load8(b.amplitude + at);
  const f32x8 increment = load8(b.increment + at);
  const f32x8 decay = load8(b.decay + at);
  const i32x8 audible = amplitude != 0.0f;
  f32x8 phase = load8(b.phase + at);
  f32x8 level = load8(b.level + at);
  const f32x8 half = splat8(0.5f), quarter = splat8(0.25f), one = splat8(1.0f), zero = splat8(0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    // fast_sine::sin_turns, eight lanes wide.
    f32x8 t = select8(phase >= half, phase - one, phase);
    t = select8(t > quarter, half - t, t);
    t = select8(t < -quarter, -half - t, t);
    const f32x8 y = t * splat8(6.28318530717958647693f);
    const f32x8 y2 = y * y;
    f32x8 p = y2 * splat8(float(-1.0 / 1307674368000.0)) + splat8(float(1.0 / 6227020800.0));
    p = p * y2 + splat8(float(-1.0 / 39916800.0));
    p = p * y2 + splat8(float(1.0 / 362880.0));
    p = p * y2 + splat8(float(-1.0 / 5040.0));
    p = p * y2 + splat8(float(1.0 / 120.0));
    p = p * y2 + splat8(float(-1.0 / 6.0));
    const f32x8 sine = y + y * y2 * p;
    const f32x8 term = sine * amplitude * level;
    f32x4 lower, upper;
    std::memcpy(&lower, &term, sizeof lower);
    std::memcpy(&upper, reinterpret_cast<const char*>(&term) + sizeof lower, sizeof upper);
    acc[i] += lower;
    acc[i] += upper;
    f32x8 next = phase + increment;
    next = select8(next >= one, next - one, next);
    f32x8 decayed = level * decay;
    decayed = select8(decayed < splat8(1e-9f), zero, decayed);
    phase = select8(audible, next, phase);
    level = select8(audible, decayed, level);
  }
  std::memcpy(b.phase + at, &phase, sizeof phase);
  std::memcpy(b.level + at, &level, sizeof level);
}

void add_partials_avx2(PartialBank b, std::size_t groups, f32x4* acc, std::size_t n) noexcept {
  std::size_t g = 0;
  for (; g + 2 <= groups; g += 2) add_group_pair_avx2(b, 4 * g, acc, n);
  if (g < groups) add_group_sse2(b, 4 * g, acc, n);
}

}  // namespace

bool kernel_path_supported(KernelPath path) noexcept {
  switch (path) {
    case KernelPath::Sse2:
      return true;
    case KernelPath::Avx2:
      return __builtin_cpu_supports("avx2");
  }
  return false;
}

KernelPath default_kernel_path() noexcept {
  static const KernelPath chosen = kernel_path_supported(KernelPath::Avx2) ? KernelPath::Avx2 : KernelPath::Sse2;
  return chosen;
}

void add_partials(KernelPath path, PartialBank bank, std::size_t groups, f32x4* acc, std::size_t n) noexcept {
  if (path == KernelPath::Avx2) return add_partials_avx2(bank, groups, acc, n);
  add_partials_sse2(bank, groups, acc, n);
}

}  // namespace corvina::synth
