/*
 * Shapes the level of stereo frames with a linked compressor, a bus stage that adds a peak guard,
 * and a clipper without memory. Raw values are first sanitised into settings, from which smoothing
 * coefficients and linear gains are derived. Both compressors pass each frame through the same
 * gain computer, whose envelope in dB carries over to the next frame. Handing over identical bits
 * again derives nothing new, so values may be passed before every frame.
 */
#include "fx/graph/dynamics.hpp"

#include <bit>
#include <cmath>
#include <limits>

namespace corvina::fx {
namespace {

// A NaN fails both comparisons and comes back unchanged, so callers that need a number must
// replace it beforehand.
float clampf(float v, float lo, float hi) noexcept { return v < lo ? lo : (v > hi ? hi : v); }

// One-pole smoothing step per frame: 10 ms at 48000 Hz spans 480 frames and gives about 0.00208.
// The floor of one microsecond keeps the divisor above zero.
float coefficient(float time_ms, float rate) noexcept {
  const float seconds = time_ms / 1000.0f > 1e-6f ? time_ms / 1000.0f : 1e-6f;
  return 1.0f - std::exp(-1.0f / (seconds * rate));
}

float db_to_gain(float db) noexcept { return std::pow(10.0f, db / 20.0f); }

double or_default(double v, double def) noexcept { return std::isfinite(v) ? v : def; }

}  // namespace

// The array order is threshold, ratio, attack, release, knee, makeup. Defaults must be put in
// before clamping, since clampf lets NaN through. A ratio of at least 1 keeps the slope in
// target_db at or below zero.
CompressorSettings CompressorSettings::clamped(const std::array<double, 6>& raw) noexcept {
  CompressorSettings s;
  s.threshold = clampf(static_cast<float>(or_default(raw[0], -20.0)), -120.0f, 0.0f);
  s.ratio = clampf(static_cast<float>(or_default(raw[1], 4.0)), 1.0f, 100.0f);
  s.attack = clampf(static_cast<float>(or_default(raw[2], 10.0)), 0.01f, 1000.0f);
  s.release = clampf(static_cast<float>(or_default(raw[3], 120.0)), 1.0f, 5000.0f);
  s.knee = clampf(static_cast<float>(or_default(raw[4], 6.0)), 0.0f, 48.0f);
  s.makeup = clampf(static_cast<float>(or_default(raw[5], 0.0)), -24.0f, 48.0f);
  return s;
}

void GainComputer::set(const CompressorSettings& s, float rate) noexcept {
  attack_coeff = coefficient(s.attack, rate);
  release_coeff = coefficient(s.release, rate);
}

// With threshold -20, ratio 4 and knee 6 the slope is -0.75: a level of -8 dB lies 12 over and
// gives -9 dB. At the threshold the knee gives -0.75 * 9 / 12 = -0.5625 dB, and at 3 dB over it
// meets the straight line at -2.25 dB.
float GainComputer::target_db(const CompressorSettings& s, float peak) noexcept {
  const float level = std::isfinite(peak) ? 20.0f * std::log10(peak > 1e-6f ? peak : 1e-6f) : -120.0f;
  const float o = level - s.threshold;
  const float slope = 1.0f / s.ratio - 1.0f;
  const float k = s.knee;
  if (k > 0.0f && std::fabs(o) < k / 2.0f) return slope * (o + k / 2.0f) * (o + k / 2.0f) / (2.0f * k);
  if (o > 0.0f) return slope * o;
  return 0.0f;
}

float GainComputer::step(const CompressorSettings& s, float l, float r) noexcept {
  const float al = std::fabs(l);
  const float ar = std::fabs(r);
  // The louder channel drives both, which keeps the stereo image. If one side is NaN the other
  // decides; if both are, target_db falls back to -120 dB.
  const float peak = std::isnan(al) ? ar : (al > ar ? al : (std::isnan(ar) ? al : ar));
  const float target = target_db(s, peak);
  // The target is a gain change in dB, so a lower one means more reduction and takes the attack
  // time.
  const float a = target < envelope ? attack_coeff : release_coeff;
  envelope += (target - envelope) * a;
  return std::pow(10.0f, envelope / 20.0f);
}

CompressorState::CompressorState(const std::array<double, 7>& initial, float sample_rate) noexcept {
  rate = std::isnan(sample_rate) || sample_rate < 1000.0f ? 1000.0f : sample_rate;
  std::array<float, 6> r{};
  for (std::size_t i = 0; i < 6; ++i) r[i] = static_cast<float>(initial[i]);
  take(r);
  dry_wet = initial[6];
}

// Keeps the unclamped values for the bit comparison in apply_parameters and derives everything
// else from them. The envelope is left alone, so a parameter change does not restart the gain.
void CompressorState::take(const std::array<float, 6>& raw_values) noexcept {
  raw = raw_values;
  std::array<double, 6> wide{};
  for (std::size_t i = 0; i < 6; ++i) wide[i] = raw_values[i];
  settings = CompressorSettings::clamped(wide);
  computer.set(settings, rate);
  makeup_gain = db_to_gain(settings.makeup);
}

void CompressorState::apply_parameters(const std::array<double, 7>& values) noexcept {
  // The mix is taken over before the comparison because no coefficient depends on it.
  dry_wet = values[6];
  std::array<float, 6> r{};
  bool changed = false;
  for (std::size_t i = 0; i < 6; ++i) {
    r[i] = static_cast<float>(values[i]);
    // Bit comparison: a NaN that stays NaN is no change.
    if (std::bit_cast<std::uint32_t>(r[i]) != std::bit_cast<std::uint32_t>(raw[i])) changed = true;
  }
  if (changed) take(r);
}

void CompressorState::process(float& l, float& r) noexcept {
  // The envelope advances even when fully dry, so raising the mix later meets a gain that has
  // followed the signal.
  const float g = computer.step(settings, l, r);
  const double w = dry_wet;
  if (w == 0.0) return;
  const float wet_l = l * g * makeup_gain;
  const float wet_r = r * g * makeup_gain;
  if (w == 1.0) {
    l = wet_l;
    r = wet_r;
    return;
  }
  l = static_cast<float>(wet_l * w + l * (1.0 - w));
  r = static_cast<float>(wet_r * w + r * (1.0 - w));
}

StereoBusState::StereoBusState(const std::array<double, 9>& initial, float sample_rate) noexcept {
  float rt = std::isfinite(sample_rate) ? sample_rate : 48000.0f;
  rate = clampf(rt, 1000.0f, 768000.0f);
  compressor_rate = rate;
  // Forced, because raw starts as zeros: nine zero values would otherwise look unchanged and leave
  // the ceiling at 0.95 instead of 0.01.
  apply(initial, true);
}

void StereoBusState::apply(const std::array<double, 9>& v, bool forced) noexcept {
  if (!forced) {
    bool same = true;
    for (std::size_t i = 0; i < 9; ++i) {
      if (std::bit_cast<std::uint64_t>(v[i]) != std::bit_cast<std::uint64_t>(raw[i])) same = false;
    }
    if (same) return;
  }
  raw = v;
  const bool on = static_cast<float>(v[0]) >= 0.5f;
  if (!on) {
    compressor_on = false;
  } else {
    // Switching on starts from an envelope of 0 dB, so reduction left from an earlier spell does
    // not return. While it stays on, new settings keep the envelope.
    const bool was_on = compressor_on && !forced;
    settings = CompressorSettings::clamped({v[1], v[2], v[3], v[4], v[5], v[6]});
    if (!was_on) {
      computer.envelope = 0.0f;
      compressor_rate = rate;
    }
    computer.set(settings, compressor_rate);
    makeup_gain = db_to_gain(settings.makeup);
    compressor_on = true;
  }
  ceiling = clampf(static_cast<float>(or_default(v[7], 0.95)), 0.01f, 1.0f);
  const float release = clampf(static_cast<float>(or_default(v[8], 60.0)), 1.0f, 5000.0f);
  guard_release_coeff = 1.0f - std::exp(-1.0f / (release * rate / 1000.0f));
}

void StereoBusState::apply_parameters(const std::array<double, 9>& values) noexcept { apply(values, false); }

void StereoBusState::process(float& l, float& r) noexcept {
  // Non-finite input is zeroed before the compressor, since a NaN in the envelope or guard gain
  // would persist.
  float a = std::isfinite(l) ? l : 0.0f;
  float b = std::isfinite(r) ? r : 0.0f;
  if (compressor_on) {
    const float g = computer.step(settings, a, b) * makeup_gain;
    a *= g;
    b *= g;
    if (!std::isfinite(a)) a = 0.0f;
    if (!std::isfinite(b)) b = 0.0f;
  }
  const float c = ceiling;
  const float q = std::fmax(std::fabs(a), std::fabs(b));
  // Gain that brings the peak down to the ceiling: 0.95 over a peak of 1.9 gives 0.5, and any peak
  // at or below the ceiling gives 1.
  const float needed = c / std::fmax(c, q);
  // Release comes first and the needed gain then caps it, so reduction acts at once and recovery
  // is gradual.
  guard_gain = guard_gain + (1.0f - guard_gain) * guard_release_coeff;
  if (needed < guard_gain) guard_gain = needed;
  // The recovery only creeps towards 1; the snap ends it exactly there.
  if (needed == 1.0f && guard_gain > 0.999999f) guard_gain = 1.0f;
  l = clampf(a * guard_gain, -c, c);
  r = clampf(b * guard_gain, -c, c);
}

void StereoBusState::reset() noexcept {
  guard_gain = 1.0f;
  // With the compressor off nothing needs clearing, as apply zeroes the envelope when it is
  // switched on.
  if (compressor_on) computer.envelope = 0.0f;
}

SoftClipperState::SoftClipperState(SoftClipMode mode, double drive_db, double output_gain) noexcept {
  for (Channel& c : channels) c.curve = mode;
  // NaN marks nothing as applied. With zeros here, a drive of 0 dB and an output gain of 0 would
  // be skipped and the channels would keep their gain of 1.
  applied = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()};
  apply_parameters(drive_db, output_gain);
}

void SoftClipperState::apply_parameters(double drive_db, double output_gain) noexcept {
  const std::array<float, 2> pair{static_cast<float>(drive_db), static_cast<float>(output_gain)};
  if (std::bit_cast<std::uint32_t>(pair[0]) == std::bit_cast<std::uint32_t>(applied[0]) &&
      std::bit_cast<std::uint32_t>(pair[1]) == std::bit_cast<std::uint32_t>(applied[1])) {
    return;
  }
  applied = pair;
  for (Channel& c : channels) {
    c.drive_gain = db_to_gain(pair[0]);
    c.output_gain = pair[1];
  }
}

float SoftClipperState::curve(SoftClipMode mode, float x) noexcept {
  switch (mode) {
    case SoftClipMode::cubic: {
      // Beyond ±1 the cubic turns back (3 would give -6): hold it at ±2/3.
      const float c = clampf(x, -1.0f, 1.0f);
      return c - c * c * c / 3.0f;
    }
    case SoftClipMode::tanh: return std::tanh(x);
    case SoftClipMode::hard: return clampf(x, -1.0f, 1.0f);
    case SoftClipMode::asymmetric: return x > 0.0f ? 1.0f - std::exp(-2.0f * x) : std::exp(2.0f * x) - 1.0f;
  }
  return x;
}

void SoftClipperState::process(float& l, float& r) const noexcept {
  float* io[2] = {&l, &r};
  for (std::size_t i = 0; i < 2; ++i) {
    const Channel& c = channels[i];
    float x = *io[i] * c.drive_gain;
    if (!std::isnan(x)) x = clampf(x, -3.0f, 3.0f);  // NaN stays NaN; the node limit zeroes it
    *io[i] = curve(c.curve, x) * c.output_gain;
  }
}

// The clipper holds no signal, so only its gains count; a drive so large that db_to_gain overflows
// makes it report false.
bool SoftClipperState::is_quiet() const noexcept {
  for (const Channel& c : channels) {
    if (!std::isfinite(c.drive_gain) || !std::isfinite(c.output_gain)) return false;
  }
  return true;
}

}  // namespace corvina::fx
