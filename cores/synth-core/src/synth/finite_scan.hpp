#pragma once
// Finding the values that are not finite in long runs of input (wavetable
// frames, sample channels): a block of values is tested at once, as one
// test the compiler can run over vectors, and only a block that holds one
// is searched value by value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace corvina::synth {

// Any thread; no alloc. The index of the first value of `values` that is
// NaN or infinite, or values.size() when there is none.
inline std::size_t first_nonfinite(std::span<const float> values) noexcept {
  constexpr std::size_t kBlock = 64;
  constexpr std::uint32_t kExponent = 0x7f800000u;  // all ones: infinite or NaN
  const std::size_t n = values.size();
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    std::uint32_t bits[kBlock];
    std::memcpy(bits, values.data() + i, sizeof bits);
    std::uint32_t found = 0;
    for (std::size_t j = 0; j < kBlock; ++j) found |= static_cast<std::uint32_t>((bits[j] & kExponent) == kExponent);
    if (found != 0) break;
  }
  for (; i < n; ++i)
    if (!std::isfinite(values[i])) return i;
  return n;
}

}  // namespace corvina::synth
