#pragma once
// A node's ports over a span of graph steps, for the kernels that run every
// step of a span in one call: inputs as one column per port, controls per
// step (or one set for the whole span), outputs as one column per port.
// An input column may be a source's own column or shared between ports, so
// kernels only read it.
// Each kernel does per step exactly what its one-frame form does, in the
// same order, so the bits agree. Audio thread; no alloc, no lock.
#include <cstddef>
#include <cstdint>

namespace corvina::synth {

struct FrameContext32;

// What a kernel knows of its output columns from how it wrote them, so that
// the graph need not read them again: bit k of `checked` set when every
// value of output k is finite and within ±1e6 (the hold leaves such a
// column as it is); then bit k of `one_value` tells that every value has
// the same bits, bit k of `negative_zero` that some value is −0.
struct OutputMarks {
  std::uint32_t checked = 0;
  std::uint32_t one_value = 0;
  std::uint32_t negative_zero = 0;
};

struct NodeSpan {
  static constexpr std::size_t kSteps = 64;  // column length
  static constexpr std::size_t kPorts = 8;   // input and output columns at most
  // Port p, step t: input_columns[p][t]; only ports below input_count are
  // set (left unset so that a span costs no clearing).
  const float* input_columns[kPorts];
  std::size_t input_count = 0;
  // Bit p set: input column p holds the same bits on every step of the span,
  // so a kernel may take it as one value. Clear means nothing is known.
  std::uint32_t uniform_inputs = 0;
  const float* controls = nullptr;  // control k, step t: controls[t * control_stride + k]
  std::size_t control_stride = 0;   // 0: one set of controls for every step
  std::size_t control_count = 0;
  const FrameContext32* contexts = nullptr;  // per step
  bool one_context = false;  // every step's context has the bits of contexts[0]
  float* outputs = nullptr;      // port k, step t: outputs[k * kSteps + t]
  std::size_t output_count = 0;
  std::size_t steps = 0;
  mutable OutputMarks marks{};  // the kernel's, for the graph to read after it

  float input(std::size_t port, std::size_t t) const noexcept { return input_columns[port][t]; }
  const float* input_column(std::size_t port) const noexcept { return input_columns[port]; }
  // Ports 0 … count − 1 as consecutive columns of `block` (port p at
  // block + p * kSteps); count at most kPorts.
  void set_input_block(const float* block, std::size_t count) noexcept {
    for (std::size_t p = 0; p < count && p < kPorts; ++p) input_columns[p] = block + p * kSteps;
    input_count = count;
  }
  bool input_uniform(std::size_t port) const noexcept { return port < 32 && ((uniform_inputs >> port) & 1u) != 0; }
  const float* controls_at(std::size_t t) const noexcept { return controls + t * control_stride; }
  float* output(std::size_t port) const noexcept { return outputs + port * kSteps; }
};

}  // namespace corvina::synth
