#pragma once
// One cell of a periodic waveform: c0 + c1 x + ... + c7 x^7 over the cell's
// local coordinate x in [0, 1].
#include <array>

namespace corvina::dsp {

struct CellPolynomial {
  std::array<double, 8> c{};
};

}  // namespace corvina::dsp
