/*
 * Reduces one, two or four samples to one output by running FIR sums over two rings. Each step
 * writes its pair before summing, so calls must follow sample order.
 */
#include "synth/phase_reconstruction/decimator/halfband_cascade.hpp"

namespace corvina::synth {

ReturnCoefficientsBacking new_kernel_companion(std::optional<dsp::SynthesisReservation> reservation) {
  return ReturnCoefficientsBacking::make(std::move(reservation), ReturnCoefficients::build());
}

double HalfbandCascade::halfband_step(const ReturnCoefficients& c, double x0, double x1) noexcept {
  const std::uint64_t p = halfband_position;
  halfband_ring[(p + 1) & 63] = x0;
  halfband_ring[(p + 2) & 63] = x1;
  halfband_position = (p + 2) & 63;
  // Reads the advanced position, so age 0 is x1. Unsigned wraparound and the mask keep older ages
  // in the ring.
  const auto age = [&](std::uint64_t a) { return halfband_ring[(halfband_position - a) & 63]; };
  double y = c.halfband[0] * age(0) + 0.5 * age(23);
  for (std::uint64_t k = 1; k < 24; ++k) y = y + c.halfband[k] * age(2 * k);
  return y;
}

double HalfbandCascade::lowpass_step(const ReturnCoefficients& c, double a, double b) noexcept {
  const std::uint64_t q = lowpass_position;
  lowpass_ring[(q + 1) & 127] = a;
  lowpass_ring[(q + 2) & 127] = b;
  lowpass_position = (q + 2) & 127;
  // Starting from -0.0 preserves a sum of negative zeros, which +0.0 would turn positive.
  double out = -0.0;
  for (std::uint64_t k = 0; k < 79; ++k) out = out + c.lowpass[k] * lowpass_ring[(lowpass_position - k) & 127];
  return out;
}

double HalfbandCascade::push(const ReturnCoefficients& c, std::uint8_t code, const double* values) noexcept {
  if (code == 0) return values[0];
  if (code == 1) return lowpass_step(c, values[0], values[1]);
  // Separate statements fix the order: both calls advance the same ring, and the older pair must
  // enter first.
  const double a = halfband_step(c, values[0], values[1]);
  const double b = halfband_step(c, values[2], values[3]);
  return lowpass_step(c, a, b);
}

}  // namespace corvina::synth
