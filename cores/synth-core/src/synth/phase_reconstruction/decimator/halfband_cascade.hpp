#pragma once
// The binary64 return of an oversampled modular graph: an optional 4x -> 2x
// halfband stage (47 taps, centre 0.5 implied) and a 2x -> 1x 79-tap
// lowpass, plain FIR sums over rings, one output per call and channel.
// Non-finite values propagate; the caller decides what to do with them.
#include <array>
#include <cstdint>
#include <optional>

#include "dsp/memory/shared.hpp"
#include "synth/generator_return/generator_return_plan.hpp"

namespace corvina::synth {

// The generator return plan's designs: halfband[k] multiplies the halfband
// input of age 2k, lowpass[k] the lowpass input of age k.
using ReturnCoefficients = GeneratorReturnPlan;
static_assert(sizeof(ReturnCoefficients) == 103 * sizeof(double));

// The kernel companion backing the storage plan pays with 856 bytes.
using ReturnCoefficientsBacking = dsp::SharedBacking<ReturnCoefficients>;
static_assert(ReturnCoefficientsBacking::block_size == 856);
// Control thread; allocates. A given reservation must be exactly (856, 1).
ReturnCoefficientsBacking new_kernel_companion(std::optional<dsp::SynthesisReservation> reservation);

// Plain data, zero at construction; one cascade's state may be copied over
// another's. Audio thread of the owning voice; no alloc, no lock.
struct HalfbandCascade {
  std::array<double, 128> lowpass_ring{};
  std::array<double, 64> halfband_ring{};
  std::uint64_t halfband_position = 0;
  std::uint64_t lowpass_position = 0;

  // code 0: values[0] as it is (nothing touched); 1: lowpass of values 0, 1;
  // 2 and above: halfband pairs (0, 1) and (2, 3), then the lowpass.
  double push(const ReturnCoefficients& c, std::uint8_t code, const double* values) noexcept;
  // Older x0, newer x1 -> one value at the 2x rate.
  double halfband_step(const ReturnCoefficients& c, double x0, double x1) noexcept;
  double lowpass_step(const ReturnCoefficients& c, double a, double b) noexcept;
};

}  // namespace corvina::synth
