#pragma once
// Sine, saw, pulse and triangle with polyBLEP smoothing at the edges.
// The owner sets increment, pulse width and leak; the oscillator only steps.
#include <cmath>
#include <cstdint>
#include <numbers>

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
  [[gnu::always_inline]] float next_sample() noexcept;
  // next_sample() for an oscillator whose shape is Shape, for loops that
  // choose the shape once.
  template <OscillatorShape Shape>
  [[gnu::always_inline]] float next_sample_as() noexcept;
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
inline float poly_blep(float t, float dt) noexcept {
  if (t < dt) {
    const float x = t / dt;
    return 2.0f * x - x * x - 1.0f;
  }
  if (t > 1.0f - dt) {
    const float x = (t - 1.0f) / dt;
    return x * x + 2.0f * x + 1.0f;
  }
  return 0.0f;
}

namespace oscillator_detail {
inline float clamp_unit(float v) noexcept {
  if (v < -1.0f) return -1.0f;
  if (v > 1.0f) return 1.0f;
  return v;
}

inline float pulse_value(float t, float dt, float width) noexcept {
  float t2 = t - width;
  if (t2 < 0.0f) t2 += 1.0f;
  const float naive = t < width ? 1.0f : -1.0f;
  return naive + poly_blep(t, dt) - poly_blep(t2, dt);
}
}  // namespace oscillator_detail

// Inline: the voices call it twice a frame.
template <OscillatorShape Shape>
inline float BandlimitedOscillator::next_sample_as() noexcept {
  using oscillator_detail::clamp_unit;
  using oscillator_detail::pulse_value;
  const float t = phase;
  const float dt = increment;
  float value = 0.0f;
  if constexpr (Shape == OscillatorShape::Sine) {
    value = std::sin(2.0f * std::numbers::pi_v<float> * t);
  } else if constexpr (Shape == OscillatorShape::Saw) {
    value = (2.0f * t - 1.0f) - poly_blep(t, dt);
  } else if constexpr (Shape == OscillatorShape::Pulse) {
    value = pulse_value(t, dt, pulse_width);
  } else {
    float next = 4.0f * dt * pulse_value(t, dt, 0.5f) + leak * integrator;
    if (next < -2.0f) next = -2.0f;
    if (next > 2.0f) next = 2.0f;
    integrator = next;
    value = integrator;
  }
  float advanced = t + dt;
  if (advanced >= 1.0f) advanced -= 1.0f;
  phase = advanced;
  return clamp_unit(value);
}

inline float BandlimitedOscillator::next_sample() noexcept {
  switch (shape) {
    case OscillatorShape::Sine:
      return next_sample_as<OscillatorShape::Sine>();
    case OscillatorShape::Saw:
      return next_sample_as<OscillatorShape::Saw>();
    case OscillatorShape::Pulse:
      return next_sample_as<OscillatorShape::Pulse>();
    case OscillatorShape::Triangle:
      return next_sample_as<OscillatorShape::Triangle>();
  }
  // Not a shape: as the plain step did, the phase moves and 0 comes out.
  float advanced = phase + increment;
  if (advanced >= 1.0f) advanced -= 1.0f;
  phase = advanced;
  return 0.0f;
}

}  // namespace corvina::synth
