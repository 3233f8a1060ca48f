#pragma once
// The runtime of one effect bus.
//
// Sections: parameter slots · the prepared graph (control side) · the runtime:
// preparation and instantiation, block processing, controls and retained
// state.
//
// `prepare` computes, before anything is allocated, the exact footprint of
// the runtime `instantiate` will build; `instantiate` allocates every list
// with its final length, so the two agree byte for byte and processing never
// allocates.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "dsp/memory/resources.hpp"
#include "fx/delay/echo.hpp"
#include "fx/graph/catalogue.hpp"
#include "fx/graph/document.hpp"
#include "fx/graph/dynamics.hpp"
#include "fx/graph/equalizer.hpp"
#include "fx/modulation/chorus_phaser.hpp"
#include "fx/reverb/plate.hpp"

namespace corvina::fx {

// ---- parameter slots ----------------------------------------------------------

struct EffectParameterSlot {
  double current = 0.0;
  double target = 0.0;
  double coefficient = 1.0;
  double value = 0.0;
  double smoothing_ms = 0.0;
  EffectParameterDescriptor descriptor{};
};

// ---- the prepared graph -------------------------------------------------------

struct PreparedParameter {
  double value = 0.0;
  double smoothing_ms = 0.0;
  EffectParameterDescriptor descriptor{};
};

// What a processor was built with: kind, state record and buffer lengths at a
// rate. Two runtimes may trade a processor only when these agree.
struct ProcessorSignature {
  EffectKind kind = EffectKind::input;
  std::uint32_t record_size = 0;
  std::uint32_t record_align = 0;
  std::array<std::uint64_t, ReverbLayout::kBuffers> lengths{};
  float sample_rate = 0.0f;
  bool operator==(const ProcessorSignature& o) const noexcept;
};

struct PreparedNode {
  std::uint32_t id = 0;
  EffectNodeKind kind{};
  std::vector<PreparedParameter> parameters{};
  ProcessorSignature layout{};
  ReverbLayout reverb{};  // meaningful for reverb nodes only
};

// Owns everything instantiation reads: the ids and kinds are copied out of the
// document, so the document may go away once preparation returns.
struct PreparedEffectGraph {
  CompiledEffectGraph compiled{};
  std::vector<PreparedNode> nodes{};
  std::vector<std::uint64_t> input_bytes{};  // per node's input list
  std::uint32_t schema_version = 0;
  std::size_t node_count = 0;
  std::uint64_t history_bytes = 0;
  dsp::StorageSize footprint{};
  float sample_rate = 0.0f;
};

// ---- the runtime --------------------------------------------------------------

struct EffectFrame {
  float left = 0.0f;
  float right = 0.0f;
};

using EffectProcessor =
    std::variant<std::monostate, std::unique_ptr<EqSection>, std::unique_ptr<EchoState>, std::unique_ptr<ReverbState>,
                 std::unique_ptr<float>, std::unique_ptr<StereoBusState>, std::unique_ptr<CompressorState>,
                 std::unique_ptr<SoftClipperState>, std::unique_ptr<ChorusState>, std::unique_ptr<PhaserState>>;

// How a node's input frame is formed, fixed at instantiation: the external
// frame, silence, one source at gain 1 (a copy), or the general weighted sum.
enum class EffectInputPlan : std::uint8_t { external, silent, copy, mix };

struct EffectRuntimeNode {
  EffectProcessor processor{};
  ProcessorSignature signature{};
  EffectNodeKind kind{};
  std::vector<EffectParameterSlot> slots{};
  std::uint32_t id = 0;
  // The values last handed to an echo or reverb, compared bit for bit.
  std::array<double, 6> applied{};
  EffectInputPlan input_plan = EffectInputPlan::silent;
  std::size_t input_source = 0;  // the copied node's index
  // The slot values of the last parameter step. While `settled`, a further
  // step cannot change them (each slot is a fixed point of its step), and
  // handing equal values on again changes no kind's state, so both are
  // skipped. Anything that writes a slot or swaps the processor clears it.
  std::array<double, 9> values{};
  bool settled = false;
};

class EffectRuntime {
 public:
  // An empty runtime: no nodes, silent, passes nothing through.
  EffectRuntime() = default;
  EffectRuntime(EffectRuntime&&) noexcept = default;
  EffectRuntime& operator=(EffectRuntime&&) noexcept = default;

  // control thread; may allocate
  static std::expected<PreparedEffectGraph, EffectGraphError> prepare(const EffectGraph& graph, float sample_rate);
  // control thread; allocates exactly the prepared footprint
  static EffectRuntime instantiate(PreparedEffectGraph&& prepared);

  // In place; UnequalStereoLengths (nothing touched) when the lengths differ.
  // audio thread; no alloc, no lock
  std::expected<void, EffectGraphError> process_block(std::span<float> left, std::span<float> right) noexcept;
  // audio thread; no alloc, no lock
  EffectFrame process_frame(float left, float right) noexcept;
  // audio thread; no alloc, no lock
  bool is_silent() const noexcept;
  // Silences every state; parameter glides go on. audio thread; no alloc, no lock
  void reset() noexcept;

  // audio thread; no alloc, no lock
  std::optional<double> resolve_parameter(std::uint32_t node, EffectParameterId parameter, double value) const noexcept;
  bool set_parameter(std::uint32_t node, EffectParameterId parameter, double value) noexcept;
  bool matches_controls(const EffectGraph& graph) const noexcept;
  bool layout_compatible(const EffectRuntime& other) const noexcept;
  bool adopt_state_from(EffectRuntime& other) noexcept;

  bool empty() const noexcept { return nodes_.empty(); }
  std::size_t node_count() const noexcept { return nodes_.size(); }
  float sample_rate() const noexcept { return sample_rate_; }
  std::uint64_t history_bytes() const noexcept { return history_bytes_; }
  // Read access for tests and diagnostics.
  const EffectRuntimeNode* node_by_id(std::uint32_t id) const noexcept;
  EffectRuntimeNode* node_by_id(std::uint32_t id) noexcept;

 private:
  struct Lanes;
  // audio thread; no alloc, no lock
  void process_stretch(const float* in_left, const float* in_right, std::size_t count, Lanes& lanes) noexcept;

  std::vector<std::size_t> order_{};
  std::vector<std::vector<CompiledEffectGraph::Input>> inputs_{};
  std::size_t output_ = 0;
  std::vector<EffectRuntimeNode> nodes_{};
  std::vector<EffectFrame> frames_{};
  std::uint64_t history_bytes_ = 0;
  float sample_rate_ = 0.0f;
  std::uint32_t schema_version_ = 0;
};

}  // namespace corvina::fx
