/*
 * Detects four processor features once, in a function-local static, and masks them with a cap that
 * can be lowered only until that detection has run.
 */
#include "dsp/numerics/cpu_features.hpp"

#include <atomic>

namespace corvina::dsp {
namespace {

CpuFeatures allowed{true, true, true, true};
std::atomic<bool> detected_once{false};

}  // namespace

const CpuFeatures& cpu_features() noexcept {
  static const CpuFeatures detected = [] {
    __builtin_cpu_init();
    CpuFeatures f;
    f.avx = allowed.avx && __builtin_cpu_supports("avx");
    f.avx2 = allowed.avx2 && __builtin_cpu_supports("avx2");
    f.fma = allowed.fma && __builtin_cpu_supports("fma");
    f.avx512f = allowed.avx512f && __builtin_cpu_supports("avx512f");
    detected_once.store(true, std::memory_order_release);
    return f;
  }();
  return detected;
}

bool restrict_cpu_features(const CpuFeatures& cap) noexcept {
  if (detected_once.load(std::memory_order_acquire)) return false;
  // A plain write, so it must be finished before another thread can make the first cpu_features()
  // call, which reads it.
  allowed = cap;
  return true;
}

std::uint8_t cpu_has_avx2() noexcept { return cpu_features().avx2 ? 1 : 0; }

}  // namespace corvina::dsp
