#pragma once
// static_cast<float>(std::sin(x)), bit for bit, without a library call in
// almost every case. A double sine with a proven error bound is rounded to
// binary32 only when the whole interval that holds both it and the
// library's sine rounds to one float (rounding is monotonic, so the two
// ends agreeing is enough); otherwise std::sin decides. Any thread; no
// alloc, no lock.
//
// The bound: Cody–Waite reduction by π/2 in three 33-bit pieces (exact
// products and first difference for |x| ≤ 2^16) leaves r with relative
// error below 2^-51 while |r| ≥ 2^-30; the Taylor series of sin through
// r^17 and of cos through r^16 on |r| ≤ 0.786 err below 2^-53 and their
// Horner roundings below 2^-51; the library is taken as within 2 ulp. All
// together stay below 2^-49 |sin x|; the interval tested is |s| · 2^-44 on
// each side, which covers that and the rounding of its own ends. Arguments
// outside those ranges, NaN and infinities go to std::sin.
#include <cstddef>

#include "synth/simd_level.hpp"

namespace corvina::synth::rounded_sine {

float of(double x) noexcept;

// out[i] = of(x[i]) for i < n, `path` lanes at a time (a path the host
// lacks is fatal).
void fill(SimdLevel path, const double* x, float* out, std::size_t n) noexcept;
// The widest path this host runs, chosen once at load.
SimdLevel host_path() noexcept;
bool path_supported(SimdLevel path) noexcept;

}  // namespace corvina::synth::rounded_sine
