// Band-limiting of the saw, pulse and triangle: alias-to-signal power from a
// Blackman-Harris windowed FFT of 2^16 samples, legacy (law 0) and binary64
// (law 3) oscillators, held at the measured level.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "synth/modular/nodes/oscillator_node.hpp"
#include "transform/radix.hpp"

namespace corvina::synth {
namespace {

constexpr std::size_t kSize = 1 << 16;
constexpr double kRate = 48000.0;

// Power outside the harmonics over power on them, in dB. A harmonic owns
// ±8 bins (the window's main lobe is ±4); DC's lobe is left out.
double alias_to_signal_db(const std::vector<double>& x, double f0) {
  std::vector<float> re(kSize), im(kSize, 0.0f);
  for (std::size_t n = 0; n < kSize; ++n) {
    const double t = 2.0 * M_PI * static_cast<double>(n) / static_cast<double>(kSize);
    const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
    re[n] = static_cast<float>(x[n] * w);
  }
  fft::radix2_fft(re, im, false);
  const double bin_hz = kRate / kSize;
  std::vector<bool> harmonic(kSize / 2 + 1, false);
  for (double f = f0; f < kRate / 2; f += f0) {
    const long centre = std::lround(f / bin_hz);
    for (long b = centre - 8; b <= centre + 8; ++b)
      if (b >= 0 && b <= static_cast<long>(kSize / 2)) harmonic[b] = true;
  }
  double signal = 0.0, alias = 0.0;
  for (std::size_t b = 9; b <= kSize / 2; ++b) {
    const double p = static_cast<double>(re[b]) * re[b] + static_cast<double>(im[b]) * im[b];
    (harmonic[b] ? signal : alias) += p;
  }
  return 10.0 * std::log10(alias / signal);
}

std::vector<double> render(Waveform w, OscillatorLaw law, double f0) {
  OscillatorNode node = law == OscillatorLaw::Binary64 ? OscillatorNode::make_wide(w, 48000.0f, 0.0)
                                                       : OscillatorNode::make(w, law, 48000.0f, 0.0f);
  const float ctl32[7] = {1, 0, 0, 1, 0.3f, 0, 0};
  const double ctl64[7] = {1, 0, 0, 1, 0.3, 0, 0};
  const float in32[4] = {static_cast<float>(f0), 0, 0, 0};
  const double in64[4] = {f0, 0, 0, 0};
  std::vector<double> out(kSize);
  for (int i = 0; i < 8192; ++i)  // let the triangle's integrator settle
    law == OscillatorLaw::Binary64 ? node.frame_f64(in64, ctl64) : node.frame_f32(in32, ctl32);
  for (double& v : out) v = law == OscillatorLaw::Binary64 ? node.frame_f64(in64, ctl64) : node.frame_f32(in32, ctl32);
  return out;
}

// Fundamentals a hair off 1, 5, 10 and 15 kHz, so that no alias lands inside
// a harmonic's bins (1000 Hz divides 48 kHz: its aliases fall on harmonics).
TEST(ModularOscillatorAlias, AliasToSignalHeldAtMeasuredLevels) {
  struct Case {
    Waveform w;
    OscillatorLaw law;
    double f0, limit_db;
  };
  const Case cases[] = {
#include "modular_nodes_alias_limits.inc"
  };
  for (const Case& c : cases) {
    const double db = alias_to_signal_db(render(c.w, c.law, c.f0), c.f0);
    std::printf("alias %d law %d %8.1f Hz: %7.2f dB\n", static_cast<int>(c.w), static_cast<int>(c.law), c.f0, db);
    EXPECT_LT(db, c.limit_db) << static_cast<int>(c.w) << " law " << static_cast<int>(c.law) << " " << c.f0;
  }
}

}  // namespace
}  // namespace corvina::synth
