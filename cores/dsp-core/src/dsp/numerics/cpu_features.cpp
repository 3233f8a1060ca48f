#include "dsp/numerics/cpu_features.hpp"

namespace corvina::dsp {

const CpuFeatures& cpu_features() noexcept {
  static const CpuFeatures detected = [] {
    __builtin_cpu_init();
    CpuFeatures f;
    f.avx = __builtin_cpu_supports("avx");
    f.avx2 = __builtin_cpu_supports("avx2");
    f.fma = __builtin_cpu_supports("fma");
    f.avx512f = __builtin_cpu_supports("avx512f");
    return f;
  }();
  return detected;
}

std::uint8_t cpu_has_avx2() noexcept { return cpu_features().avx2 ? 1 : 0; }

}  // namespace corvina::dsp
