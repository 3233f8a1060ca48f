#pragma once
// The floating-point environment numeric code assumes: round to nearest, no
// flush-to-zero, no denormals-are-zero (the MXCSR of x86-64).
#include <cstdint>

namespace corvina::dsp {

// any thread; wait-free
std::uint32_t current_mxcsr() noexcept;
// Whether the calling thread runs with round-to-nearest, FTZ and DAZ off.
bool float_environment_is_default() noexcept;
// Stricter: also every exception masked (MXCSR 0x1f80 apart from the
// status flags), the state prepared wavetable geometry relies on.
bool float_environment_is_pristine() noexcept;
// Puts the calling thread into that environment, keeping its exception masks.
void set_default_float_environment() noexcept;
// Fatal with the given text unless the environment is the default one.
void ensure_default_float_environment(const char* text) noexcept;

}  // namespace corvina::dsp
