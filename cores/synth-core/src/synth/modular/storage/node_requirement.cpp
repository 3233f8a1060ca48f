/*
 * Computes the memory one compiled node needs in a voice, together with the settings its runtime
 * is constructed from. A switch over the node kind fills the descriptor and tallies the separately
 * allocated state blocks, then parameters and modulation are sized, and the three subtotals are
 * added. State held inline in the row adds nothing to the tally. Overflow flags are sticky and
 * tested at the end of each section, so sums may wrap in between but are not returned. Unsupported
 * settings give InvalidShape, and sizes that do not fit give CapacityOverflow.
 */
#include "synth/modular/storage/node_requirement.hpp"

#include <bit>
#include <cmath>

#include "synth/modular/runtime/program.hpp"

namespace corvina::synth {

namespace {

using dsp::StorageLayoutError;
using Error = std::unexpected<StorageLayoutError>;

// Checked arithmetic: false on overflow.
struct Tally {
  // After an overflow the sums hold wrapped values, so they mean something only while `overflow`
  // is false. The flag is never cleared.
  std::uint64_t bytes = 0;
  std::uint64_t allocations = 0;
  bool overflow = false;

  // Both sums are updated even if the first overflows; callers test the flag once after many
  // additions.
  void add(std::uint64_t b, std::uint64_t a) noexcept {
    overflow |= __builtin_add_overflow(bytes, b, &bytes);
    overflow |= __builtin_add_overflow(allocations, a, &allocations);
  }
  // count × element bytes, one block when count is not 0.
  void array(std::uint64_t count, std::uint64_t element) noexcept {
    // A count of 5 with 24-byte elements adds 120 bytes and one block. A count of 0 adds neither.
    std::uint64_t b = 0;
    overflow |= __builtin_mul_overflow(count, element, &b);
    add(b, count != 0 ? 1 : 0);
  }
};

// Only ever sets `overflow`, so a run of products can share one flag and one test. On overflow the
// wrapped product is returned.
std::uint64_t product(std::uint64_t a, std::uint64_t b, bool& overflow) noexcept {
  std::uint64_t out = 0;
  overflow |= __builtin_mul_overflow(a, b, &out);
  return out;
}

// Both ends are inclusive.
bool in(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) noexcept { return v >= lo && v <= hi; }

// Sizes come from the smoother types themselves, so the plan follows a change in their layout.
std::uint64_t smoother_element_bytes(SmootherLayout layout) noexcept {
  switch (layout) {
    case SmootherLayout::Binary32: return sizeof(Smoother32);
    case SmootherLayout::Binary64: return sizeof(Smoother64);
    case SmootherLayout::ScaledDoubleDouble: return sizeof(ScaledSmoother);
  }
  return sizeof(Smoother32);
}

}  // namespace

namespace node_state_records {

// A fixed planning record for the kinds whose state is not in the node
// library yet; the kinds that are (comb, unison, shaped noise) hold their
// records inside the row and count only what they allocate.
std::uint64_t record_bytes(NodeVariant) noexcept { return 64; }

// Taken with sizeof, so the planned block grows with the record instead of relying on a figure
// kept by hand.
std::uint64_t wide_hold_bank_bytes() noexcept { return sizeof(HoldBank64); }
std::uint64_t reconstructed_fm_bytes() noexcept { return FmOperatorNode::reconstructed_record_bytes(); }
std::uint64_t reconstructed_fm64_bytes() noexcept { return sizeof(ReconstructedOscillator); }
std::uint64_t point_decimator_bytes() noexcept { return sizeof(PointDecimator); }
std::uint64_t moment_wavetable_bytes() noexcept { return sizeof(MomentWavetableState); }
std::uint64_t bound_decimator_bytes() noexcept { return sizeof(BoundDecimator); }
std::uint64_t alignment_history_bytes() noexcept { return sizeof(AlignmentHistory); }

}  // namespace node_state_records

// Below four grains only the count is set and all table sizes stay 0. For 4 grains, p =
// bit_ceil(256) = 256, the pool is 40 × 256 - 32 × 4 = 10112 bytes, the index has bit_floor(10112
// / 16) = bit_floor(632) = 512 entries, and the grain index takes 128 bytes.
GrainGeometry grain_geometry(std::uint64_t grains) noexcept {
  GrainGeometry g{grains, 0, 0, 0};
  if (grains < 4) return g;
  const std::uint64_t p = std::bit_ceil(64 * grains);
  // The subtraction cannot go below zero, because p is at least 64 × grains. The mask rounds the
  // pool down to a multiple of 16.
  const std::uint64_t pool = (40 * p - 32 * grains) & ~std::uint64_t{15};
  g.pool_bytes = pool;
  // Rounding down to a power of two keeps the entry count within the number of 16-byte units in
  // the pool.
  g.index_entries = pool < 32 ? 0 : std::bit_floor(pool / 16);
  g.grain_index_bytes = 32 * grains;
  return g;
}

std::expected<NodeStorageRequirement, StorageLayoutError> node_storage_requirement(const CompiledNode& node,
                                                                                    bool precise_controls,
                                                                                    float sample_rate) noexcept {
  NodeStorageRequirement r;
  r.kind = node.kind;
  r.laws = {node.fm_numerics, node.binary64_signals, node.binary64_parameters, node.source_law};
  ConstructionDescriptor& d = r.descriptor;
  const NodeKind& kind = node.kind;
  const std::uint64_t count = kind.count;
  // Counts only blocks allocated outside the node's row. Kinds that never touch it need no state
  // allocation.
  Tally state;
  const auto record = [&](NodeVariant v) { state.add(node_state_records::record_bytes(v), 1); };
  const auto shape = [] { return Error(StorageLayoutError::InvalidShape); };

  // -------- runtime kind and its separate blocks
  switch (kind.tag) {
    case NodeKindTag::Performance:
    case NodeKindTag::Mixer:
    case NodeKindTag::Vca:
    case NodeKindTag::Math:
    case NodeKindTag::Constant:
    case NodeKindTag::Output:
      d.runtime = NodeVariant::Utility;
      // Packs two values into one word, with the mode starting at bit 8: mode 3 contributes 0x300
      // beside the tag. These kinds share one runtime variant, so the tag kept here is what tells
      // them apart.
      d.setting_word = static_cast<std::uint32_t>(kind.tag) | (std::uint32_t{kind.mode} << 8);
      d.setting64 = node.setting_word;
      break;
    case NodeKindTag::Oscillator:
      d.runtime = NodeVariant::Oscillator;
      d.setting1 = static_cast<std::uint8_t>(kind.waveform);
      d.setting2 = node.oscillator_law;
      break;
    case NodeKindTag::SyncOscillator:
      d.runtime = NodeVariant::SyncOscillator;
      d.setting1 = node.first_setting;
      record(d.runtime);
      break;
    case NodeKindTag::MultiWaveOscillator:
      d.runtime = NodeVariant::MultiWaveOscillator;
      d.setting1 = node.first_setting;  // the sync filter law, as for the sync oscillator
      record(d.runtime);
      break;
    case NodeKindTag::Wavefolder: d.runtime = NodeVariant::Wavefolder; break;
    case NodeKindTag::CombResonator: {
      d.runtime = NodeVariant::CombResonator;
      const double rate = sample_rate;
      // NaN and infinity are refused before the rate is used. The bounds also keep the conversion
      // to an integer capacity below well within range.
      if (!std::isfinite(rate) || rate < 8000.0 || rate > 1536000.0) return shape();
      if (!in(kind.minimum_frequency_hz, 20, 1000)) return shape();
      // The length covers one period of the lowest frequency plus four samples. At 48000 Hz and 20
      // Hz that is 2400 + 4 = 2404 samples, or 19232 bytes of history.
      const std::uint64_t capacity = static_cast<std::uint64_t>(std::ceil(rate / kind.minimum_frequency_hz)) + 4;
      // Keeps the unchecked 8 × capacity below within 64 bits. With the ranges tested above, the
      // largest capacity is 1536000 / 20 + 4 = 76804.
      if (capacity >= (std::uint64_t{1} << 60)) return Error(StorageLayoutError::CapacityOverflow);
      // Storing the rate's exact bits lets descriptors be compared by plain integer equality.
      d.setting64 = std::bit_cast<std::uint64_t>(rate);
      d.size = capacity;
      d.history_bytes = 8 * capacity;
      d.minimum_frequency = kind.minimum_frequency_hz;
      d.setting1 = kind.mode;
      state.array(capacity, sizeof(double));  // the history; the comb record is inline
      break;
    }
    case NodeKindTag::Unison:
      if (!in(count, 1, 16)) return shape();
      d.runtime = NodeVariant::Unison;
      d.setting1 = static_cast<std::uint8_t>(kind.waveform);
      d.size = count;  // oscillator records inline
      break;
    case NodeKindTag::FmOperator: {
      const bool native = node.fm_numerics == NumericsLaw::Binary64;
      d.runtime = native ? NodeVariant::NativeFm64 : NodeVariant::FmOperatorSource;
      d.setting1 = static_cast<std::uint8_t>(node.source_law);
      // The moment law belongs to the wavetable source; an FM operator that asks for it is refused
      // instead of falling back to another law.
      if (node.source_law == PhaseSourceLaw::Moment20) return shape();
      // Both sources keep their legacy state inline in the row; the
      // reconstructed law allocates its source record and point decimator.
      if (node.source_law == PhaseSourceLaw::Reconstructed20) {
        state.add(native ? node_state_records::reconstructed_fm64_bytes() : node_state_records::reconstructed_fm_bytes(), 1);
        state.add(node_state_records::point_decimator_bytes(), 1);
      }
      break;
    }
    case NodeKindTag::Additive:
      if (!in(count, 1, 64)) return shape();
      d.runtime = NodeVariant::Additive;
      d.size = count;
      record(d.runtime);
      // From four partials a second block of the same planning size is counted, so 3 partials take
      // one block and 4 take two.
      if (count >= 4) record(d.runtime);
      break;
    case NodeKindTag::Wavetable: {
      // The index must exist before it is dereferenced into setting64 below. The other kinds that
      // read an asset make the same test.
      if (!node.asset_index) return shape();
      d.runtime = NodeVariant::WavetableSource;
      d.setting64 = *node.asset_index;
      d.setting1 = static_cast<std::uint8_t>(node.source_law);
      // The reverse of the FM operator's rule: a wavetable accepts the moment law but not the
      // reconstructed one.
      if (node.source_law == PhaseSourceLaw::Reconstructed20) return shape();
      // The moment state: its record, the point decimator, the certified
      // decimator and the dense-alignment history, one block each.
      if (node.source_law == PhaseSourceLaw::Moment20) {
        state.add(node_state_records::moment_wavetable_bytes(), 1);
        state.add(node_state_records::point_decimator_bytes(), 1);
        state.add(node_state_records::bound_decimator_bytes(), 1);
        state.add(node_state_records::alignment_history_bytes(), 1);
      }
      break;
    }
    case NodeKindTag::Lfo:
      d.runtime = NodeVariant::Lfo;
      d.setting1 = kind.mode;
      d.setting2 = static_cast<std::uint8_t>(node.lfo_phase_law);
      break;
    case NodeKindTag::Envelope:
      d.runtime = NodeVariant::Envelope;
      d.setting1 = static_cast<std::uint8_t>(node.envelope_law);
      break;
    case NodeKindTag::Filter:
      d.runtime = NodeVariant::Filter;
      d.setting1 = kind.mode;
      break;
    case NodeKindTag::StateVariableFilter:
      // The choice of filter precision changes the runtime variant but not the block count: one
      // record either way.
      d.runtime = node.native_filter ? NodeVariant::WideStateVariableFilter : NodeVariant::StateVariableFilter;
      record(d.runtime);
      break;
    case NodeKindTag::LadderFilter:
      d.runtime = node.native_filter ? NodeVariant::WideLadderFilter : NodeVariant::LadderFilter;
      d.setting1 = kind.mode;
      break;
    case NodeKindTag::FilterBank:
      d.runtime = NodeVariant::FilterBank;
      record(d.runtime);
      break;
    case NodeKindTag::Noise: d.runtime = NodeVariant::WhiteNoise; break;
    case NodeKindTag::ColoredNoise:
    case NodeKindTag::PhysicalNoise:
      d.runtime = NodeVariant::ShapedNoise;
      d.setting1 = kind.count;
      d.setting2 = kind.tag == NodeKindTag::PhysicalNoise ? 1 : 0;  // sections inline
      break;
    case NodeKindTag::SampleHold:
    case NodeKindTag::SampleHoldBank:
    case NodeKindTag::SequentialSwitch:
    case NodeKindTag::UnitDelay: {
      // With binary64 signals all four kinds share the WideValue runtime, and only the bank
      // allocates a block. Otherwise each has its own variant, and again only the bank adds a
      // record.
      const bool bank = kind.tag == NodeKindTag::SampleHoldBank;
      if (bank || kind.tag == NodeKindTag::SequentialSwitch) d.setting1 = kind.count;
      if (node.binary64_signals) {
        d.runtime = NodeVariant::WideValue;
        if (bank) state.add(node_state_records::wide_hold_bank_bytes(), 1);
      } else {
        d.runtime = kind.tag == NodeKindTag::SampleHold      ? NodeVariant::SampleHold
                    : bank                                   ? NodeVariant::SampleHoldBank
                    : kind.tag == NodeKindTag::UnitDelay      ? NodeVariant::UnitDelay
                                                             : NodeVariant::SequentialSwitch;
        if (bank) record(d.runtime);
      }
      break;
    }
    case NodeKindTag::TriggerDelay:
      d.runtime = NodeVariant::TriggerDelay;
      d.setting1 = kind.count;
      record(d.runtime);
      break;
    case NodeKindTag::Slew:
      d.runtime = NodeVariant::Slew;
      d.setting1 = kind.mode;
      break;
    case NodeKindTag::StepSequencer: d.runtime = NodeVariant::StepSequencer; break;
    case NodeKindTag::MusicalClock: d.runtime = NodeVariant::MusicalClock; break;
    case NodeKindTag::ControlSequencer:
      d.runtime = NodeVariant::ControlSequencer;
      d.setting1 = kind.count;
      record(d.runtime);
      break;
    case NodeKindTag::ContourEnvelope:
      d.runtime = NodeVariant::ContourEnvelope;
      record(d.runtime);
      break;
    case NodeKindTag::FunctionGenerator: {
      if (!in(count, 1, 64)) return shape();
      d.runtime = node.binary64_function ? NodeVariant::WideFunctionGenerator : NodeVariant::FunctionGenerator;
      d.size = count;
      d.setting1 = node.second_setting;
      record(d.runtime);
      // The segments form a second block beside the record. Eight segments take 8 × 24 = 192 bytes
      // in binary64 and 8 × 12 = 96 in binary32.
      state.array(count, node.binary64_function ? node_state_records::kSegment64Bytes
                                                : node_state_records::kSegment32Bytes);
      break;
    }
    case NodeKindTag::SpectralMorph:
      if (!in(count, 1, 64) || !node.asset_index) return shape();
      d.runtime = NodeVariant::SpectralMorph;
      d.size = count;
      d.setting64 = *node.asset_index;
      // Two records are always counted, and a third from four partials on.
      record(d.runtime);
      record(d.runtime);
      if (count >= 4) record(d.runtime);
      break;
    case NodeKindTag::SamplePlayer:
      if (!node.asset_index) return shape();
      d.runtime = NodeVariant::SamplePlayer;
      d.setting64 = *node.asset_index;  // the playback lives in the row; the levels are shared
      break;
    case NodeKindTag::Granular: {
      if (!in(count, 1, 64) || !node.asset_index) return shape();
      d.runtime = NodeVariant::Granular;
      d.size = count;
      d.setting64 = *node.asset_index;
      // Computed before the tally because the value table below takes its length from
      // index_entries. Three grains need one block for the slots; four need three blocks, with 4
      // key entries and 512 value entries.
      d.grains = grain_geometry(count);
      // The grain slots, and from four grains the window cache's key and
      // value tables.
      state.array(count, node_state_records::kGrainSlotBytes);
      if (count >= 4) {
        state.array(count, node_state_records::kGrainKeyEntryBytes);
        state.array(d.grains.index_entries, node_state_records::kGrainValueEntryBytes);
      }
      break;
    }
  }
  // One test covers every case of the switch, since the tally's flag stays set once any addition
  // or product overflows.
  if (state.overflow) return Error(StorageLayoutError::CapacityOverflow);
  r.state_blocks = state.allocations;
  r.state_bytes = state.bytes;

  // -------- parameters
  ParameterRequirement& p = r.parameters;
  // Shared by the parameter and modulation products. An overflow among the parameters returns
  // before modulation is sized.
  bool overflow = false;
  p.binary64 = node.binary64_parameters;
  p.count = kind.parameter_catalog().size();
  // A binary64 target needs both binary64 parameters and precise controls; either one missing is
  // an invalid shape, not a quiet drop to a narrower smoother.
  if (node.binary64_target) {
    if (!node.binary64_parameters || !precise_controls) return shape();
    p.smoother_layout = SmootherLayout::ScaledDoubleDouble;
  } else {
    p.smoother_layout = precise_controls ? SmootherLayout::Binary64 : SmootherLayout::Binary32;
  }
  // Separate values are stored only for binary64 parameters, at 8 bytes each.
  p.value_bytes = p.binary64 ? product(p.count, 8, overflow) : 0;
  p.smoother_bytes = product(p.count, smoother_element_bytes(p.smoother_layout), overflow);
  // Every node keeps one 4-byte mirror per parameter, except an oscillator under law 3 with
  // binary64 parameters, which keeps none.
  p.mirror_count = (kind.tag == NodeKindTag::Oscillator && node.oscillator_law == 3 && p.binary64) ? 0 : p.count;
  p.mirror_bytes = product(p.mirror_count, 4, overflow);
  // Counts the 64-bit words beyond the first: 64 parameters need 0 extra, 65 need 1 and 130 need
  // 2. The guard matters for a count of 0, where the formula would subtract 1 from 0 and wrap.
  p.extra_words = p.count > 64 ? (p.count + 63) / 64 - 1 : 0;
  p.extra_word_bytes = product(p.extra_words, 8, overflow);
  Tally params;
  // Each array is its own block, and an empty one counts no allocation. Voice construction builds
  // to these figures, so its allocations must follow the same rule.
  params.add(p.smoother_bytes, p.count != 0 ? 1 : 0);
  params.add(p.mirror_bytes, p.mirror_count != 0 ? 1 : 0);
  params.add(p.extra_word_bytes, p.extra_words != 0 ? 1 : 0);
  params.add(p.value_bytes, p.binary64 && p.count != 0 ? 1 : 0);
  // The products and the sums keep separate flags, so both must be tested.
  if (overflow || params.overflow) return Error(StorageLayoutError::CapacityOverflow);
  p.bytes = params.bytes;
  p.allocations = params.allocations;

  // -------- modulation
  ModulationRequirement& m = r.modulation;
  const ModulationPlan* plan = node.modulation ? &*node.modulation : nullptr;
  // Without a plan, or with an empty one, the modulation requirement keeps its defaults and no
  // overlay is counted.
  if (plan && !plan->empty()) {
    const std::uint64_t targets = plan->target_count();
    const std::uint64_t expressions = plan->expressions.size();
    const bool wide = node.binary64_parameters;
    m.domain = wide ? ModulationDomain::Binary64 : ModulationDomain::Binary32;
    m.target_count = targets;
    m.native = plan->native != 0;
    // Slots are counted only when targets outnumber expressions: 3 expressions for 5 targets give
    // 3 slots, while 5 for 5 give none. A native plan uses double-double slots instead of binary64
    // ones.
    m.slot_count = expressions < targets ? expressions : 0;
    m.wide_base_bytes = wide ? product(targets, sizeof(double), overflow) : 0;
    m.slot_bytes = product(m.slot_count, m.native ? sizeof(DoubleDouble) : sizeof(double), overflow);
    // Base values are kept in one precision only: binary64 nodes fill wide_base_bytes, the others
    // saved_base_bytes, and the unused one stays 0.
    m.binary32_targets = wide ? 0 : targets;
    m.saved_base_bytes = product(m.binary32_targets, sizeof(float), overflow);
    m.clamp_count = targets;
    m.clamp_bytes = product(targets, sizeof(ClampRange), overflow);
    Tally mod;
    // The overlay record is always one block. Bases, clamps and slots add one each when not empty,
    // so a node's modulation takes at most four blocks.
    mod.add(sizeof(ModulationOverlay), 1);
    mod.add(m.wide_base_bytes, m.wide_base_bytes != 0 ? 1 : 0);
    mod.add(m.saved_base_bytes, m.saved_base_bytes != 0 ? 1 : 0);
    mod.add(m.clamp_bytes, m.clamp_bytes != 0 ? 1 : 0);
    mod.add(m.slot_bytes, m.slot_bytes != 0 ? 1 : 0);
    if (overflow || mod.overflow) return Error(StorageLayoutError::CapacityOverflow);
    m.bytes = mod.bytes;
    m.allocations = mod.allocations;
  }

  // Each subtotal has passed its own test, but their sum can still overflow, so it is tallied and
  // tested again before the totals are stored.
  Tally total;
  total.add(r.state_bytes, r.state_blocks);
  total.add(p.bytes, p.allocations);
  total.add(m.bytes, m.allocations);
  if (total.overflow) return Error(StorageLayoutError::CapacityOverflow);
  r.total_bytes = total.bytes;
  r.total_allocations = total.allocations;
  return r;
}

}  // namespace corvina::synth
