// Node records and the macro table: stored values in catalogue order, the
// laws and setting bytes taken from node settings, resource needs and asset
// indices, the macro slots and sorted routes, and their refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modular_compiler_fixture.hpp"
#include "synth/modular/compiler/macros.hpp"
#include "synth/modular/compiler/node_records.hpp"
#include "synth/modular/compiler/port_layouts.hpp"

namespace corvina::synth {
namespace {

using test::nodes_of;
using test::wire;

constexpr NodeKind kOsc = NodeKind::oscillator(OscillatorWaveform::Saw);
constexpr NodeKind kOut = NodeKind::plain(NodeKindTag::Output);

// Runs the three compile stages in the order they depend on each other: the graph order feeds the
// port plan, and both feed the records. An error from any stage is passed on unchanged, so a test
// can compare its message without knowing which stage refused.
std::expected<std::vector<CompiledNode>, PatchAdmissionError> records_of(const PatchDocument& document) {
  auto graph = order_graph(document);
  if (!graph) return std::unexpected(graph.error());
  auto ports = plan_ports(document, *graph, port_layout);
  if (!ports) return std::unexpected(ports.error());
  return build_node_records(document, *graph, *ports);
}

// Needs only the graph order, because a route is recorded by its node's row; no port plan is made,
// so a macro test cannot fail on ports.
std::expected<CompiledMacros, PatchAdmissionError> macros_of(const PatchDocument& document) {
  auto graph = order_graph(document);
  if (!graph) return std::unexpected(graph.error());
  return build_macros(document, *graph);
}

// Dereferences the lookup without a check, so the name must be one the catalogue knows.
ParameterId id_of(const char* name) { return *parameter_id_from_name(name); }

TEST(ModularCompilerRecords, StoredValuesFollowTheCatalogueAndTheLastMapEntry) {
  // The nodes are listed as 4 then 2, so the record order checked below can only come from sorting
  // by id.
  PatchDocument document = nodes_of({{4, kOut}, {2, kOsc}}, 4);
  PatchNode& osc = *test::node_with_id(document, 2);
  // Level appears twice and the later 0.25 must win over 0.5. The entries are also out of
  // catalogue order, which shows that a value's slot comes from its id and not from its place in
  // the map.
  osc.parameters.binary32 = {{id_of("level"), 0.5f}, {id_of("coarse"), 3.0f}, {id_of("level"), 0.25f}};
  osc.stochastic_identity = 77;

  auto records = records_of(document);
  ASSERT_TRUE(records.has_value()) << records.error().message;
  ASSERT_EQ(records->size(), 2u);
  const CompiledNode& r = (*records)[0];  // id order: the oscillator first
  EXPECT_EQ(r.id, 2u);
  EXPECT_EQ(r.stochastic_identity, 77u);
  ASSERT_EQ(r.values.precision, Precision::Binary32);
  // Slots 1 and 3 hold the map's coarse 3.0 and level 0.25; the other five are defaults, since the
  // node sets nothing else.
  const std::vector<float> want = {1.0f, 3.0f, 0.0f, 0.25f, 0.5f, 0.0f, 0.0f};
  EXPECT_EQ(r.values.binary32, want);
  // Without an identity a node is seeded by its id.
  EXPECT_EQ((*records)[1].stochastic_identity, 4u);
  // A node with an empty map still stores a full row of defaults.
  EXPECT_EQ((*records)[1].values.binary32, (std::vector<float>{1.0f, 0.0f}));

  // Binary64 parameters widen a binary32 map.
  document.parameter_precision = GraphPrecision::Binary64;
  // Assigning here replaces the vector that r refers to, so r must not be used from this point on
  // and the checks index the new records instead.
  records = records_of(document);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ((*records)[0].values.precision, Precision::Binary64);
  // 0.25 is exact in both precisions, so plain equality holds after widening.
  EXPECT_EQ((*records)[0].values.binary64[3], 0.25);
  EXPECT_TRUE((*records)[0].binary64_parameters);
  // Slot 4 is not in the map, so this checks that a default also reaches the binary64 row.
  EXPECT_EQ((*records)[0].values.binary64[4], static_cast<double>(0.5f));
}

TEST(ModularCompilerRecords, LawsSettingsNeedsAndAssetsComeFromTheNode) {
  // One row of the table: set edits the node before compiling and check reads its finished record.
  // Both are plain function pointers, so the lambdas cannot capture anything.
  struct Case {
    const char* name;
    NodeKind kind;
    void (*set)(PatchNode&);
    void (*check)(const CompiledNode&);
  };
  // The oscillator cases together pin how three settings fold into one law number: 0 for legacy
  // phase, 1 for accurate phase, 2 with binary64 tuning added, 3 with binary64 precision on top.
  const std::vector<Case> cases = {
      {"legacy oscillator", kOsc, [](PatchNode&) {}, [](const CompiledNode& r) { EXPECT_EQ(r.oscillator_law, 0); }},
      {"accurate oscillator", kOsc, [](PatchNode& n) { n.oscillator_phase_law = PhaseLaw::Accurate; },
       [](const CompiledNode& r) { EXPECT_EQ(r.oscillator_law, 1); }},
      {"binary64 tuning without accurate phase", kOsc,
       [](PatchNode& n) { n.oscillator_tuning_law = OscillatorTuningLaw::Binary64; },
       [](const CompiledNode& r) { EXPECT_EQ(r.oscillator_law, 0); }},
      {"accurate wide tuning", kOsc,
       [](PatchNode& n) {
         // Tuning counts only together with accurate phase: the case before sets tuning alone and
         // stays at 0, while the pair gives 2.
         n.oscillator_phase_law = PhaseLaw::Accurate;
         n.oscillator_tuning_law = OscillatorTuningLaw::Binary64;
       },
       [](const CompiledNode& r) { EXPECT_EQ(r.oscillator_law, 2); }},
      {"binary64 oscillator", kOsc,
       [](PatchNode& n) {
         // All three settings are on here, and the last one lifts the law from 2 to 3.
         n.oscillator_phase_law = PhaseLaw::Accurate;
         n.oscillator_tuning_law = OscillatorTuningLaw::Binary64;
         n.oscillator_precision = NumericsLaw::Binary64;
       },
       [](const CompiledNode& r) { EXPECT_EQ(r.oscillator_law, 3); }},
      {"sync oscillator without a filter setting", NodeKind::sync_oscillator(OscillatorWaveform::Sine),
       [](PatchNode&) {}, [](const CompiledNode& r) { EXPECT_EQ(r.first_setting, 0); }},
      {"cubic multi-wave", NodeKind::plain(NodeKindTag::MultiWaveOscillator),
       [](PatchNode& n) { n.sync_filter = SyncFilterLaw::Cubic; },
       [](const CompiledNode& r) { EXPECT_EQ(r.first_setting, 1); }},
      {"reconstructed FM", NodeKind::plain(NodeKindTag::FmOperator),
       [](PatchNode& n) {
         // The two settings are independent: the source law decides the resource need, while the
         // numerics law is carried through to its own field.
         n.phase_source_law = PhaseSourceLaw::Reconstructed20;
         n.fm_numerics = NumericsLaw::Binary64;
       },
       [](const CompiledNode& r) {
         EXPECT_EQ(r.source_law, PhaseSourceLaw::Reconstructed20);
         EXPECT_EQ(r.resource_need, ResourceNeed::Kernels);
         EXPECT_EQ(r.fm_numerics, NumericsLaw::Binary64);
       }},
      {"moment wavetable names its bank by id", NodeKind::wavetable(31),
       [](PatchNode& n) { n.phase_source_law = PhaseSourceLaw::Moment20; },
       [](const CompiledNode& r) {
         // The need depends on the law: Moment20 asks for the decimator as well, where
         // Reconstructed20 in the FM case asks for kernels alone.
         EXPECT_EQ(r.resource_need, ResourceNeed::KernelsAndDecimator);
         ASSERT_TRUE(r.asset_index.has_value());
         // The record holds a position, not an id: bank 31 is second in the document's list of 30
         // and 31, so its index is 1.
         EXPECT_EQ(*r.asset_index, 1u);
       }},
      {"an oscillator ignores a source law", kOsc, [](PatchNode& n) { n.phase_source_law = PhaseSourceLaw::Moment20; },
       [](const CompiledNode& r) {
         // A source law on a kind that does not take one is dropped rather than refused, and so it
         // must not ask for resources either.
         EXPECT_EQ(r.source_law, PhaseSourceLaw::LegacyPoint);
         EXPECT_EQ(r.resource_need, ResourceNeed::None);
       }},
      {"granular names its sample by id", NodeKind::granular(9, 8), [](PatchNode&) {},
       [](const CompiledNode& r) { EXPECT_EQ(r.asset_index, std::optional<std::uint64_t>(0)); }},
      {"accurate lfo", NodeKind::with_mode(NodeKindTag::Lfo, 1), [](PatchNode& n) { n.lfo_phase_law = PhaseLaw::Accurate; },
       [](const CompiledNode& r) { EXPECT_EQ(r.lfo_phase_law, PhaseLaw::Accurate); }},
      {"accurate envelope", NodeKind::plain(NodeKindTag::Envelope),
       [](PatchNode& n) { n.envelope_law = EnvelopeLawSelection::Accurate; },
       [](const CompiledNode& r) { EXPECT_EQ(r.envelope_law, EnvelopeLawSelection::Accurate); }},
      {"native highpass ladder", NodeKind::with_mode(NodeKindTag::LadderFilter, 1),
       [](PatchNode& n) { n.filter_numerics = NumericsLaw::Binary64; },
       [](const CompiledNode& r) {
         EXPECT_TRUE(r.native_filter);
         // The mode the ladder was made with, 1, lands in the first setting, separately from the
         // numerics flag.
         EXPECT_EQ(r.first_setting, 1);
       }},
      {"native state-variable filter", NodeKind::plain(NodeKindTag::StateVariableFilter),
       [](PatchNode& n) { n.filter_numerics = NumericsLaw::Binary64; },
       [](const CompiledNode& r) { EXPECT_TRUE(r.native_filter); }},
      {"math clamp", NodeKind::with_mode(NodeKindTag::Math, 6), [](PatchNode&) {},
       [](const CompiledNode& r) { EXPECT_EQ(r.setting_word, 6u); }},
      {"gated binary64 function", NodeKind::function_generator(2, FunctionGeneratorMode::Gated),
       [](PatchNode& n) { n.function_numerics = NumericsLaw::Binary64; },
       [](const CompiledNode& r) {
         EXPECT_TRUE(r.binary64_function);
         EXPECT_EQ(r.second_setting, 1);
         // Only the function's numerics are binary64; the document's parameter precision is
         // untouched, so the 16 stored values stay in the binary32 row.
         EXPECT_EQ(r.values.binary32.size(), 16u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The node under test has the lower id, which makes it record 0 whatever its kind.
    PatchDocument document = nodes_of({{1, c.kind}, {2, kOut}}, 2);
    // Each case gets the same assets, so those that name one can resolve it. The index checks
    // depend on this order: wavetable 31 at 1, sample 9 at 0.
    document.wavetables = {WavetableAsset{30, {}}, WavetableAsset{31, {}}};
    document.samples = {test::sample(9)};
    c.set(document.nodes[0]);
    auto records = records_of(document);
    ASSERT_TRUE(records.has_value()) << records.error().message;
    c.check((*records)[0]);
  }
}

TEST(ModularCompilerRecords, StepSequencerFollowsAPatchedClock) {
  PatchDocument document =
      nodes_of({{1, NodeKind::plain(NodeKindTag::StepSequencer)}, {2, NodeKind::plain(NodeKindTag::Lfo)}, {3, kOut}}, 3);
  auto records = records_of(document);
  ASSERT_TRUE(records.has_value());
  // With no cable on input 0 the option stays 0; the same document with one cable added must turn
  // it to 1.
  EXPECT_EQ((*records)[0].option, 0);
  document.cables = {wire(2, 0, 1, 0)};
  records = records_of(document);
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ((*records)[0].option, 1);
  ASSERT_EQ((*records)[0].inputs.size(), 2u);
  // Records stay in id order even though node 2 feeds node 1, so the sequencer is still record 0
  // and its source is the first output slot of record 1.
  EXPECT_EQ((*records)[0].inputs[0].terms[0].source, (*records)[1].first_output_slot);
}

TEST(ModularCompilerRecords, MacrosTakeSlotsByIdentityAndSortTheirRoutes) {
  // The ids are out of order on purpose, so a route's row (3 is 0, 7 is 1, 9 is 2) differs from
  // the node's place in the document.
  PatchDocument document = nodes_of({{7, kOsc}, {3, kOsc}, {9, kOut}}, 9);
  const auto route = [](NodeId node, const char* parameter, float depth) {
    return MacroRoute{ParameterKey{node, id_of(parameter)}, ParameterValue::f32(depth)};
  };
  // Both the macros and the routes of macro 40 are listed unsorted, and node 3's level is routed
  // twice, so sorting, slot assignment and stable ties are all exercised at once.
  document.macros = {
      PatchMacro{40, "wide", ParameterValue::f32(0.25f), {route(7, "fine", 1.0f), route(3, "level", 2.0f),
                                                          route(7, "ratio", 3.0f), route(3, "level", 4.0f)}},
      PatchMacro{2, "low", ParameterValue::f32(0.75f), {route(9, "pan", 0.5f)}},
  };
  auto macros = macros_of(document);
  ASSERT_TRUE(macros.has_value()) << macros.error().message;
  ASSERT_EQ(macros->table.size(), 2u);
  EXPECT_EQ(macros->table[0].identity, 2u);
  // Slots are dense positions in identity order: identities 2 and 40 get slots 0 and 1.
  EXPECT_EQ(macros->table[0].slot, 0);
  EXPECT_EQ(macros->table[1].identity, 40u);
  EXPECT_EQ(macros->table[1].slot, 1);
  EXPECT_EQ(macros->table[1].default_value.binary32, 0.25f);
  // Rows are id order (3, 7, 9); equal keys keep document order.
  struct Want {
    std::uint32_t row, slot;
    float depth;
  };
  // Routes sort by row, then by parameter slot. Node 3's two level routes share key (0, 3) and
  // keep depths 2 then 4; node 7's ratio at slot 0 comes before its fine at slot 2, although fine
  // was written first.
  const std::vector<Want> want = {{0, 3, 2.0f}, {0, 3, 4.0f}, {1, 0, 3.0f}, {1, 2, 1.0f}};
  ASSERT_EQ(macros->table[1].routes.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(macros->table[1].routes[i].node_row, want[i].row) << i;
    EXPECT_EQ(macros->table[1].routes[i].parameter_slot, want[i].slot) << i;
    EXPECT_EQ(macros->table[1].routes[i].depth.binary32, want[i].depth) << i;
  }
  ASSERT_EQ(macros->selections.size(), 2u);
  // Selections run in the same slot order as the table and start from each macro's authored value,
  // here 0.75 for identity 2.
  EXPECT_EQ(macros->selections[0].slot, 0);
  EXPECT_EQ(macros->selections[0].value.binary32, 0.75f);
  EXPECT_EQ(macros->selections[1].slot, 1);
}

TEST(ModularCompilerRecords, RefusesWhatCannotBeRecorded) {
  struct Case {
    const char* name;
    void (*edit)(PatchDocument&);
    std::string message;
  };
  // Each message is the whole expected text. A parameter id whose kind is past the last has no
  // name to print, so its number appears instead.
  const std::vector<Case> cases = {
      {"unknown parameter",
       [](PatchDocument& d) { d.nodes[0].parameters.binary32 = {{id_of("cutoff"), 1.0f}}; },
       "node 1 (oscillator) has no parameter cutoff"},
      {"indexed parameter beyond the count",
       [](PatchDocument& d) {
         // Index 3 lies beyond a count of 2, so the parameter exists in the catalogue but not on
         // this node.
         d.nodes[0].kind = NodeKind::unison(OscillatorWaveform::Saw, 2);
         d.nodes[0].parameters.binary32 = {{id_of("unison_pan_03"), 0.5f}};
       },
       "node 1 (unison) has no parameter unison_pan_03"},
      {"parameter kind past the last",
       [](PatchDocument& d) { d.nodes[0].parameters.binary32 = {{ParameterId{213, 0}, 1.0f}}; },
       "node 1 (oscillator) has no parameter kind 213"},
      {"count out of range", [](PatchDocument& d) { d.nodes[0].kind = NodeKind::counted(NodeKindTag::Additive, 0); },
       "node 1 (additive) has a count of 0 outside 1..64"},
      {"moment FM",
       [](PatchDocument& d) {
         // FM accepts Reconstructed20 in the test above but not Moment20; the wavetable case below
         // is the reverse.
         d.nodes[0].kind = NodeKind::plain(NodeKindTag::FmOperator);
         d.nodes[0].phase_source_law = PhaseSourceLaw::Moment20;
       },
       "node 1 (fm_operator) cannot use the moment20 phase source law"},
      {"reconstructed wavetable",
       [](PatchDocument& d) {
         // Wavetable 0 is supplied so that the refusal can only come from the law and not from a
         // missing bank.
         d.wavetables = {WavetableAsset{0, {}}};
         d.nodes[0].kind = NodeKind::wavetable(0);
         d.nodes[0].phase_source_law = PhaseSourceLaw::Reconstructed20;
       },
       "node 1 (wavetable) cannot use the reconstructed20 phase source law"},
      {"missing wavetable", [](PatchDocument& d) { d.nodes[0].kind = NodeKind::wavetable(5); },
       "node 1 (wavetable) names a missing wavetable 5"},
      {"missing sample", [](PatchDocument& d) { d.nodes[0].kind = NodeKind::sample_player(6); },
       "node 1 (sample_player) names a missing sample 6"},
      {"missing spectrum",
       [](PatchDocument& d) { d.nodes[0].kind = NodeKind::spectral_morph(2, 8, SpectralInterpolation::Polar); },
       "node 1 (spectral_morph) names a missing spectrum 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The starting document compiles as it stands, so any refusal is due to the one edit.
    PatchDocument document = nodes_of({{1, kOsc}, {2, kOut}}, 2);
    c.edit(document);
    auto records = records_of(document);
    ASSERT_FALSE(records.has_value());
    EXPECT_EQ(records.error().message, c.message);
  }

  // Builds a macro with a single route, so each case below differs only in id, node and parameter.
  const auto macro = [](std::uint32_t id, NodeId node, const char* parameter) {
    return PatchMacro{id, "", ParameterValue::f32(0.0f), {{ParameterKey{node, id_of(parameter)}, ParameterValue::f32(1.0f)}}};
  };
  // The duplicate pair has different routes, so the id alone is enough for a refusal. In the last
  // case node 2 exists but is the output, which has no level.
  const std::vector<std::pair<std::vector<PatchMacro>, std::string>> macro_cases = {
      {{macro(3, 1, "level"), macro(3, 1, "fine")}, "duplicate macro id 3"},
      {{macro(1, 5, "level")}, "macro 1 routes to node 5, which is missing"},
      {{macro(1, 2, "level")}, "macro 1 routes to node 2, which has no parameter level"},
  };
  for (const auto& [macros, message] : macro_cases) {
    SCOPED_TRACE(message);
    PatchDocument document = nodes_of({{1, kOsc}, {2, kOut}}, 2);
    document.macros = macros;
    auto compiled = macros_of(document);
    ASSERT_FALSE(compiled.has_value());
    EXPECT_EQ(compiled.error().message, message);
  }
}

}  // namespace
}  // namespace corvina::synth
