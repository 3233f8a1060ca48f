#pragma once
// The frame record of one wavetable frame as the certified integration reads
// it: harmonic coefficients, 24 bounds (the first the amplitude bound, zero
// for a silent frame) and a scale that bounds the order-24 Taylor
// coefficient of the waveform at every phase. Built with the geometry,
// read-only afterwards.
#include <array>
#include <cstdint>
#include <span>

namespace corvina::synth {

struct HarmonicCoefficients {
  double cosine = 0.0;
  double sine = 0.0;
};

struct FrameRecord {
  std::span<const HarmonicCoefficients> harmonics;  // harmonic 0 first
  std::array<double, 24> bounds{};
  double scale = 0.0;

  double amplitude_bound() const noexcept { return bounds[0]; }
};

}  // namespace corvina::synth
