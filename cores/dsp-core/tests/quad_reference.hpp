#pragma once
// Quad-precision (binary128, libquadmath) references for the certified
// enclosure tests: independent of the binary64 code they check.
#include <gtest/gtest.h>
#include <quadmath.h>

#include <string>

#include "dsp/interval/interval.hpp"

namespace corvina::dsp::testref {

using Quad = __float128;

inline std::string quad_text(Quad v) {
  char buf[64];
  quadmath_snprintf(buf, sizeof buf, "%.36Qg", v);
  return buf;
}

inline ::testing::AssertionResult contains(Interval iv, Quad v) {
  if (static_cast<Quad>(iv.lo) <= v && v <= static_cast<Quad>(iv.hi)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "[" << iv.lo << ", " << iv.hi << "] misses " << quad_text(v);
}

inline Quad quad_pi() { return acosq(static_cast<Quad>(-1)); }

}  // namespace corvina::dsp::testref
