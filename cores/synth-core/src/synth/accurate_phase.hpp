#pragma once
// The accurate oscillator phase: a double-double phase counted in Hz-samples
// with the sample rate as its period, so one sample advances it by exactly the
// frequency. Waveforms are band-limited with polyBLEP corrections one step
// wide. Audio thread; no alloc, no lock. Needs a correctly rounded fma.
#include <cstdint>

#include "synth/node_kind.hpp"

namespace corvina::synth {

using Waveform = OscillatorWaveform;

// The largest binary64 below 1.
inline constexpr double kBelowOne = 0x1.fffffffffffffp-1;

struct PhaseRecord {
  double hi = 0.0;
  double lo = 0.0;
  double period = 1.0;
};

struct PhaseAdvance {
  bool wrapped = false;
  double crossing = 0.0;  // time of the boundary crossing within [0, fraction]
  std::int8_t direction = 0;
  double before = 0.0;
  double after = 0.0;
};

namespace phase_math {
struct Pair {
  double hi;
  double lo;
};
// Double-double sum with the branch-free two-sum throughout.
Pair sum(Pair a, Pair b) noexcept;
// hi + lo in periods: q + (fma(-q, P, hi) + lo) / P with q = hi / P.
double normalised(Pair x, double period) noexcept;
// x - k * period with the product formed exactly.
Pair minus_multiple(Pair x, double k, double period) noexcept;
}  // namespace phase_math

namespace CompensatedPhase {
// Audio thread; no alloc, no lock. Advances by step * fraction and reports a
// wrap, its sub-sample time and direction. fraction must be finite and >= 0.
PhaseAdvance advance(PhaseRecord& phase, double step, double fraction) noexcept;
}  // namespace CompensatedPhase

class AccuratePhase {
 public:
  // Control thread or audio thread; no alloc. rate: the node rate (8000 when
  // not finite, else at least 8000, floored in binary32).
  explicit AccuratePhase(float rate) noexcept;

  void set_phase(double x) noexcept;
  void set_phase_f32(float x) noexcept { set_phase(static_cast<double>(x)); }
  void set_frequency(double f) noexcept;
  void set_frequency_f32(float f) noexcept;
  void set_waveform(Waveform w) noexcept;
  void set_pulse_width(double w) noexcept { pulse_width_ = w; }
  // The waveform at the current phase, then one sample's advance.
  double sample() noexcept;
  // Band-limited pulse of width w at the current phase.
  double pulse(double w, double step) const noexcept;

  double rate() const noexcept { return rate_; }
  double frequency() const noexcept { return frequency_; }
  double step() const noexcept { return step_; }
  double leak() const noexcept { return leak_; }
  double triangle() const noexcept { return triangle_; }
  double pulse_width() const noexcept { return pulse_width_; }
  double normalised_phase() const noexcept;
  PhaseRecord& record() noexcept { return phase_; }
  const PhaseRecord& record() const noexcept { return phase_; }
  Waveform waveform() const noexcept { return waveform_; }

 private:
  void derive_triangle() noexcept;
  double edge_moved(double e, double k) const noexcept;  // e moved into [-0.5, 0.5]

  double rate_;
  PhaseRecord phase_;
  double frequency_;
  double step_;
  double pulse_width_ = 0.5;
  double triangle_ = -1.0;
  double triangle_compensation_ = 0.0;
  double leak_;
  Waveform waveform_ = Waveform::Sine;
};

}  // namespace corvina::synth
