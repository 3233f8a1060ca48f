#pragma once
// The small value nodes of a modular voice:
//   UtilityNode        performance, mixer, vca, math, constant, output
//   SampleHoldNode     one held value, captured on the gate's rising edge
//   GlideState, glide  the slew law (linear rate or exponential time constant)
//   SlewNode           the slew limiter around a GlideState
//   StepSequencerNode  the step sequencer's step clock
// Each frame reads gathered inputs and control values and writes outputs the
// dispatcher has zeroed and sanitises afterwards. Audio thread for every
// render and step; no alloc, no lock.
#include <cstdint>
#include <span>

#include "synth/modular/patch/node_kind.hpp"

namespace corvina::synth {

struct FrameContext;
struct FrameContext32;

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
  void render_binary64(std::span<const double> inputs, std::span<const double> controls, const FrameContext& context,
                       std::span<double> outputs) noexcept;
  void render_binary64_c32(std::span<const double> inputs, std::span<const float> controls,
                           const FrameContext& context, std::span<double> outputs) noexcept;

  // The vca curve from control 2: non-finite → linear, else clamped to
  // [0, 8]; expm1 is recomputed only when the bits change.
  void update_curve(float control) noexcept;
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

struct GlideSettings {
  float rise = 0.0f;
  float fall = 0.0f;
  float reset = 0.0f;
};

struct GlideState {
  double rise_coefficient = 0.0;
  float rise_source = 0.0f;
  double fall_coefficient = 0.0;
  float fall_source = 0.0f;
  double rate = 48000.0;
  double value = 0.0;
  double compensation = 0.0;
  float rise = 0.0f;
  float fall = 0.0f;
  float reset = 0.0f;
  SlewMode kind = SlewMode::Linear;  // units per second, or a time constant in ms
  std::uint8_t gate = 0;
};

namespace glide {
// Sanitises rise and fall by the law's range and the reset value to ±1e6; a
// coefficient is remade only when its sanitised setting changed.
void set_times(GlideState& state, GlideSettings settings) noexcept;
// The kind changed: both coefficients are remade and the compensation cleared.
void update_if_kind(GlideState& state, SlewMode kind, GlideSettings settings) noexcept;
// One move from current toward target. The linear law steps by the
// coefficient with a compensated (Kahan) sum, never overshooting.
double step(double coefficient, SlewMode kind, double& compensation, double current, double target) noexcept;
}  // namespace glide

struct SlewStep {
  double change = 0.0;
  double value = 0.0;
};

struct SlewNode {
  GlideState glide;

  // Control thread. Rate clamped to 1..1,536,000 Hz (48000 when not finite).
  static SlewNode make(SlewMode kind, GlideSettings settings, double rate) noexcept;
  // Target clamped to ±1e6; a rising reset gate jumps to the reset value.
  SlewStep step(double target, bool reset_gate, bool hold, bool jump) noexcept;

  // Inputs: 0 signal, 1 reset, 2 jump, 3 hold, 4 rise and 5 fall modulation.
  // Outputs: 0 gain × value + offset, 1 value, 2 rising, 3 falling, 4 moving.
  void render(std::span<const float> inputs, std::span<const float> controls, std::span<float> outputs) noexcept;
  void render_binary64(std::span<const double> inputs, std::span<const double> controls,
                       std::span<double> outputs) noexcept;
  void render_binary64_c32(std::span<const double> inputs, std::span<const float> controls,
                           std::span<double> outputs) noexcept;
};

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
