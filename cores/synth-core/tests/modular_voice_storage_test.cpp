// Building a modular instrument's voices allocates exactly what the storage
// plan counts for its voice set: per voice every block of its layout (node
// rows, signal cells, return stage, node state, history, carrier, glide), and
// the bank's own blocks.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "modular_voice_fixture.hpp"
#include "synth/voice/voice_bank.hpp"

namespace corvina::synth {
namespace {

using test::build_patch;
using test::nodes_of;
using test::sine_patch;
using test::wire;

constexpr NodeKind kMixer = NodeKind::plain(NodeKindTag::Mixer);
constexpr NodeKind kHold = NodeKind::plain(NodeKindTag::SampleHold);

// Filters, a comb, a unison stack, an envelope and an LFO between the saw
// and the output: node kinds whose state the nodes keep in blocks of their
// own as well as kinds kept in the node row.
PatchDocument busy_patch() {
  PatchDocument document = nodes_of({{1, NodeKind::plain(NodeKindTag::Performance)},
                                     {2, NodeKind::oscillator(OscillatorWaveform::Saw)},
                                     {3, NodeKind::with_mode(NodeKindTag::Filter, 0)},
                                     {4, NodeKind::comb_resonator(20, CombResonatorMode::Feedback)},
                                     {5, NodeKind::with_mode(NodeKindTag::LadderFilter, 0)},
                                     {6, NodeKind::unison(OscillatorWaveform::Saw, 3)},
                                     {7, NodeKind::with_mode(NodeKindTag::Lfo, 0)},
                                     {8, kMixer},
                                     {9, NodeKind::plain(NodeKindTag::Output)},
                                     {10, NodeKind::plain(NodeKindTag::Envelope)}},
                                    9);
  document.cables = {wire(1, 0, 2, 0), wire(2, 0, 3, 0), wire(3, 0, 4, 0), wire(4, 0, 5, 0), wire(1, 0, 6, 0),
                     wire(5, 0, 8, 0), wire(6, 0, 8, 1), wire(10, 0, 8, 2), wire(8, 0, 9, 0)};
  return document;
}

// A mixer reading the sine a few graph steps late, and a hold on the gate.
PatchDocument timed_patch() {
  PatchDocument document = sine_patch();
  document.nodes.push_back(nodes_of({{4, kMixer}}).nodes[0]);
  document.nodes.push_back(nodes_of({{5, kHold}}).nodes[0]);
  document.cables.push_back(wire(2, 0, 4, 0));
  document.cables.push_back(wire(2, 0, 5, 0));
  return document;
}

PatchDocument with(PatchDocument document, GraphPrecision signals, bool monophonic) {
  document.signal_precision = signals;
  document.play_mode.monophonic = monophonic;
  return document;
}

// What building the voice set allocates, measured the way the instrument
// builds it: every voice, then the pool over them (or the mono state).
testing::AudioPathCounts voice_set_counts(const test::BuiltPatch& built) {
  const StorageRecipe& recipe = built.recipe;
  testing::AudioPathCounter counter;
  if (!recipe.plan.bank.pool) {
    auto mono = std::make_unique<MonoVoiceState<ModularVoice>>(
        MonoVoiceState<ModularVoice>::configure(built.voice(0), built.program->voice_configuration));
    return counter.counts();
  }
  std::vector<ModularVoice> voices;
  voices.reserve(recipe.plan.voice_count);
  for (std::uint64_t i = 0; i < recipe.plan.voice_count; ++i) voices.push_back(built.voice(i));
  const VoicePool<ModularVoice> pool(VoiceStoragePlan{recipe.plan.voice_count}, std::move(voices), false);
  return counter.counts();
}

TEST(ModularVoiceStorage, BuildingTheVoicesAllocatesExactlyThePlannedVoiceSet) {
  struct Case {
    const char* name;
    PatchDocument document;
    std::uint64_t polyphony;
    TimedLoopRequest timing{};
  };
  const GraphPrecision narrow = GraphPrecision::LegacyF32, precise = GraphPrecision::Binary64;
  PatchDocument oversampled = sine_patch();
  oversampled.quality = OversamplingFactor::X4;
  const TimedLoopRequest late{{{2, 3}}, {{4, 1, 2}}};  // cable 2 → 4 and the hold's gate
  const std::vector<Case> cases = {
      {"a sine, one voice", sine_patch(), 1},
      {"a sine, four voices", sine_patch(), 4},
      {"a sine at x4, sixty-four voices", oversampled, 200},
      {"filters, a comb and unison, three voices", busy_patch(), 3},
      {"a timed loop, two voices", timed_patch(), 2, late},
      {"binary64 signals, two voices", with(sine_patch(), precise, false), 2},
      {"monophonic", with(sine_patch(), narrow, true), 4},
      {"monophonic binary64", with(sine_patch(), precise, true), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto built = build_patch(c.document, c.polyphony, test::kVoiceRate, nullptr, c.timing);
    ASSERT_TRUE(built);
    const StoragePlan& plan = built->recipe.plan;
    const testing::AudioPathCounts counts = voice_set_counts(*built);
    EXPECT_EQ(counts.allocations, plan.voice_set.allocations);
    EXPECT_EQ(counts.allocated_bytes, plan.voice_set.bytes);
    // Nothing is made and thrown away on the way.
    EXPECT_EQ(counts.frees, 0u);
  }
}

}  // namespace
}  // namespace corvina::synth
