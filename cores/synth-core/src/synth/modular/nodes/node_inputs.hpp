#pragma once
// Gathering a node's input values from its cables and port defaults (binary32
// and binary64), and the voice's performance signals behind the frame
// context's figures. Audio thread; no alloc, no lock (the builders aside).
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "fx/smoother.hpp"
#include "synth/modular/laws/wide_input.hpp"
#include "synth/modular/nodes/node_runtime.hpp"

namespace corvina::synth {

// A cable's scale or offset: the authored binary32 value, replaced by a live
// value (held in binary64, used rounded to binary32) when one is set.
struct CableGain {
  float authored = 0.0f;
  std::optional<double> live;
  float value() const noexcept { return live ? static_cast<float>(*live) : authored; }
};

struct InputCable {
  std::uint64_t source = 0;  // the source's signal slot
  std::uint16_t delay = 0;   // frames, binary64 transport form only
  CableGain scale{1.0f, {}};
  CableGain offset{0.0f, {}};
};

// What an unconnected port reads: 0 → 0, 1 → figure 0, 2 → figure 2 (the
// gate), 3 → 1.0, 4 → the node's own input `argument` as it stands.
struct PortDefault {
  std::uint8_t kind = 0;
  std::uint8_t argument = 0;
  std::uint16_t gate_delay = 0;  // kind 2 in the transport form: frames back in the gate history
};

struct InputPort {
  std::span<const InputCable> cables;
  PortDefault fallback{};
};

namespace state_input {
void gather_signals(std::span<const InputPort> ports, std::span<const float> signals, const FrameContext32& context,
                    std::span<float> inputs) noexcept;
}

// The voice's binary64 history as the transport gather reads it: the ring,
// each port's cable routes into it, and where the gate history starts.
struct WideTransportResources {
  const WideTransport* transport = nullptr;
  std::span<const std::span<const WideRoute>> routes;  // per port, one per cable
  bool gate_history = false;
  std::uint64_t gate_base = 0;
};

namespace wide_input {
// Ordinary summation in binary64, or (precise) the compensated sum of each
// port's terms, `terms[i]` holding port i's cables in the reader's form.
void gather_signals(std::span<const InputPort> ports, std::span<const double> signals, const FrameContext& context,
                    std::span<double> inputs, std::span<const std::span<const WideInputTerm>> terms,
                    bool precise) noexcept;

// As gather_signals, but a delayed cable reads its source `delay` frames
// back in the ring, the first term starts the sum, and a delayed gate
// default reads the gate history (fatal "compiled wide transport" without a
// ring, "gate history" without a gate history).
void gather_with_transport(std::span<const InputPort> ports, std::span<const double> signals,
                           const FrameContext& context, std::span<double> inputs,
                           const WideTransportResources& transport,
                           std::span<const std::span<const WideInputTerm>> terms, bool precise) noexcept;
}  // namespace wide_input

// The voice's four performance signals, each with a base, a note and an
// expression layer (binary64) and the binary32 base smoother.
struct PerformanceSignals {
  std::array<fx::OnePoleSmoother64, 4> base{};
  std::array<fx::OnePoleSmoother64, 4> note{};
  std::array<fx::OnePoleSmoother64, 4> expression{};
  std::array<float, 4> authored{};
  std::array<fx::OnePoleSmoother32, 4> base32{};
  bool expression_active = false;
  bool note_layer_set = false;
  bool base_hold = false;

  struct Initial {
    bool present = false;
    std::array<float, 4> values{};
  };

  // 5 ms smoothers at the voice's rate.
  static PerformanceSignals make(float sample_rate) noexcept;
  void clear(bool retain) noexcept;
  void start_note(bool retain, const Initial& initial) noexcept;
  void set_expression(const std::array<float, 4>& values, bool immediate) noexcept;
};

}  // namespace corvina::synth
