#pragma once
// The process-wide processor feature cache: one detection on first use, then
// only reads. Kernels never ask the processor at call time; builders store
// the answer (a path byte) in the object they build.
#include <cstdint>

namespace corvina::dsp {

struct CpuFeatures {
  bool avx = false;
  bool avx2 = false;
  bool fma = false;
  bool avx512f = false;
};

// any thread; wait-free after the first call
const CpuFeatures& cpu_features() noexcept;

// Measurement of a smaller processor's paths: before the first
// cpu_features(), clears from the cache every feature `cap` clears, so that
// every builder stores the paths that processor would get. False (nothing
// changed) once the cache is filled. Main thread, before any other thread.
bool restrict_cpu_features(const CpuFeatures& cap) noexcept;

// 1 when the processor supports AVX2, else 0.
std::uint8_t cpu_has_avx2() noexcept;

// The vector-path byte a builder stores: 1 selects the AVX2 kernels.
inline std::uint8_t vector_path_byte() noexcept { return cpu_has_avx2(); }

}  // namespace corvina::dsp
