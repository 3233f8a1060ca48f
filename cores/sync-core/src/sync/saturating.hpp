#pragma once
// Saturating integer arithmetic and the one float-to-integer conversion the
// system uses: NaN gives 0, values beyond the target's range saturate.
// (A plain static_cast of an out-of-range float is undefined behaviour.)
#include <cmath>
#include <concepts>
#include <limits>
#include <type_traits>
#include <utility>

namespace corvina::sync {

template <std::integral T, std::floating_point F>
constexpr T sat_cast(F value) noexcept {
  if (value != value) return T{0};
  constexpr F lo = static_cast<F>(std::numeric_limits<T>::min());
  // max()+1 is a power of two and exact in every float format.
  constexpr F hi_exclusive = static_cast<F>(std::numeric_limits<T>::max() / 2 + 1) * F(2);
  if (value <= lo) return std::numeric_limits<T>::min();
  if (value >= hi_exclusive) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

// Integer to integer, clamping to the target's range.
template <std::integral T, std::integral S>
constexpr T sat_cast(S value) noexcept {
  if (std::cmp_less(value, std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (std::cmp_greater(value, std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

template <std::integral T>
constexpr T sat_add(T a, T b) noexcept {
  T out;
  if (__builtin_add_overflow(a, b, &out)) {
    if constexpr (std::is_signed_v<T>) return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    return std::numeric_limits<T>::max();
  }
  return out;
}

template <std::integral T>
constexpr T sat_sub(T a, T b) noexcept {
  T out;
  if (__builtin_sub_overflow(a, b, &out)) {
    if constexpr (std::is_signed_v<T>) return b > 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    return T{0};
  }
  return out;
}

template <std::integral T>
constexpr T sat_mul(T a, T b) noexcept {
  T out;
  if (__builtin_mul_overflow(a, b, &out)) {
    if constexpr (std::is_signed_v<T>) return ((a < 0) != (b < 0)) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    return std::numeric_limits<T>::max();
  }
  return out;
}

}  // namespace corvina::sync
