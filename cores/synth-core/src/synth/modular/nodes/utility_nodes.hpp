#pragma once
// The small value nodes of a modular voice:
//   UtilityNode        performance, mixer, vca, math, constant, output
//   SampleHoldNode     one held value, captured on the gate's rising edge
//   slew_frame         the slew limiter's frames around a GlideState
//   StepSequencerNode  the step sequencer's step clock
// Each frame reads gathered inputs and control values and writes outputs the
// dispatcher has zeroed and sanitises afterwards. Audio thread for every
// render and step; no alloc, no lock.
#include <cstdint>
#include <span>

#include "synth/modular/nodes/node_span.hpp"
#include "synth/node_kind.hpp"
#include "synth/voice/glide.hpp"

namespace corvina::synth {

struct FrameContext;
struct FrameContext32;
struct WideNodeSpan;

enum class UtilityKind : std::uint8_t { Performance = 0, Mixer, Vca, Math, Constant, Output };

struct UtilityNode {
  UtilityKind kind = UtilityKind::Constant;
  MathOperation operation = MathOperation::Add;
  float vca_curve = 0.0f;         // the clamped response, 0..8
  double vca_curve_expm1 = 0.0;   // e^curve − 1, 0 for a linear response

  // Control thread. Low byte of the kind word: document kind index (0, 16,
  // 17, 18, 31, 32); next byte: the math operation.
  static UtilityNode make(std::uint32_t kind_word, std::span<const float> controls) noexcept;

  void render(std::span<const float> inputs, std::span<const float> controls, const FrameContext32& context,
              std::span<float> outputs) noexcept;
  // render for every step of a span, into the output columns; a column the
  // span marks as holding one value may be read once.
  void render_span(const NodeSpan& span) noexcept;
  void render_binary64(std::span<const double> inputs, std::span<const double> controls, const FrameContext& context,
                       std::span<double> outputs) noexcept;
  void render_binary64_c32(std::span<const double> inputs, std::span<const float> controls,
                           const FrameContext& context, std::span<double> outputs) noexcept;
  // render_binary64 (double controls) or render_binary64_c32 for every step
  // of a binary64 span, each step's outputs cleared first and held in range
  // after, as the dispatch does; step t's controls at controls + t × stride
  // (stride 0: one set for the span).
  void render_binary64_span(const WideNodeSpan& span, const double* controls, std::size_t stride,
                            std::size_t count) noexcept;
  void render_binary64_span(const WideNodeSpan& span, const float* controls, std::size_t stride,
                            std::size_t count) noexcept;

  // The vca curve from control 2: non-finite → linear, else clamped to
  // [0, 8]; expm1 is recomputed only when the bits change.
  void update_curve(float control) noexcept;
  // Checkpoint copy into a twin; the kinds must match. Audio thread; no
  // alloc, no lock.
  void copy_from(const UtilityNode& source) noexcept;
};

// Inputs: 0 value, 1 gate. Both precisions share the rule.
template <class F>
struct SampleHoldState {
  F held = F(0);
  bool gate_high = false;

  F step(F value, F gate) noexcept {
    const bool high = gate >= F(0.5);
    if (high && !gate_high) held = value;
    gate_high = high;
    return held;
  }
};
struct SampleHoldNode {
  SampleHoldState<float> state;
  void render(std::span<const float> inputs, std::span<float> outputs) noexcept;
};

// The slew limiter's frames around its GlideState. Inputs: 0 signal,
// 1 reset, 2 jump, 3 hold, 4 rise and 5 fall modulation. Outputs: 0 gain ×
// value + offset, 1 value, 2 rising, 3 falling, 4 moving.
namespace slew_frame {
void render(GlideState& state, std::span<const float> inputs, std::span<const float> controls,
            std::span<float> outputs) noexcept;
void render_binary64(GlideState& state, std::span<const double> inputs, std::span<const double> controls,
                     std::span<double> outputs) noexcept;
void render_binary64_c32(GlideState& state, std::span<const double> inputs, std::span<const float> controls,
                         std::span<double> outputs) noexcept;
}  // namespace slew_frame

struct StepSequencerNode {
  double phase = 0.0;
  double compensation = 0.0;
  std::uint32_t index = 0;
  bool clock_high = false;
  bool started = false;

  // Inputs: 0 clock, 1 run. Writes outputs 0 (step pitch offset) and 1 (gate).
  void render(std::span<const float> inputs, std::span<const float> controls, bool clocked, float sample_rate,
              float& pitch, float& gate) noexcept;
};

}  // namespace corvina::synth
