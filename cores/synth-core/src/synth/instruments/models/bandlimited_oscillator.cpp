/*
 * Steps an oscillator by one sample: the value is taken at the current phase, jumps in the
 * waveform are smoothed by a polynomial correction, and then the phase advances and wraps. The
 * triangle is a leaky running sum of a square wave, so it depends on earlier samples through the
 * integrator.
 */
#include "synth/instruments/models/bandlimited_oscillator.hpp"

#include <cmath>
#include <numbers>

namespace corvina::synth {

float poly_blep(float t, float dt) noexcept {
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

namespace {
float clamp_unit(float v) noexcept {
  if (v < -1.0f) return -1.0f;
  if (v > 1.0f) return 1.0f;
  return v;
}

float pulse_value(float t, float dt, float width) noexcept {
  float t2 = t - width;
  if (t2 < 0.0f) t2 += 1.0f;
  const float naive = t < width ? 1.0f : -1.0f;
  return naive + poly_blep(t, dt) - poly_blep(t2, dt);
}
}  // namespace

float BandlimitedOscillator::next_sample() noexcept {
  const float t = phase;
  const float dt = increment;
  float value = 0.0f;
  switch (shape) {
    case OscillatorShape::Sine:
      value = std::sin(2.0f * std::numbers::pi_v<float> * t);
      break;
    case OscillatorShape::Saw:
      value = (2.0f * t - 1.0f) - poly_blep(t, dt);
      break;
    case OscillatorShape::Pulse:
      value = pulse_value(t, dt, pulse_width);
      break;
    case OscillatorShape::Triangle: {
      // Leak aside, half a cycle at +1 lasts 0.5 / dt samples and climbs 4 · dt · 0.5 / dt = 2,
      // the span from -1 to 1, whatever the pitch.
      float next = 4.0f * dt * pulse_value(t, dt, 0.5f) + leak * integrator;
      if (next < -2.0f) next = -2.0f;
      if (next > 2.0f) next = 2.0f;
      integrator = next;
      value = integrator;
      break;
    }
  }
  float advanced = t + dt;
  if (advanced >= 1.0f) advanced -= 1.0f;
  phase = advanced;
  return clamp_unit(value);
}

}  // namespace corvina::synth
