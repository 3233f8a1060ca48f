// The checkpoint copy of a whole compiled voice. A program has one signal
// precision, and some runtime variants exist only in binary32 graphs and
// others only in binary64 ones, so two patches together instantiate all 37:
// in each, one voice copied into another continues bit for bit as its
// source; a twin that was not copied into differs; voices of another
// program or other resources are left alone.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "modular_voice_fixture.hpp"

namespace corvina::synth {
namespace {

using test::nodes_of;
using test::wire;
using T = NodeKindTag;
using V = NodeVariant;

using Built = test::BuiltVoices;
constexpr float kRate = test::kVoiceRate;

std::optional<Built> build(const PatchDocument& document) { return test::build_voices(document); }

// Each runtime variant and the patches below that must instantiate it.
struct VariantRow {
  V variant;
  const char* name;
  bool binary32;
  bool binary64;
};
constexpr VariantRow kVariants[] = {
    {V::Oscillator, "Oscillator", true, true},
    {V::SyncOscillator, "SyncOscillator", true, true},
    {V::MultiWaveOscillator, "MultiWaveOscillator", true, true},
    {V::Wavefolder, "Wavefolder", true, true},
    {V::CombResonator, "CombResonator", true, true},
    {V::FmOperatorSource, "FmOperatorSource", true, true},
    {V::NativeFm64, "NativeFm64", false, true},
    {V::Additive, "Additive", true, true},
    {V::WavetableSource, "WavetableSource", true, true},
    {V::Lfo, "Lfo", true, true},
    {V::Envelope, "Envelope", true, true},
    {V::Filter, "Filter", true, true},
    {V::StateVariableFilter, "StateVariableFilter", true, true},
    {V::LadderFilter, "LadderFilter", true, true},
    {V::WideLadderFilter, "WideLadderFilter", false, true},
    {V::WideStateVariableFilter, "WideStateVariableFilter", false, true},
    {V::FilterBank, "FilterBank", true, true},
    {V::WhiteNoise, "WhiteNoise", true, true},
    {V::ShapedNoise, "ShapedNoise", true, true},
    {V::SampleHold, "SampleHold", true, false},
    {V::SampleHoldBank, "SampleHoldBank", true, false},
    {V::Slew, "Slew", true, true},
    {V::StepSequencer, "StepSequencer", true, true},
    {V::MusicalClock, "MusicalClock", true, true},
    {V::SequentialSwitch, "SequentialSwitch", true, false},
    {V::ControlSequencer, "ControlSequencer", true, true},
    {V::TriggerDelay, "TriggerDelay", true, true},
    {V::UnitDelay, "UnitDelay", true, false},
    {V::WideValue, "WideValue", false, true},
    {V::Utility, "Utility", true, true},
    {V::ContourEnvelope, "ContourEnvelope", true, true},
    {V::FunctionGenerator, "FunctionGenerator", true, true},
    {V::WideFunctionGenerator, "WideFunctionGenerator", false, true},
    {V::SpectralMorph, "SpectralMorph", true, true},
    {V::SamplePlayer, "SamplePlayer", true, true},
    {V::Granular, "Granular", true, true},
    {V::Unison, "Unison", true, true},
};
static_assert(std::size(kVariants) == kNodeVariantCount);

TEST(ModularVoiceCheckpoint, TheTwoPatchesTogetherNameEveryVariantOnce) {
  for (std::size_t i = 0; i < std::size(kVariants); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kVariants[i].variant), i) << kVariants[i].name;
    EXPECT_TRUE(kVariants[i].binary32 || kVariants[i].binary64) << kVariants[i].name;
  }
}

std::vector<float> ramp(std::size_t length) {
  std::vector<float> frame(length);
  for (std::size_t n = 0; n < length; ++n) frame[n] = 2.0f * static_cast<float>(n) / static_cast<float>(length) - 1.0f;
  return frame;
}

// 2400 frames of a 220 Hz sine at 48 kHz.
SampleAsset tone(std::uint32_t id) {
  SampleAsset asset = test::sample(id);
  for (std::size_t n = 0; n < 2400; ++n)
    asset.pcm.push_back(static_cast<float>(0.8 * std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(n) / 48000.0)));
  return asset;
}

struct Entry {
  NodeKind kind;
  bool driven = false;  // input 0 from the saw of node 2
  void (*edit)(PatchNode&) = nullptr;
};

void binary64_filter(PatchNode& n) { n.filter_numerics = NumericsLaw::Binary64; }
void binary64_function(PatchNode& n) { n.function_numerics = NumericsLaw::Binary64; }
void binary64_fm(PatchNode& n) { n.fm_numerics = NumericsLaw::Binary64; }
void binary64_oscillator(PatchNode& n) {
  n.oscillator_phase_law = PhaseLaw::Accurate;
  n.oscillator_tuning_law = OscillatorTuningLaw::Binary64;
  n.oscillator_precision = NumericsLaw::Binary64;
}

// Every variant a voice of `precision` builds, some kinds twice with another
// law; the saw of node 2 drives the processors and everything reaches the
// output through mixers. `reconstructed`: the FM operators of nodes 9 and (binary64) 39 on
// the reconstructed law, so the voice returns through the reconstructed
// return at x2.
PatchDocument every_variant_patch(GraphPrecision precision, bool reconstructed = false) {
  const bool wide = precision == GraphPrecision::Binary64;
  std::vector<Entry> entries = {
      {NodeKind::plain(T::Performance)},
      {NodeKind::oscillator(OscillatorWaveform::Saw)},
      {NodeKind::sync_oscillator(OscillatorWaveform::Pulse), false, [](PatchNode& n) { n.sync_filter = SyncFilterLaw::Cubic; }},
      {NodeKind::plain(T::MultiWaveOscillator)},
      {NodeKind::plain(T::Wavefolder), true},
      {NodeKind::comb_resonator(40, CombResonatorMode::DecayNegative), true},
      {NodeKind::unison(OscillatorWaveform::Saw, 3)},
      {NodeKind::plain(T::FmOperator)},
      {NodeKind::plain(T::FmOperator)},
      {NodeKind::counted(T::Additive, 4)},
      {NodeKind::wavetable(0)},
      {NodeKind::with_mode(T::Lfo, 1)},
      {NodeKind::plain(T::Envelope)},
      {NodeKind::with_mode(T::Filter, 1), true},
      {NodeKind::plain(T::StateVariableFilter), true},
      {NodeKind::plain(T::StateVariableFilter), true, wide ? binary64_filter : nullptr},
      {NodeKind::plain(T::LadderFilter), true},
      {NodeKind::plain(T::LadderFilter), true, wide ? binary64_filter : nullptr},
      {NodeKind::plain(T::FilterBank), true},
      {NodeKind::plain(T::Noise)},
      {NodeKind::counted(T::ColoredNoise, 6)},
      {NodeKind::plain(T::SampleHold), true},
      {NodeKind::counted(T::SampleHoldBank, 2)},
      {NodeKind::counted(T::TriggerDelay, 3)},
      {NodeKind::with_mode(T::Slew, 1), true},
      {NodeKind::plain(T::StepSequencer)},
      {NodeKind::plain(T::MusicalClock)},
      {NodeKind::counted(T::SequentialSwitch, 3)},
      {NodeKind::counted(T::ControlSequencer, 4)},
      {NodeKind::plain(T::UnitDelay), true},
      {NodeKind::plain(T::Constant)},
      {NodeKind::plain(T::ContourEnvelope)},
      {NodeKind::function_generator(3, FunctionGeneratorMode::OneShot)},
      {NodeKind::function_generator(3, FunctionGeneratorMode::OneShot), false, wide ? binary64_function : nullptr},
      {NodeKind::spectral_morph(2, 0, SpectralInterpolation::Polar)},
      {NodeKind::with_mode(T::Math, 3)},
      {NodeKind::sample_player(0)},
      {NodeKind::granular(0, 4)},
  };
  if (wide) {
    entries.push_back({NodeKind::plain(T::FmOperator), false, binary64_fm});                    // node 39
    entries.push_back({NodeKind::oscillator(OscillatorWaveform::Sine), false, binary64_oscillator});  // node 40
  }
  std::vector<std::pair<NodeId, NodeKind>> nodes;
  for (std::size_t i = 0; i < entries.size(); ++i) nodes.push_back({static_cast<NodeId>(i + 1), entries[i].kind});
  const NodeId mixers = static_cast<NodeId>(entries.size() + 1);
  const NodeId mixer_count = static_cast<NodeId>((entries.size() + 3) / 4);
  for (NodeId m = 0; m < mixer_count; ++m) nodes.push_back({mixers + m, NodeKind::plain(T::Mixer)});
  const NodeId out = mixers + mixer_count;
  nodes.push_back({out, NodeKind::plain(T::Output)});
  PatchDocument document = nodes_of(nodes, out);
  document.signal_precision = document.parameter_precision = precision;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].edit) entries[i].edit(document.nodes[i]);
  // The function generators loop over three short segments, so their state
  // shows in their output at every frame.
  for (NodeId id : {33, 34}) {
    test::node_with_id(document, id)->parameters.binary32 = {{{118, 0}, 2.0f}, {{191, 0}, 7.0f},  {{191, 1}, 11.0f},
                                                             {{191, 2}, 5.0f}, {{192, 0}, 1.0f},  {{192, 1}, -0.5f},
                                                             {{192, 2}, 0.25f}};
  }
  if (reconstructed) {
    test::node_with_id(document, 9)->phase_source_law = PhaseSourceLaw::Reconstructed20;
    if (wide) test::node_with_id(document, 39)->phase_source_law = PhaseSourceLaw::Reconstructed20;
    document.quality = OversamplingFactor::X2;
  }

  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].driven) document.cables.push_back(wire(2, 0, static_cast<NodeId>(i + 1), 0));
  // The pulse of node 3 clocks the sample-holds, the trigger delay and the
  // sequencers at the note's rate, so their states differ between notes;
  // the bank and the switch also pass the saw of node 2 and the waves of
  // node 4.
  struct Cable {
    NodeId from, to;
    std::uint8_t port;
  };
  const Cable clocks[] = {{3, 22, 1}, {3, 23, 0}, {3, 24, 2}, {3, 26, 0}, {3, 28, 0},
                          {3, 29, 0}, {2, 23, 3}, {2, 28, 3}, {4, 23, 6}, {4, 28, 4}};
  for (const Cable& c : clocks) document.cables.push_back(wire(c.from, 0, c.to, c.port));
  // Every node but the performance node into a mixer, four to a mixer.
  for (std::size_t i = 1; i < entries.size(); ++i)
    document.cables.push_back(wire(static_cast<NodeId>(i + 1), 0, mixers + static_cast<NodeId>(i / 4),
                                   static_cast<std::uint8_t>(i % 4), 0.05f));
  for (NodeId m = 0; m < mixer_count; ++m) document.cables.push_back(wire(mixers + m, 0, out, m % 2));
  document.wavetables = {WavetableAsset{0, {ramp(64)}}};
  document.spectra = {SpectrumAsset{0, {{SpectrumPartial{1.0f, 0.5f, 0.0f}, SpectrumPartial{2.0f, 0.25f, 0.1f}}}}};
  document.samples = {tone(0)};
  document.voice.envelope = AdsrSettings{2.0f, 50.0f, 0.8f, 40.0f};
  return document;
}

// One frame at a time, so that every node output of every frame is seen,
// in whichever signal cells the voice has.
struct Trace {
  std::vector<std::uint64_t> bits;
  void frame(ModularVoice& voice) {
    float left = 0.0f, right = 0.0f;
    voice.render(std::span<float>(&left, 1), std::span<float>(&right, 1));
    bits.push_back(std::bit_cast<std::uint32_t>(left));
    bits.push_back(std::bit_cast<std::uint32_t>(right));
    for (float s : voice.graph().signals) bits.push_back(std::bit_cast<std::uint32_t>(s));
    if (WideCarrier* carrier = voice.wide())
      for (double s : carrier->signals()) bits.push_back(std::bit_cast<std::uint64_t>(s));
  }
};

std::size_t cells_per_frame(ModularVoice& voice) {
  return 2 + voice.graph().signals.size() + (voice.wide() ? voice.wide()->signals().size() : 0);
}

// The same control input for every voice: parameter moves, a second note,
// a release.
void play(ModularVoice& voice, int frame) {
  if (frame == 1500) voice.set_parameter_target(1, 1, ParameterValue::f32(7.0f));
  if (frame == 3000) voice.start(64, 30.0f, 0.6f);
  if (frame == 7000) voice.release();
}

const char* precision_name(GraphPrecision p) { return p == GraphPrecision::Binary64 ? "binary64" : "binary32"; }

TEST(ModularVoiceCheckpoint, ACopiedTwinRendersBitForBitAsItsSource) {
  for (const GraphPrecision precision : {GraphPrecision::LegacyF32, GraphPrecision::Binary64}) {
    for (const bool reconstructed : {false, true}) {
      SCOPED_TRACE(std::string(precision_name(precision)) +
                   (reconstructed ? ", reconstructed return" : ", legacy return"));
      const bool wide = precision == GraphPrecision::Binary64;
      const std::optional<Built> built = build(every_variant_patch(precision, reconstructed));
      ASSERT_TRUE(built);
      ModularVoice source = built->voice(0), twin = built->voice(1), stranger = built->voice(1);
      ASSERT_EQ(source.wide() != nullptr, wide);
      const PhaseSourceLaw fm_law = reconstructed ? PhaseSourceLaw::Reconstructed20 : PhaseSourceLaw::LegacyPoint;
      for (const NodeId id : {NodeId{9}, NodeId{39}}) {
        if (id == 39 && !wide) continue;
        const CompiledNode& fm = built->program->nodes[id - 1];
        EXPECT_EQ(fm.kind.tag, T::FmOperator) << id;
        EXPECT_EQ(fm.source_law, fm_law) << id;
      }

      std::set<std::size_t> variants;
      for (const NodeStorageRow& row : source.graph().nodes) variants.insert(row.node.state.index());
      for (const VariantRow& row : kVariants)
        EXPECT_EQ(variants.count(static_cast<std::size_t>(row.variant)), (wide ? row.binary64 : row.binary32) ? 1u : 0u)
            << row.name;

      // The twin's note starts later, so that even the nodes that ignore
      // pitch and velocity hold another state when it is copied into.
      source.start(60, 0.0f, 0.9f);
      Trace warm;
      for (int i = 0; i < 2000; ++i) {
        if (i == 700) twin.start(67, -20.0f, 0.3f);
        warm.frame(source);
        warm.frame(twin);
      }
      {
        testing::AudioPathCounter counter;
        EXPECT_FALSE(ModularVoice::copy_state_from(twin, source));
        EXPECT_TRUE(counter.clean()) << counter.describe();
      }
      stranger.start(60, 0.0f, 0.9f);  // the same note, but its own history

      const std::size_t cells = cells_per_frame(source);
      Trace a, b, c;
      for (Trace* t : {&a, &b, &c}) t->bits.reserve(10000 * cells);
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
      EXPECT_EQ(first_difference, a.bits.size())
          << "frame " << first_difference / cells << " cell " << first_difference % cells;
      EXPECT_NE(a.bits, c.bits);
      EXPECT_EQ(twin.activation_count(), source.activation_count());
      EXPECT_EQ(twin.gate(), source.gate());
      EXPECT_EQ(source.graph_return().law(), reconstructed ? GraphReturnLaw::Reconstructed : GraphReturnLaw::Legacy);
    }
  }
}

TEST(ModularVoiceCheckpoint, OtherProgramsAndResourcesAreNotCopied) {
  for (const GraphPrecision precision : {GraphPrecision::LegacyF32, GraphPrecision::Binary64}) {
    const GraphPrecision other_precision =
        precision == GraphPrecision::Binary64 ? GraphPrecision::LegacyF32 : GraphPrecision::Binary64;
    const PatchDocument document = every_variant_patch(precision);
    const std::optional<Built> built = build(document);
    const std::optional<Built> rebuilt = build(document);  // the same patch compiled again
    const std::optional<Built> other = build(every_variant_patch(other_precision));
    ASSERT_TRUE(built && rebuilt && other);
    // The same program over resources assembled a second time.
    const AssembledResources other_resources = assemble_resources(built->program, built->recipe, std::nullopt);

    ModularVoice source = built->voice(0);
    source.start(60, 0.0f, 0.9f);
    Trace warm;
    for (int i = 0; i < 500; ++i) warm.frame(source);

    const auto voice_of = [&](int which) {
      if (which == 0) return rebuilt->voice(1);
      if (which == 1) return other->voice(1);
      return ModularVoice::make(built->program.clone(), 1, other_resources.effective, other_resources.bundle,
                                built->recipe, kRate);
    };
    const char* names[] = {"another program", "a program of the other precision", "other resources"};
    for (int which = 0; which < 3; ++which) {
      SCOPED_TRACE(std::string(precision_name(precision)) + " source, " + names[which]);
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
}

}  // namespace
}  // namespace corvina::synth
