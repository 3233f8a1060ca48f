// The node resource plan: program limits, shared-backing reservation,
// wavetable records, pinned grain windows and the binary64 carrier size.
#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <bit>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "dsp/memory/shared.hpp"
#include "synth/modular/nodes/resources.hpp"
#include "synth/phase_reconstruction/decimator/halfband_cascade.hpp"
#include "synth/phase_reconstruction/kernels/kernels.hpp"
#include "synth/phase_reconstruction/prefilter/prefilter_kernel.hpp"
#include "synth/wavetable/reconstruction/mixture/geometry_builder.hpp"

namespace corvina::synth {
namespace {

// The plan stores the address of the program it was made from. Tests that pass the result of this
// helper straight into plan_node_storage therefore never read plan->program afterwards; the one
// that does keeps the program in a local.
ResourcePlanProgram program_of(const std::vector<ResourcePlanNode>& nodes,
                               const std::vector<std::optional<WavetableTemplateView>>& tables = {},
                               OversamplingFactor factor = OversamplingFactor::X1) {
  return ResourcePlanProgram{factor, nodes, tables, {}};
}

// All n nodes are equal and use the LegacyPoint law without parameter values, so they add no
// backing of their own and a test can vary the node count alone.
std::vector<ResourcePlanNode> oscillators(std::size_t n) {
  return std::vector<ResourcePlanNode>(n, ResourcePlanNode{NodeKind::oscillator(OscillatorWaveform::Saw), PhaseSourceLaw::LegacyPoint, {}});
}

TEST(ModularResourcePlan, ProgramLimits) {
  struct Case {
    std::size_t nodes, wavetables;
    bool accepted;
  };
  // Each limit is probed on both sides: 128 nodes pass and 129 fail, 16 wavetable slots pass and
  // 17 fail. The other count stays low, so a refusal can only come from the one under test.
  for (const Case c : {Case{128, 0, true}, Case{129, 0, false}, Case{1, 16, true}, Case{1, 17, false}}) {
    const auto nodes = oscillators(c.nodes);
    // Absent slots: present wavetables would need the mixture geometry.
    const std::vector<std::optional<WavetableTemplateView>> tables(c.wavetables);
    const auto plan = resources::plan_node_storage(program_of(nodes, tables), {}, 48000.0f);
    EXPECT_EQ(plan.has_value(), c.accepted) << c.nodes << " " << c.wavetables;
    if (!c.accepted) {
      // Too many wavetable slots are reported with the same code as too many nodes; there is no
      // separate error to expect for the 17-slot case.
      EXPECT_EQ(plan.error(), ResourcePlanError::TooManyNodes);
    }
  }
}

// The reservation must depend neither on the number of oscillators nor on the oversampling factor.
// Three nodes at X1, X2 and X4 all cost one block in one allocation, while the internal rate
// scales with the factor: 48000 x 4 = 192000.
TEST(ModularResourcePlan, LegacyPointReservesThePayloadFreeBacking) {
  const auto nodes = oscillators(3);
  for (const auto& [factor, rate] : {std::pair{OversamplingFactor::X1, 48000.0f}, {OversamplingFactor::X2, 96000.0f},
                                    {OversamplingFactor::X4, 192000.0f}}) {
    // The program needs a name here because the last check compares the pointer in the plan with
    // its address.
    const ResourcePlanProgram program = program_of(nodes, {}, factor);
    const auto plan = resources::plan_node_storage(program, {}, 48000.0f);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->bytes, dsp::EmptyBacking::block_size);
    EXPECT_EQ(plan->allocations, 1u);
    EXPECT_EQ(plan->window_bytes, 0u);
    EXPECT_EQ(plan->internal_rate, rate);
    EXPECT_EQ(plan->program, &program);
  }
}

TEST(ModularResourcePlan, WavetableSlotWithoutGeometryReservesNothing) {
  // A zero rate gives no positive geometry key: the slot is present but
  // records no template.
  const auto nodes = oscillators(1);
  // The second slot has a null geometry on purpose. At 48 kHz that stops the process, as the death
  // test further down shows; at rate 0 the slot is given up first and only its error code is
  // recorded.
  const std::vector<std::optional<WavetableTemplateView>> tables = {std::nullopt, WavetableTemplateView{nullptr, 4}};
  const auto plan = resources::plan_node_storage(program_of(nodes, tables), {}, 0.0f);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->wavetables[0].present);
  EXPECT_TRUE(plan->wavetables[1].present);
  EXPECT_FALSE(plan->wavetables[1].template_ref);
  EXPECT_EQ(plan->wavetables[1].code, ReconstructionSetupError::InvalidRate);
  EXPECT_EQ(plan->wavetables[1].bytes, 0u);
  EXPECT_EQ(plan->bytes, dsp::EmptyBacking::block_size);
}

// Two slots with the same view are each charged in full, unlike pinned grain windows, which share
// equal keys. The absent slot between them checks that records keep the index of their slot and
// are not packed together.
TEST(ModularResourcePlan, WavetableSlotsWithGeometryReserveTheBoundRecordAndBindings) {
  const auto geometry = build_mixture_geometry(std::vector<SpectralLevel>{{{SpectralFrame{{{0.0, -0.5}}}}, 2},
                                                                         {{SpectralFrame{{{0.0, -0.5}}}}, 1}});
  ASSERT_TRUE(geometry);
  const auto nodes = oscillators(1);
  // The 2 given here is the frame count that the plan record must report as r.frames.
  const WavetableTemplateView view{geometry->get(), 2, *geometry};
  const std::vector<std::optional<WavetableTemplateView>> tables = {view, std::nullopt, view};
  const auto plan = resources::plan_node_storage(program_of(nodes, tables, OversamplingFactor::X2), {}, 44100.0f);
  ASSERT_TRUE(plan);
  for (std::size_t i : {0, 2}) {
    const WavetablePlanRecord& r = plan->wavetables[i];
    EXPECT_TRUE(r.present);
    ASSERT_TRUE(r.template_ref);
    EXPECT_EQ(r.template_ref->geometry, *geometry);
    // The key follows the oversampled rate, not the host rate: 44100 x 2 = 88200, and 88200 x 32 =
    // 2822400.
    EXPECT_EQ(r.key, 88200.0 * 32.0);
    EXPECT_EQ(r.frames, 2u);
    EXPECT_EQ(r.bytes, 64u);
  }
  EXPECT_FALSE(plan->wavetables[1].present);
  // Each present slot costs one TemplateBacking block plus the 64 bytes in its record. With two
  // present slots that makes two allocations each, and the payload-free block brings the total to
  // 1 + 4 = 5.
  EXPECT_EQ(plan->bytes, dsp::EmptyBacking::block_size + 2 * (TemplateBacking::block_size + 64));
  EXPECT_EQ(plan->allocations, 1u + 2 * 2);
}

TEST(ModularResourcePlan, WavetableSlotUnderAnotherFloatEnvironmentReservesNothing) {
  const auto nodes = oscillators(1);
  const std::vector<std::optional<WavetableTemplateView>> tables = {WavetableTemplateView{nullptr, 4}};
  // The floating-point control register belongs to the thread, so its old value is kept and put
  // back for the tests that run later.
  const unsigned saved = _mm_getcsr();
  // 0x1f80 is the default state of the register, with exceptions masked and rounding to nearest;
  // bit 0x8000 turns on flush-to-zero. The geometry is null here too, so the arithmetic check has
  // to come before the geometry is needed.
  _mm_setcsr(0x1f80 | 0x8000);  // flush-to-zero
  const auto plan = resources::plan_node_storage(program_of(nodes, tables), {}, 48000.0f);
  // This must stand before ASSERT_TRUE, which returns from the test when it fails and would leave
  // flush-to-zero on for the rest of the thread.
  _mm_setcsr(saved);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->wavetables[0].present);
  EXPECT_FALSE(plan->wavetables[0].template_ref);
  EXPECT_EQ(plan->wavetables[0].code, ReconstructionSetupError::UnsupportedArithmetic);
  EXPECT_EQ(plan->bytes, dsp::EmptyBacking::block_size);
}

TEST(ModularResourcePlan, SourceLawsChooseTheSharedBackings) {
  // Legacy point: the payload-free block; a Reconstructed20 source adds the
  // kernel tables and the generator return; a Moment20 one the decimator
  // bounds as well. Several sources of one law reserve once.
  const std::uint64_t empty = dsp::EmptyBacking::block_size;
  const std::uint64_t reconstructed = empty + KernelTablesBacking::block_size + ReturnCoefficientsBacking::block_size;
  const std::uint64_t moment = reconstructed + PrefilterKernelBacking::block_size;
  struct Case {
    std::vector<PhaseSourceLaw> laws;
    std::uint64_t bytes, allocations;
  };
  const Case cases[] = {
      {{PhaseSourceLaw::LegacyPoint, PhaseSourceLaw::LegacyPoint}, empty, 1},
      {{PhaseSourceLaw::LegacyPoint, PhaseSourceLaw::Reconstructed20}, reconstructed, 3},
      {{PhaseSourceLaw::Reconstructed20, PhaseSourceLaw::Reconstructed20}, reconstructed, 3},
      {{PhaseSourceLaw::Reconstructed20, PhaseSourceLaw::Moment20}, moment, 4},
      {{PhaseSourceLaw::Moment20}, moment, 4},
  };
  for (const Case& c : cases) {
    std::vector<ResourcePlanNode> nodes;
    // The Moment20 law is put on a wavetable node and the other two laws on FM operators. The
    // program has no wavetable slots, so the node's reference to slot 0 adds nothing and the
    // totals show the law's backings alone.
    for (const PhaseSourceLaw law : c.laws)
      nodes.push_back({law == PhaseSourceLaw::Moment20 ? NodeKind::wavetable(0) : NodeKind::plain(NodeKindTag::FmOperator),
                       law, {}});
    const auto plan = resources::plan_node_storage(program_of(nodes), {}, 48000.0f);
    ASSERT_TRUE(plan);
    // The allocation count is printed with a byte mismatch because the cases have no names.
    EXPECT_EQ(plan->bytes, c.bytes) << c.allocations;
    EXPECT_EQ(plan->allocations, c.allocations);
  }
  // Guards the comparisons above: if a block size were zero, two laws would give equal totals and
  // a wrong choice of backings could pass on bytes.
  EXPECT_GT(moment, reconstructed);
  EXPECT_GT(reconstructed, empty);
}

// Granular nodes of the given capacities with their catalogue defaults and
// `edits` (control, value) applied to each, seen through the control law.
struct GranularProgram {
  std::vector<NodeKind> kinds;
  std::vector<std::vector<ParameterValue>> values;
  std::vector<ResourcePlanNode> nodes;
  std::vector<CompiledMacroEntry> macros;

  // Each edit is a catalogue index with its new value and is applied to every node. The index is
  // used unchecked, so it must lie inside the granular parameter catalogue.
  GranularProgram(std::vector<std::uint8_t> capacities, std::vector<std::pair<std::size_t, float>> edits = {}) {
    for (const std::uint8_t a : capacities) {
      kinds.push_back(NodeKind::granular(0, a));
      std::vector<ParameterValue> v;
      for (const ParameterSpec& spec : kinds.back().parameter_catalog()) v.push_back(ParameterValue::f32(spec.default_value));
      for (const auto& [slot, value] : edits) v[slot] = ParameterValue::f32(value);
      values.push_back(std::move(v));
    }
    // The nodes are made in a second loop, once kinds and values have stopped growing, so no node
    // can refer to an element that a later push_back has moved.
    for (std::size_t i = 0; i < kinds.size(); ++i) nodes.push_back({kinds[i], PhaseSourceLaw::LegacyPoint, values[i]});
  }
  // The result is built from this object's vectors, so the tests keep the GranularProgram in a
  // local for as long as they use the view. Call it after the last change to macros, or the
  // control law will not include the change.
  ResourcePlanProgram view() const {
    return ResourcePlanProgram{OversamplingFactor::X1, nodes, {}, ControlLawProgram{GraphPrecision::LegacyF32, kinds, macros}};
  }
};

TEST(ModularResourcePlan, GranularNodesWithFixedWindowsPinOneSharedTable) {
  // Capacity 4 at 48 kHz and 40 grains/s: F(4) = 512 values cannot hold the
  // 4 x 1200 frames of a full cloud, so the fixed 100 ms Hann window (4800
  // frames) is pinned; an equal second node shares it.
  const GranularProgram program({4, 4});
  const ResourcePlanProgram view = program.view();
  const auto plan = resources::plan_node_storage(view, {}, 48000.0f);
  ASSERT_TRUE(plan);
  const auto* table = std::get_if<PinnedWindowTable>(&plan->pinned_windows[0]);
  ASSERT_NE(table, nullptr);
  // The length is 48000 x 0.1 = 4800 frames. The two 0.5f controls enter the key as raw binary32
  // bits, so windows count as equal only when these match bit for bit.
  EXPECT_EQ(table->key, (GrainWindowKey{4800, std::bit_cast<std::uint32_t>(0.5f), std::bit_cast<std::uint32_t>(0.5f), 0}));
  EXPECT_EQ(table->values, 4800u);
  const auto* shared = std::get_if<SharedPinnedWindow>(&plan->pinned_windows[1]);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->node, 0u);
  // The values are 8 bytes each, 38400 bytes in all, and are counted once for both nodes. The
  // three allocations are the payload-free block, the value array and the window block.
  EXPECT_EQ(plan->window_bytes, 8u * 4800u);
  EXPECT_EQ(plan->bytes, dsp::EmptyBacking::block_size + 8u * 4800u + dsp::GrainWindowBacking::block_size);
  EXPECT_EQ(plan->allocations, 3u);
}

TEST(ModularResourcePlan, GranularWindowKeysFollowTheEffectiveControls) {
  struct Case {
    const char* name;
    std::uint8_t capacity;
    std::vector<std::pair<std::size_t, float>> edits;
    std::optional<std::uint64_t> values;  // of an own table; none: nothing pinned
  };
  // The edits use catalogue slots: 8 is the density in grains per second, 9 the duration in ms, 15
  // the spread of durations, 16 the spread of launch intervals and 18 the window shape. At 1000
  // grains/s a launch comes every 48 frames, so 64 grains need 64 x 48 = 3072 values and the cache
  // can hold them. A window of 2000 ms is 96000 frames and is cut to the budget of 65536.
  const Case cases[] = {
      {"capacity 16 still needs 19200 > 2048 values", 16, {}, 4800},
      {"capacity 64 at 1000 grains/s fits the cache", 64, {{8, 1000.0f}}, std::nullopt},
      {"spread durations", 4, {{15, 0.25f}}, std::nullopt},
      {"triangle windows", 4, {{18, 1.0f}}, std::nullopt},
      {"a spread launch interval is not a full cloud", 64, {{8, 1000.0f}, {16, 0.5f}}, 4800},
      {"a 2000 ms window takes the whole budget", 4, {{9, 2000.0f}}, 65536},
      {"density 0 never fills the cache", 64, {{8, 0.0f}}, 4800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GranularProgram program({c.capacity}, c.edits);
    const ResourcePlanProgram view = program.view();
    const auto plan = resources::plan_node_storage(view, {}, 48000.0f);
    ASSERT_TRUE(plan);
    const auto* table = std::get_if<PinnedWindowTable>(&plan->pinned_windows[0]);
    // This has to be an ASSERT: the branch below dereferences c.values whenever a table exists,
    // which is valid only when both agree.
    ASSERT_EQ(table != nullptr, c.values.has_value());
    if (table) {
      EXPECT_EQ(table->values, *c.values);
    } else {
      EXPECT_EQ(plan->bytes, dsp::EmptyBacking::block_size);
    }
  }
  // A macro routed onto the duration moves the key: 100 + 1 x 50 ms.
  GranularProgram routed({4});
  // The route adds 50 to parameter 9 of node 0. The macro entry receives a span over this local,
  // so the route must stay alive until the plan is made.
  const CompiledMacroRoute route{ParameterValue::f32(50.0f), 0, 9};
  routed.macros = {CompiledMacroEntry{2, std::span(&route, 1)}};
  MacroValues macros;
  macros.values[2] = ParameterValue::f32(1.0f);
  // The view is taken after routed.macros is set. The duration becomes 150 ms, and 48000 x 0.15 =
  // 7200 frames is the length expected in the key.
  const ResourcePlanProgram view = routed.view();
  const auto plan = resources::plan_node_storage(view, macros, 48000.0f);
  ASSERT_TRUE(plan);
  const auto* table = std::get_if<PinnedWindowTable>(&plan->pinned_windows[0]);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->key.length, 7200u);
}

TEST(ModularResourcePlanDeathTest, UnbuiltResourcesStop) {
  const GranularProgram empty({0});
  const ResourcePlanProgram view = empty.view();
  EXPECT_DEATH((void)resources::plan_node_storage(view, {}, 48000.0f), "compiled grain capacity is valid");
  const auto nodes = oscillators(1);
  // This slot also has a null geometry, but the message shows that the size of 2^58 frames is
  // refused before the geometry is asked for. The next case has a small frame count and a valid
  // rate, and so reaches the geometry check.
  const std::vector<std::optional<WavetableTemplateView>> huge = {WavetableTemplateView{nullptr, 1ull << 58}};
  EXPECT_DEATH((void)resources::plan_node_storage(program_of(nodes, huge), {}, 48000.0f),
               "validated template has addressable mip geometry");
  const std::vector<std::optional<WavetableTemplateView>> table = {WavetableTemplateView{nullptr, 8}};
  EXPECT_DEATH((void)resources::plan_node_storage(program_of(nodes, table), {}, 48000.0f),
               "wavetable template without its mixture geometry");
}

TEST(ModularResourcePlan, PinnedWindowsShareEqualKeysAndKeepTheBudget) {
  const GrainWindowKey a{1000, 0x3fe0000000000000, 0x3ff0000000000000, 1};
  GrainWindowKey b = a;
  b.peak_bits = 0x3fd0000000000000;  // differs in the raw peak only
  const GrainWindowKey huge{100000, 1, 2, 0};
  const GrainWindowKey rest{40000, 5, 6, 2};
  // The order matters, since the budget is handed out from the first node on: a and b take 1000
  // values each, huge takes the remaining 63536, and rest finds none left. The last a still gets
  // its window, because sharing takes nothing from the budget.
  const std::vector<std::optional<GrainWindowKey>> keys = {a, std::nullopt, a, b, huge, rest, a};
  ModularResourcePlan plan;
  // The function adds to the totals already in the plan. This plan starts at zero, so the sums
  // below contain only windows and not the payload-free block.
  ASSERT_TRUE(resources::plan_pinned_windows(keys, plan));
  const std::uint64_t block = dsp::GrainWindowBacking::block_size;

  const auto* first = std::get_if<PinnedWindowTable>(&plan.pinned_windows[0]);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->values, 1000u);
  EXPECT_EQ(first->value_bytes, 8000u);
  EXPECT_EQ(first->backing, (dsp::StorageSize{block, 1}));
  EXPECT_EQ(first->total_bytes, 8000u + block);
  EXPECT_EQ(first->allocations, 2u);
  EXPECT_EQ(first->key, a);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(plan.pinned_windows[1]));
  for (const std::size_t i : {2u, 6u}) {
    const auto* shared = std::get_if<SharedPinnedWindow>(&plan.pinned_windows[i]);
    ASSERT_NE(shared, nullptr) << i;
    EXPECT_EQ(shared->node, 0u);
  }
  EXPECT_EQ(std::get<PinnedWindowTable>(plan.pinned_windows[3]).values, 1000u);
  // 65536 − 2000 values are left when the long key comes; nothing for the last.
  EXPECT_EQ(std::get<PinnedWindowTable>(plan.pinned_windows[4]).values, 65536u - 2000u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(plan.pinned_windows[5]));
  EXPECT_EQ(plan.window_bytes, 8u * 65536u);
  // Three tables were made, for a, b and huge, each with one value array and one block. That gives
  // 3 x 2 = 6 allocations; the shared slots and the empty ones add nothing.
  EXPECT_EQ(plan.bytes, 8u * 65536u + 3 * block);
  EXPECT_EQ(plan.allocations, 6u);

  // Alone, a key of 100000 frames gets a table of 65536 values.
  ModularResourcePlan single;
  const std::vector<std::optional<GrainWindowKey>> one = {huge};
  ASSERT_TRUE(resources::plan_pinned_windows(one, single));
  EXPECT_EQ(std::get<PinnedWindowTable>(single.pinned_windows[0]).values, 65536u);
}

TEST(ModularResourcePlan, PinnedWindowOverflowIsReported) {
  ModularResourcePlan plan;
  // Only 10 bytes are left below the largest 64-bit value, while 16 window values need 16 x 8 =
  // 128 before the block is counted. The addition has to be checked, or the total would wrap to a
  // small number.
  plan.bytes = ~std::uint64_t{0} - 10;
  const std::vector<std::optional<GrainWindowKey>> keys = {GrainWindowKey{16, 0, 0, 0}};
  const auto result = resources::plan_pinned_windows(keys, plan);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ResourcePlanError::SizeOverflow);
}

TEST(WideCarrierSize, BytesAndAllocations) {
  struct Case {
    CarrierLayoutProgram program;
    std::uint64_t bytes, allocations;
  };
  const std::uint64_t C = 96, T = 40;
  // After the leading flag the fields are a, b, d, the transport flag, e, the timing kind, C and
  // T. In the second case a = 4 and b = 2 take 8 bytes each, 32 + 16, and the closing 40 is the 8
  // x 5 bytes of the transport cells. It is not T, which has the same value but drops out with
  // timing kind 3.
  const Case cases[] = {
      // a = 10, b = 0, d = 0, timing kind 0, no transport: 80 + C + T; 2 + 1.
      {{true, 10, 0, 0, false, 0, 0, C, T}, 80 + C + T, 3},
      // b and d present, timing kind 3 keeps no plan, transport of 5 cells.
      {{true, 4, 2, 3, true, 5, 3, C, T}, 32 + 16 + C + 8 + 12 + 40, 2 + 2 + 1 + 0 + 1},
      // No signal slots: one allocation fewer; the transport flag off ignores e.
      {{true, 0, 0, 0, false, 7, 1, C, T}, C + T, 2},
  };
  for (const Case& c : cases) {
    const auto size = voice_storage::required_layout(c.program);
    // The result has two layers: an error when the size is refused, and an empty optional when the
    // program has no carrier. A default program, checked after the loop, is of the second kind and
    // no error.
    ASSERT_TRUE(size && *size);
    EXPECT_EQ((*size)->bytes, c.bytes);
    EXPECT_EQ((*size)->allocations, c.allocations);
  }
  const auto none = voice_storage::required_layout(CarrierLayoutProgram{});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(WideCarrierSize, LimitsGiveTheSizeError) {
  constexpr std::uint64_t k60 = 1ull << 60;
  // a = 2^60 at 8 bytes is 2^63, which still fits an unsigned 64-bit count and is refused all the
  // same; a single array must stay below 2^63 bytes. In the fifth case both arrays pass alone,
  // with 2^63 - 8 bytes each. Together they make 2^64 - 16, and C + T = 16 brings the sum to 2^64,
  // so the additions need their own check.
  const CarrierLayoutProgram cases[] = {
      {true, k60, 0, 0, false, 0, 0, 8, 8},          {true, 0, k60, 0, false, 0, 0, 8, 8},
      {true, 0, 0, 1ull << 61, false, 0, 0, 8, 8},   {true, 0, 0, 0, true, k60, 0, 8, 8},
      {true, k60 - 1, k60 - 1, 0, false, 0, 0, 8, 8},  // 8a + 8b passes 2^64
      {true, 1, 0, 0, false, 0, 0, ~0ull, 8},
  };
  for (const CarrierLayoutProgram& p : cases) {
    const auto size = voice_storage::required_layout(p);
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error(), dsp::StorageLayoutError::CapacityOverflow);
  }
  // The largest accepted d and an e just under 2^60 are no error by themselves.
  EXPECT_TRUE(voice_storage::required_layout({true, 1, 0, (1ull << 61) - 1, true, 1, 0, 8, 8}));
}

}  // namespace
}  // namespace corvina::synth
