// Patches with an FM operator on the reconstructed law: compiled with the
// shared kernel tables paid through the storage plan, played by a voice
// through the reconstructed graph return at each oversampling factor, and
// kept sounding after the envelope ends until the return's tail has drained.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "modular_voice_fixture.hpp"

namespace corvina::synth {
namespace {

using test::nodes_of;
using test::wire;

using Built = test::BuiltVoices;
constexpr float kRate = test::kVoiceRate;

// performance 1 → FM operator 2 on `law` → output 3, at `quality`, paid from
// `budget` when one is given.
std::optional<Built> fm_voice_program(PhaseSourceLaw law, OversamplingFactor quality,
                                     const dsp::SynthesisMemoryBudget* budget) {
  PatchDocument document = nodes_of({{1, NodeKind::plain(NodeKindTag::Performance)},
                                     {2, NodeKind::plain(NodeKindTag::FmOperator)},
                                     {3, NodeKind::plain(NodeKindTag::Output)}},
                                    3);
  document.cables = {wire(1, 0, 2, 0), wire(2, 0, 3, 0), wire(2, 0, 3, 1)};
  document.nodes[1].phase_source_law = law;
  document.quality = quality;
  document.voice.envelope = AdsrSettings{1.0f, 1.0f, 1.0f, 5.0f};
  return test::build_voices(document, 2, budget);
}

// Power at `hz` relative to the power at the fundamental `f0`, in dB, over
// a Hann window of whole periods.
double relative_db(const std::vector<float>& x, double f0, double hz) {
  const auto power = [&](double f) {
    double re = 0.0, im = 0.0;
    const double n = static_cast<double>(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / n);
      const double a = 2.0 * std::numbers::pi * f * static_cast<double>(i) / kRate;
      re += w * x[i] * std::cos(a);
      im += w * x[i] * std::sin(a);
    }
    return re * re + im * im;
  };
  return 10.0 * std::log10(power(hz) / power(f0));
}

TEST(ModularReconstructedFm, ThePlanPaysForTheSharedKernelsAndEveryVoiceReadsThem) {
  const dsp::SynthesisMemoryBudget budget({1u << 30, 1u << 20});
  const std::optional<Built> built = fm_voice_program(PhaseSourceLaw::Reconstructed20, OversamplingFactor::X2, &budget);
  ASSERT_TRUE(built);
  const ModularProgram& p = *built->program;
  EXPECT_EQ(p.nodes[1].resource_need, ResourceNeed::Kernels);
  EXPECT_TRUE(built->recipe.plan.voice_layout.shared_kernels);
  // Kernel tables, return coefficients and the identity backing.
  EXPECT_EQ(built->recipe.resources.allocations, 3u);
  const ResourceBundle& bundle = built->assembled.bundle;
  ASSERT_TRUE(bundle.kernel_tables && bundle.kernel_companion);
  EXPECT_FALSE(bundle.decimator_tables);
  EXPECT_EQ(bundle.kernel_tables->budget_identity(), budget.identity());

  const std::uint64_t kernels = bundle.kernel_tables->strong_count();
  const std::uint64_t companion = bundle.kernel_companion->strong_count();
  {
    ModularVoice a = built->voice(0);
    const std::uint64_t per_voice = bundle.kernel_tables->strong_count() - kernels;
    EXPECT_GT(per_voice, 0u);  // counted handles, no copies
    ModularVoice b = built->voice(1);
    EXPECT_EQ(bundle.kernel_tables->strong_count(), kernels + 2 * per_voice);
    EXPECT_EQ(bundle.kernel_companion->strong_count(), companion + 2);  // one per graph return
    EXPECT_EQ(a.graph_return().law(), GraphReturnLaw::Reconstructed);
    const auto& fm = std::get<static_cast<std::size_t>(NodeVariant::FmOperatorSource)>(a.graph().nodes[1].node.state);
    EXPECT_EQ(fm.law(), PhaseSourceLaw::Reconstructed20);
    ASSERT_NE(fm.reconstructed(), nullptr);
  }
  EXPECT_EQ(bundle.kernel_tables->strong_count(), kernels);

  // The legacy law needs neither, and returns through the legacy stages.
  const std::optional<Built> legacy = fm_voice_program(PhaseSourceLaw::LegacyPoint, OversamplingFactor::X2, nullptr);
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(legacy->assembled.bundle.kernel_tables);
  EXPECT_EQ(legacy->voice().graph_return().law(), GraphReturnLaw::Legacy);
}

TEST(ModularReconstructedFm, AVoicePlaysItsKeyAsAPureSineAtEveryFactor) {
  for (const OversamplingFactor quality : {OversamplingFactor::X1, OversamplingFactor::X2, OversamplingFactor::X4}) {
    SCOPED_TRACE(static_cast<int>(quality));
    const std::optional<Built> built = fm_voice_program(PhaseSourceLaw::Reconstructed20, quality, nullptr);
    ASSERT_TRUE(built);
    ModularVoice voice = built->voice();
    std::vector<float> left(48000 + 4800, 0.0f), right(left.size(), 0.0f);
    testing::AudioPathCounter counter;
    voice.start(69, 0.0f, 1.0f);
    voice.render(left, right);
    EXPECT_TRUE(counter.clean()) << counter.describe();
    EXPECT_EQ(left, right);
    const std::vector<float> steady(left.begin() + 4800, left.end());
    float peak = 0.0f;
    for (float v : steady) peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 0.1f);
    for (const double harmonic : {2.0, 3.0, 5.0}) EXPECT_LT(relative_db(steady, 440.0, 440.0 * harmonic), -95.0);
    // Off the pitch by a quarter tone, nearly nothing.
    EXPECT_GT(relative_db(steady, 440.0, 440.0), relative_db(steady, 440.0, 452.9) + 60.0);
  }
}

TEST(ModularReconstructedFm, AReleasedVoiceSoundsUntilTheReturnTailHasDrained) {
  const std::optional<Built> built = fm_voice_program(PhaseSourceLaw::Reconstructed20, OversamplingFactor::X2, nullptr);
  ASSERT_TRUE(built);
  ModularVoice voice = built->voice();
  const std::uint64_t latency = voice.graph_return().reconstructed()->latency;
  EXPECT_EQ(latency, 39u);
  voice.start(69, 0.0f, 1.0f);
  std::vector<float> left(4800, 0.0f), right(4800, 0.0f);
  voice.render(left, right);
  voice.release();
  // Frame by frame through the 5 ms release and the tail after it.
  std::vector<std::uint64_t> pending;
  std::vector<float> out;
  while (voice.sounding() && pending.size() < 2000) {
    float a = 0.0f, b = 0.0f;
    voice.render(std::span<float>(&a, 1), std::span<float>(&b, 1));
    pending.push_back(voice.graph_return().pending_output());
    out.push_back(a);
  }
  ASSERT_FALSE(voice.sounding());
  ASSERT_GT(pending.size(), latency + 200);  // the release itself lasts about 240 frames
  // The gain is 0 for the last `latency` frames: the count runs down to 0 and
  // the tail still sounds on them.
  const std::size_t first = pending.size() - latency;
  EXPECT_EQ(pending[first - 1], latency);
  bool counted_down = true, tail_sounds = false;
  for (std::size_t i = 0; i < latency; ++i) {
    counted_down &= pending[first + i] == latency - 1 - i;
    tail_sounds |= out[first + i] != 0.0f;
  }
  EXPECT_TRUE(counted_down);
  EXPECT_TRUE(tail_sounds);
  // An idle voice leaves later frames alone.
  std::vector<float> after(16, 7.0f), after_right(16, 7.0f);
  voice.render(after, after_right);
  EXPECT_EQ(after, std::vector<float>(16, 7.0f));

  // Reset ends a tail at once.
  voice.start(69, 0.0f, 1.0f);
  voice.render(left, right);
  EXPECT_EQ(voice.graph_return().pending_output(), latency);
  voice.reset();
  EXPECT_EQ(voice.graph_return().pending_output(), 0u);
  EXPECT_FALSE(voice.sounding());
}

}  // namespace
}  // namespace corvina::synth
