#pragma once
// The frame record of one wavetable frame as the certified integration reads
// it: harmonic coefficients, 24 bounds of the magnitudes of the waveform's
// Taylor coefficients of orders 0..23 at every phase (the first the amplitude
// bound, zero for a silent frame), a scale that bounds the order-24 one, and
// the parameter of its Cauchy tail bound. Built with the geometry, read-only
// afterwards.
#include <array>
#include <cstdint>
#include <span>

#include "dsp/periodic/taylor/batch.hpp"

namespace corvina::synth {

struct HarmonicCoefficients {
  double cosine = 0.0;
  double sine = 0.0;
};

struct FrameRecord {
  std::span<const HarmonicCoefficients> harmonics;  // harmonic 0 first
  std::array<double, 24> bounds{};
  double scale = 0.0;
  std::uint64_t cauchy_parameter = 0;
  // The waveform as the periodic Taylor preparation reads it (amplitudes,
  // harmonic factors per turn, order bounds), filled by the geometry builder.
  dsp::PeriodicTaylorSource taylor{};

  double amplitude_bound() const noexcept { return bounds[0]; }
  // m_0..m_24: the 24 bounds, then the scale.
  double coefficient_bound(std::size_t k) const noexcept { return k < 24 ? bounds[k] : scale; }
};

}  // namespace corvina::synth
