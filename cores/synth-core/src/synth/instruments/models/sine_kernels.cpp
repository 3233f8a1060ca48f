// The lane helpers shared with the wider paths take and return wide vectors;
// they are always inlined into a caller of their own target, so no call
// ever passes one.
#pragma GCC diagnostic ignored "-Wpsabi"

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
typedef float f32x16 __attribute__((vector_size(64)));

// G groups side by side in one vector of 4·G lanes (or more: the lanes past
// the G groups are computed and dropped): the same operations lane by lane,
// and each frame still adds the groups into acc in order.
// With First the sums start from 0 here rather than from acc.
template <typename V, std::size_t G, bool First = false>
[[gnu::always_inline]] inline void add_groups_wide(PartialBank b, std::size_t at, f32x4* acc, std::size_t n) noexcept {
  static_assert(4 * G <= sizeof(V) / sizeof(float));
  V amplitude, increment, decay, phase, level;
  std::memcpy(&amplitude, b.amplitude + at, sizeof(V));
  std::memcpy(&increment, b.increment + at, sizeof(V));
  std::memcpy(&decay, b.decay + at, sizeof(V));
  std::memcpy(&phase, b.phase + at, sizeof(V));
  std::memcpy(&level, b.level + at, sizeof(V));
  const V zero{};
  const auto audible = amplitude != zero;
  for (std::size_t i = 0; i < n; ++i) {
    const V term = fast_sine::sin_turns_lanes(phase) * amplitude * level;
    f32x4 sum = First ? fast_sine::splat(0.0f) : acc[i];
    for (std::size_t g = 0; g < G; ++g) {
      f32x4 part;
      std::memcpy(&part, reinterpret_cast<const char*>(&term) + g * sizeof part, sizeof part);
      sum += part;
    }
    acc[i] = sum;
    V next = phase + increment;
    next = next >= 1.0f ? next - 1.0f : next;
    V decayed = level * decay;
    decayed = decayed < 1e-9f ? zero : decayed;
    phase = audible ? next : phase;
    level = audible ? decayed : level;
  }
  std::memcpy(b.phase + at, &phase, sizeof(V));
  std::memcpy(b.level + at, &level, sizeof(V));
}

__attribute__((target("avx2"))) void add_partials_avx2(PartialBank b, std::size_t groups, f32x4* acc,
                                                      std::size_t n) noexcept {
  std::size_t g = 0;
  for (; g + 2 <= groups; g += 2) add_groups_wide<f32x8, 2>(b, 4 * g, acc, n);
  if (g < groups) add_group_sse2(b, 4 * g, acc, n);
}

// Up to four groups a pass; the bank holds whole blocks of sixteen slots.
__attribute__((target("avx512f"))) void add_partials_avx512(PartialBank b, std::size_t groups, f32x4* acc,
                                                           std::size_t n) noexcept {
  for (std::size_t g = 0; g < groups; g += 4) {
    switch (groups - g) {
      case 1:
        add_groups_wide<f32x4, 1>(b, 4 * g, acc, n);
        break;
      case 2:
        add_groups_wide<f32x8, 2>(b, 4 * g, acc, n);
        break;
      case 3:
        if (g == 0) {
          add_groups_wide<f32x16, 3, true>(b, 0, acc, n);
        } else {
          add_groups_wide<f32x16, 3>(b, 4 * g, acc, n);
        }
        break;
      default:
        if (g == 0) {
          add_groups_wide<f32x16, 4, true>(b, 0, acc, n);
        } else {
          add_groups_wide<f32x16, 4>(b, 4 * g, acc, n);
        }
        break;
    }
  }
}

}  // namespace

bool kernel_path_supported(KernelPath path) noexcept {
  switch (path) {
    case KernelPath::Sse2:
      return true;
    case KernelPath::Avx2:
      return __builtin_cpu_supports("avx2");
    case KernelPath::Avx512:
      return __builtin_cpu_supports("avx512f");
  }
  return false;
}

KernelPath default_kernel_path() noexcept {
  static const KernelPath chosen = kernel_path_supported(KernelPath::Avx512) ? KernelPath::Avx512
                                   : kernel_path_supported(KernelPath::Avx2) ? KernelPath::Avx2
                                                                             : KernelPath::Sse2;
  return chosen;
}

void add_partials(KernelPath path, PartialBank bank, std::size_t groups, f32x4* acc, std::size_t n) noexcept {
  if (path == KernelPath::Avx512) return add_partials_avx512(bank, groups, acc, n);
  if (path == KernelPath::Avx2) return add_partials_avx2(bank, groups, acc, n);
  add_partials_sse2(bank, groups, acc, n);
}

}  // namespace corvina::synth
