// The checkpoint copy of a whole compiled voice: a patch with every node
// kind a binary32 voice builds, one voice copied into another continues bit
// for bit as its source; a twin that was not copied into differs; voices of
// another program or other resources are left alone.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "modular_voice_fixture.hpp"

namespace corvina::synth {
namespace {

using test::nodes_of;
using test::wire;
using T = NodeKindTag;

using Built = test::BuiltVoices;
constexpr float kRate = test::kVoiceRate;

std::optional<Built> build(const PatchDocument& document) { return test::build_voices(document); }

std::vector<float> ramp(std::size_t length) {
  std::vector<float> frame(length);
  for (std::size_t n = 0; n < length; ++n) frame[n] = 2.0f * static_cast<float>(n) / static_cast<float>(length) - 1.0f;
  return frame;
}

// Every kind a binary32 voice builds, some twice with another law; the saw
// of node 2 drives the processors, and everything reaches the output
// through mixers. `reconstructed`: the second FM operator on the
// reconstructed law, so the voice returns through the reconstructed return
// at x2.
PatchDocument every_variant_patch(bool reconstructed = false) {
  const std::vector<NodeKind> kinds = {
      NodeKind::plain(T::Performance), NodeKind::oscillator(OscillatorWaveform::Saw),
      NodeKind::sync_oscillator(OscillatorWaveform::Pulse), NodeKind::plain(T::MultiWaveOscillator),
      NodeKind::plain(T::Wavefolder), NodeKind::comb_resonator(40, CombResonatorMode::DecayNegative),
      NodeKind::unison(OscillatorWaveform::Saw, 3), NodeKind::plain(T::FmOperator), NodeKind::plain(T::FmOperator),
      NodeKind::counted(T::Additive, 4), NodeKind::wavetable(0), NodeKind::with_mode(T::Lfo, 1),
      NodeKind::plain(T::Envelope), NodeKind::with_mode(T::Filter, 1), NodeKind::plain(T::StateVariableFilter),
      NodeKind::plain(T::StateVariableFilter), NodeKind::plain(T::LadderFilter), NodeKind::plain(T::LadderFilter),
      NodeKind::plain(T::FilterBank), NodeKind::plain(T::Noise), NodeKind::counted(T::ColoredNoise, 6),
      NodeKind::plain(T::SampleHold), NodeKind::counted(T::SampleHoldBank, 2), NodeKind::counted(T::TriggerDelay, 3),
      NodeKind::with_mode(T::Slew, 1), NodeKind::plain(T::StepSequencer), NodeKind::plain(T::MusicalClock),
      NodeKind::counted(T::SequentialSwitch, 3), NodeKind::counted(T::ControlSequencer, 4),
      NodeKind::plain(T::UnitDelay), NodeKind::plain(T::Constant), NodeKind::plain(T::ContourEnvelope),
      NodeKind::function_generator(3, FunctionGeneratorMode::OneShot),
      NodeKind::function_generator(3, FunctionGeneratorMode::OneShot),
      NodeKind::spectral_morph(2, 0, SpectralInterpolation::Polar), NodeKind::with_mode(T::Math, 3)};
  std::vector<std::pair<NodeId, NodeKind>> nodes;
  for (std::size_t i = 0; i < kinds.size(); ++i) nodes.push_back({static_cast<NodeId>(i + 1), kinds[i]});
  const NodeId mixers = static_cast<NodeId>(kinds.size() + 1);
  const NodeId mixer_count = static_cast<NodeId>((kinds.size() + 3) / 4);
  for (NodeId m = 0; m < mixer_count; ++m) nodes.push_back({mixers + m, NodeKind::plain(T::Mixer)});
  const NodeId out = mixers + mixer_count;
  nodes.push_back({out, NodeKind::plain(T::Output)});
  PatchDocument document = nodes_of(nodes, out);
  const auto node = [&](NodeId id) { return test::node_with_id(document, id); };
  node(3)->sync_filter = SyncFilterLaw::Cubic;
  if (reconstructed) {
    node(9)->phase_source_law = PhaseSourceLaw::Reconstructed20;
    document.quality = OversamplingFactor::X2;
  }

  for (NodeId id : {5, 6, 14, 15, 16, 17, 18, 19, 22, 25, 30}) document.cables.push_back(wire(2, 0, id, 0));
  document.cables.push_back(wire(12, 0, 22, 1));  // the LFO clocks the sample-hold
  // Every node but the performance node into a mixer, four to a mixer.
  for (std::size_t i = 1; i < kinds.size(); ++i)
    document.cables.push_back(wire(static_cast<NodeId>(i + 1), 0, mixers + static_cast<NodeId>(i / 4),
                                   static_cast<std::uint8_t>(i % 4), 0.05f));
  for (NodeId m = 0; m < mixer_count; ++m) document.cables.push_back(wire(mixers + m, 0, out, m % 2));
  document.wavetables = {WavetableAsset{0, {ramp(64)}}};
  document.spectra = {SpectrumAsset{0, {{SpectrumPartial{}, SpectrumPartial{}}}}};
  document.voice.envelope = AdsrSettings{2.0f, 50.0f, 0.8f, 40.0f};
  return document;
}

// One frame at a time, so that every node output of every frame is seen.
struct Trace {
  std::vector<std::uint32_t> bits;
  void frame(ModularVoice& voice) {
    float left = 0.0f, right = 0.0f;
    voice.render(std::span<float>(&left, 1), std::span<float>(&right, 1));
    bits.push_back(std::bit_cast<std::uint32_t>(left));
    bits.push_back(std::bit_cast<std::uint32_t>(right));
    for (float s : voice.graph().signals) bits.push_back(std::bit_cast<std::uint32_t>(s));
  }
};

// The same control input for every voice: parameter moves, a second note,
// a release.
void play(ModularVoice& voice, int frame) {
  if (frame == 1500) voice.set_parameter_target(1, 1, ParameterValue::f32(7.0f));
  if (frame == 3000) voice.start(64, 30.0f, 0.6f);
  if (frame == 7000) voice.release();
}

TEST(ModularVoiceCheckpoint, ACopiedTwinRendersBitForBitAsItsSource) {
  for (const bool reconstructed : {false, true}) {
    SCOPED_TRACE(reconstructed ? "reconstructed return" : "legacy return");
    const std::optional<Built> built = build(every_variant_patch(reconstructed));
    ASSERT_TRUE(built);
    ModularVoice source = built->voice(0), twin = built->voice(1), stranger = built->voice(1);

    std::set<std::size_t> variants;
    for (const NodeStorageRow& row : source.graph().nodes) variants.insert(row.node.state.index());
    // All but the binary64 nodes, which need binary64 graph signals, and the
    // two sample nodes, which the compiler does not build yet.
    const NodeVariant absent[] = {NodeVariant::NativeFm64,    NodeVariant::WideLadderFilter,
                                  NodeVariant::WideStateVariableFilter, NodeVariant::WideValue,
                                  NodeVariant::WideFunctionGenerator,   NodeVariant::SamplePlayer,
                                  NodeVariant::Granular};
    EXPECT_EQ(variants.size(), kNodeVariantCount - std::size(absent));
    for (NodeVariant v : absent) EXPECT_EQ(variants.count(static_cast<std::size_t>(v)), 0u);

    source.start(60, 0.0f, 0.9f);
    twin.start(67, -20.0f, 0.3f);
    Trace warm;
    for (int i = 0; i < 2000; ++i) {
      warm.frame(source);
      warm.frame(twin);
    }
    {
      testing::AudioPathCounter counter;
      EXPECT_FALSE(ModularVoice::copy_state_from(twin, source));
      EXPECT_TRUE(counter.clean()) << counter.describe();
    }
    stranger.start(60, 0.0f, 0.9f);  // the same note, but its own history

    Trace a, b, c;
    for (Trace* t : {&a, &b, &c}) t->bits.reserve(10000 * (2 + source.graph().signals.size()));
    testing::AudioPathCounter counter;
    for (int i = 0; i < 10000; ++i) {
      play(source, i);
      play(twin, i);
      play(stranger, i);
      a.frame(source);
      b.frame(twin);
      c.frame(stranger);
    }
    EXPECT_TRUE(counter.clean()) << counter.describe();
    ASSERT_EQ(a.bits.size(), b.bits.size());
    std::size_t first_difference = a.bits.size();
    for (std::size_t k = 0; k < a.bits.size() && first_difference == a.bits.size(); ++k)
      if (a.bits[k] != b.bits[k]) first_difference = k;
    EXPECT_EQ(first_difference, a.bits.size()) << "slot " << first_difference % (2 + source.graph().signals.size());
    EXPECT_NE(a.bits, c.bits);
    EXPECT_EQ(twin.activation_count(), source.activation_count());
    EXPECT_EQ(twin.gate(), source.gate());
    EXPECT_EQ(source.graph_return().law(), reconstructed ? GraphReturnLaw::Reconstructed : GraphReturnLaw::Legacy);
  }
}

TEST(ModularVoiceCheckpoint, OtherProgramsAndResourcesAreNotCopied) {
  const PatchDocument document = every_variant_patch();
  const std::optional<Built> built = build(document);
  const std::optional<Built> rebuilt = build(document);  // the same patch compiled again
  ASSERT_TRUE(built && rebuilt);
  // The same program over resources assembled a second time.
  const AssembledResources other_resources = assemble_resources(built->program, built->recipe, std::nullopt);

  ModularVoice source = built->voice(0);
  source.start(60, 0.0f, 0.9f);
  Trace warm;
  for (int i = 0; i < 500; ++i) warm.frame(source);

  const auto voice_of = [&](int which) {
    if (which == 0) return rebuilt->voice(1);
    return ModularVoice::make(built->program.clone(), 1, other_resources.effective, other_resources.bundle,
                              built->recipe, kRate);
  };
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "another program" : "other resources");
    ModularVoice refused = voice_of(which), untouched = voice_of(which);
    refused.start(67, 0.0f, 0.5f);
    untouched.start(67, 0.0f, 0.5f);
    EXPECT_TRUE(ModularVoice::copy_state_from(refused, source));
    Trace x, y;
    for (int i = 0; i < 500; ++i) {
      x.frame(refused);
      y.frame(untouched);
    }
    EXPECT_EQ(x.bits, y.bits);
    EXPECT_EQ(refused.note_pitch(), 67.0f);
  }
}

}  // namespace
}  // namespace corvina::synth
