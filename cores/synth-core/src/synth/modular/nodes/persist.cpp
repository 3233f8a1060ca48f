#include "synth/modular/nodes/persist.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "sync/fatal.hpp"
#include "sync/text.hpp"

namespace corvina::synth {

namespace {

constexpr std::string_view kUnbuiltKind = "internal error: entered unreachable code: node kind is not part of this build";
constexpr std::string_view kUnreachable = "internal error: entered unreachable code: ";

void check_laws(const NodeStorageLaws& plan, const NodeStorageLaws& node) noexcept {
  sync::ensure(NodeKind::eq(plan.kind, node.kind), "node storage kind");
  sync::ensure(plan.source_law == node.source_law, "node storage source law");
  sync::ensure(plan.fm_arithmetic_law == node.fm_arithmetic_law, "node storage FM arithmetic law");
  sync::ensure(plan.signal_law == node.signal_law, "node storage signal law");
  sync::ensure(plan.parameter_law == node.parameter_law, "node storage parameter law");
}

void require_parameters(std::span<const float> values, std::size_t n) noexcept {
  sync::ensure(values.size() >= n, "internal error: entered unreachable code: node parameter index");
}

NodeRuntime build_runtime(const NodePlanRecord& plan, std::span<const float> values32,
                          std::span<const ParameterValue> authored, std::uint32_t seed,
                          const NodeBuildResources& resources, float rate) {
  switch (plan.runtime_kind) {
    case NodeVariant::Oscillator: {
      require_parameters(values32, 6);
      sync::ensure(plan.setting2 <= 3, "internal error: entered unreachable code: oscillator law");
      const Waveform waveform = static_cast<Waveform>(plan.setting1 & 3);
      if (plan.setting2 == 3) {
        // Note start phase at full precision.
        return NodeRuntime::of<NodeVariant::Oscillator>(
            OscillatorNode::make_wide(waveform, rate, authored.size() > 5 ? authored[5].wide() : 0.0));
      }
      return NodeRuntime::of<NodeVariant::Oscillator>(
          OscillatorNode::make(waveform, static_cast<OscillatorLaw>(plan.setting2), rate, values32[5]));
    }
    case NodeVariant::Lfo:
      require_parameters(values32, 1);
      return NodeRuntime::of<NodeVariant::Lfo>(
          LfoNode::make(static_cast<LfoShape>(plan.setting1 & 1), plan.setting2 != 0, rate));
    case NodeVariant::Wavefolder:
      return NodeRuntime::of<NodeVariant::Wavefolder>();
    case NodeVariant::CombResonator: {
      const CombLayout& want = plan.comb;
      const CombLayout* entry = resources.comb_entry;
      sync::ensure(entry && entry->rate == want.rate && entry->capacity == want.capacity &&
                       entry->minimum_frequency_hz == want.minimum_frequency_hz,
                   "prepared comb layout");
      CombResonatorNode comb =
          CombResonatorNode::prepare(*entry, static_cast<CombResonatorMode>(plan.setting1 <= 2 ? plan.setting1 : 0));
      const float zero_inputs[9] = {};
      comb.configure(zero_inputs, values32);
      return NodeRuntime::of<NodeVariant::CombResonator>(std::move(comb));
    }
    case NodeVariant::WhiteNoise:
      return NodeRuntime::of<NodeVariant::WhiteNoise>(WhiteNoiseNode::make(seed));
    case NodeVariant::ShapedNoise:
      return NodeRuntime::of<NodeVariant::ShapedNoise>(NoiseNode::make(
          plan.setting1, seed, values32, plan.setting2 ? NoiseLaw::Physical : NoiseLaw::Bilinear, rate));
    case NodeVariant::UnitDelay:
      return NodeRuntime::of<NodeVariant::UnitDelay>();
    case NodeVariant::Unison:
      return NodeRuntime::of<NodeVariant::Unison>(
          UnisonNode::make(static_cast<std::size_t>(plan.size), plan.setting1, values32, rate));
    default:
      sync::fatal(kUnbuiltKind);
  }
}

// The mismatch text of two different variants: the wide forms name their law.
std::string_view variant_mismatch(NodeVariant a, NodeVariant b) noexcept {
  for (const NodeVariant v : {a, b}) {
    switch (v) {
      case NodeVariant::NativeFm64:
        return "internal error: entered unreachable code: checkpoint native FM law";
      case NodeVariant::WideLadderFilter:
      case NodeVariant::WideStateVariableFilter:
        return "internal error: entered unreachable code: checkpoint filter law";
      case NodeVariant::WideValue:
        return "internal error: entered unreachable code: checkpoint signal precision";
      case NodeVariant::WideFunctionGenerator:
        return "internal error: entered unreachable code: checkpoint function law";
      default:
        break;
    }
  }
  return "internal error: entered unreachable code: checkpoint node kind";
}

template <NodeVariant V>
auto& state(NodeRuntime& node) noexcept {
  return *std::get_if<static_cast<std::size_t>(V)>(&node.state);
}
template <NodeVariant V>
const auto& state(const NodeRuntime& node) noexcept {
  return *std::get_if<static_cast<std::size_t>(V)>(&node.state);
}

void copy_runtime(NodeRuntime& destination, const NodeRuntime& source) noexcept {
  const NodeVariant v = source.variant();
  if (destination.variant() != v) sync::fatal(variant_mismatch(destination.variant(), v));
  switch (v) {
    case NodeVariant::Oscillator: {
      auto& d = state<NodeVariant::Oscillator>(destination);
      const auto& s = state<NodeVariant::Oscillator>(source);
      sync::ensure(d.law() == s.law(), "internal error: entered unreachable code: checkpoint oscillator numerics");
      d = s;
      return;
    }
    case NodeVariant::Lfo: {
      auto& d = state<NodeVariant::Lfo>(destination);
      const auto& s = state<NodeVariant::Lfo>(source);
      const bool legacy_d = d.mode() == LfoNode::kLegacyMode, legacy_s = s.mode() == LfoNode::kLegacyMode;
      sync::ensure(legacy_d == legacy_s, "internal error: entered unreachable code: checkpoint LFO phase law");
      d = s;
      return;
    }
    case NodeVariant::Wavefolder:
      state<NodeVariant::Wavefolder>(destination) = state<NodeVariant::Wavefolder>(source);
      return;
    case NodeVariant::CombResonator:
      state<NodeVariant::CombResonator>(destination).copy_state(state<NodeVariant::CombResonator>(source));
      return;
    case NodeVariant::WhiteNoise:
      state<NodeVariant::WhiteNoise>(destination) = state<NodeVariant::WhiteNoise>(source);
      return;
    case NodeVariant::ShapedNoise: {
      auto& d = state<NodeVariant::ShapedNoise>(destination);
      const auto& s = state<NodeVariant::ShapedNoise>(source);
      sync::ensure(d.spectrum().law() == s.spectrum().law() && d.spectrum().sections() == s.spectrum().sections(),
                   "checkpoint construction law");
      d = s;  // fixed-size arrays only
      return;
    }
    case NodeVariant::UnitDelay:
      return;
    case NodeVariant::Unison:
      state<NodeVariant::Unison>(destination).copy_from(state<NodeVariant::Unison>(source));
      return;
    default:
      sync::fatal(kUnbuiltKind);
  }
}

}  // namespace

namespace persist {

NodeStorageRow build_node_storage(const CompiledNodeView& node, std::uint32_t seed,
                                  std::span<const ParameterValue> authored, const NodeBuildResources& resources,
                                  const NodePlanRecord& plan, float sample_rate) {
  // The runtime builder reads binary32 values; binary64 ones are narrowed
  // into a copy on the stack, so the row allocates only what its plan counts
  // (the largest catalogue has 907 parameters).
  std::array<float, 1024> narrowed;
  sync::ensure(authored.size() <= narrowed.size(), "index out of bounds: node parameter values");
  for (std::size_t i = 0; i < authored.size(); ++i)
    narrowed[i] = authored[i].is_binary64() ? static_cast<float>(authored[i].binary64) : authored[i].binary32;
  check_laws(plan.laws, node.laws);
  const std::span<const float> values32(narrowed.data(), authored.size());
  NodeStorageRow row{{}, {}, build_runtime(plan, values32, authored, seed, resources, sample_rate), node.modulated};
  ControlRecurrence::build(row, plan.laws.kind, authored, plan, sample_rate);
  return row;
}

}  // namespace persist

namespace state_copy {

void copy_node_row(NodeStorageRow& destination, const NodeStorageRow& source) noexcept {
  ControlRecurrence::copy_from(destination, source);
  sync::ensure(destination.modulation == source.modulation &&
                   (destination.overlay != nullptr) == (source.overlay != nullptr),
               "internal error: entered unreachable code: checkpoint construction shape");
  if (source.overlay) ModulationOverlay::copy_checkpoint(*destination.overlay, *source.overlay);
  copy_runtime(destination.node, source.node);
}

void copy_node_rows(std::span<NodeStorageRow> destination, std::span<const NodeStorageRow> source) noexcept {
  const std::size_t n = std::min(destination.size(), source.size());
  for (std::size_t i = 0; i < n; ++i) copy_node_row(destination[i], source[i]);
}

}  // namespace state_copy

std::string node_id_debug(NodeId id, bool hex) {
  if (!hex) return sync::fill("NodeId({})", id);
  char digits[16];
  std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(id));
  return sync::fill("NodeId({})", std::string_view(digits));
}

}  // namespace corvina::synth
