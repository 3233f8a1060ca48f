#pragma once
// Sine, saw, pulse and triangle with polyBLEP smoothing at the edges.
// The owner sets increment, pulse width and leak; the oscillator only steps.
#include <cmath>
#include <cstdint>

namespace corvina::synth {

enum class OscillatorShape : std::uint8_t { Sine = 0, Saw = 1, Pulse = 2, Triangle = 3 };

struct BandlimitedOscillator {
  float rate = 48000.0f;
  float phase = 0.0f;       // 0 <= phase < 1
  float increment = 0.0f;   // frequency / rate
  float pulse_width = 0.5f;
  float integrator = 0.0f;  // triangle state, kept within ±2
  float leak = 0.999f;
  OscillatorShape shape = OscillatorShape::Sine;

  // Audio thread; no alloc, no lock. Always within −1..1.
  float next_sample() noexcept;
};

// The increment and the triangle's leak for frequency `f` (non-finite: 440,
// below 0: 0, above 0.45 · rate: that limit). Audio thread; no alloc, no lock.
inline void set_legacy_frequency(BandlimitedOscillator& osc, float f) noexcept {
  if (!std::isfinite(f)) f = 440.0f;
  if (f < 0.0f) f = 0.0f;
  const float limit = 0.45f * osc.rate;
  osc.increment = (f < limit ? f : limit) / osc.rate;
  const float floor_leak = 1.0f / (osc.rate * 0.15f);
  const float edge = osc.increment * 0.25f;
  osc.leak = 1.0f - (edge > floor_leak ? edge : floor_leak);
}

// Two-sample polynomial step correction: non-zero only within one increment
// of a discontinuity at phase 0.
float poly_blep(float t, float dt) noexcept;

}  // namespace corvina::synth
