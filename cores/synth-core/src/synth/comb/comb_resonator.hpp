#pragma once
// The comb resonator: a tuned feedback delay (whole delay N plus a linear
// interpolation weight A) with a one-pole damping filter in the loop. The
// design puts the loop's total phase at the fundamental on a whole turn
// (positive feedback) or half a turn (negative feedback: odd harmonics), and
// in the decay modes picks the feedback so the fundamental falls 60 dB over
// the decay target. Audio thread for configure/render; no alloc, no lock.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "synth/node_kind.hpp"
#include "synth/tuning.hpp"

namespace corvina::synth {

struct CombLayout {
  double rate = 48000.0;
  std::size_t capacity = 0;  // history cells
  std::uint16_t minimum_frequency_hz = 20;
};

// Frequency, feedback, damping, decay target, excitation gain, output gain,
// mix: non-finite values take their defaults, then every value is clamped.
struct CombControls {
  std::array<double, 7> values{};
  double fundamental() const noexcept { return values[0]; }
  // any thread; fatal "min > max, or either was NaN" when rate / 8 is below
  // the minimum frequency.
  static CombControls clamp(std::span<const double, 7> raw, const CombLayout& layout) noexcept;
};

struct CombDesign {
  double rate = 48000.0;
  double requested = 440.0;
  double fundamental = 440.0;
  std::uint64_t whole = 0;  // N
  double weight = 0.0;      // A
  double feedback = 0.0;
  double damping = 0.0;
  double decay_ms = 1000.0;
  double decay_factor = 1.0;  // e^(−λ)
  double unclamped_feedback = 0.0;
  bool limited = false;
  static CombDesign compute(const CombControls& c, double requested, const CombLayout& layout,
                            CombResonatorMode mode) noexcept;
};

class CombResonatorNode {
 public:
  // Control thread; allocates the zeroed history.
  static CombResonatorNode prepare(const CombLayout& layout, CombResonatorMode mode);
  void configure(std::span<const float> inputs, std::span<const float> controls) noexcept;
  // Inputs 9, controls 9, outputs 10.
  void render(std::span<const float> inputs, std::span<const float> controls, std::span<float> outputs) noexcept;
  void clear() noexcept;
  void copy_state(const CombResonatorNode& source) noexcept;
  const CombDesign& design() const noexcept { return design_; }

 private:
  TuningCache32 tuning_;
  CombLayout layout_;
  std::vector<double> history_;
  std::size_t write_ = 0;
  std::size_t filled_ = 0;
  CombControls controls_{};
  double damping_state_ = 0.0;
  CombDesign design_{};
  CombResonatorMode mode_ = CombResonatorMode::Feedback;
  bool gate_ = false;
};

}  // namespace corvina::synth
