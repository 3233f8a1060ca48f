#pragma once
// Binary64 node inputs as affine sums of terms over the voice's signals,
// exact to double-double precision, and the read of delayed sources from the
// binary64 history ring. Audio render thread; no alloc, no lock.
#include <cstddef>
#include <cstdint>
#include <span>

#include "synth/modular/laws/double_double.hpp"
#include "synth/parameter.hpp"

namespace corvina::synth {

// One term: scale × signals[source] + offset (binary32 payloads widen exactly).
struct WideInputTerm {
  ParameterValue scale = ParameterValue::f32(1.0f);
  ParameterValue offset = ParameterValue::f32(0.0f);
  std::uint64_t source = 0;
};

// Where term k of an input reads from: delay 0 is the current signal, else
// the ring cell ((cursor - delay) & mask) + offset.
struct WideRoute {
  std::uint64_t offset = 0;
  std::uint16_t delay = 0;
};

struct WideHistoryContext;

// The binary64 history ring of a voice's wide carrier.
struct WideTransport {
  std::span<const double> cells;
  std::uint64_t cursor = 0;  // write position
  std::uint64_t mask = 0;    // ring length - 1

  static double read(const WideHistoryContext& context, std::size_t route_ordinal, std::uint64_t source) noexcept;
};

struct WideHistoryContext {
  const WideTransport* ring = nullptr;                 // absent is fatal
  std::span<const std::span<const WideRoute>> routes;  // per input, one route per term
  const std::size_t* current_input = nullptr;
  std::span<const double> signals;
};

namespace wide_input {

// Sources read from the voice's current signals.
DoubleDouble scaled_value(std::span<const WideInputTerm> terms, std::span<const double> signals) noexcept;
// Sources read through the history routes of the current input.
DoubleDouble scaled_transport_value(std::span<const WideInputTerm> terms, const WideHistoryContext& context) noexcept;
// Sources read from a caller's slice (the precise modulation projection).
DoubleDouble scaled_slice_value(std::span<const WideInputTerm> terms, std::span<const double> slice) noexcept;

// The gathered input: high + low rounded once, 0 when not finite, else
// clamped to -1e6..1e6.
double input_value(DoubleDouble sum) noexcept;
// input_value(scaled_slice_value({term}, slice)) for the slices of a span
// of steps: step t's slice at slices + t × stride, its value into out[t].
void single_term_values(const WideInputTerm& term, const double* slices, std::size_t stride, std::size_t steps,
                        double* out) noexcept;

}  // namespace wide_input
}  // namespace corvina::synth
