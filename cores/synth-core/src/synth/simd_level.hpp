#pragma once
// The vector width a kernel was chosen for, once per table or overlay: the
// byte is stored, so its values are fixed.
#include <cstdint>

namespace corvina::synth {

// 0: scalar over 128-bit registers (the x86-64 baseline), 1: 256-bit (AVX,
// four binary64 lanes), 2: 512-bit (AVX-512F, eight binary64 lanes).
enum class SimdLevel : std::uint8_t { Scalar = 0, Wide256 = 1, Wide512 = 2 };

}  // namespace corvina::synth
