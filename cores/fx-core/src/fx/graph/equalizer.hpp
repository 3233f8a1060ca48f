#pragma once
// One stereo second-order section in direct form I, binary64, with the Audio
// EQ Cookbook coefficients (quality form of the bandwidth).
#include <array>

#include "fx/graph/document.hpp"

namespace corvina::fx {

struct EqSection {
  struct State {
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
  };
  State left{};
  State right{};
  double rate = 48000.0;
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double frequency = 1000.0;
  double gain = 0.0;
  double q = 0.707;
  EqBandKind shape = EqBandKind::peak;

  // any thread; no alloc, no lock
  EqSection(double frequency, double gain, double q, EqBandKind shape, float rate) noexcept;
  // Recomputes the coefficients only when a sanitised value or the shape
  // changed; the states are kept. audio thread; no alloc, no lock
  void apply_parameters(double frequency, double gain, double q, EqBandKind shape) noexcept;
  void process(float& l, float& r) noexcept;
  void reset() noexcept {
    left = {};
    right = {};
  }
  bool is_silent() const noexcept {
    return left.x1 == 0.0 && left.x2 == 0.0 && left.y1 == 0.0 && left.y2 == 0.0 && right.x1 == 0.0 &&
           right.x2 == 0.0 && right.y1 == 0.0 && right.y2 == 0.0;
  }

 private:
  void compute() noexcept;
};

}  // namespace corvina::fx
