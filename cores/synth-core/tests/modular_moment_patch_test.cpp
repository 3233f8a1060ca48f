// A compiled patch with a "moment20" wavetable node: its program forces
// staged rendering, its voice plays the table at the asked frequency through
// the checked graph step, a failing node stops the step with its id, the
// ordinary step refuses it, and a work budget holds its note starts to the
// integrator's limits.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "modular_compiler_fixture.hpp"
#include "support/modular_moment_fixture.hpp"
#include "support/modular_voice_fixture.hpp"
#include "support/test_instrument.hpp"
#include "synth/engine/work_budget.hpp"
#include "synth/modular/compiler/patch_compiler.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth/modular/storage/assembly.hpp"
#include "synth/modular/storage/storage_plan.hpp"

namespace corvina::synth {
namespace {

using test::moment_patch;
using testing_support::TestInstrument;
using testing_support::TestInstrumentOptions;

constexpr float kVoiceRate = 48000.0f;
std::optional<test::BuiltPatch> build(const PatchDocument& document) { return test::build_patch(document, 1, kVoiceRate); }
double zero_crossing_hz(const std::vector<float>& x, std::size_t skip) { return test::rising_crossing_hz(x, skip, kVoiceRate); }

TEST(ModularMomentPatch, TheCheckedStepPlaysTheTableAtItsFrequency) {
  const auto built = build(moment_patch());
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->recipe.plan.forced_staging);
  ASSERT_EQ(built->assembled.bundle.templates.size(), 1u);
  EXPECT_EQ(built->assembled.bundle.templates[0].tag, TemplateTag::Present);

  ModularVoice voice = built->voice();
  voice.start(69, 0.0f, 1.0f);
  auto resources = std::make_unique<CheckedResources>();
  const PerformanceInputs performance{&voice.graph().transport, 3000.0f, 69.0f, 1.0f, 1.0f};
  std::vector<float> left;
  double peak = 0.0;
  for (int n = 0; n < 320; ++n) {
    const auto sample = graph_step::run_checked(voice.program(), voice.graph(), performance, resources.get());
    ASSERT_TRUE(sample.has_value()) << n << ": reason " << sample.error().reason << " "
                                    << debug_form(resources->failure);
    left.push_back((*sample)[0]);
    if (n >= 64) peak = std::max(peak, std::fabs(static_cast<double>((*sample)[0])));
  }
  EXPECT_NEAR(peak, 1.0, 0.01);
  EXPECT_NEAR(zero_crossing_hz(left, 64), 3000.0, 1.5);
  // The step's moment samples took the carrier, one attempt each.
  EXPECT_EQ(resources->work.counters[12], 320u);

  // A step runs without allocating or locking.
  testing::AudioPathCounter counter;
  for (int n = 0; n < 4; ++n)
    EXPECT_TRUE(graph_step::run_checked(voice.program(), voice.graph(), performance, resources.get()).has_value());
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

// Note 93 (1760 Hz) through the voice's staged frames: envelope, level and
// return as an ordinary frame, the graph steps checked.
TEST(ModularMomentPatch, TheVoiceRendersStagedFramesAtTheNotesFrequency) {
  const auto built = build(moment_patch());
  ASSERT_TRUE(built);
  ModularVoice voice = built->voice();
  auto scratch = std::make_unique<CheckedResources>();
  StagedFrameResult result;
  float left = 5.0f, right = 5.0f;
  voice.render_staged_frame(result, left, right, *scratch);
  EXPECT_EQ(result.status, kStagedFrameRendered);
  EXPECT_FALSE(result.produced);
  EXPECT_EQ(left, 5.0f);  // an idle voice writes nothing

  voice.start(93, 0.0f, 1.0f);
  std::vector<float> out;
  out.reserve(360);
  testing::AudioPathCounter counter;
  for (int n = 0; n < 360; ++n) {
    scratch->work = GraphWork{};
    voice.render_staged_frame(result, left, right, *scratch);
    ASSERT_EQ(result.status, kStagedFrameRendered) << n << ": node " << result.node << " reason " << result.report;
    ASSERT_TRUE(result.produced);
    EXPECT_EQ(left, right);
    out.push_back(left);
  }
  EXPECT_TRUE(counter.clean()) << counter.describe();
  EXPECT_TRUE(voice.staged_rendered());
  EXPECT_NEAR(zero_crossing_hz(out, 64), 1760.0, 1.0);

  // A failing node ends the frame: nothing is written.
  std::get<WavetableNode>(voice.graph().nodes[0].node.state).moment()->budget.candidate_panel_budget = 0;
  left = right = 5.0f;
  voice.render_staged_frame(result, left, right, *scratch);
  EXPECT_EQ(result.status, kStagedNodeReported);
  EXPECT_FALSE(result.produced);
  EXPECT_EQ(result.node, 1u);
  EXPECT_EQ(result.report, static_cast<std::uint32_t>(PhaseMixtureFailure::WorkBudgetExceeded));
  EXPECT_EQ(result.sub_step, 0u);
  EXPECT_EQ(left, 5.0f);
  EXPECT_EQ(right, 5.0f);
}

TEST(ModularMomentPatch, AFailingNodeStopsTheStepWithItsId) {
  const auto built = build(moment_patch());
  ASSERT_TRUE(built);
  ModularVoice voice = built->voice();
  voice.start(69, 0.0f, 1.0f);
  auto* node = std::get_if<WavetableNode>(&voice.graph().nodes[0].node.state);
  ASSERT_NE(node, nullptr);
  ASSERT_NE(node->moment(), nullptr);
  node->moment()->budget.candidate_panel_budget = 0;
  auto resources = std::make_unique<CheckedResources>();
  const PerformanceInputs performance{&voice.graph().transport, 3000.0f};
  const auto sample = graph_step::run_checked(voice.program(), voice.graph(), performance, resources.get());
  ASSERT_FALSE(sample.has_value());
  EXPECT_EQ(sample.error(),
            (CheckedSourceError{1, static_cast<std::uint32_t>(PhaseMixtureFailure::WorkBudgetExceeded)}));
}

TEST(ModularMomentPatchDeathTest, TheOrdinaryRenderRefusesTheCheckedSource) {
  const auto render = [] {
    const auto built = build(moment_patch());
    ModularVoice voice = built->voice();
    voice.start(69, 0.0f, 1.0f);
    std::vector<float> left(4), right(4);
    voice.render(left, right);
  };
  EXPECT_DEATH(render(), "internal error: entered unreachable code: Moment20 uses checked graph rendering");
}

// Each voice of the patch may examine 16384 candidate panels per frame; a
// budget of two voices' worth refuses the third note.
TEST(ModularMomentPatch, AWorkBudgetRefusesNotesPastTheIntegratorLimits) {
  auto program = compile_patch(test::admitted(moment_patch()));
  ASSERT_TRUE(program.has_value()) << program.error().message;
  const WorkModel& model = program->work_model;
  const auto at = [&](WorkDimension d) { return model.counters[static_cast<std::size_t>(d)]; };
  EXPECT_EQ(at(WorkDimension::MomentSteps), 1u);
  EXPECT_EQ(at(WorkDimension::MomentCandidateLimit), 16384u);
  EXPECT_EQ(at(WorkDimension::MomentComponentLimit), 81920u);

  WorkBudget budget;
  budget.limits[static_cast<std::size_t>(WorkDimension::MomentCandidateLimit)] = 2 * 16384;
  TestInstrumentOptions options;
  options.work_model = model;
  TestInstrument inner(kVoiceRate, options);
  std::uint32_t by_work = 0;
  for (std::uint8_t key = 60; key < 63; ++key) {
    BudgetedInstrument wrapper(BudgetView{budget, WorkModel{}, model, std::nullopt}, inner, 0, 128);
    wrapper.note_on(key, 0.0f, 0.5f);
    by_work += wrapper.refused_by_work();
  }
  EXPECT_EQ(inner.active_voice_count(), 2u);
  EXPECT_EQ(by_work, 1u);
}

}  // namespace
}  // namespace corvina::synth
