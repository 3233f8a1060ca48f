/*
 * Applies three kinds of event to one node row of a voice: a note start, a full reset and a new
 * parameter target. The first two dispatch on the row's variant and write the node's state in
 * place. Note start is mostly conditional, asking a restart control or the cables on the node's
 * ports, while reset asks neither and settles the smoothers before it touches the state. Start
 * phases and restart switches come from smoother targets, so a control still gliding counts as
 * arrived. A new target goes into the smoother and its dirty bit, and an envelope whose first four
 * targets changed is retuned on the spot.
 */
#include "synth/modular/nodes/note_start.hpp"

#include <bit>
#include <cmath>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"
#include "synth/modular/nodes/contour_adapter.hpp"
#include "synth/modular/nodes/control_state.hpp"
#include "synth/unit_wrap.hpp"

namespace corvina::synth {

namespace {

// Looks the state up by index, not by type, because LadderFilterNode and StateVariableFilterNode
// each occur twice in the variant. The pointer from get_if is null for any other alternative and
// is dereferenced unchecked, so V must be the alternative the node holds; callers guarantee that
// with a case label or a variant test.
template <NodeVariant V>
auto& state_of(NodeRuntime& node) noexcept {
  return *std::get_if<static_cast<std::size_t>(V)>(&node.state);
}

// The size test has to come first: it lets a caller pass fewer flags than the node has ports.
bool cabled(std::span<const bool> connected, std::size_t port) noexcept {
  return port < connected.size() && connected[port];
}

// Restart controls compare in binary32.
bool on(const NodeStorageRow& row, std::size_t k) noexcept {
  // The narrowing can decide a close case: a binary64 target of 0.49999999999 rounds to 0.5f and
  // counts as on.
  return static_cast<float>(smoother_target(row, k)) >= 0.5f;
}

// 0 when not finite, else the remainder modulo 1 in [0, 1).
double wrapped(double x) noexcept { return std::isfinite(x) ? wrap_unit(x) : 0.0; }

// Starts a function generator from the note itself, unless port 0 or port 1 has a cable; one cable
// on either is enough to leave the node alone. The controls are applied before the retrigger, so
// the new run begins with the row's present values. C follows the span, float for the binary32
// node and double for the wide one.
template <class Node, class C>
void retrigger_unclocked(Node& node, std::span<const C> controls, std::span<const bool> connected) noexcept {
  if (cabled(connected, 0) || cabled(connected, 1)) return;
  node.apply_controls(controls, C(0));
  node.set_gate_held(true);
  node.retrigger();
}

// A wide function generator has no binary32 fallback here: a row without binary64 controls is
// fatal instead of running on an empty span.
std::span<const double> native_function_values(const NodeStorageRow& row) noexcept {
  sync::ensure(row.has_controls64(), "compiled native function values");
  return row.controls64;
}

// Gives each partial its own start phase: the first value of its control group times control 5,
// wrapped to one cycle. With a value of 3 and a start of 0.4 the product 1.2 wraps to about 0.2.
// The first seven controls belong to the node as a whole, and the groups follow them.
void restart_additive_phases(PartialAdapter& adapter, const NodeStorageRow& row) noexcept {
  const double start = smoother_target(row, 5);
  const std::span<const float> values = row.controls32;
  // The size test prevents an unsigned wrap in the subtraction, and the division drops an
  // incomplete last group.
  const std::size_t described = values.size() < 7 ? 0 : (values.size() - 7) / PartialAdapter::kPartialParameters;
  // The controls and the adapter may disagree on the number of partials, so the smaller count
  // bounds both accesses; partials beyond it keep their phase.
  const std::size_t n = std::min(described, adapter.partials().size());
  for (std::size_t i = 0; i < n; ++i)
    adapter.partials()[i].phase =
        wrapped(static_cast<double>(values[7 + PartialAdapter::kPartialParameters * i]) * start);
}

// subspan with an offset past the end is undefined, so a short row yields an empty span instead.
std::span<const float> after(std::span<const float> values, std::size_t head) noexcept {
  return values.size() > head ? values.subspan(head) : std::span<const float>{};
}

// Jumps the glide to a value. The compensation term belongs to the value being replaced, so it is
// cleared with it.
void restart_slew(GlideState& glide, double reset_value) noexcept {
  glide.value = sync::finite_or_clamp(reset_value, 0.0, -1e6, 1e6);
  glide.compensation = 0.0;
}

}  // namespace

double smoother_target(const NodeStorageRow& row, std::size_t k) noexcept {
  const SmootherStorage& s = row.smoothers;
  sync::ensure(k < s.count(), "index out of bounds: smoother target");
  // Each layout keeps its smoothers in a different array, so the layout has to be checked before
  // indexing. Widening a binary32 target to double is exact.
  switch (s.layout()) {
    case SmootherLayout::Binary32: return static_cast<double>(s.binary32()[k].target);
    case SmootherLayout::Binary64: return s.binary64()[k].target;
    default: return s.scaled()[k].target;
  }
}

void note_start_node(NodeStorageRow& row, std::span<const bool> connected) noexcept {
  const std::span<const float> c = row.controls32;
  NodeRuntime& node = row.node;
  switch (node.variant()) {
    case NodeVariant::Oscillator:
      // Control 6 is the restart switch of this kind and control 5 its start phase; with the
      // switch off, the phase runs on from the previous note.
      if (on(row, 6)) state_of<NodeVariant::Oscillator>(node).set_start_phase(wrapped(smoother_target(row, 5)));
      return;
    case NodeVariant::SyncOscillator:
      if (on(row, 6)) state_of<NodeVariant::SyncOscillator>(node).restart();
      return;
    case NodeVariant::MultiWaveOscillator:
      if (on(row, 6)) state_of<NodeVariant::MultiWaveOscillator>(node).restart();
      return;
    case NodeVariant::Wavefolder:
      if (on(row, 6)) state_of<NodeVariant::Wavefolder>(node).clear();
      return;
    case NodeVariant::CombResonator:
      if (on(row, 8)) state_of<NodeVariant::CombResonator>(node).clear();
      return;
    case NodeVariant::WavetableSource:
      if (on(row, 6)) state_of<NodeVariant::WavetableSource>(node).set_start_phase(wrapped(smoother_target(row, 5)));
      return;
    case NodeVariant::NativeFm64:
      if (on(row, 6)) state_of<NodeVariant::NativeFm64>(node).set_start_phase(wrapped(smoother_target(row, 5)));
      return;
    case NodeVariant::FmOperatorSource:
      if (on(row, 6)) {
        // Narrowed before wrapping, so that rounding cannot leave the range: 0.99999999999 becomes
        // 1.0f and then wraps to 0. The reset uses the same order, so both give the same phase.
        const float start = static_cast<float>(smoother_target(row, 5));
        state_of<NodeVariant::FmOperatorSource>(node).set_start_phase(wrapped(start));
      }
      return;
    case NodeVariant::Additive: {
      PartialAdapter& adapter = state_of<NodeVariant::Additive>(node);
      // The two conditions are independent: control 6 decides about the phases, the cable on port
      // 4 about the note start. Either may happen without the other.
      if (on(row, 6)) restart_additive_phases(adapter, row);
      if (!cabled(connected, 4)) adapter.start_note(after(c, 7));
      return;
    }
    case NodeVariant::Lfo:
      if (on(row, 3)) state_of<NodeVariant::Lfo>(node).restart();
      return;
    case NodeVariant::Envelope:
      if (!cabled(connected, 0)) state_of<NodeVariant::Envelope>(node).gate_on();
      return;
    case NodeVariant::ShapedNoise:
      if (on(row, 6)) state_of<NodeVariant::ShapedNoise>(node).restart(c);
      return;
    case NodeVariant::SampleHoldBank:
      if (on(row, 0)) state_of<NodeVariant::SampleHoldBank>(node).reset();
      return;
    case NodeVariant::Slew:
      if (on(row, 3)) restart_slew(state_of<NodeVariant::Slew>(node), smoother_target(row, 2));
      return;
    case NodeVariant::StepSequencer:
      // No restart control is consulted: every note start puts the sequencer back to a
      // default-constructed state.
      state_of<NodeVariant::StepSequencer>(node) = StepSequencerNode{};
      return;
    case NodeVariant::SequentialSwitch:
      if (on(row, 5)) state_of<NodeVariant::SequentialSwitch>(node).state.reinitialise(SwitchControls::from_values(c));
      return;
    case NodeVariant::ControlSequencer:
      if (on(row, 6)) state_of<NodeVariant::ControlSequencer>(node).reset(c);
      return;
    case NodeVariant::TriggerDelay:
      if (on(row, 1)) state_of<NodeVariant::TriggerDelay>(node).reset();
      return;
    case NodeVariant::WideValue:
      // Unconditional as well, and handed the binary32 controls even when the row also holds
      // binary64 ones.
      state_of<NodeVariant::WideValue>(node).reset_on_note(c);
      return;
    case NodeVariant::ContourEnvelope:
      if (!cabled(connected, 0)) contour_adapter::start_note(state_of<NodeVariant::ContourEnvelope>(node), c);
      return;
    case NodeVariant::FunctionGenerator:
      retrigger_unclocked(state_of<NodeVariant::FunctionGenerator>(node), c, connected);
      return;
    case NodeVariant::WideFunctionGenerator:
      retrigger_unclocked(state_of<NodeVariant::WideFunctionGenerator>(node), native_function_values(row), connected);
      return;
    case NodeVariant::SpectralMorph: {
      SpectralMorphNode& morph = state_of<NodeVariant::SpectralMorph>(node);
      if (on(row, 6)) {
        // Unlike the oscillators, the start phase is not applied here. It is stored unwrapped
        // beside a pending mark, and reset_node leaves the same pair.
        morph.phase_pending = 1;
        morph.start_phase = static_cast<float>(smoother_target(row, 5));
      }
      // This kind has eleven controls ahead of its per-partial values, against seven for the
      // additive node.
      if (!cabled(connected, 4)) morph.adapter.start_note(after(c, 11));
      return;
    }
    case NodeVariant::SamplePlayer:
      if (!cabled(connected, 5)) state_of<NodeVariant::SamplePlayer>(node).note_start();
      return;
    case NodeVariant::Granular:
      if (!cabled(connected, 7)) state_of<NodeVariant::Granular>(node).note_start();
      return;
    case NodeVariant::Unison:
      if (on(row, 6)) state_of<NodeVariant::Unison>(node).restart_phases(c);
      return;
    default:
      return;  // filters, white noise, sample-hold, clock, unit delay, utility
  }
}

void reset_node(NodeStorageRow& row) noexcept {
  // Overlay first, then smoothers, then state: the cases below read smoother targets and control
  // values, so these have to be settled before the switch.
  if (row.overlay) row.overlay->clear_applied();
  ControlRecurrence::settle(row);
  const std::span<const float> c = row.controls32;
  NodeRuntime& node = row.node;
  switch (node.variant()) {
    case NodeVariant::Oscillator:
      state_of<NodeVariant::Oscillator>(node).set_start_phase(wrapped(smoother_target(row, 5)));
      return;
    case NodeVariant::SyncOscillator:
      state_of<NodeVariant::SyncOscillator>(node).restart();
      return;
    case NodeVariant::MultiWaveOscillator:
      state_of<NodeVariant::MultiWaveOscillator>(node).restart();
      return;
    case NodeVariant::Wavefolder:
      state_of<NodeVariant::Wavefolder>(node).clear();
      return;
    case NodeVariant::CombResonator:
      state_of<NodeVariant::CombResonator>(node).clear();
      return;
    case NodeVariant::WavetableSource:
      state_of<NodeVariant::WavetableSource>(node).set_start_phase(wrapped(smoother_target(row, 5)));
      return;
    case NodeVariant::NativeFm64:
      state_of<NodeVariant::NativeFm64>(node).set_start_phase(wrapped(smoother_target(row, 5)));
      return;
    case NodeVariant::FmOperatorSource:
      state_of<NodeVariant::FmOperatorSource>(node).set_start_phase(
          wrapped(static_cast<float>(smoother_target(row, 5))));
      return;
    case NodeVariant::Additive: {
      PartialAdapter& adapter = state_of<NodeVariant::Additive>(node);
      adapter.clear();
      // Phases are written after clear, so nothing that clear resets can overwrite them.
      restart_additive_phases(adapter, row);
      return;
    }
    case NodeVariant::Lfo:
      state_of<NodeVariant::Lfo>(node).restart();
      return;
    case NodeVariant::Envelope:
      state_of<NodeVariant::Envelope>(node).reset();
      return;
    case NodeVariant::Filter:
      state_of<NodeVariant::Filter>(node).reset();
      return;
    case NodeVariant::StateVariableFilter:
      state_of<NodeVariant::StateVariableFilter>(node).reset();
      return;
    case NodeVariant::WideStateVariableFilter:
      state_of<NodeVariant::WideStateVariableFilter>(node).reset();
      return;
    case NodeVariant::LadderFilter:
      state_of<NodeVariant::LadderFilter>(node).reset();
      return;
    case NodeVariant::WideLadderFilter:
      state_of<NodeVariant::WideLadderFilter>(node).reset();
      return;
    case NodeVariant::FilterBank:
      state_of<NodeVariant::FilterBank>(node).reset();
      return;
    case NodeVariant::WhiteNoise:
      state_of<NodeVariant::WhiteNoise>(node).reset();
      return;
    case NodeVariant::ShapedNoise:
      state_of<NodeVariant::ShapedNoise>(node).reset(c);
      return;
    case NodeVariant::SampleHold:
      state_of<NodeVariant::SampleHold>(node) = SampleHoldNode{};
      return;
    case NodeVariant::SampleHoldBank:
      state_of<NodeVariant::SampleHoldBank>(node).reset();
      return;
    case NodeVariant::Slew: {
      GlideState& glide = state_of<NodeVariant::Slew>(node);
      // Reads a control from whichever width the row carries, binary64 values being narrowed.
      const auto value = [&](std::size_t k) {
        return row.has_controls64() ? static_cast<float>(row.controls64[k]) : c[k];
      };
      sync::ensure(c.size() >= 3, "index out of bounds: slew controls");
      glide_law::set_times(glide, GlideSettings{value(0), value(1), value(2)});
      // glide.reset is read after set_times has received the three controls, so this order
      // matters. A note start takes its value from the target of smoother 2 instead and leaves the
      // gate as it is.
      restart_slew(glide, glide.reset);
      glide.gate = 0;
      return;
    }
    case NodeVariant::StepSequencer:
      state_of<NodeVariant::StepSequencer>(node) = StepSequencerNode{};
      return;
    case NodeVariant::MusicalClock:
      state_of<NodeVariant::MusicalClock>(node).phase = 0.0;
      return;
    case NodeVariant::SequentialSwitch:
      state_of<NodeVariant::SequentialSwitch>(node).state.reinitialise(SwitchControls::from_values(c));
      return;
    case NodeVariant::ControlSequencer:
      state_of<NodeVariant::ControlSequencer>(node).reset(c);
      return;
    case NodeVariant::TriggerDelay:
      state_of<NodeVariant::TriggerDelay>(node).reset();
      return;
    case NodeVariant::WideValue:
      // The node is reset from the binary64 values when the row has them; note start has no such
      // choice.
      if (row.has_controls64()) state_of<NodeVariant::WideValue>(node).reset(row.controls64);
      else state_of<NodeVariant::WideValue>(node).reset_c32(c);
      return;
    case NodeVariant::ContourEnvelope:
      state_of<NodeVariant::ContourEnvelope>(node).reset();
      return;
    case NodeVariant::FunctionGenerator:
      state_of<NodeVariant::FunctionGenerator>(node).reset(c);
      return;
    case NodeVariant::WideFunctionGenerator:
      state_of<NodeVariant::WideFunctionGenerator>(node).reset(native_function_values(row));
      return;
    case NodeVariant::SpectralMorph: {
      SpectralMorphNode& morph = state_of<NodeVariant::SpectralMorph>(node);
      morph.adapter.clear();
      morph.phase_pending = 1;
      morph.start_phase = static_cast<float>(smoother_target(row, 5));
      return;
    }
    case NodeVariant::SamplePlayer: {
      SamplePlayback& p = state_of<NodeVariant::SamplePlayer>(node).playback;
      p.cursor = p.bounce = 0.0;
      p.positioned = p.ended = p.note_pending = p.prev_gate = p.prev_trigger = false;
      return;
    }
    case NodeVariant::Granular: {
      GrainCloud& cloud = state_of<NodeVariant::Granular>(node).cloud;
      // Slots are released by their flag alone; the rest of a slot's contents stays until it is
      // written again.
      for (GrainSlot& slot : cloud.slots) slot.active = false;
      cloud.launch_sum = cloud.launch_carry = 0.0;
      cloud.launch_interval = 1.0;
      cloud.scan_phase = cloud.scan_base = 0.0;
      // The seed is the XOR of two stored numbers, so repeated resets give the same sequence
      // start. Equal numbers would give 0 and are replaced by 1: 5 and 3 give 6, while 5 and 5
      // give 1.
      cloud.rng = cloud.identity == cloud.last_seed ? 1u : cloud.identity ^ cloud.last_seed;
      cloud.positioned = cloud.note_pending = cloud.prev_gate = false;
      return;
    }
    case NodeVariant::Unison:
      state_of<NodeVariant::Unison>(node).restart_phases(c);
      return;
    case NodeVariant::UnitDelay:
      state_of<NodeVariant::UnitDelay>(node).held = 0.0f;
      return;
    default:
      return;  // utility
  }
}

void set_parameter_target(NodeStorageRow& row, std::size_t index, ParameterValue value) noexcept {
  // The target must be stored before the envelope check further down, which reads it back through
  // smoother_target.
  row.smoothers.set_target(index, value);
  if (index < 64) {
    row.dirty_first |= std::uint64_t{1} << index;
  } else {
    // The first 64 smoothers live in dirty_first, hence the minus one. Index 130 gives word 1 and
    // bit 2, and sets summary bit 1.
    const std::size_t word = index / 64 - 1;
    sync::ensure(word < row.dirty_words.size(), "index out of bounds: dirty word");
    row.dirty_words[word] |= std::uint64_t{1} << (index % 64);
    row.dirty_summary |= std::uint64_t{1} << (word % 64);
  }
  if (index > 3 || row.node.variant() != NodeVariant::Envelope) return;
  EnvelopeNode& envelope = state_of<NodeVariant::Envelope>(row.node);
  std::array<float, 4> targets;
  // All four targets are read again although one changed, because the envelope is retuned from the
  // complete set. It gets the targets, not the values still gliding towards them.
  for (std::size_t k = 0; k < 4; ++k) targets[k] = static_cast<float>(smoother_target(row, k));
  bool same = true;
  for (std::size_t k = 0; k < 4; ++k)
    same = same && std::bit_cast<std::uint32_t>(targets[k]) == std::bit_cast<std::uint32_t>(envelope.cached[k]);
  // The comparison is on bits, so 0 and −0 count as a change while an identical NaN does not.
  // Setting an unchanged target therefore leaves the envelope untouched.
  if (same) return;
  envelope.update_controls(targets);
}

}  // namespace corvina::synth
