#pragma once
// One cell of a periodic waveform: c0 + c1 x + ... + c7 x^7 over the cell's
// local coordinate x in [0, 1].
#include <array>

#include "dsp/interval/interval.hpp"

namespace corvina::dsp {

struct CellPolynomial {
  std::array<double, 8> c{};

  // Encloses the polynomial over x in [a, b] by interval Horner (a NaN
  // coefficient counts as the whole line).
  static Interval range(const CellPolynomial& cell, double a, double b) noexcept;
};

}  // namespace corvina::dsp
