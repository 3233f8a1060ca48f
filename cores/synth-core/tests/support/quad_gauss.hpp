/*
 * Integrates functions over [0, 1] in quad precision: the constructor finds nodes and weights by
 * Newton's method, and unit_integral sums the weighted samples.
 */
#pragma once
// Binary128 references of the reconstruction tests: π, the degree-7
// Bernstein weights and 64-point Gauss-Legendre nodes and weights.
#include <quadmath.h>

#include <array>

namespace corvina::synth::testfix {

using Quad = __float128;

inline Quad qpi() {
  static const Quad pi = acosq(static_cast<Quad>(-1));
  return pi;
}

inline Quad bernstein(int i, Quad t) {
  static constexpr int kBinom7[] = {1, 7, 21, 35, 35, 21, 7, 1};
  return kBinom7[i] * powq(t, i) * powq(1 - t, 7 - i);
}

// Nodes and weights on [-1, 1].
struct GaussLegendre64 {
  std::array<Quad, 64> x{}, w{};
  GaussLegendre64() {
    for (int i = 0; i < 64; ++i) {
      // Cosine guess for root i of the degree-64 Legendre polynomial; i = 0 gives cos(0.75π /
      // 64.5), about 0.9993, and later roots descend towards -1.
      Quad z = cosq(qpi() * (i + static_cast<Quad>(0.75)) / (64 + static_cast<Quad>(0.5)));
      Quad dp = 0;
      for (int it = 0; it < 100; ++it) {
        Quad p0 = 1, p1 = z;
        for (int k = 2; k <= 64; ++k) {
          const Quad p2 = ((2 * k - 1) * z * p1 - (k - 1) * p0) / k;
          p0 = p1;
          p1 = p2;
        }
        // Here p1 and p0 hold degrees 64 and 63 at z, which yield the derivative without a second
        // recurrence.
        dp = 64 * (z * p1 - p0) / (z * z - 1);
        const Quad step = p1 / dp;
        z -= step;
        if (fabsq(step) < static_cast<Quad>(1e-33)) break;
      }
      x[i] = z;
      w[i] = 2 / ((1 - z * z) * dp * dp);
    }
  }

  // ∫_0^1 f(t) dt.
  template <typename F>
  Quad unit_integral(F&& f) const {
    Quad sum = 0;
    // Maps each node to [0, 1]; the final halving accounts for the shorter interval.
    for (int k = 0; k < 64; ++k) sum += w[k] * f((x[k] + 1) / 2);
    return sum / 2;
  }
};

}  // namespace corvina::synth::testfix
