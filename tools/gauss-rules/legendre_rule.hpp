#pragma once
// Gauss-Legendre rules on [0, 1] computed in binary128 (libquadmath) by
// Newton's method on the Legendre polynomial, and their binary64 brackets:
// the adjacent pair of doubles around each exact value, and the nearest
// double. Shared by the generator tool and the test that regenerates the
// checked-in tables.
#include <quadmath.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace corvina::gauss_rules {

using Quad = __float128;

struct QuadRule {
  std::vector<Quad> nodes;    // (1 + ξ_i) / 2, ascending
  std::vector<Quad> weights;  // w_i / 2
};

inline QuadRule legendre_rule(int n) {
  QuadRule rule;
  const Quad pi = acosq(static_cast<Quad>(-1));
  for (int i = n; i >= 1; --i) {  // i = n gives the smallest root
    Quad x = cosq(pi * (i - static_cast<Quad>(0.25)) / (n + static_cast<Quad>(0.5)));
    Quad derivative = 0;
    for (int iteration = 0; iteration < 100; ++iteration) {
      Quad p0 = 1, p1 = x;
      for (int k = 2; k <= n; ++k) {
        const Quad p2 = ((2 * k - 1) * x * p1 - (k - 1) * p0) / k;
        p0 = p1;
        p1 = p2;
      }
      derivative = n * (x * p1 - p0) / (x * x - 1);
      const Quad step = p1 / derivative;
      x -= step;
      if (fabsq(step) < static_cast<Quad>(1e-33)) break;
    }
    rule.nodes.push_back((1 + x) / 2);
    rule.weights.push_back(1 / ((1 - x * x) * derivative * derivative));  // (2 / (...)) / 2
  }
  return rule;
}

inline std::uint64_t bits(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

struct Bracket {
  std::uint64_t lo;
  std::uint64_t hi;
};

// The two adjacent doubles around q; refuses values too close to a double
// for binary128 to tell the side.
inline Bracket bracket(Quad q) {
  const double d = static_cast<double>(q);
  const Quad gap = q - static_cast<Quad>(d);
  if (fabsq(gap) <= fabsq(q) * static_cast<Quad>(0x1p-100)) throw std::runtime_error("value too close to a double");
  const double other = gap > 0 ? __builtin_nextafter(d, 2.0) : __builtin_nextafter(d, -2.0);
  return gap > 0 ? Bracket{bits(d), bits(other)} : Bracket{bits(other), bits(d)};
}

}  // namespace corvina::gauss_rules
