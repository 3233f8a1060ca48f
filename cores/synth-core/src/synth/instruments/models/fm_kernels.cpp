#include "synth/instruments/models/fm_kernels.hpp"

#include <cstring>
#include <numbers>

#include "synth/instruments/models/fast_sine.hpp"

namespace corvina::synth {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

inline float scalar_frame(double phase, float modulation, float level, float amplitude) noexcept {
  return static_cast<float>(fast_sine::sin(kTwoPi * phase + static_cast<double>(modulation))) * level * amplitude;
}

// fast_sine::sin lane by lane: branches become selects, the operations and
// their order stay as they are.
#define CORVINA_FM_LANES(NAME, TARGET, WIDTH)                                                                   \
  typedef double NAME##_f64 __attribute__((vector_size(8 * WIDTH)));                                           \
  typedef float NAME##_f32 __attribute__((vector_size(4 * WIDTH)));                                            \
  typedef long long NAME##_i64 __attribute__((vector_size(8 * WIDTH)));                                        \
  TARGET void NAME(const double* phase, const float* modulation, const float* level, float amplitude,          \
                   float* out, std::size_t n) noexcept {                                                       \
    using F64 = NAME##_f64;                                                                                    \
    using F32 = NAME##_f32;                                                                                    \
    using I64 = NAME##_i64;                                                                                    \
    const F64 zero = F64{};                                                                                    \
    const F64 inv_two_pi = zero + 0.15915494309189533577, two_pi = zero + kTwoPi;                            \
    const F64 round = zero + 6755399441055744.0, huge = zero + 1e15;                                           \
    std::size_t i = 0;                                                                                         \
    for (; i + WIDTH <= n; i += WIDTH) {                                                                       \
      F64 p, m;                                                                                                \
      F32 mf, lf;                                                                                              \
      std::memcpy(&p, phase + i, sizeof p);                                                                    \
      std::memcpy(&mf, modulation + i, sizeof mf);                                                             \
      std::memcpy(&lf, level + i, sizeof lf);                                                                  \
      m = __builtin_convertvector(mf, F64);                                                                    \
      const F64 x = two_pi * p + m;                                                                            \
      const F64 t0 = x * inv_two_pi;                                                                           \
      const I64 usable = (t0 > -huge) & (t0 < huge);                                                           \
      F64 t = t0 - ((t0 + round) - round);                                                                     \
      t = (t > 0.25) ? 0.5 - t : t;                                                                            \
      t = (t < -0.25) ? -0.5 - t : t;                                                                          \
      const F64 y = t * two_pi;                                                                                \
      const F64 y2 = y * y; /* fast_sine::detail::odd_series, written out in the target */                     \
      F64 q = y2 * (-1.0 / 1307674368000.0) + (1.0 / 6227020800.0);                                            \
      q = q * y2 + (-1.0 / 39916800.0);                                                                        \
      q = q * y2 + (1.0 / 362880.0);                                                                           \
      q = q * y2 + (-1.0 / 5040.0);                                                                            \
      q = q * y2 + (1.0 / 120.0);                                                                              \
      q = q * y2 + (-1.0 / 6.0);                                                                               \
      const F64 s = y + y * y2 * q;                                                                            \
      const F64 r = usable ? s : ((t0 != t0) ? t0 : zero);                                                     \
      const F32 o = __builtin_convertvector(r, F32) * lf * amplitude;                                          \
      std::memcpy(out + i, &o, sizeof o);                                                                      \
    }                                                                                                          \
    for (; i < n; ++i) out[i] = scalar_frame(phase[i], modulation[i], level[i], amplitude);                   \
  }

CORVINA_FM_LANES(fm_frames_sse2, , 2)
CORVINA_FM_LANES(fm_frames_avx2, __attribute__((target("avx2"))), 4)
#undef CORVINA_FM_LANES

}  // namespace

void fm_operator_frames(KernelPath path, const double* phase, const float* modulation, const float* level,
                        float amplitude, float* out, std::size_t n) noexcept {
  if (path == KernelPath::Avx2) return fm_frames_avx2(phase, modulation, level, amplitude, out, n);
  fm_frames_sse2(phase, modulation, level, amplitude, out, n);
}

}  // namespace corvina::synth
