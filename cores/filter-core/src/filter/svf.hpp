#pragma once
// Trapezoidal-integrator (topology-preserving) two-pole state-variable
// filter, binary32 and binary64. Plain values owned by their user: no heap,
// one thread at a time. Coefficients follow
//   g = tan(π·cutoff/rate), a1 = 1/(1 + g(g + k)), a2 = g·a1, a3 = g·a2,
// and the tangent is recomputed only when the cutoff changes.
#include <cstdint>

namespace corvina::filter {

// The three outputs of one tick.
template <typename F>
struct SvfOutputs {
  F low;
  F band;
  F high;
};

enum class SvfMode : std::uint8_t { Lowpass = 0, Bandpass = 1, Highpass = 2 };

// The tick on either form: d = x − ic2; band = a1·ic1 + a2·d;
// low = ic2 + a2·ic1 + a3·d; both integrators advance; high = x − k·band − low.
// Always inlined: a call per sample costs as much as the tick.
template <typename F, typename S>
[[gnu::always_inline]] inline SvfOutputs<F> svf_tick(S& s, F x) noexcept {
  const F d = x - s.ic2;
  const F band = s.a1 * s.ic1 + s.a2 * d;
  const F low = s.ic2 + s.a2 * s.ic1 + s.a3 * d;
  s.ic1 = F(2) * band - s.ic1;
  s.ic2 = F(2) * low - s.ic2;
  return {low, band, x - s.k * band - low};
}

struct Svf32 {
  float rate = 48000.0f;
  float g = 0.0f;
  float cutoff = 1000.0f;
  float k = 2.0f;
  float a1 = 0.0f;
  float a2 = 0.0f;
  float a3 = 0.0f;
  float ic1 = 0.0f;
  float ic2 = 0.0f;
  SvfMode mode = SvfMode::Lowpass;

  // any thread; no alloc. Non-finite rate → 48000, else at least 8000;
  // cutoff 1000 Hz, k 2, states 0, lowpass.
  static Svf32 make(float rate) noexcept;

  // audio thread; no alloc, no lock. Q non-finite → 1, clamped 0.25..32;
  // cutoff non-finite → 1000, clamped 20..0.45·rate. Nothing is written when
  // both match what is stored.
  void set_cutoff_q(float cutoff_hz, float q) noexcept;
  // As set_cutoff_q with k = 2 − 1.9·resonance (resonance non-finite → 0,
  // clamped 0..1).
  void set_cutoff_resonance(float cutoff_hz, float resonance) noexcept;

  // audio thread; no alloc, no lock. One sample through both integrators.
  SvfOutputs<float> tick(float x) noexcept { return svf_tick<float>(*this, x); }
  // The output `mode` names.
  float process(float x) noexcept {
    const SvfOutputs<float> o = tick(x);
    return mode == SvfMode::Lowpass ? o.low : (mode == SvfMode::Bandpass ? o.band : o.high);
  }
  void reset() noexcept {
    ic1 = 0.0f;
    ic2 = 0.0f;
  }
};

struct Svf64 {
  double rate = 48000.0;
  double cutoff = 1000.0;
  double k = 1.0;
  double g = 0.0;
  double a1 = 0.0;
  double a2 = 0.0;
  double a3 = 0.0;
  double ic1 = 0.0;
  double ic2 = 0.0;

  // any thread; no alloc. The binary32 form's rate rule, widened; k 1.
  static Svf64 make(float rate) noexcept;

  // audio thread; no alloc, no lock. The binary32 form's laws in binary64.
  void set_cutoff_q(double cutoff_hz, double q) noexcept;
  // For binary32 controls: replacement and the Q clamp in binary32, the
  // rest in binary64.
  void set_cutoff_q32(float cutoff_hz, float q) noexcept;

  SvfOutputs<double> tick(double x) noexcept { return svf_tick<double>(*this, x); }
  void reset() noexcept {
    ic1 = 0.0;
    ic2 = 0.0;
  }
};

}  // namespace corvina::filter
