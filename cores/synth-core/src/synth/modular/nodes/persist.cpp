/*
 * Turns a compiled node and its plan record into a storage row, and copies the state of one row
 * into another of the same shape. Building narrows the authored parameters to binary32, checks
 * that plan and node agree on their laws, constructs the runtime the plan names and then lets
 * ControlRecurrence fill in the control side. Copying takes control state, modulation overlay and
 * node runtime in that order. Both halves switch on NodeVariant, so a new kind needs a case in
 * build_runtime and another in copy_runtime. Disagreements go to sync::ensure or sync::fatal;
 * there is no error value to handle.
 */
#include "synth/modular/nodes/persist.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "sync/fatal.hpp"
#include "sync/text.hpp"

namespace corvina::synth {

namespace {

// Shared by the default branches of build_runtime and copy_runtime, so a variant without a case
// reads the same whether it turns up at build or at a checkpoint.
constexpr std::string_view kUnbuiltKind = "internal error: entered unreachable code: node kind is not part of this build";
constexpr std::string_view kUnreachable = "internal error: entered unreachable code: ";

// Compares the laws one by one, each with its own text, so that the message names the law that
// differs. build_runtime reads its laws from the plan alone, which is only right once this has
// passed.
void check_laws(const NodeStorageLaws& plan, const NodeStorageLaws& node) noexcept {
  sync::ensure(NodeKind::eq(plan.kind, node.kind), "node storage kind");
  sync::ensure(plan.source_law == node.source_law, "node storage source law");
  sync::ensure(plan.fm_arithmetic_law == node.fm_arithmetic_law, "node storage FM arithmetic law");
  sync::ensure(plan.signal_law == node.signal_law, "node storage signal law");
  sync::ensure(plan.parameter_law == node.parameter_law, "node storage parameter law");
}

// Guards the cases that index or slice values32 themselves, since span indexing has no bounds
// check of its own. The count is a minimum and extra values are accepted: the FM operator case
// asks for 7 and reads index 5.
void require_parameters(std::span<const float> values, std::size_t n) noexcept {
  sync::ensure(values.size() >= n, "internal error: entered unreachable code: node parameter index");
}

// The kinds that read their cables at build take one flag per input port.
constexpr std::size_t kMaxInputPorts = 128;
using ConnectedPorts = std::array<bool, kMaxInputPorts>;

// Turns the list of connected port numbers into one flag per port: {0, 3} sets flags 0 and 3 and
// leaves the other 126 false. A repeated port sets the same flag again, an empty list leaves all
// flags false, and port 128 or above is fatal before the write.
ConnectedPorts connected_ports(std::span<const std::uint32_t> connected) noexcept {
  ConnectedPorts ports{};
  for (const std::uint32_t port : connected) {
    sync::ensure(port < ports.size(), "internal error: entered unreachable code: node input port index");
    ports[port] = true;
  }
  return ports;
}

// Picks the node type from plan.runtime_kind and builds it from the plan's settings. values32 and
// authored hold the same parameters under the same indices; values32 is the narrowed form, and
// authored is read where a case wants the full binary64 value. The caller must have run check_laws
// first, because the laws used here come from the plan.
NodeRuntime build_runtime(const CompiledNodeView& node, const NodePlanRecord& plan, std::span<const float> values32,
                          std::span<const ParameterValue> authored, std::uint32_t seed,
                          const NodeBuildResources& resources, float rate) {
  // Done before the switch, so an out-of-range port is fatal even for kinds that take no port
  // flags. The flags live in this stack frame, and the span over them is valid only until the
  // function returns.
  const ConnectedPorts ports = connected_ports(node.connected_inputs);
  const std::span<const bool> connected(ports);
  // Zero means Triangle and any other byte means Cubic, so no setting value is rejected here.
  const auto law_of = [](std::uint8_t byte) { return byte != 0 ? SyncFilterLaw::Cubic : SyncFilterLaw::Triangle; };
  switch (plan.runtime_kind) {
    case NodeVariant::SyncOscillator:
      require_parameters(values32, 15);
      return NodeRuntime::of<NodeVariant::SyncOscillator>(SyncOscillatorNode::make(
          static_cast<Waveform>(plan.laws.kind.waveform), law_of(plan.setting1), values32, rate, node.connected_inputs));
    case NodeVariant::MultiWaveOscillator:
      require_parameters(values32, 15);
      return NodeRuntime::of<NodeVariant::MultiWaveOscillator>(
          MultiWaveOscillatorNode::make(law_of(plan.setting1), values32, rate, node.connected_inputs));
    case NodeVariant::FmOperatorSource:
      require_parameters(values32, 7);
      return NodeRuntime::of<NodeVariant::FmOperatorSource>(
          FmOperatorNode::make(plan.laws.source_law, resources.kernel_tables, rate, values32[5]));
    // Unlike the FM operator case above, this one takes parameter 5 from authored, so a binary64
    // value reaches the node without being rounded to binary32. The length check on values32
    // covers authored too, as the caller passes both with the same length.
    case NodeVariant::NativeFm64:
      require_parameters(values32, 7);
      return NodeRuntime::of<NodeVariant::NativeFm64>(
          Fm64Node::make(plan.laws.source_law, resources.kernel_tables, rate, authored[5].wide()));
    case NodeVariant::WavetableSource:
      require_parameters(values32, 8);
      return NodeRuntime::of<NodeVariant::WavetableSource>(
          WavetableNode::make(plan.laws.source_law, resources.wavetable_bank, rate, values32[5],
                              MomentPreparedItems{resources.kernel_tables, resources.moment_prefilter,
                                                  resources.moment_bank}));
    // A setting above 2 falls back to mode 0 instead of being cast to a FilterMode outside the
    // range 0 to 2. The comb resonator case treats its mode the same way.
    case NodeVariant::Filter:
      return NodeRuntime::of<NodeVariant::Filter>(
          FilterNode::make(static_cast<FilterMode>(plan.setting1 <= 2 ? plan.setting1 : 0), rate));
    case NodeVariant::StateVariableFilter:
      return NodeRuntime::of<NodeVariant::StateVariableFilter>(StateVariableFilterNode::make(rate));
    // Built by the same make call as the case above. Only the variant differs, and copy_runtime
    // relies on that to refuse a copy between the two forms.
    case NodeVariant::WideStateVariableFilter:
      return NodeRuntime::of<NodeVariant::WideStateVariableFilter>(StateVariableFilterNode::make(rate));
    // Only the lowest bit of the setting selects the mode, so 0 and 2 both give mode 0 and 3 gives
    // mode 1.
    case NodeVariant::LadderFilter:
      return NodeRuntime::of<NodeVariant::LadderFilter>(
          LadderFilterNode::make(static_cast<LadderMode>(plan.setting1 & 1), rate));
    case NodeVariant::WideLadderFilter:
      return NodeRuntime::of<NodeVariant::WideLadderFilter>(
          LadderFilterNode::make(static_cast<LadderMode>(plan.setting1 & 1), rate));
    case NodeVariant::FilterBank:
      return NodeRuntime::of<NodeVariant::FilterBank>(FilterBankNode::make(rate));
    case NodeVariant::SampleHold:
      return NodeRuntime::of<NodeVariant::SampleHold>();
    case NodeVariant::SampleHoldBank:
      return NodeRuntime::of<NodeVariant::SampleHoldBank>(SampleHoldBankNode::make(plan.setting1, connected));
    // The first three values become the glide settings, although the length check asks for six.
    case NodeVariant::Slew:
      require_parameters(values32, 6);
      return NodeRuntime::of<NodeVariant::Slew>(SlewNode::make(
          static_cast<GlideKind>(plan.setting1 & 1), GlideSettings{values32[0], values32[1], values32[2]}, rate));
    case NodeVariant::StepSequencer:
      return NodeRuntime::of<NodeVariant::StepSequencer>();
    case NodeVariant::SequentialSwitch:
      return NodeRuntime::of<NodeVariant::SequentialSwitch>(SequentialSwitchNode::make(values32, connected));
    case NodeVariant::ControlSequencer:
      return NodeRuntime::of<NodeVariant::ControlSequencer>(
          ControlSequencerNode::make(plan.setting1, values32, connected, rate));
    case NodeVariant::TriggerDelay:
      return NodeRuntime::of<NodeVariant::TriggerDelay>(TriggerDelayNode::make(plan.setting1, connected, rate));
    case NodeVariant::FunctionGenerator:
      return NodeRuntime::of<NodeVariant::FunctionGenerator>(
          FunctionGeneratorNode::make(plan.setting1 != 0, static_cast<std::size_t>(plan.size), values32, rate));
    case NodeVariant::Utility:
      return NodeRuntime::of<NodeVariant::Utility>(UtilityNode::make(plan.setting_word, values32));
    // The word packs two numbers: a kind tag of 5 with setting1 at 3 gives 5 + 3 * 256 = 773.
    case NodeVariant::WideValue: {
      // The family member from the document kind, a bank's channels or a
      // switch's count in the second byte.
      const std::uint32_t word = static_cast<std::uint32_t>(plan.laws.kind.tag) | std::uint32_t{plan.setting1} << 8;
      // Binary64 parameters must be read from authored, because values32 has already lost the
      // extra precision. Without the flag the binary32 values go to make_c32 with the same word
      // and port flags.
      if (plan.binary64_parameters) {
        // Left uninitialised on purpose of size: 256 doubles on the stack, of which the loop
        // writes the first authored.size() and the span below exposes just those. The check has to
        // come before the loop, which would otherwise write past the end.
        std::array<double, kMaxInputPorts * 2> wide;
        sync::ensure(authored.size() <= wide.size(), "index out of bounds: node parameter values");
        for (std::size_t i = 0; i < authored.size(); ++i) wide[i] = authored[i].wide();
        return NodeRuntime::of<NodeVariant::WideValue>(
            WideValueNode::make(word, std::span<const double>(wide.data(), authored.size()), connected));
      }
      return NodeRuntime::of<NodeVariant::WideValue>(WideValueNode::make_c32(word, values32, connected));
    }
    case NodeVariant::Oscillator: {
      require_parameters(values32, 6);
      // Settings 0 to 2 are cast to OscillatorLaw further down and 3 selects the wide oscillator,
      // so anything larger has no meaning here and must stop before the cast.
      sync::ensure(plan.setting2 <= 3, "internal error: entered unreachable code: oscillator law");
      const Waveform waveform = static_cast<Waveform>(plan.setting1 & 3);
      // The length check above looked at values32, so authored is tested separately before index 5
      // is read; a shorter authored span would start the phase at 0.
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
    // The comb is prepared from a layout entry supplied in the resources, which must be the one
    // the plan was made for.
    case NodeVariant::CombResonator: {
      const CombLayout& want = plan.comb;
      const CombLayout* entry = resources.comb_entry;
      // The null test comes first so that the comparisons after it can dereference the entry. The
      // frequency is compared exactly, so an entry that differs by a single rounding step is
      // refused, and so is a NaN.
      sync::ensure(entry && entry->rate == want.rate && entry->capacity == want.capacity &&
                       entry->minimum_frequency_hz == want.minimum_frequency_hz,
                   "prepared comb layout");
      CombResonatorNode comb =
          CombResonatorNode::prepare(*entry, static_cast<CombResonatorMode>(plan.setting1 <= 2 ? plan.setting1 : 0));
      // Configures the comb once from its parameters with all nine inputs at zero, so that the
      // runtime is already configured when it is moved into the row.
      const float zero_inputs[9] = {};
      comb.configure(zero_inputs, values32);
      return NodeRuntime::of<NodeVariant::CombResonator>(std::move(comb));
    }
    case NodeVariant::WhiteNoise:
      return NodeRuntime::of<NodeVariant::WhiteNoise>(WhiteNoiseNode::make(seed));
    case NodeVariant::Envelope:
      return NodeRuntime::of<NodeVariant::Envelope>(EnvelopeNode::make(values32, plan.setting1 != 0, rate));
    case NodeVariant::MusicalClock:
      return NodeRuntime::of<NodeVariant::MusicalClock>();
    // The first seven values belong to the node as a whole and the rest come in groups of
    // kPartialParameters, one group per partial. Having at least seven keeps both subspan(7) and
    // the unsigned size() - 7 valid; with exactly seven, no partial is described.
    case NodeVariant::Additive: {
      require_parameters(values32, 7);
      const std::size_t partials = static_cast<std::size_t>(plan.size);
      PartialAdapter adapter = PartialAdapter::make(partials, partials >= 4, values32.subspan(7), rate);
      // Integer division drops an incomplete last group.
      const std::size_t described = (values32.size() - 7) / PartialAdapter::kPartialParameters;
      // Stops at the smaller count: further groups have no partial to go to, and partials without
      // a group keep the phase that make gave them.
      for (std::size_t i = 0; i < std::min(described, partials); ++i) {
        // The first value of each group is the partial's ratio, which scales the common start
        // phase in parameter 5. The product is formed in double: ratio 3 with phase 0.25 passes
        // 0.75 to point_phase::start.
        const double ratio = values32[7 + PartialAdapter::kPartialParameters * i];
        adapter.partials()[i].phase = point_phase::start(ratio * static_cast<double>(values32[5]));
      }
      return NodeRuntime::of<NodeVariant::Additive>(std::move(adapter));
    }
    case NodeVariant::SpectralMorph:
      return NodeRuntime::of<NodeVariant::SpectralMorph>(SpectralMorphNode::make(
          resources.spectral_bank, static_cast<SpectralRepresentation>(plan.laws.kind.interpolation),
          static_cast<std::size_t>(plan.size), values32, rate));
    // The contour controls are sanitized from the first nine values; first(9) is valid because
    // eleven have been required.
    case NodeVariant::ContourEnvelope:
      require_parameters(values32, 11);
      return NodeRuntime::of<NodeVariant::ContourEnvelope>(
          ContourEnvelope::make(rate, ContourControls::sanitized(values32.first(9))));
    // Takes the seed, as WhiteNoise does; the other cases ignore it. Here setting2 is a plain
    // switch, with any nonzero value choosing the physical law.
    case NodeVariant::ShapedNoise:
      return NodeRuntime::of<NodeVariant::ShapedNoise>(NoiseNode::make(
          plan.setting1, seed, values32, plan.setting2 ? NoiseLaw::Physical : NoiseLaw::Bilinear, rate));
    case NodeVariant::UnitDelay:
      return NodeRuntime::of<NodeVariant::UnitDelay>();
    case NodeVariant::Unison:
      return NodeRuntime::of<NodeVariant::Unison>(
          UnisonNode::make(static_cast<std::size_t>(plan.size), plan.setting1, values32, rate));
    // WideFunctionGenerator ends here as well: variant_mismatch has a text for it, but it has no
    // case in either switch.
    default:
      sync::fatal(kUnbuiltKind);
  }
}

// The mismatch text of two different variants: the wide forms name their law.
std::string_view variant_mismatch(NodeVariant a, NodeVariant b) noexcept {
  // The first variant is looked at before the second, so if both have a text of their own the
  // first one wins. With Filter and WideLadderFilter the first pass finds nothing and the second
  // returns the filter law text.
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
      // The break leaves the switch, not the loop, so the second variant still gets its turn.
      default:
        break;
    }
  }
  return "internal error: entered unreachable code: checkpoint node kind";
}

// Uses the enumerator's value as the index into the state variant, so the order of NodeVariant
// must match the order of the alternatives. get_if returns null for an alternative that is not
// held and the result is dereferenced untested, so callers must know the variant beforehand;
// copy_runtime compares both sides first.
template <NodeVariant V>
auto& state(NodeRuntime& node) noexcept {
  return *std::get_if<static_cast<std::size_t>(V)>(&node.state);
}
// The same access for a const node, which lets copy_runtime take its source as const. The same
// precondition applies.
template <NodeVariant V>
const auto& state(const NodeRuntime& node) noexcept {
  return *std::get_if<static_cast<std::size_t>(V)>(&node.state);
}

// Overwrites the destination's node state with the source's. Some kinds are assigned whole, while
// others go through a copy function of their own; keep to the form a kind already uses, since this
// runs on the audio thread and must not allocate. Where construction laws could differ within one
// variant, the case compares them before copying.
void copy_runtime(NodeRuntime& destination, const NodeRuntime& source) noexcept {
  const NodeVariant v = source.variant();
  // This test makes each state<V> access below valid for both nodes. The destination's variant is
  // passed first and so has priority in the message.
  if (destination.variant() != v) sync::fatal(variant_mismatch(destination.variant(), v));
  switch (v) {
    case NodeVariant::Oscillator: {
      auto& d = state<NodeVariant::Oscillator>(destination);
      const auto& s = state<NodeVariant::Oscillator>(source);
      // Must come before the assignment, which replaces the whole object and would leave nothing
      // to compare.
      sync::ensure(d.law() == s.law(), "internal error: entered unreachable code: checkpoint oscillator numerics");
      d = s;
      return;
    }
    case NodeVariant::Lfo: {
      auto& d = state<NodeVariant::Lfo>(destination);
      const auto& s = state<NodeVariant::Lfo>(source);
      // Only being legacy or not has to agree. Two different modes pass as long as neither is the
      // legacy one.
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
      // Equal variants do not imply equal spectra, so both the law and the number of sections must
      // match before the state is replaced.
      sync::ensure(d.spectrum().law() == s.spectrum().law() && d.spectrum().sections() == s.spectrum().sections(),
                   "checkpoint construction law");
      d = s;  // fixed-size arrays only
      return;
    }
    case NodeVariant::UnitDelay:
      state<NodeVariant::UnitDelay>(destination) = state<NodeVariant::UnitDelay>(source);
      return;
    // The static copy_checkpoint functions take the destination first, in the same order as the
    // functions here. Swapping the arguments would overwrite the state that is meant to be kept.
    case NodeVariant::Envelope:
      EnvelopeNode::copy_checkpoint(state<NodeVariant::Envelope>(destination), state<NodeVariant::Envelope>(source));
      return;
    case NodeVariant::MusicalClock:
      state<NodeVariant::MusicalClock>(destination) = state<NodeVariant::MusicalClock>(source);
      return;
    case NodeVariant::ContourEnvelope:
      state<NodeVariant::ContourEnvelope>(destination) = state<NodeVariant::ContourEnvelope>(source);
      return;
    case NodeVariant::Additive:
      PartialAdapter::copy_checkpoint(state<NodeVariant::Additive>(destination), state<NodeVariant::Additive>(source));
      return;
    case NodeVariant::SpectralMorph:
      SpectralMorphNode::copy_checkpoint(state<NodeVariant::SpectralMorph>(destination),
                                         state<NodeVariant::SpectralMorph>(source));
      return;
    case NodeVariant::Unison:
      state<NodeVariant::Unison>(destination).copy_from(state<NodeVariant::Unison>(source));
      return;
    case NodeVariant::SyncOscillator:
      state<NodeVariant::SyncOscillator>(destination).copy_state(state<NodeVariant::SyncOscillator>(source));
      return;
    case NodeVariant::MultiWaveOscillator: {
      auto& d = state<NodeVariant::MultiWaveOscillator>(destination);
      const auto& s = state<NodeVariant::MultiWaveOscillator>(source);
      // The law is compared here, ahead of copy_state, so a mismatch stops before the destination
      // has changed.
      sync::ensure(d.law() == s.law(), "internal error: entered unreachable code: checkpoint construction law");
      d.copy_state(s);
      return;
    }
    case NodeVariant::FmOperatorSource:
      state<NodeVariant::FmOperatorSource>(destination).copy_from(state<NodeVariant::FmOperatorSource>(source));
      return;
    case NodeVariant::NativeFm64:
      state<NodeVariant::NativeFm64>(destination).copy_state(state<NodeVariant::NativeFm64>(source));
      return;
    // Sources built under different laws share this variant, so the law needs its own check.
    case NodeVariant::WavetableSource: {
      auto& d = state<NodeVariant::WavetableSource>(destination);
      const auto& s = state<NodeVariant::WavetableSource>(source);
      sync::ensure(d.law() == s.law(), "internal error: entered unreachable code: checkpoint program binds source law");
      d.copy_from(s);
      return;
    }
    case NodeVariant::Filter:
      state<NodeVariant::Filter>(destination) = state<NodeVariant::Filter>(source);
      return;
    case NodeVariant::StateVariableFilter:
      state<NodeVariant::StateVariableFilter>(destination) = state<NodeVariant::StateVariableFilter>(source);
      return;
    case NodeVariant::WideStateVariableFilter:
      state<NodeVariant::WideStateVariableFilter>(destination) = state<NodeVariant::WideStateVariableFilter>(source);
      return;
    case NodeVariant::LadderFilter:
      state<NodeVariant::LadderFilter>(destination) = state<NodeVariant::LadderFilter>(source);
      return;
    case NodeVariant::WideLadderFilter:
      state<NodeVariant::WideLadderFilter>(destination) = state<NodeVariant::WideLadderFilter>(source);
      return;
    case NodeVariant::FilterBank:
      state<NodeVariant::FilterBank>(destination).copy_state(state<NodeVariant::FilterBank>(source));
      return;
    case NodeVariant::SampleHold:
      state<NodeVariant::SampleHold>(destination) = state<NodeVariant::SampleHold>(source);
      return;
    case NodeVariant::SampleHoldBank:
      state<NodeVariant::SampleHoldBank>(destination) = state<NodeVariant::SampleHoldBank>(source);
      return;
    case NodeVariant::Slew:
      state<NodeVariant::Slew>(destination) = state<NodeVariant::Slew>(source);
      return;
    case NodeVariant::StepSequencer:
      state<NodeVariant::StepSequencer>(destination) = state<NodeVariant::StepSequencer>(source);
      return;
    case NodeVariant::SequentialSwitch:
      state<NodeVariant::SequentialSwitch>(destination) = state<NodeVariant::SequentialSwitch>(source);
      return;
    case NodeVariant::ControlSequencer:
      state<NodeVariant::ControlSequencer>(destination).copy_from(state<NodeVariant::ControlSequencer>(source));
      return;
    case NodeVariant::TriggerDelay:
      state<NodeVariant::TriggerDelay>(destination) = state<NodeVariant::TriggerDelay>(source);
      return;
    case NodeVariant::FunctionGenerator:
      state<NodeVariant::FunctionGenerator>(destination) = state<NodeVariant::FunctionGenerator>(source);
      return;
    case NodeVariant::WideValue:
      state<NodeVariant::WideValue>(destination).copy_from(state<NodeVariant::WideValue>(source));
      return;
    case NodeVariant::Utility:
      state<NodeVariant::Utility>(destination).copy_from(state<NodeVariant::Utility>(source));
      return;
    // Reached when both nodes hold the same variant but the switch has no case for it.
    default:
      sync::fatal(kUnbuiltKind);
  }
}

}  // namespace

namespace persist {

// Runs in a fixed order: narrow the parameters, check the laws, build the runtime, then build the
// control state into the finished row. The authored values are passed on next to the narrowed
// ones, so that binary64 parameters remain available at full precision.
NodeStorageRow build_node_storage(const CompiledNodeView& node, std::uint32_t seed,
                                  std::span<const ParameterValue> authored, const NodeBuildResources& resources,
                                  const NodePlanRecord& plan, float sample_rate) {
  // The runtime builder reads binary32 values; binary64 ones are narrowed
  // into a copy on the stack, so the row allocates only what its plan counts
  // (the largest catalogue has 907 parameters).
  std::array<float, 1024> narrowed;
  // Has to precede the loop, which writes one entry per authored value: 1024 values fit and 1025
  // are fatal. Entries beyond the authored count stay uninitialised, and the span made from them
  // below leaves them out.
  sync::ensure(authored.size() <= narrowed.size(), "index out of bounds: node parameter values");
  for (std::size_t i = 0; i < authored.size(); ++i)
    narrowed[i] = authored[i].is_binary64() ? static_cast<float>(authored[i].binary64) : authored[i].binary32;
  // Placed before build_runtime, which trusts the plan's laws without looking at the node's.
  check_laws(plan.laws, node.laws);
  const std::span<const float> values32(narrowed.data(), authored.size());
  // The initialiser is positional, so it depends on the field order of NodeStorageRow. The first
  // two fields start empty.
  NodeStorageRow row{{}, {}, build_runtime(node, plan, values32, authored, seed, resources, sample_rate), node.modulated};
  // Needs the row to exist already, since it works on it in place, and it receives the authored
  // values rather than the narrowed ones.
  ControlRecurrence::build(row, plan.laws.kind, authored, plan, sample_rate);
  return row;
}

}  // namespace persist

namespace state_copy {

// Copies a row piece by piece instead of assigning it, so the destination keeps its own overlay
// object and only the contents change.
void copy_node_row(NodeStorageRow& destination, const NodeStorageRow& source) noexcept {
  ControlRecurrence::copy_from(destination, source);
  // Requires both rows to have an overlay or both to have none. That is why the next line can test
  // the source pointer alone and still dereference both.
  sync::ensure(destination.modulation == source.modulation &&
                   (destination.overlay != nullptr) == (source.overlay != nullptr),
               "internal error: entered unreachable code: checkpoint construction shape");
  if (source.overlay) ModulationOverlay::copy_checkpoint(*destination.overlay, *source.overlay);
  copy_runtime(destination.node, source.node);
}

void copy_node_rows(std::span<NodeStorageRow> destination, std::span<const NodeStorageRow> source) noexcept {
  // With 5 destination rows and 3 source rows, rows 0 to 2 are copied and rows 3 and 4 keep their
  // state. Rows are paired by index, so both spans must list the nodes in the same order.
  const std::size_t n = std::min(destination.size(), source.size());
  for (std::size_t i = 0; i < n; ++i) copy_node_row(destination[i], source[i]);
}

}  // namespace state_copy

std::string node_id_debug(NodeId id, bool hex) {
  if (!hex) return sync::fill("NodeId({})", id);
  // A 32-bit value needs at most 8 hexadecimal digits and the terminator, so 16 characters are
  // enough. snprintf terminates the text, which the string_view below needs to find its length.
  char digits[16];
  std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(id));
  return sync::fill("NodeId({})", std::string_view(digits));
}

}  // namespace corvina::synth
