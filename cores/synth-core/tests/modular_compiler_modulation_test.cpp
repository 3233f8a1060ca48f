// Modulation plans from patch routes, checked by running the overlay the
// voices build from them.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "modular_compiler_fixture.hpp"
#include "modular_runtime_fixture.hpp"
#include "synth/modular/compiler/modulation_plans.hpp"
#include "synth/modular/runtime/modulation.hpp"
#include "synth/modular/storage/node_requirement.hpp"

namespace corvina::synth {
namespace {

// Compiles small patch documents into modulation plans and compares the plans with targets, groups
// and expressions written out by hand. Three of the five tests go on to build an overlay from the
// plan, apply it to parameter values, check the result and restore the bases; two of those take
// the expected values from a separate sum over the routes. Document, port plan and signals have to
// belong together, because a plan's terms name their sources by output slot. The other two tests
// cover independence from node order and the refusal messages.
constexpr NodeKind kConst = NodeKind::plain(NodeKindTag::Constant);
constexpr NodeKind kOsc = NodeKind::oscillator(OscillatorWaveform::Pulse);
constexpr NodeKind kOut = NodeKind::plain(NodeKindTag::Output);

// Constants are the sources (three outputs); the rest is enough to plan.
PortLayout layout_of(const PatchNode& node) {
  // With nodes in id order, constant 1 gets output slots 0 to 2 and constant 2 gets slots 3 to 5,
  // so the tests can write term sources as plain numbers: node 2 port 0 is source 3.
  switch (node.kind.tag) {
    case NodeKindTag::Constant: return {{}, 3};
    case NodeKindTag::Output: return {{{}, {}}, 2};
    default: return {{{InputDefault::Frequency, 0}}, 1};
  }
}

// Oscillator slots: 0 ratio, 1 transpose, 2 fine, 3 level, 4 pulse width,
// 5 note start phase, 6 restart on note (stepped).
constexpr ParameterId kRatio{0, 0}, kTranspose{1, 0}, kFine{2, 0}, kLevel{3, 0}, kWidth{4, 0}, kStart{7, 0},
    kRestart{8, 0}, kCutoff{15, 0}, kGain{65, 0};

// Scale and offset go in as binary32, and expected_values reads them back through that member. The
// binary64 mapping test therefore builds its routes itself.
PatchModulation route(NodeId from, std::uint8_t port, NodeId to, ParameterId parameter, float scale,
                      float offset = 0.0f) {
  return {{from, port}, {to, parameter}, ParameterValue::f32(scale), ParameterValue::f32(offset)};
}

// Sources: constant 1 (slots 0..2) and constant 2 (slots 3..5); targets:
// oscillator 5; output 9.
PatchDocument document_with(std::vector<PatchModulation> routes, NodeKind target = kOsc) {
  // Nodes are declared in descending id order while the plans come back in ascending order. The
  // target is at index 1 here but at index 2 in the plans, so indexing by declaration would pick
  // the wrong node.
  PatchDocument document = test::nodes_of({{9, kOut}, {5, target}, {2, kConst}, {1, kConst}}, 9);
  document.modulations = std::move(routes);
  return document;
}

// The port plan is kept beside the modulation plans because its signal count and first output
// slots are needed to make signals that fit the plan's sources.
struct Compiled {
  PortPlan ports;
  std::vector<std::optional<ModulationPlan>> plans;
};

// Each stage reads the results of the earlier ones, and the first refusal is passed on unchanged
// so that a test can compare its message.
std::expected<Compiled, PatchAdmissionError> compile(const PatchDocument& document) {
  auto graph = order_graph(document);
  if (!graph) return std::unexpected(graph.error());
  auto ports = plan_ports(document, *graph, layout_of);
  if (!ports) return std::unexpected(ports.error());
  auto plans = build_modulation_plans(document, *graph, *ports);
  if (!plans) return std::unexpected(plans.error());
  return Compiled{std::move(*ports), std::move(*plans)};
}

// Position of node 5 in id order. The filter bank of the long-run test has the same id, so its
// plan is found here too.
constexpr std::size_t kOscIndex = 2;  // ids 1, 2, 5, 9

// No signal is zero and no two are equal, so a term that reads the wrong slot changes the sum.
// Slot 0 carries 0.125, slot 3 carries 0.5 and slot 5 carries 0.75, all exact in binary32.
std::vector<float> signals_of(const PortPlan& ports) {
  std::vector<float> signals(ports.signal_count);
  for (std::size_t s = 0; s < signals.size(); ++s) signals[s] = 0.125f * static_cast<float>(s + 1);
  return signals;
}

// What the node must see: each parameter's routes summed in route order on
// top of its base, clamped to the catalogue range; computed from the
// routes, not from the plan.
std::vector<float> expected_values(const PatchDocument& document, const PortPlan& ports,
                                   const std::vector<float>& signals, std::vector<float> values,
                                   NodeKind kind = kOsc) {
  const auto catalog = kind.parameter_catalog();
  // Negative zero is the neutral start of a floating-point sum: -0.0 + x keeps x and its sign even
  // when x is -0.0, whereas +0.0 would lose that sign.
  std::vector<double> offset(values.size(), -0.0);
  std::vector<bool> routed(values.size(), false);
  for (const PatchModulation& m : document.modulations) {
    const std::uint32_t slot = *kind.parameter_slot(m.target.parameter);
    // Nodes 1 and 2 sit at indexes 0 and 1 of the port plan. A source that is not node 1 is taken
    // to be node 2, which holds for the documents built here.
    const std::uint64_t source = ports.nodes[m.from.node == 1 ? 0 : 1].first_output_slot + m.from.port;
    // The sum runs in binary64 and is narrowed once, after the clamp. For the three width routes
    // it goes 0.25 * 0.5 = 0.125, then 0.125 - 0.5 * 0.25 = 0, then 2 * 0.125 = 0.25, an offset of
    // 0.375.
    offset[slot] += static_cast<double>(m.offset.binary32) +
                    static_cast<double>(m.scale.binary32) * static_cast<double>(signals[source]);
    routed[slot] = true;
  }
  for (std::size_t p = 0; p < values.size(); ++p) {
    // An offset of exactly zero skips the clamp as well as the addition, so the base keeps its
    // bits.
    if (!routed[p] || offset[p] == 0.0) continue;
    double x = static_cast<double>(values[p]) + offset[p];
    x = x < catalog[p].min ? catalog[p].min : (x > catalog[p].max ? catalog[p].max : x);
    values[p] = static_cast<float>(x);
  }
  return values;
}

// A row describes a plan in one of two forms, filling either targets or groups and leaving the
// other empty. dense_expressions has one entry for each parameter the groups cover.
struct PlanCase {
  const char* name;
  std::vector<PatchModulation> routes;
  std::vector<ModulationTarget> targets;                            // sparse
  std::vector<std::pair<std::uint64_t, std::uint64_t>> groups;      // dense (first, length)
  std::vector<std::uint64_t> dense_expressions;                      // all groups, element by element
  std::size_t expressions;
  std::vector<std::size_t> sum_terms;  // per expression, 0 for a Single
  // Left empty, the source check is skipped. The three width routes give 3, 1, 0, which is route
  // order and not slot order.
  std::vector<std::uint64_t> first_sources = {};  // expression 0's term sources, when given
};

TEST(ModularCompilerModulation, FoldsRoutesIntoPlansTheOverlayRuns) {
  // Targets and expressions are numbered by parameter slot, not by route: in "three in a row" the
  // fine route is listed first but gets slot 2 and expression 2. Four consecutive slots switch the
  // whole plan to groups, a lone target included: slots 0 to 3 and 5 give (0, 4) and (5, 1). The
  // clamped row adds 1000 * 0.75, an offset of 750.
  const std::vector<PlanCase> cases = {
      {"one route", {route(1, 2, 5, kLevel, 0.5f)}, {{3, 0}}, {}, {}, 1, {0}},
      {"routes into one parameter add up in route order",
       {route(2, 0, 5, kWidth, 0.25f), route(1, 1, 5, kWidth, -0.5f, 0.125f), route(1, 0, 5, kWidth, 2.0f)},
       {{4, 0}}, {}, {}, 1, {3}, {3, 1, 0}},
      {"equal routes share an expression",
       {route(1, 0, 5, kTranspose, 4.0f), route(1, 0, 5, kLevel, 4.0f), route(2, 1, 5, kFine, 3.0f)},
       {{1, 0}, {2, 1}, {3, 0}}, {}, {}, 2, {0, 0}},
      {"equal sums share an expression",
       {route(1, 0, 5, kRatio, 1.0f), route(2, 0, 5, kRatio, 1.0f), route(1, 0, 5, kStart, 1.0f),
        route(2, 0, 5, kStart, 1.0f)},
       {{0, 0}, {5, 0}}, {}, {}, 1, {2}},
      {"three in a row stay sparse",
       {route(1, 0, 5, kFine, 1.0f), route(1, 1, 5, kTranspose, 1.0f), route(1, 2, 5, kRatio, 1.0f)},
       {{0, 0}, {1, 1}, {2, 2}}, {}, {}, 3, {0, 0, 0}},
      {"four in a row make every target dense",
       {route(1, 0, 5, kStart, 0.5f), route(1, 1, 5, kRatio, 1.0f), route(1, 2, 5, kTranspose, 8.0f),
        route(2, 0, 5, kFine, 100.0f), route(2, 1, 5, kLevel, 1.0f)},
       {}, {{0, 4}, {5, 1}}, {0, 1, 2, 3, 4}, 5, {0, 0, 0, 0, 0}},
      {"one long run is one group",
       {route(1, 0, 5, kStart, 0.5f), route(1, 0, 5, kWidth, 1.0f), route(1, 1, 5, kRatio, 1.0f),
        route(1, 2, 5, kTranspose, 8.0f), route(2, 0, 5, kFine, 100.0f), route(2, 1, 5, kLevel, 1.0f)},
       {}, {{0, 6}}, {0, 1, 2, 3, 4, 5}, 6, {0, 0, 0, 0, 0, 0}},
      {"dense targets share expressions",
       {route(1, 0, 5, kRatio, 1.0f), route(1, 0, 5, kTranspose, 1.0f), route(1, 0, 5, kFine, 1.0f),
        route(1, 0, 5, kLevel, 1.0f), route(2, 2, 5, kWidth, -1.0f)},
       {}, {{0, 5}}, {0, 0, 0, 0, 1}, 2, {0, 0}},
      {"a zero route leaves its parameter as it is", {route(1, 0, 5, kLevel, 0.0f, 0.0f)}, {{3, 0}}, {}, {}, 1, {0}},
      {"a clamped route", {route(2, 2, 5, kLevel, 1000.0f)}, {{3, 0}}, {}, {}, 1, {0}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PatchDocument document = document_with(c.routes);
    auto compiled = compile(document);
    ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
    // A node without routes has an empty optional, not an empty plan. Node 5 is the sole target in
    // these rows.
    for (std::size_t i = 0; i < compiled->plans.size(); ++i) EXPECT_EQ(compiled->plans[i].has_value(), i == kOscIndex);
    const ModulationPlan& plan = *compiled->plans[kOscIndex];
    EXPECT_EQ(plan.native, 0);
    ASSERT_EQ(plan.targets.size(), c.targets.size());
    for (std::size_t t = 0; t < c.targets.size(); ++t) {
      EXPECT_EQ(plan.targets[t].parameter, c.targets[t].parameter);
      EXPECT_EQ(plan.targets[t].expression, c.targets[t].expression);
    }
    ASSERT_EQ(plan.groups.size(), c.groups.size());
    std::vector<std::uint64_t> dense;
    for (std::size_t g = 0; g < c.groups.size(); ++g) {
      EXPECT_EQ(plan.groups[g].first, c.groups[g].first);
      EXPECT_EQ(plan.groups[g].length, c.groups[g].second);
      EXPECT_EQ(plan.groups[g].expressions.size(), plan.groups[g].length);
      dense.insert(dense.end(), plan.groups[g].expressions.begin(), plan.groups[g].expressions.end());
    }
    EXPECT_EQ(dense, c.dense_expressions);
    ASSERT_EQ(plan.expressions.size(), c.expressions);
    for (std::size_t e = 0; e < c.expressions; ++e) {
      // An expression fed by one route is not a sum but still holds that one term, so a 0 in
      // sum_terms stands for a size of 1.
      EXPECT_EQ(plan.expressions[e].sum, c.sum_terms[e] != 0);
      EXPECT_EQ(plan.expressions[e].terms.size(), c.sum_terms[e] == 0 ? 1 : c.sum_terms[e]);
    }
    if (!c.first_sources.empty()) {
      std::vector<std::uint64_t> sources;
      for (const WideInputTerm& term : plan.expressions[0].terms) sources.push_back(term.source);
      EXPECT_EQ(sources, c.first_sources);
    }

    // The voice side: storage requirement, overlay, apply, restore.
    CompiledNode node = test::node_of(kOsc, 5);
    // The plan has to be attached before the storage requirement is asked for, since the overlay
    // is then built with the modulation part of that requirement.
    node.modulation = plan;
    const auto requirement = node_storage_requirement(node, false, 48000.0f);
    ASSERT_TRUE(requirement.has_value());
    auto overlay = ModulationOverlay::build(&plan, kOsc.parameter_catalog(), requirement->modulation, 48000.0f);
    ASSERT_NE(overlay, nullptr);
    EXPECT_TRUE(overlay->matches_plan(plan));
    // Slots are expected only where targets share expressions: two expressions for three targets
    // give two slots, one expression for one target gives none.
    EXPECT_EQ(overlay->slot_count(), c.expressions < plan.target_count() ? c.expressions : 0u);
    const std::vector<float> signals = signals_of(compiled->ports);
    std::vector<float> values = node.values.binary32;
    const std::vector<float> before = values;
    overlay->apply(values, plan, signals);
    const std::vector<float> want = expected_values(document, compiled->ports, signals, before);
    // Bits are compared because == on floats would accept +0.0 for -0.0. The loop covers all
    // parameters, so a stray write outside the plan shows as well.
    for (std::size_t p = 0; p < values.size(); ++p)
      EXPECT_EQ(std::bit_cast<std::uint32_t>(values[p]), std::bit_cast<std::uint32_t>(want[p])) << "slot " << p;
    overlay->restore(values, plan);
    for (std::size_t p = 0; p < values.size(); ++p)
      EXPECT_EQ(std::bit_cast<std::uint32_t>(values[p]), std::bit_cast<std::uint32_t>(before[p])) << "slot " << p;
  }
}

// Thirteen band levels in a row: one group, which the widest kernel the
// processor has takes as blocks of eight, four and one.
TEST(ModularCompilerModulation, LongRunsRunOnTheVectorKernels) {
  const NodeKind bank = NodeKind::plain(NodeKindTag::FilterBank);
  std::vector<PatchModulation> routes;
  // Scales run from -3 at band 0 to 3 at band 12, so no two routes are equal and none share an
  // expression. Band 6 has scale 0, so one element inside the run must leave its parameter alone
  // while its neighbours have offsets.
  for (std::uint8_t band = 0; band < 13; ++band)  // lowpass level, then bands 1..12
    routes.push_back(route(band % 2 ? 1 : 2, band % 3, 5, ParameterId{static_cast<std::uint8_t>(35 + band), 0},
                           0.5f * static_cast<float>(band) - 3.0f));
  const PatchDocument document = document_with(routes, bank);
  auto compiled = compile(document);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  const ModulationPlan& plan = *compiled->plans[kOscIndex];
  ASSERT_EQ(plan.groups.size(), 1u);
  EXPECT_EQ(plan.groups[0].first, 8u);
  EXPECT_EQ(plan.groups[0].length, 13u);
  CompiledNode node = test::node_of(bank, 5);
  node.modulation = plan;
  auto overlay =
      ModulationOverlay::build(&plan, bank.parameter_catalog(), node_storage_requirement(node, false, 48000.0f)->modulation,
                               48000.0f);
  ASSERT_NE(overlay, nullptr);
  // Compared with the selector and not with a fixed level, so the test holds on processors with
  // different vector units. The expected bits below are the same for all of them.
  EXPECT_EQ(overlay->simd_level(), select_simd_level(plan));
  const std::vector<float> signals = signals_of(compiled->ports);
  std::vector<float> values = node.values.binary32;
  const std::vector<float> before = values;
  overlay->apply(values, plan, signals);
  const std::vector<float> want = expected_values(document, compiled->ports, signals, before, bank);
  for (std::size_t p = 0; p < values.size(); ++p)
    EXPECT_EQ(std::bit_cast<std::uint32_t>(values[p]), std::bit_cast<std::uint32_t>(want[p])) << "slot " << p;
  overlay->restore(values, plan);
  EXPECT_EQ(values, before);
}

TEST(ModularCompilerModulation, NativeFlagFollowsBinary64Mappings) {
  for (const bool mappings64 : {false, true}) {
    SCOPED_TRACE(mappings64 ? "binary64 mappings" : "binary32 mappings");
    PatchDocument document = document_with({});
    // Signals and parameters are binary64 in both runs and only the mapping precision changes, so
    // a native flag that followed either of the others would fail.
    document.signal_precision = GraphPrecision::Binary64;
    document.parameter_precision = GraphPrecision::Binary64;
    document.mapping_precision = mappings64 ? GraphPrecision::Binary64 : GraphPrecision::LegacyF32;
    auto scalar = [&](double v) { return mappings64 ? ParameterValue::f64(v) : ParameterValue::f32(static_cast<float>(v)); };
    // 0.1 is not a binary32 value: the legacy law rounds it, the native one does not.
    for (ParameterId p : {kRatio, kTranspose, kFine, kLevel})
      document.modulations.push_back({{1, 0}, {5, p}, scalar(0.1), scalar(0.0)});
    auto compiled = compile(document);
    ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
    const ModulationPlan& plan = *compiled->plans[kOscIndex];
    EXPECT_EQ(plan.native, mappings64 ? 1 : 0);
    // Ratio, transpose, fine and level are slots 0 to 3, just long enough a run for a group.
    ASSERT_EQ(plan.groups.size(), 1u);
    EXPECT_EQ(plan.expressions.size(), 1u);  // four targets, one shared expression

    CompiledNode node = test::node_of(kOsc, 5, Precision::Binary64);
    node.modulation = plan;
    const auto requirement = node_storage_requirement(node, true, 48000.0f);
    ASSERT_TRUE(requirement.has_value());
    EXPECT_EQ(requirement->modulation.native, mappings64);
    auto overlay = ModulationOverlay::build(&plan, kOsc.parameter_catalog(), requirement->modulation, 48000.0f);
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(overlay->law(), mappings64 ? OffsetLaw::Native : OffsetLaw::Legacy);
    EXPECT_TRUE(overlay->matches_plan(plan));
    std::vector<double> values = node.values.binary64;
    const std::vector<double> before = values;
    // With all signals at 1.0 the offset equals the scale, so the rounding of 0.1 is all that
    // separates the two laws.
    const std::vector<double> signals(compiled->ports.signal_count, 1.0);
    PreciseParameters::project(*overlay, values, plan, signals);
    // Widened back to binary64, 0.1f is about 0.1000000015, which the exact comparisons below tell
    // apart from 0.1.
    const double offset = mappings64 ? 0.1 : static_cast<double>(0.1f);
    EXPECT_EQ(values[1], offset);        // transpose 0 + offset
    EXPECT_EQ(values[3], 1.0 + offset);  // level 1 + offset
    PreciseParameters::write_bases(*overlay, values, plan);
    EXPECT_EQ(values, before);
  }
}

TEST(ModularCompilerModulation, DeclarationOrderDoesNotChangeThePlans) {
  const std::vector<PatchModulation> routes = {route(2, 1, 5, kLevel, 0.5f), route(1, 0, 5, kLevel, 2.0f),
                                               route(1, 2, 9, kGain, 1.0f)};
  PatchDocument reordered = test::nodes_of({{1, kConst}, {5, kOsc}, {9, kOut}, {2, kConst}}, 9);
  // The routes keep their order, since that fixes the order of a sum's terms; only the node list
  // differs. Node 9 is a target too, so two plans are compared.
  reordered.modulations = routes;
  auto a = compile(document_with(routes));
  auto b = compile(reordered);
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_EQ(a->plans.size(), b->plans.size());
  for (std::size_t i = 0; i < a->plans.size(); ++i) {
    ASSERT_EQ(a->plans[i].has_value(), b->plans[i].has_value());
    if (!a->plans[i]) continue;
    const ModulationPlan& x = *a->plans[i];
    const ModulationPlan& y = *b->plans[i];
    ASSERT_EQ(x.targets.size(), y.targets.size());
    for (std::size_t t = 0; t < x.targets.size(); ++t) {
      EXPECT_EQ(x.targets[t].parameter, y.targets[t].parameter);
      EXPECT_EQ(x.targets[t].expression, y.targets[t].expression);
    }
    ASSERT_EQ(x.expressions.size(), y.expressions.size());
    for (std::size_t e = 0; e < x.expressions.size(); ++e) {
      ASSERT_EQ(x.expressions[e].terms.size(), y.expressions[e].terms.size());
      // Sources are output slots, so equal numbers also show that both documents gave the
      // constants the same slots.
      for (std::size_t k = 0; k < x.expressions[e].terms.size(); ++k)
        EXPECT_EQ(x.expressions[e].terms[k].source, y.expressions[e].terms[k].source);
    }
  }
}

TEST(ModularCompilerModulation, RefusesRoutesItCannotPlan) {
  const struct {
    PatchModulation route;
    const char* message;
  } cases[] = {
      {route(1, 0, 5, kRestart, 1.0f),
       "modulation from node 1 port 0 targets parameter retrigger of node 5 (oscillator), a stepped parameter that "
       "cannot be modulated"},
      {route(1, 0, 5, kCutoff, 1.0f),
       "modulation from node 1 port 0 targets parameter cutoff of node 5 (oscillator), which it does not have"},
      {route(1, 0, 9, kLevel, 1.0f),
       "modulation from node 1 port 0 targets parameter level of node 9 (output), which it does not have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A sound route comes first, so the refusal has to name the second one.
    auto compiled = compile(document_with({route(2, 0, 5, kLevel, 1.0f), c.route}));
    ASSERT_FALSE(compiled.has_value());
    EXPECT_EQ(compiled.error().message, c.message);
  }
  // Straight from a plan that does not fit the document.
  const PatchDocument document = document_with({route(1, 0, 5, kLevel, 1.0f)});
  const GraphOrder graph = *order_graph(document);
  PortPlan ports = *plan_ports(document, graph, layout_of);
  // Index 0 is node 1, and with no outputs left its port 0 is out of range. The change is made
  // after plan_ports has succeeded, so the refusal must come from build_modulation_plans itself.
  ports.nodes[0].output_count = 0;
  auto refused = build_modulation_plans(document, graph, ports);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "modulation from node 1 port 0 names a missing output port");
}

}  // namespace
}  // namespace corvina::synth
