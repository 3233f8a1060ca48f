/*
 * Reads and adjusts the calling thread's MXCSR, testing the rounding and denormal bits together
 * through one mask.
 */
#include "dsp/numerics/float_environment.hpp"

#include <xmmintrin.h>

#include "sync/fatal.hpp"

namespace corvina::dsp {

namespace {
constexpr std::uint32_t kDenormalsAreZero = 1u << 6;
constexpr std::uint32_t kRoundingControl = 3u << 13;
constexpr std::uint32_t kFlushToZero = 1u << 15;
constexpr std::uint32_t kNonDefault = kDenormalsAreZero | kRoundingControl | kFlushToZero;
}  // namespace

std::uint32_t current_mxcsr() noexcept { return _mm_getcsr(); }

bool float_environment_is_default() noexcept { return (current_mxcsr() & kNonDefault) == 0; }

bool float_environment_is_pristine() noexcept {
  // These six sticky bits record past exceptions, so ordinary arithmetic may set them: 0x1fa0,
  // with the inexact flag raised, still reduces to 0x1f80 and passes.
  constexpr std::uint32_t kStatusFlags = 0x3f;
  return (current_mxcsr() & ~kStatusFlags) == 0x1f80;
}

void set_default_float_environment() noexcept { _mm_setcsr(current_mxcsr() & ~kNonDefault); }

void ensure_default_float_environment(const char* text) noexcept { sync::ensure(float_environment_is_default(), text); }

}  // namespace corvina::dsp
