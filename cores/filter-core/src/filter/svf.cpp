/*
 * Builds the binary32 and binary64 filters and turns cutoff, Q or resonance requests into the
 * coefficients a tick reads. Each setter bounds its damping control, reduces it to k and hands
 * over to one shared routine, which bounds the cutoff and stores what changed. No setter touches
 * the integrator states, so a running filter can be retuned between samples.
 */
#include "filter/svf.hpp"

#include <cmath>
#include <numbers>

namespace corvina::filter {

namespace {

template <typename F>
F filter_rate(float rate) noexcept {
  // Tested first because NaN compares false with 8000 and would otherwise be returned as the rate.
  if (!std::isfinite(rate)) return F(48000);
  return rate < 8000.0f ? F(8000) : F(rate);
}

template <typename F>
F finite_q(F q) noexcept {
  if (!std::isfinite(q)) q = F(1);
  return q < F(0.25) ? F(0.25) : (q > F(32) ? F(32) : q);
}

template <typename F>
F finite_cutoff(F cutoff, F rate) noexcept {
  if (!std::isfinite(cutoff)) cutoff = F(1000);
  // Keeps π·cutoff/rate at or below 0.45π, short of the tangent's pole at π/2. At 48000 Hz the top
  // is 21600 Hz.
  const F top = F(0.45) * rate;
  return cutoff < F(20) ? F(20) : (cutoff > top ? top : cutoff);
}

template <typename S, typename F>
void coefficients(S& s) noexcept {
  s.a1 = F(1) / ((s.k + s.g) * s.g + F(1));
  s.a2 = s.a1 * s.g;
  s.a3 = s.a2 * s.g;
}

// Clamp the cutoff, compare with what is stored, recompute the tangent only
// on a cutoff change, then store k and the tick coefficients.
template <typename F, typename S>
void apply(S& s, F cutoff_hz, F new_k) noexcept {
  const F c = finite_cutoff(cutoff_hz, s.rate);
  // c is already clamped, so at 48000 Hz a request for 30000 after one for 25000 also matches the
  // stored 21600.
  if (c == s.cutoff && new_k == s.k) return;
  if (c != s.cutoff) {
    s.cutoff = c;
    s.g = std::tan(std::numbers::pi_v<F> * s.cutoff / s.rate);
  }
  s.k = new_k;
  coefficients<S, F>(s);
}

}  // namespace

Svf32 Svf32::make(float rate) noexcept {
  Svf32 s;
  s.rate = filter_rate<float>(rate);
  s.cutoff = std::fmin(1000.0f, 0.45f * s.rate);
  s.k = 2.0f;
  s.g = std::tan(std::numbers::pi_v<float> * s.cutoff / s.rate);
  coefficients<Svf32, float>(s);
  return s;
}

void Svf32::set_cutoff_q(float cutoff_hz, float q) noexcept { apply<float>(*this, cutoff_hz, 1.0f / finite_q(q)); }

void Svf32::set_cutoff_resonance(float cutoff_hz, float resonance) noexcept {
  if (!std::isfinite(resonance)) resonance = 0.0f;
  resonance = resonance < 0.0f ? 0.0f : (resonance > 1.0f ? 1.0f : resonance);
  // Resonance 0 gives k = 2 and resonance 1 gives 0.1, so the damping never reaches zero.
  apply<float>(*this, cutoff_hz, 2.0f - 1.9f * resonance);
}

Svf64 Svf64::make(float rate) noexcept {
  Svf64 s;
  s.rate = filter_rate<double>(rate);
  s.cutoff = std::fmin(1000.0, 0.45 * s.rate);
  s.k = 1.0;
  s.g = std::tan(std::numbers::pi * s.cutoff / s.rate);
  coefficients<Svf64, double>(s);
  return s;
}

void Svf64::set_cutoff_q(double cutoff_hz, double q) noexcept { apply<double>(*this, cutoff_hz, 1.0 / finite_q(q)); }

void Svf64::set_cutoff_q32(float cutoff_hz, float q) noexcept {
  const float q32 = finite_q(q);
  const double c = std::isfinite(cutoff_hz) ? static_cast<double>(cutoff_hz) : 1000.0;
  apply<double>(*this, c, 1.0 / static_cast<double>(q32));
}

}  // namespace corvina::filter
