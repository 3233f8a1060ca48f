// Whole programs from admitted documents: a binary32 graph with a unit-delay
// loop, repeatable and independent of declaration order; every node kind
// through the storage plan and, where the runtime builds it, through the
// node rows and one frame; and the refusals in one table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "modular_compiler_fixture.hpp"
#include "support/modular_voice_fixture.hpp"
#include "synth/modular/compiler/patch_compiler.hpp"
#include "synth/modular/compiler/work_model.hpp"
#include "synth/modular/runtime/node_rows.hpp"
#include "synth/modular/storage/assembly.hpp"
#include "synth/modular/storage/storage_plan.hpp"

namespace corvina::synth {
namespace {

using test::nodes_of;
using test::wire;

constexpr NodeKind kOsc = NodeKind::oscillator(OscillatorWaveform::Saw);
constexpr NodeKind kEnv = NodeKind::plain(NodeKindTag::Envelope);
constexpr NodeKind kMixer = NodeKind::plain(NodeKindTag::Mixer);
constexpr NodeKind kVca = NodeKind::plain(NodeKindTag::Vca);
constexpr NodeKind kDelay = NodeKind::plain(NodeKindTag::UnitDelay);
constexpr NodeKind kOut = NodeKind::plain(NodeKindTag::Output);

// osc 1 and the delayed mix feed mixer 4, whose output loops back through
// unit delay 3; vca 5 shapes the mix by envelope 2 into output 6.
PatchDocument loop_patch() {
  // The nodes are declared out of id order on purpose, since the tests below expect indices and
  // slots in id order. The loop runs from mixer 4 through unit delay 3 and back to input 1 of the
  // mixer.
  PatchDocument document = nodes_of({{6, kOut}, {1, kOsc}, {5, kVca}, {3, kDelay}, {2, kEnv}, {4, kMixer}}, 6);
  document.cables = {wire(1, 0, 4, 0), wire(3, 0, 4, 1, 0.5f), wire(4, 0, 3, 0), wire(4, 0, 5, 0),
                     wire(2, 0, 5, 1, 1.0f, -0.25f), wire(5, 0, 6, 0)};
  // nodes[1] is the second declaration, which is oscillator 1. The position in this list has
  // nothing to do with the id.
  document.nodes[1].parameters.binary32 = {{*parameter_id_from_name("coarse"), 7.0f}};
  document.macros = {PatchMacro{5, "bright", ParameterValue::f32(0.5f),
                                {{ParameterKey{1, *parameter_id_from_name("level")}, ParameterValue::f32(0.5f)}}}};
  return test::admitted(document);
}

TEST(ModularCompilerProgram, CompilesABinary32GraphWithAUnitDelayLoop) {
  auto program = compile_patch(loop_patch());
  ASSERT_TRUE(program.has_value()) << program.error().message;
  const ModularProgram& p = *program;
  ASSERT_EQ(p.nodes.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(p.nodes[i].id, i + 1);
  // Indices are id order: osc 0, env 1, delay 2, mixer 3, vca 4, out 5.
  EXPECT_EQ(p.graph_order, (std::vector<std::uint64_t>{0, 1, 3, 4, 5}));
  EXPECT_EQ(p.unit_delays, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(p.output_node, 5u);
  EXPECT_EQ(p.output_cells, 7u);  // 1 + 1 + 1 + 1 + 1 + 2
  EXPECT_EQ(p.input_cells, 4u);   // the mixer's
  EXPECT_EQ(p.by_identity, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));

  const CompiledNode& mixer = p.nodes[3];
  ASSERT_EQ(mixer.inputs.size(), 4u);
  ASSERT_EQ(mixer.inputs[1].terms.size(), 1u);
  // The feedback cable reads the delay's own output slot, like a cable from any other node; its
  // scale of 0.5 stays with the term.
  EXPECT_EQ(mixer.inputs[1].terms[0].source, p.nodes[2].first_output_slot);
  EXPECT_EQ(mixer.inputs[1].terms[0].scale.binary32, 0.5f);
  const CompiledNode& vca = p.nodes[4];
  EXPECT_EQ(vca.inputs[1].terms[0].offset.binary32, -0.25f);
  const CompiledNode& out = p.nodes[5];
  // The five nodes before it have one output each, in slots 0 to 4, so the output node's pair
  // takes slots 5 and 6.
  EXPECT_EQ(out.first_output_slot, 5u);
  EXPECT_EQ(out.inputs[1].fallback, InputDefault::CopyInput);
  EXPECT_EQ(p.nodes[0].inputs[0].fallback, InputDefault::Frequency);
  EXPECT_EQ(p.nodes[1].inputs[0].fallback, InputDefault::Gate);
  // The value set by the name "coarse" has to arrive at index 1 of the oscillator's values.
  EXPECT_EQ(p.nodes[0].values.binary32[1], 7.0f);

  ASSERT_EQ(p.macros.size(), 1u);
  EXPECT_EQ(p.macros[0].identity, 5u);
  ASSERT_EQ(p.macro_selections.size(), 1u);
  EXPECT_EQ(p.macro_selections[0].value.binary32, 0.5f);
  EXPECT_TRUE(p.keys.note_law);
  // Key 69 is the A above middle C in MIDI numbering, which standard tuning puts at 440 Hz.
  EXPECT_EQ(p.keys.frequencies[69], 440.0);
  EXPECT_FALSE(p.single_voice);
  EXPECT_FALSE(p.voice_configuration.present());
  ASSERT_TRUE(p.control_law_view().macros.size() == 1);
  // The key packs the node id into the low 32 bits and the parameter into the high 32 bits. Node
  // id 1 with parameter 3 resolves to node index 0 and parameter 3; the id and the index differ by
  // one in this patch.
  EXPECT_EQ(p.resolve_parameter(std::uint64_t{1} | std::uint64_t{3} << 32),
            (std::optional<std::pair<std::uint32_t, std::uint32_t>>{{0, 3}}));

  // The storage plan has to reserve as many output cells per voice as the program counted.
  const auto recipe = StorageRecipe::build(p, 4, false, 48000.0f);
  ASSERT_TRUE(recipe.has_value());
  EXPECT_EQ(recipe->plan.voice_layout.output_cells, 7u);
}

TEST(ModularCompilerProgram, ModulatedNodesCarryTheirPlansAndTheProgramItsWorkModel) {
  PatchDocument document = loop_patch();
  // The envelope opens the oscillator's level; the loop's delayed mix moves
  // the vca's gain.
  document.modulations = {PatchModulation{{2, 0}, ParameterKey{1, *parameter_id_from_name("level")}},
                          PatchModulation{{3, 0}, ParameterKey{5, *parameter_id_from_name("gain")}}};
  auto program = compile_patch(test::admitted(document));
  ASSERT_TRUE(program.has_value()) << program.error().message;
  const ModularProgram& p = *program;
  for (std::size_t i = 0; i < p.nodes.size(); ++i) {
    SCOPED_TRACE(i);
    // Indices 0 and 4 are the oscillator and the vca, the two targets. The nodes that supply the
    // modulation, envelope and delay, must not get a plan of their own.
    EXPECT_EQ(p.nodes[i].modulation.has_value(), i == 0 || i == 4);
  }
  ASSERT_EQ(p.nodes[0].modulation->target_count(), 1u);
  // A modulation term names its source by output slot, just as a cable term does.
  EXPECT_EQ(p.nodes[0].modulation->expressions[0].terms[0].source, p.nodes[1].first_output_slot);
  EXPECT_EQ(p.work_model, build_work_model(document));
  // All six nodes count as evaluated, the unit delay included, although graph_order leaves it out.
  EXPECT_EQ(p.work_model.counters[static_cast<std::size_t>(WorkDimension::NodeEvaluations)], 6u);
  EXPECT_TRUE(StorageRecipe::build(p, 4, false, 48000.0f).has_value());
}

TEST(ModularCompilerProgram, CompilingIsRepeatableAndIgnoresDeclarationOrder) {
  const PatchDocument document = loop_patch();
  auto first = compile_patch(document);
  auto second = compile_patch(document);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Programs are compared through their text dumps, so one comparison covers everything the dump
  // prints.
  const std::string dumped = test::dump(*first);
  EXPECT_EQ(test::dump(*second), dumped);

  PatchDocument reordered = document;
  // Reversing and then rotating by two moves the nodes well away from where they were: ids 6, 1,
  // 5, 3, 2, 4 become 3, 5, 1, 6, 4, 2. The cables keep their order, because it decides the order
  // of terms.
  std::reverse(reordered.nodes.begin(), reordered.nodes.end());
  std::rotate(reordered.nodes.begin(), reordered.nodes.begin() + 2, reordered.nodes.end());
  auto third = compile_patch(reordered);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(test::dump(*third), dumped);

  // The dump does see a change in the patch.
  PatchDocument retuned = document;
  // Without this check a dump that left out the cable scales, or printed nothing, would pass the
  // comparisons above.
  retuned.cables[1].scale = ParameterValue::f32(0.75f);
  EXPECT_NE(test::dump(*compile_patch(retuned)), dumped);
}

TEST(ModularCompilerProgram, MonophonicPatchesCompileToASingleVoice) {
  PatchDocument document = nodes_of({{1, kOsc}, {2, kOut}}, 2);
  document.cables = {wire(1, 0, 2, 0)};
  document.play_mode.monophonic = true;
  document.play_mode.config.priority = VoicePriority::LowestKey;
  document.quality = OversamplingFactor::X4;
  auto program = compile_patch(test::admitted(document));
  ASSERT_TRUE(program.has_value()) << program.error().message;
  EXPECT_TRUE(program->single_voice);
  EXPECT_TRUE(program->voice_configuration.present());
  // The compiled configuration stores the priority as a number, and LowestKey is 2. The next check
  // compares the whole configuration with the one derived from the document.
  EXPECT_EQ(program->voice_configuration.note_priority, 2);
  EXPECT_TRUE(VoiceConfiguration::equal(program->voice_configuration, document.play_mode.config.voice_configuration()));
  EXPECT_EQ(program->oversampling_factor(), 4u);
  EXPECT_TRUE(StorageRecipe::build(*program, 8, false, 44100.0f).has_value());
}

// Kinds that return false are taken as far as the storage plan in the row test below and no
// further. The default is true, so a kind added later is run through its rows unless it is listed
// here.
bool runtime_builds(NodeKindTag tag) {
  switch (tag) {
    case NodeKindTag::Additive:
    case NodeKindTag::Envelope:
    case NodeKindTag::MusicalClock:
    case NodeKindTag::ContourEnvelope:
    case NodeKindTag::SpectralMorph:
    case NodeKindTag::SamplePlayer:
    case NodeKindTag::Granular: return false;
    default: return true;
  }
}

// Kinds that play an asset. Their patches need a wavetable, a spectrum or a sample with the id the
// node names, so the tests below add these for them.
bool prepared(NodeKindTag tag) {
  return tag == NodeKindTag::Wavetable || tag == NodeKindTag::SpectralMorph || tag == NodeKindTag::SamplePlayer ||
         tag == NodeKindTag::Granular;
}

// One of every node kind.
std::vector<NodeKind> every_kind() {
  using T = NodeKindTag;
  // The kinds that name an asset all use id 0, which must match the ids of the assets added in the
  // tests below. Each kind is built with its own factory, as its count, mode or waveform is part
  // of the kind.
  return {
      NodeKind::plain(T::Performance), kOsc, NodeKind::sync_oscillator(OscillatorWaveform::Pulse),
      NodeKind::plain(T::MultiWaveOscillator), NodeKind::plain(T::Wavefolder),
      NodeKind::comb_resonator(40, CombResonatorMode::DecayNegative), NodeKind::unison(OscillatorWaveform::Saw, 3),
      NodeKind::plain(T::FmOperator), NodeKind::counted(T::Additive, 4), NodeKind::wavetable(0),
      NodeKind::with_mode(T::Lfo, 1), kEnv, NodeKind::with_mode(T::Filter, 1), NodeKind::plain(T::StateVariableFilter),
      NodeKind::plain(T::LadderFilter), NodeKind::plain(T::FilterBank), kMixer, kVca, NodeKind::with_mode(T::Math, 3),
      NodeKind::plain(T::Noise), NodeKind::counted(T::ColoredNoise, 6), NodeKind::counted(T::PhysicalNoise, 6),
      NodeKind::plain(T::SampleHold), NodeKind::counted(T::SampleHoldBank, 2), NodeKind::counted(T::TriggerDelay, 3),
      NodeKind::with_mode(T::Slew, 1), NodeKind::plain(T::StepSequencer), NodeKind::plain(T::MusicalClock),
      NodeKind::counted(T::SequentialSwitch, 3), NodeKind::counted(T::ControlSequencer, 4), kDelay,
      NodeKind::plain(T::Constant), kOut, NodeKind::plain(T::ContourEnvelope),
      NodeKind::function_generator(3, FunctionGeneratorMode::OneShot),
      NodeKind::spectral_morph(2, 0, SpectralInterpolation::Polar), NodeKind::sample_player(0), NodeKind::granular(0, 4)};
}

TEST(ModularCompilerProgram, EveryKindPlansItsStorageAndBuildsItsRows) {
  const std::vector<NodeKind> kinds = every_kind();
  ASSERT_EQ(kinds.size(), kNodeKindCount);
  for (const NodeKind& kind : kinds) {
    SCOPED_TRACE(std::string(kind.type_name()));
    PatchDocument document = nodes_of({{1, kind}, {2, kOut}}, 2);
    document.cables = {wire(1, 0, 2, 0)};
    // All three kinds of asset are added whichever one the node needs. Each is just big enough to
    // be accepted: 64 samples is a permitted frame length, the spectrum's frame has the two
    // partials the morph node plays, and the sample gets 480 values because one without frames is
    // refused.
    if (prepared(kind.tag)) {
      document.wavetables = {WavetableAsset{0, {std::vector<float>(64, 0.0f)}}};
      document.spectra = {SpectrumAsset{0, {{SpectrumPartial{}, SpectrumPartial{}}}}};
      document.samples = {test::sample(0)};
      document.samples[0].pcm.assign(480, 0.25f);
    }
    const PatchDocument admitted = test::admitted(document);
    auto program = compile_patch(admitted);
    ASSERT_TRUE(program.has_value()) << program.error().message;
    const auto recipe = StorageRecipe::build(*program, 2, false, 48000.0f);
    ASSERT_TRUE(recipe.has_value()) << dsp::text(recipe.error());
    // The kinds skipped here have still been compiled and planned by this point, so their storage
    // is covered.
    if (!runtime_builds(kind.tag) || prepared(kind.tag)) continue;

    // The program is moved from here on, so the code below reads it through `shared`. The recipe
    // was built while the program was still in place.
    const SharedProgram shared = SharedProgram::make(std::move(*program), std::nullopt);
    const AssembledResources assembled = assemble_resources(shared, *recipe, std::nullopt);
    std::vector<NodeStorageRow> rows = build_node_rows(*shared, 0, assembled.bundle.internal_rate,
                                                       assembled.effective, assembled.bundle,
                                                       recipe->plan.voice_layout);
    ASSERT_EQ(rows.size(), 2u);
    // One frame over exactly the compiled ports: a node that reads a port
    // its layout lacks stops here.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const CompiledNode& node = shared->nodes[i];
      // The buffers take their sizes from the compiled node and not from a common maximum, which
      // would hide an access past the last port.
      std::vector<double> inputs(node.inputs.size(), 0.0), outputs(node.output_count, 0.0);
      std::vector<float> input_scratch(inputs.size()), output_scratch(outputs.size());
      const FrameResult result = render_frame(rows[i], inputs, true, FrameContext{}, assembled.bundle.internal_rate,
                                              node.option != 0, outputs, input_scratch, output_scratch, nullptr, false);
      EXPECT_TRUE(result.has_value()) << "node " << node.id;
    }
  }
}

// Every kind, alone before the output, at both signal precisions and every
// quality, compiles to a program whose voice starts and renders a block.
TEST(ModularCompilerProgram, EveryKindAtBothPrecisionsAndEveryQualityPlays) {
  // Each kind runs in six combinations: two signal precisions times three oversampling factors.
  for (const NodeKind& kind : every_kind()) {
    for (const GraphPrecision precision : {GraphPrecision::LegacyF32, GraphPrecision::Binary64}) {
      for (const OversamplingFactor quality : {OversamplingFactor::X1, OversamplingFactor::X2, OversamplingFactor::X4}) {
        SCOPED_TRACE(std::string(kind.type_name()) + (precision == GraphPrecision::Binary64 ? " binary64 x" : " binary32 x") +
                     std::to_string(1 << static_cast<int>(quality)));
        PatchDocument document = nodes_of({{1, kind}, {2, kOut}}, 2);
        document.cables = {wire(1, 0, 2, 0)};
        document.signal_precision = precision;
        document.quality = quality;
        if (prepared(kind.tag)) {
          document.wavetables = {WavetableAsset{0, {std::vector<float>(64, 0.0f)}}};
          document.spectra = {SpectrumAsset{0, {{SpectrumPartial{}, SpectrumPartial{}}}}};
          document.samples = {test::sample(0)};
          document.samples[0].pcm.assign(480, 0.25f);
        }
        // Builds the patch through the shared fixture, so the block comes out of a complete voice
        // and not out of single rows as in the test above.
        const auto built = test::build_patch(document, 2, 48000.0f);
        ASSERT_TRUE(built.has_value());
        ModularVoice voice = built->voice();
        voice.start(60, 0.0f, 0.8f);
        std::vector<float> left(64, 0.0f), right(64, 0.0f);
        voice.render(left, right);
        // The check is for finite samples and not for sound. Some of these patches are expected to
        // be silent, such as the wavetable whose frame is all zeros.
        for (std::size_t i = 0; i < left.size(); ++i) ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i])) << i;
      }
    }
  }
}

TEST(ModularCompilerProgram, RefusalsNameWhatIsWrongOrNotBuiltYet) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the edits capture nothing. Each one changes a
    // fresh copy of the same small patch, oscillator 1 into output 2.
    void (*edit)(PatchDocument&);
    std::string message;
  };
  const std::vector<Case> cases = {
      {"cable into a missing port", [](PatchDocument& d) { d.cables.push_back(wire(1, 0, 2, 2)); },
       "cable from node 1 port 0 to node 2 port 2 names a missing input port"},
      {"cable from a missing port", [](PatchDocument& d) { d.cables.push_back(wire(1, 1, 2, 1)); },
       "cable from node 1 port 1 to node 2 port 1 names a missing output port"},
      {"cable to a missing node", [](PatchDocument& d) { d.cables.push_back(wire(1, 0, 8, 0)); },
       "cable from node 1 port 0 to node 8 port 0 names a missing node"},
      {"cycle without a unit delay", [](PatchDocument& d) { d.cables.push_back(wire(2, 0, 1, 0)); },
       "patch graph has a cycle without a unit delay through nodes 1, 2"},
      {"output node missing", [](PatchDocument& d) { d.output = 3; }, "output node 3 is missing"},
      {"mono output node", [](PatchDocument& d) { d.output = 1; }, "output node 1 has fewer than two outputs"},
      {"parameter the kind lacks",
       [](PatchDocument& d) { d.nodes[0].parameters.binary32 = {{*parameter_id_from_name("cutoff"), 1.0f}}; },
       "node 1 (oscillator) has no parameter cutoff"},
      {"unusable tuning", [](PatchDocument& d) { d.tuning.kind = TuningDocument::Kind::Scale; },
       "tuning scale has no intervals"},
      {"modulation of a stepped parameter",
       [](PatchDocument& d) {
         // Node 3 is added so that the route has a valid source and a valid target. What remains
         // to be refused is the kind of parameter.
         d.nodes.push_back(test::nodes_of({{3, kOsc}}).nodes[0]);
         d.modulations = {PatchModulation{{3, 0}, ParameterKey{1, *parameter_id_from_name("retrigger")}}};
       },
       "modulation from node 3 port 0 targets parameter retrigger of node 1 (oscillator), a stepped parameter that "
       "cannot be modulated"},
      {"a wavetable without frames", [](PatchDocument& d) { d.wavetables = {WavetableAsset{4, {}}}; },
       "wavetable 4 has no frames"},
      {"a sample asset without frames", [](PatchDocument& d) { d.samples = {test::sample(3)}; },
       "sample 3 cannot be prepared: sample data has zero frames"},
      {"a spectrum without frames", [](PatchDocument& d) { d.spectra = {SpectrumAsset{3, {}}}; },
       "spectrum 3 has no frames"},
      // What a voice could not store at some rate it plays at.
      {"comb minimum frequency 0", [](PatchDocument& d) { d.nodes[0].kind = NodeKind::comb_resonator(0, {}); },
       "node 1 (comb_resonator): synthesis storage does not match a valid construction shape"},
      {"comb minimum frequency 19", [](PatchDocument& d) { d.nodes[0].kind = NodeKind::comb_resonator(19, {}); },
       "node 1 (comb_resonator): synthesis storage does not match a valid construction shape"},
      {"comb minimum frequency 1001", [](PatchDocument& d) { d.nodes[0].kind = NodeKind::comb_resonator(1001, {}); },
       "node 1 (comb_resonator): synthesis storage does not match a valid construction shape"},
      {"comb minimum frequency 65535", [](PatchDocument& d) { d.nodes[0].kind = NodeKind::comb_resonator(65535, {}); },
       "node 1 (comb_resonator): synthesis storage does not match a valid construction shape"},
      // Outputs 0 and 1 of these are no sound.
      {"performance output",
       [](PatchDocument& d) {
         // Performance has eight outputs, so it passes the rule that an output node needs two. It
         // is refused for what its outputs carry, and so are the slew and function generator
         // below.
         d.nodes.push_back(test::nodes_of({{3, NodeKind::plain(NodeKindTag::Performance)}}).nodes[0]);
         d.output = 3;
       },
       "output node 3 (performance) does not output audio"},
      {"slew output",
       [](PatchDocument& d) {
         d.nodes.push_back(test::nodes_of({{3, NodeKind::with_mode(NodeKindTag::Slew, 0)}}).nodes[0]);
         d.output = 3;
       },
       "output node 3 (slew) does not output audio"},
      {"function generator output",
       [](PatchDocument& d) {
         d.nodes.push_back(test::nodes_of({{3, NodeKind::function_generator(2, {})}}).nodes[0]);
         d.output = 3;
       },
       "output node 3 (function_generator) does not output audio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchDocument document = nodes_of({{1, kOsc}, {2, kOut}}, 2);
    document.cables = {wire(1, 0, 2, 0)};
    c.edit(document);
    // The edited document goes straight to compile_patch instead of through test::admitted, so the
    // compile call itself must return the error.
    auto program = compile_patch(document);
    ASSERT_FALSE(program.has_value());
    EXPECT_EQ(program.error().message, c.message);
  }

  // Each bound holds its last value.
  const std::vector<std::pair<const char*, void (*)(PatchDocument&)>> within = {
      {"comb minimum frequency 20", [](PatchDocument& d) { d.nodes[0].kind = NodeKind::comb_resonator(20, {}); }},
      {"comb minimum frequency 1000", [](PatchDocument& d) { d.nodes[0].kind = NodeKind::comb_resonator(1000, {}); }},
      {"a unison output", [](PatchDocument& d) { d.nodes[0].kind = NodeKind::unison({}, 2), d.output = 1; }},
      {"1024 cables, 64 into each input of a filter bank",
       [](PatchDocument& d) {
         d.nodes.push_back(test::nodes_of({{3, NodeKind::plain(NodeKindTag::FilterBank)}}).nodes[0]);
         // The cable of the base patch is removed first, which leaves exactly 1024. Taking i
         // modulo 16 puts 1024 / 16 = 64 on each of the inputs 0 to 15; the filter bank's last two
         // inputs stay unconnected.
         d.cables.clear();
         for (int i = 0; i < 1024; ++i) d.cables.push_back(wire(1, 0, 3, static_cast<std::uint8_t>(i % 16)));
       }},
      {"512 modulation routes, 64 onto each of eight parameters",
       [](PatchDocument& d) {
         const std::pair<NodeId, const char*> targets[] = {{1, "ratio"}, {1, "coarse"},    {1, "fine"}, {1, "level"},
                                                           {1, "phase"}, {1, "pulse_width"}, {2, "gain"}, {2, "pan"}};
         d.nodes.push_back(test::nodes_of({{3, NodeKind::with_mode(NodeKindTag::Lfo, 0)}}).nodes[0]);
         // i / 64 picks the target: routes 0 to 63 go to "ratio", and 448 to 511 to "pan" on the
         // output node. All of them come from the one LFO, so the load is on the targets.
         for (int i = 0; i < 512; ++i)
           d.modulations.push_back(PatchModulation{
               {3, 0}, ParameterKey{targets[i / 64].first, *parameter_id_from_name(targets[i / 64].second)}});
       }},
      {"256 macro routes, 64 onto one parameter",
       [](PatchDocument& d) {
         // Four parameters with 64 routes each make 256 routes, all in one macro. The limit for
         // one parameter and the total are reached together.
         PatchMacro a{1, "a", ParameterValue::f32(0.5f), {}};
         for (const char* name : {"ratio", "fine", "level", "pulse_width"})
           for (int i = 0; i < 64; ++i) a.routes.push_back({ParameterKey{1, *parameter_id_from_name(name)}});
         d.macros = {a};
       }},
  };
  for (const auto& [name, edit] : within) {
    SCOPED_TRACE(name);
    PatchDocument document = nodes_of({{1, kOsc}, {2, kOut}}, 2);
    document.cables = {wire(1, 0, 2, 0)};
    edit(document);
    auto program = compile_patch(document);
    // Success is all that is asked of these patches: the message is printed if one is refused, and
    // nothing is rendered.
    EXPECT_TRUE(program.has_value()) << program.error().message;
  }
}

}  // namespace
}  // namespace corvina::synth
