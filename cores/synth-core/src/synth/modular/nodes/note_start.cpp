#include "synth/modular/nodes/note_start.hpp"

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"

namespace corvina::synth {

namespace {

bool cabled(std::span<const bool> connected, std::size_t port) noexcept {
  return port < connected.size() && connected[port];
}

bool high(std::span<const float> controls, std::size_t slot) noexcept {
  sync::ensure(slot < controls.size(), "index out of bounds: reset-on-note control");
  return controls[slot] >= 0.5f;
}

template <class Node, class C>
void retrigger_unclocked(Node& node, std::span<const C> controls, std::span<const bool> connected) noexcept {
  if (cabled(connected, 0) || cabled(connected, 1)) return;
  node.apply_controls(controls, C(0));
  node.set_gate_held(true);
  node.retrigger();
}

}  // namespace

void note_start_node(NodeStorageRow& row, std::span<const bool> connected) noexcept {
  const std::span<const float> c = row.controls32;
  NodeRuntimeState& s = row.node.state;
  switch (row.node.variant()) {
    case NodeVariant::Slew:
      // The slew starts the note from its reset value, as a reset edge would.
      if (high(c, 3)) {
        auto& glide = std::get<static_cast<std::size_t>(NodeVariant::Slew)>(s);
        glide.value = sync::finite_or_clamp(static_cast<double>(c[2]), 0.0, -1e6, 1e6);
        glide.compensation = 0.0;
      }
      return;
    case NodeVariant::SequentialSwitch:
      if (high(c, 5)) std::get<SequentialSwitchNode>(s).state.reinitialise(SwitchControls::from_values(c));
      return;
    case NodeVariant::SampleHoldBank:
      if (high(c, 0)) std::get<SampleHoldBankNode>(s).reset();
      return;
    case NodeVariant::WideValue:
      std::get<WideValueNode>(s).reset_on_note(c);
      return;
    case NodeVariant::ControlSequencer:
      if (high(c, 6)) std::get<ControlSequencerNode>(s).reset(c);
      return;
    case NodeVariant::TriggerDelay:
      if (high(c, 1)) std::get<TriggerDelayNode>(s).reset();
      return;
    case NodeVariant::FunctionGenerator:
      retrigger_unclocked(std::get<FunctionGeneratorNode>(s), c, connected);
      return;
    case NodeVariant::WideFunctionGenerator:
      sync::ensure(row.has_controls64(), "internal error: entered unreachable code: native function without binary64 controls");
      retrigger_unclocked(std::get<WideFunctionNode>(s), std::span<const double>(row.controls64), connected);
      return;
    case NodeVariant::SamplePlayer:
      if (!cabled(connected, 5)) std::get<SamplePlayerNode>(s).note_start();
      return;
    case NodeVariant::Granular:
      if (!cabled(connected, 7)) std::get<GranularNode>(s).note_start();
      return;
    default:
      return;
  }
}

}  // namespace corvina::synth
