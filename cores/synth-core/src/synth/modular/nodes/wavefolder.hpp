#pragma once
// The wavefolder: a period-4 triangle fold with first-order antiderivative
// anti-aliasing (the exact mean of the fold between consecutive arguments),
// so the folded signal lags half a sample and the dry signal is averaged to
// match. Audio thread; no alloc, no lock.
#include <span>

namespace corvina::synth {

namespace wavefolder {
// The period-4 triangle fold and its antiderivative over |v|.
double fold(double u) noexcept;
double fold_antiderivative(double a) noexcept;
// The mean of the fold over the segment between p and u (f(u) when equal).
double averaged_fold(double p, double u) noexcept;
// Controls 0..3 plus inputs 1..4; controls 4 and 5 unchanged.
void effective_controls(std::span<const float> controls, std::span<const float> inputs, float out[6]) noexcept;
}  // namespace wavefolder

class WavefolderNode {
 public:
  // Inputs 6, controls 6 or more, outputs 4.
  void render(std::span<const float> inputs, std::span<const float> controls, std::span<float> outputs) noexcept;
  void clear() noexcept;

 private:
  float controls_[6] = {2.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f};
  double previous_x_ = 0.0;
  double previous_u_ = 0.0;
  bool gate_ = false;
};

}  // namespace corvina::synth
