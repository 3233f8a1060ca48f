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

// One frame of a group's phases and decays; partials without amplitude hold.
template <typename V, typename M>
[[gnu::always_inline]] inline void step_partials(V& phase, V& level, const V increment, const V decay,
                                                 const M audible) noexcept {
  const V zero{};
  V next = phase + increment;
  next = next >= 1.0f ? next - 1.0f : next;
  V decayed = level * decay;
  decayed = decayed < 1e-9f ? zero : decayed;
  phase = audible ? next : phase;
  level = audible ? decayed : level;
}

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
    step_partials(phase, level, increment, decay, audible);
  }
  std::memcpy(b.phase + at, &phase, sizeof(V));
  std::memcpy(b.level + at, &level, sizeof(V));
}

// Four frames of G groups (4·G lanes each, frame after frame) packed into
// whole vectors.
template <std::size_t G>
[[gnu::always_inline]] inline void pack_frames(const f32x16 (&f)[4], f32x16 (&out)[G]) noexcept {
  if constexpr (G == 1) {
    const f32x16 a = __builtin_shufflevector(f[0], f[1], 0, 1, 2, 3, 16, 17, 18, 19, 0, 1, 2, 3, 16, 17, 18, 19);
    const f32x16 b = __builtin_shufflevector(f[2], f[3], 0, 1, 2, 3, 16, 17, 18, 19, 0, 1, 2, 3, 16, 17, 18, 19);
    out[0] = __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
  } else if constexpr (G == 2) {
    out[0] = __builtin_shufflevector(f[0], f[1], 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
    out[1] = __builtin_shufflevector(f[2], f[3], 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
  } else {
    static_assert(G == 3);
    out[0] = __builtin_shufflevector(f[0], f[1], 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18, 19);
    out[1] = __builtin_shufflevector(f[1], f[2], 4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18, 19, 20, 21, 22, 23);
    out[2] = __builtin_shufflevector(f[2], f[3], 8, 9, 10, 11, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27);
  }
}
// One group in eight lanes: two frames a vector.
template <std::size_t G>
[[gnu::always_inline]] inline void pack_frames(const f32x4 (&f)[4], f32x8 (&out)[2]) noexcept {
  static_assert(G == 1);
  out[0] = __builtin_shufflevector(f[0], f[1], 0, 1, 2, 3, 4, 5, 6, 7);
  out[1] = __builtin_shufflevector(f[2], f[3], 0, 1, 2, 3, 4, 5, 6, 7);
}

// Lane by lane what add_groups_wide<S, G> does, for groups that would leave
// lanes of V idle: the phases and levels (in S) still step a frame at a time,
// but the sines and products run on four frames packed into whole vectors V
// with every lane in use. Each frame adds its groups into acc in order.
// Whole packs of four frames only; returns how many frames it did, the rest
// are left to the caller.
template <typename S, typename V, std::size_t G>
[[gnu::always_inline]] inline std::size_t add_groups_packed(PartialBank b, std::size_t at, f32x4* acc,
                                                            std::size_t n) noexcept {
  constexpr std::size_t kPacks = 4 * G / (sizeof(V) / sizeof(f32x4));
  S amplitude, increment, decay, phase, level;
  std::memcpy(&amplitude, b.amplitude + at, sizeof amplitude);
  std::memcpy(&increment, b.increment + at, sizeof increment);
  std::memcpy(&decay, b.decay + at, sizeof decay);
  std::memcpy(&phase, b.phase + at, sizeof phase);
  std::memcpy(&level, b.level + at, sizeof level);
  const S zero{};
  const auto audible = amplitude != zero;
  V amplitudes[kPacks];
  pack_frames<G>({amplitude, amplitude, amplitude, amplitude}, amplitudes);
  const std::size_t whole = n & ~std::size_t{3};
  for (std::size_t i = 0; i < whole; i += 4) {
    S phases[4], levels[4];
#pragma GCC unroll 4
    for (std::size_t r = 0; r < 4; ++r) {
      phases[r] = phase;
      levels[r] = level;
      step_partials(phase, level, increment, decay, audible);
    }
    V packed_phase[kPacks], packed_level[kPacks];
    pack_frames<G>(phases, packed_phase);
    pack_frames<G>(levels, packed_level);
    // The packs in a row are the frames' groups in order: group g of frame r
    // is quad G·r + g.
    alignas(64) float terms[16 * G];
#pragma GCC unroll 4
    for (std::size_t d = 0; d < kPacks; ++d) {
      const V term = fast_sine::sin_turns_lanes(packed_phase[d]) * amplitudes[d] * packed_level[d];
      std::memcpy(terms + d * (sizeof(V) / sizeof(float)), &term, sizeof term);
    }
#pragma GCC unroll 4
    for (std::size_t r = 0; r < 4; ++r) {
      f32x4 sum = acc[i + r];
#pragma GCC unroll 4
      for (std::size_t g = 0; g < G; ++g) sum += fast_sine::load(terms + 4 * (G * r + g));
      acc[i + r] = sum;
    }
  }
  std::memcpy(b.phase + at, &phase, sizeof phase);
  std::memcpy(b.level + at, &level, sizeof level);
  return whole;
}

__attribute__((target("avx2"))) void add_partials_avx2(PartialBank b, std::size_t groups, f32x4* acc,
                                                      std::size_t n) noexcept {
  std::size_t g = 0;
  for (; g + 2 <= groups; g += 2) add_groups_wide<f32x8, 2>(b, 4 * g, acc, n);
  if (g < groups) {
    const std::size_t packed = add_groups_packed<f32x4, f32x8, 1>(b, 4 * g, acc, n);
    add_group_sse2(b, 4 * g, acc + packed, n - packed);
  }
}

// Up to four groups a pass; the bank holds whole blocks of sixteen slots.
__attribute__((target("avx512f"))) void add_partials_avx512(PartialBank b, std::size_t groups, f32x4* acc,
                                                           std::size_t n) noexcept {
  for (std::size_t g = 0; g < groups; g += 4) {
    std::size_t packed = 0;
    switch (groups - g) {
      case 1:
        packed = add_groups_packed<f32x16, f32x16, 1>(b, 4 * g, acc, n);
        add_groups_wide<f32x4, 1>(b, 4 * g, acc + packed, n - packed);
        break;
      case 2:
        packed = add_groups_packed<f32x16, f32x16, 2>(b, 4 * g, acc, n);
        add_groups_wide<f32x8, 2>(b, 4 * g, acc + packed, n - packed);
        break;
      case 3:
        packed = add_groups_packed<f32x16, f32x16, 3>(b, 4 * g, acc, n);
        add_groups_wide<f32x16, 3>(b, 4 * g, acc + packed, n - packed);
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
