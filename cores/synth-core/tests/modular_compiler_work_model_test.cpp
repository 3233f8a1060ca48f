// The per-voice work model of a patch, in the engine's work dimensions.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "modular_compiler_fixture.hpp"
#include "modular_runtime_fixture.hpp"
#include "synth/engine/work_budget.hpp"
#include "synth/modular/compiler/work_model.hpp"
#include "synth/modular/storage/node_requirement.hpp"

namespace corvina::synth {
namespace {

using D = WorkDimension;

// The law defaults to the plain one, so a case names it only for the node that is to be counted in
// the moment dimensions.
struct NodeSpec {
  NodeKind kind;
  PhaseSourceLaw law = PhaseSourceLaw::LegacyPoint;
};

// Ids run from 1 in list order and node 1 is passed as the output, so every list must begin with
// the output node.
PatchDocument document_of(const std::vector<NodeSpec>& specs, std::size_t cables, std::size_t routes,
                          OversamplingFactor quality) {
  std::vector<std::pair<NodeId, NodeKind>> nodes;
  for (std::size_t i = 0; i < specs.size(); ++i) nodes.push_back({static_cast<NodeId>(i + 1), specs[i].kind});
  PatchDocument document = test::nodes_of(nodes, 1);
  for (std::size_t i = 0; i < specs.size(); ++i) document.nodes[i].phase_source_law = specs[i].law;
  // Cables and modulations are left at their default values: only how many there are matters to
  // the counts, and the document is not a patch that makes sound.
  document.cables.resize(cables);
  document.modulations.resize(routes);
  document.quality = quality;
  return document;
}

// The parameter values a voice holds per node, as the storage planner counts them.
std::uint64_t planned_parameter_slots(const PatchDocument& document) {
  // The expected count comes from the storage planner itself, so the work model and the planner
  // cannot drift apart unnoticed. The total is for one graph step; the caller multiplies it by the
  // steps per output frame.
  std::uint64_t total = 0;
  for (const PatchNode& patch : document.nodes) {
    CompiledNode node = test::node_of(patch.kind, patch.id);
    node.asset_index = 0;
    node.source_law = patch.phase_source_law;
    const auto requirement = node_storage_requirement(node, false, 48000.0f);
    EXPECT_TRUE(requirement.has_value()) << node_type_name(patch.kind.tag);
    if (requirement) total += requirement->parameters.count;
  }
  return total;
}

// The listed counts are per output frame with the oversampling already multiplied in, so
// GraphSamples must be given in every case.
struct WorkCase {
  const char* name;
  std::vector<NodeSpec> nodes;
  std::size_t cables = 0;
  std::size_t routes = 0;
  OversamplingFactor quality = OversamplingFactor::X1;
  std::vector<std::pair<D, std::uint64_t>> counts;  // every other dimension but ParameterSlots is 0
};

// Work done per graph step scales with the oversampling. At x2, six nodes give 12 evaluations, and
// three cables with two routes give 10. One envelope step per output frame is counted apart from
// that and never scaled: it is there for an output alone, and three envelope nodes at x4 give 4 *
// 3 + 1 = 13. Partials, grains and unison voices multiply their node's steps (5 partials at x4
// give 20), while the count of a noise node does not: three noise nodes give 12.
TEST(ModularCompilerWorkModel, CountsEachNodeFamilyPerOutputFrame) {
  const NodeKind out = NodeKind::plain(NodeKindTag::Output);
  const std::vector<WorkCase> cases = {
      {"an output alone", {{out}}, 0, 0, OversamplingFactor::X1,
       {{D::GraphSamples, 1}, {D::NodeEvaluations, 1}, {D::EnvelopeSteps, 1}}},
      {"filters, cables and routes at x2",
       {{out},
        {NodeKind::plain(NodeKindTag::StateVariableFilter)},
        {NodeKind::with_mode(NodeKindTag::Filter, 0)},
        {NodeKind::plain(NodeKindTag::FilterBank)},
        {NodeKind::with_mode(NodeKindTag::LadderFilter, 0)},
        {NodeKind::plain(NodeKindTag::UnitDelay)}},
       3, 2, OversamplingFactor::X2,
       {{D::GraphSamples, 2},
        {D::NodeEvaluations, 12},
        {D::CableEvaluations, 10},
        {D::SvfSteps, 2 * (1 + 1 + 28)},
        {D::LadderSteps, 2},
        {D::EnvelopeSteps, 1}}},
      {"sources and envelopes at x4",
       {{out},
        {NodeKind::plain(NodeKindTag::FmOperator)},
        {NodeKind::wavetable(0), PhaseSourceLaw::Moment20},
        {NodeKind::wavetable(0)},
        {NodeKind::counted(NodeKindTag::Additive, 5)},
        {NodeKind::spectral_morph(6, 0, SpectralInterpolation::Polar)},
        {NodeKind::granular(0, 8)},
        {NodeKind::sample_player(0)},
        {NodeKind::unison(OscillatorWaveform::Saw, 3)},
        {NodeKind::plain(NodeKindTag::Envelope)},
        {NodeKind::plain(NodeKindTag::ContourEnvelope)},
        {NodeKind::function_generator(4, FunctionGeneratorMode::Gated)},
        {NodeKind::with_mode(NodeKindTag::Slew, 0)},
        {NodeKind::plain(NodeKindTag::Noise)},
        {NodeKind::counted(NodeKindTag::ColoredNoise, 2)},
        {NodeKind::counted(NodeKindTag::PhysicalNoise, 2)}},
       1, 0, OversamplingFactor::X4,
       {{D::GraphSamples, 4},
        {D::NodeEvaluations, 64},
        {D::CableEvaluations, 4},
        {D::FmSteps, 4},
        {D::WavetableSteps, 8},
        {D::MomentSteps, 4},
        {D::MomentCandidateLimit, 4 * 16384},
        {D::MomentComponentLimit, 4 * 81920},
        {D::AdditiveSteps, 20},
        {D::MorphSteps, 24},
        {D::GrainSteps, 32},
        {D::SampleSteps, 4},
        {D::UnisonSteps, 12},
        {D::EnvelopeSteps, 4 * 3 + 1},
        {D::SlewSteps, 4},
        {D::NoiseSteps, 12}}},
  };
  for (const WorkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PatchDocument document = document_of(c.nodes, c.cables, c.routes, c.quality);
    // The array starts at zero and every dimension is compared, so work booked under a dimension
    // the case does not list also fails.
    std::array<std::uint64_t, kWorkDimensions> want{};
    for (auto [dimension, count] : c.counts) want[static_cast<std::size_t>(dimension)] = count;
    const std::uint64_t steps = want[static_cast<std::size_t>(D::GraphSamples)];
    // Filled in here because the cases leave it out. It overwrites whatever a case might list for
    // it.
    want[static_cast<std::size_t>(D::ParameterSlots)] = steps * planned_parameter_slots(document);
    const WorkModel model = build_work_model(document);
    for (std::size_t d = 0; d < kWorkDimensions; ++d) EXPECT_EQ(model.counters[d], want[d]) << "dimension " << d;
  }
}

// The model must depend on what the patch holds, not on the order of its nodes, and must still
// change with the oversampling.
TEST(ModularCompilerWorkModel, EqualDocumentsGiveEqualModels) {
  const std::vector<NodeSpec> nodes = {{NodeKind::plain(NodeKindTag::Output)},
                                       {NodeKind::plain(NodeKindTag::FilterBank)},
                                       {NodeKind::unison(OscillatorWaveform::Sine, 4)}};
  PatchDocument document = document_of(nodes, 2, 1, OversamplingFactor::X2);
  PatchDocument reordered = document;
  // The nodes keep their ids when reversed, so the output is still node 1, now last in the list.
  std::reverse(reordered.nodes.begin(), reordered.nodes.end());
  EXPECT_EQ(build_work_model(document), build_work_model(reordered));
  PatchDocument finer = document;
  finer.quality = OversamplingFactor::X4;
  EXPECT_NE(build_work_model(document), build_work_model(finer));

  // A budget of exactly two voices of this model admits two and refuses three.
  const WorkModel model = build_work_model(document);
  WorkBudget budget;
  // One filter bank at x2 takes 2 * 28 = 56 steps a voice, so the limit is 112. Two voices meet it
  // exactly, which shows that the limit itself is still admitted, and three need 168.
  budget.limits[static_cast<std::size_t>(D::SvfSteps)] = 2 * model.counters[static_cast<std::size_t>(D::SvfSteps)];
  EXPECT_FALSE(budget.check(scaled(model, 2)).has_value());
  const auto refused = budget.check(scaled(model, 3));
  ASSERT_TRUE(refused.has_value());
  // The refusal must name the dimension that ran out, here the one whose limit was set above.
  EXPECT_EQ(refused->dimension, D::SvfSteps);
}

}  // namespace
}  // namespace corvina::synth
