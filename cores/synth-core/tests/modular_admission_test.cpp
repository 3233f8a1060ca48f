// Admission of modular patch documents: every message and every gate.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "synth/modular/patch/patch_document.hpp"

namespace corvina::synth {
namespace {

using Edit = std::function<void(PatchDocument&)>;

// Leaves every field but the id and kind at its default, so a test that sets one more field
// exercises that field alone.
PatchNode node(NodeId id, NodeKind kind) {
  PatchNode n;
  n.id = id;
  n.kind = kind;
  return n;
}
// The id is worked out when the edit runs, not when it is built: the first node added to an empty
// document gets 1, the next 2. The refusals that name a node rely on this numbering.
Edit add(NodeKind kind) {
  return [kind](PatchDocument& d) { d.nodes.push_back(node(static_cast<NodeId>(d.nodes.size() + 1), kind)); };
}
// Sets the id and kind first and then hands the node to the caller's edit, so that edit may
// override either of them. With no kind given the node is a sine oscillator.
Edit add_node(std::function<void(PatchNode&)> edit, NodeKind kind = NodeKind::oscillator(OscillatorWaveform::Sine)) {
  return [edit, kind](PatchDocument& d) {
    PatchNode n = node(static_cast<NodeId>(d.nodes.size() + 1), kind);
    edit(n);
    d.nodes.push_back(n);
  };
}
// Runs a and then b, and the order counts. both(add(osc), wide_targets()) converts the new node's
// parameter map to binary64, while both(wide_targets(), add(osc)) leaves that map at its default
// precision and is refused for the mismatch.
Edit both(Edit a, Edit b) {
  return [a, b](PatchDocument& d) {
    a(d);
    b(d);
  };
}
// Overwrites the version the document starts with. Cases without this edit keep the default, which
// the rows expecting "admitted 46" show to be 46.
Edit schema(std::uint32_t v) {
  return [v](PatchDocument& d) { d.schema_version = v; };
}
// Signals and parameters go wide together because binary64 parameters are refused on binary32
// signals. Mappings, targets and controls stay as they were.
Edit wide_graph() {
  return [](PatchDocument& d) {
    d.signal_precision = GraphPrecision::Binary64;
    d.parameter_precision = GraphPrecision::Binary64;
  };
}
// Sets every law that binary64 targets depend on, so a case can break one of them afterwards.
Edit wide_targets() {
  return [](PatchDocument& d) {
    d.signal_precision = GraphPrecision::Binary64;
    d.parameter_precision = GraphPrecision::Binary64;
    d.control_precision = ControlPrecision::Precise;
    d.target_precision = GraphPrecision::Binary64;
    // Converts the maps of nodes already present and no others; a node added later keeps its
    // default map and no longer matches the target precision.
    for (PatchNode& n : d.nodes) n.parameters.precision = Precision::Binary64;
  };
}
// A default route is enough, since the gate reacts to the list holding anything at all.
Edit modulation() {
  return [](PatchDocument& d) { d.modulations.push_back(PatchModulation{}); };
}
// Uses fixed ids 1 and 2, so it has to be the first edit to add nodes. The cable runs from port 0
// of the oscillator, node 2, into the given port of the additive node.
Edit cable_into(std::uint8_t port) {
  return [port](PatchDocument& d) {
    d.nodes.push_back(node(1, NodeKind::counted(NodeKindTag::Additive, 2)));
    d.nodes.push_back(node(2, NodeKind::oscillator(OscillatorWaveform::Saw)));
    d.cables.push_back(PatchCable{{2, 0}, {1, port}});
  };
}

// Folds success and refusal into one string so a table row needs a single expectation. The number
// after "admitted" is the version in the returned document, which can differ from the one that
// went in.
std::string outcome(const PatchDocument& d) {
  const auto admitted = d.admit();
  if (admitted) return "admitted " + std::to_string(admitted->schema_version);
  return admitted.error().message;
}

// Builds a new default document for each call, so no case can see what another one changed.
std::string outcome(Edit edit) {
  PatchDocument d;
  edit(d);
  return outcome(d);
}

// Each gate N: its feature refused below N, admitted from N on.
TEST(ModularAdmission, EverySchemaFeatureGate) {
  // One feature and the schema that introduced it: n is the first version that may contain it, and
  // text is the end of the refusal given below n.
  struct Gate {
    std::uint32_t n;
    Edit feature;
    const char* text;
  };
  // A single sample is gated by two things. Its presence needs schema 9, and the balanced
  // reduction needs 30, so the same helper serves both rows with a different reduction.
  auto sample = [](SampleReduction r) {
    return [r](PatchDocument& d) {
      SampleAsset s;
      s.reduction = r;
      d.samples.push_back(s);
    };
  };
  // A gate looks at whether a feature is present, not whether its value is unusual: a stochastic
  // identity of 0 counts, and so does a transpose of -0.0, although it compares equal to 0.0.
  // Several rows may share one gate and one text, such as the two envelope laws at 36 or the
  // sample list and the two sample-reading nodes at 9. A new gate needs a row for each way of
  // reaching it.
  const Gate gates[] = {
      {39, [](PatchDocument& d) { d.signal_precision = GraphPrecision::Binary64; }, "binary64 graph signal semantics"},
      {38, add_node([](PatchNode& n) { n.oscillator_tuning_law = OscillatorTuningLaw::Binary64; }),
       "binary64 oscillator tuning semantics"},
      {37, add_node([](PatchNode& n) { n.oscillator_phase_law = PhaseLaw::Accurate; }), "accurate oscillator phase semantics"},
      {36, [](PatchDocument& d) { d.voice_envelope_law = EnvelopeLawSelection::Accurate; }, "accurate ADSR envelope semantics"},
      {36, add_node([](PatchNode& n) { n.envelope_law = EnvelopeLawSelection::Accurate; }), "accurate ADSR envelope semantics"},
      {35, add_node([](PatchNode& n) { n.lfo_phase_law = PhaseLaw::Accurate; }), "accurate LFO phase semantics"},
      {34, [](PatchDocument& d) { d.control_memory = ControlMemory{}; }, "global control memory"},
      {33, add_node([](PatchNode& n) { n.phase_source_law = PhaseSourceLaw::Moment20; }), "moment-source semantics"},
      {32, add_node([](PatchNode& n) { n.phase_source_law = PhaseSourceLaw::Reconstructed20; }),
       "phase-source reconstruction semantics"},
      {31, add_node([](PatchNode& n) { n.sync_filter = SyncFilterLaw::Triangle; }), "source-filter semantics"},
      {30, sample(SampleReduction::BalancedF64), "balanced sample-reduction semantics"},
      {29, [](PatchDocument& d) { d.macros.push_back(PatchMacro{8, "m", ParameterValue::f32(0.0f), {}}); }, "wide macro identities"},
      {28, add_node([](PatchNode& n) { n.stochastic_identity = 0; }), "stochastic-origin semantics"},
      {27, add(NodeKind::comb_resonator(20, CombResonatorMode::Feedback)), "comb-resonator semantics"},
      {26, [](PatchDocument& d) { d.control_precision = ControlPrecision::Precise; }, "precise-control semantics"},
      {25, add(NodeKind::plain(NodeKindTag::Wavefolder)), "wavefolder semantics"},
      {24, add(NodeKind::plain(NodeKindTag::MultiWaveOscillator)), "multiwave-oscillator semantics"},
      {23, add(NodeKind::plain(NodeKindTag::StateVariableFilter)), "physical-Q multi-response SVF semantics"},
      {22, add(NodeKind::plain(NodeKindTag::MusicalClock)), "musical-clock semantics"},
      {21, modulation(), "parameter modulation routes"},
      {20, add(NodeKind::sync_oscillator(OscillatorWaveform::Saw)), "synchronized-oscillator semantics"},
      {19, add(NodeKind::counted(NodeKindTag::SampleHoldBank, 2)), "sample/hold-bank semantics"},
      {18, add(NodeKind::counted(NodeKindTag::TriggerDelay, 2)), "trigger-delay semantics"},
      {17, add(NodeKind::counted(NodeKindTag::ControlSequencer, 2)), "control-sequencer semantics"},
      {16, add(NodeKind::counted(NodeKindTag::SequentialSwitch, 2)), "sequential-switch semantics"},
      {15, add(NodeKind::function_generator(2, FunctionGeneratorMode::Gated)), "multi-segment functions"},
      {14, [](PatchDocument& d) { d.play_mode.monophonic = true; }, "monophonic performance semantics"},
      {13, add(NodeKind::counted(NodeKindTag::PhysicalNoise, 4)), "physical-Hz noise semantics"},
      {12, add(NodeKind::counted(NodeKindTag::ColoredNoise, 4)), "colored-noise semantics"},
      {11, add(NodeKind::with_mode(NodeKindTag::Slew, 0)), "slew semantics"},
      {10, add(NodeKind::unison(OscillatorWaveform::Saw, 3)), "unison semantics"},
      {9, sample(SampleReduction::OrderedF64), "sampled-source semantics"},
      {9, add(NodeKind::sample_player(0)), "sampled-source semantics"},
      {9, add(NodeKind::granular(0, 8)), "sampled-source semantics"},
      {8, [](PatchDocument& d) { d.spectra.push_back(SpectrumAsset{}); }, "spectral morph semantics"},
      {8, add(NodeKind::spectral_morph(2, 0, SpectralInterpolation::Polar)), "spectral morph semantics"},
      {7, add(NodeKind::plain(NodeKindTag::ContourEnvelope)), "DAHDSR contour semantics"},
      {7, add_node([](PatchNode& n) { n.parameters.binary32.push_back({{174, 0}, 0.5f}); },
                   NodeKind::counted(NodeKindTag::Additive, 1)),
       "DAHDSR contour semantics"},
      {7, cable_into(4), "DAHDSR contour semantics"},
      {6, add(NodeKind::counted(NodeKindTag::Additive, 1)), "additive source semantics"},
      {5, [](PatchDocument& d) { d.tuning.kind = TuningDocument::Kind::Scale; }, "tuning semantics"},
      {5, [](PatchDocument& d) { d.tuning_controls.transpose_semitones = -0.0f; }, "tuning semantics"},
      {5, [](PatchDocument& d) { d.tuning_controls.reference_hz = 432.0; }, "tuning semantics"},
  };
  // Tests both sides of the boundary with the same feature, so a gate that is off by one version
  // fails on one side or the other.
  for (const Gate& g : gates) {
    const std::string refused = "schema before " + std::to_string(g.n) + " cannot contain " + g.text;
    // schema runs last so that it wins over whatever version the feature edit left behind. For the
    // slew row this is version 10, which must be refused with 11 in the text.
    EXPECT_EQ(outcome(both(g.feature, schema(g.n - 1))), refused);
    // Admission lifts older versions to 27. The tuning rows go in at 5 and come out as 27, the
    // balanced sample row goes in at 30 and stays there, and 27 itself gives the same text on
    // either branch.
    const std::string admitted = g.n <= 26 ? "admitted 27" : "admitted " + std::to_string(g.n);
    EXPECT_EQ(outcome(both(g.feature, schema(g.n))), admitted) << refused;
  }
  // The counterpart of the port 4 row at gate 7: port 3 on the same node is already fine at schema
  // 6, so the gate depends on the port number and not on the cable.
  EXPECT_EQ(outcome(both(cable_into(3), schema(6))), "admitted 27");
  // Likewise for parameters: {173, 0} is accepted at schema 6, while {174, 0} on the same kind of
  // node has to wait for 7.
  EXPECT_EQ(outcome(both(add_node([](PatchNode& n) { n.parameters.binary32.push_back({{173, 0}, 0.5f}); },
                                  NodeKind::counted(NodeKindTag::Additive, 1)),
                         schema(6))),
            "admitted 27");
}

TEST(ModularAdmission, MessagesAndTheirOrder) {
  struct Case {
    // Printed when the row fails, to tell apart the many rows that expect the same text.
    const char* what;
    Edit edit;
    // Either a refusal's exact message or "admitted" with the resulting version, as outcome builds
    // it.
    const char* expected;
  };
  // A macro without routes, so its value is the one scalar that can be refused. Accepted values
  // lie within 0..1 and must be binary32 under the default mapping law.
  auto macro_value = [](ParameterValue v) { return [v](PatchDocument& d) { d.macros.push_back(PatchMacro{0, "m", v, {}}); }; };
  // Takes both scalars so that one can be valid while the other is at fault. The bound of 1e6 is
  // inclusive: a scale of 1e6 with an offset of -1e6 is admitted, and 2e6 is not.
  auto cable = [](ParameterValue scale, ParameterValue offset) {
    return [scale, offset](PatchDocument& d) { d.cables.push_back(PatchCable{{}, {}, scale, offset}); };
  };
  // Takes the kind as an argument because the law is tied to it: a ladder may carry binary64
  // numerics, while a plain filter is refused even when the graph is wide and the schema is new
  // enough.
  auto filter_numerics = [](NodeKind kind) {
    return add_node([](PatchNode& n) { n.filter_numerics = NumericsLaw::Binary64; }, kind);
  };
  const auto ladder = NodeKind::with_mode(NodeKindTag::LadderFilter, 0);
  const auto plain_filter = NodeKind::with_mode(NodeKindTag::Filter, 0);
  // Sets the three oscillator laws together, since binary64 precision is accepted only alongside
  // accurate phase and binary64 tuning. Passing phase and tuning separately lets a row get one of
  // them wrong and keep the other right.
  auto oscillator_precision = [](PhaseLaw phase, OscillatorTuningLaw tuning, NodeKind kind) {
    return add_node(
        [phase, tuning](PatchNode& n) {
          n.oscillator_precision = NumericsLaw::Binary64;
          n.oscillator_phase_law = phase;
          n.oscillator_tuning_law = tuning;
        },
        kind);
  };
  const auto osc = NodeKind::oscillator(OscillatorWaveform::Sine);
  // Rows run from version limits to single steps, then to pairs of faults, where the message shows
  // which check comes first. Slew and a modulation at schema 10 break gates 11 and 21, and the
  // text names 21, so newer gates are tested before older ones. Filter numerics at 41 on a
  // binary32 graph report the old schema rather than the narrow graph. An oscillator with legacy
  // tuning on a binary32 graph reports the tuning. Moving a check inside admission changes these
  // answers.
  const Case cases[] = {
      {"schema 0", schema(0), "unsupported schema 0"},
      {"schema 47", schema(47), "unsupported schema 47"},
      {"schema 4000000000", schema(4000000000u), "unsupported schema 4000000000"},
      {"schema 10 slew and modulations", both(schema(10), both(add(NodeKind::with_mode(NodeKindTag::Slew, 0)), modulation())),
       "schema before 21 cannot contain parameter modulation routes"},
      {"schema 38 binary64 signals", both(schema(38), [](PatchDocument& d) { d.signal_precision = GraphPrecision::Binary64; }),
       "schema before 39 cannot contain binary64 graph signal semantics"},
      {"schema 1 at x2", both(schema(1), [](PatchDocument& d) { d.quality = OversamplingFactor::X2; }),
       "schema 1 cannot contain newer nodes, assets or render quality"},
      {"schema 1 with a wavetable asset", both(schema(1), [](PatchDocument& d) { d.wavetables.push_back({}); }),
       "schema 1 cannot contain newer nodes, assets or render quality"},
      {"schema 1 with an fm operator", both(schema(1), add(NodeKind::plain(NodeKindTag::FmOperator))),
       "schema 1 cannot contain newer nodes, assets or render quality"},
      {"schema 1 filter", both(schema(1), add(plain_filter)), "admitted 27"},
      {"schema 2 ladder", both(schema(2), add(ladder)), "schema 2 cannot contain newer ladder filters or filter banks"},
      {"schema 3 ladder", both(schema(3), add(ladder)), "admitted 27"},
      {"schema 3 filter bank", both(schema(3), add(NodeKind::plain(NodeKindTag::FilterBank))),
       "schema 3 cannot contain schema 4 filter banks"},
      {"schema 4 filter bank", both(schema(4), add(NodeKind::plain(NodeKindTag::FilterBank))), "admitted 27"},
      {"schema 26", schema(26), "admitted 27"},
      {"schema 27", schema(27), "admitted 27"},
      {"schema 46", schema(46), "admitted 46"},
      // Step 1.
      {"binary64 targets at 41 with legacy controls",
       both(schema(41), both(wide_targets(), [](PatchDocument& d) { d.control_precision = ControlPrecision::LegacyF32; })),
       "binary64 targets require schema 41, precise controls, binary64 parameters and signals"},
      {"binary64 targets at 40", both(schema(40), wide_targets()),
       "binary64 targets require schema 41, precise controls, binary64 parameters and signals"},
      {"binary64 targets at 41", both(schema(41), both(add(osc), wide_targets())), "admitted 41"},
      // Step 2.
      {"binary64 map under legacy targets",
       add_node([](PatchNode& n) { n.parameters.precision = Precision::Binary64; }),
       "parameter map precision does not match saved target precision"},
      {"binary32 map under binary64 targets", both(schema(41), both(wide_targets(), add(osc))),
       "parameter map precision does not match saved target precision"},
      // Step 3.
      {"binary64 mappings at 43", both(schema(43), both(wide_graph(), [](PatchDocument& d) { d.mapping_precision = GraphPrecision::Binary64; })),
       "binary64 mappings require schema 44, binary64 signals and parameters"},
      {"macro value 1.5", macro_value(ParameterValue::f32(1.5f)), "mapping scalar precision must match its saved mapping law"},
      {"macro value -0.25", macro_value(ParameterValue::f32(-0.25f)), "mapping scalar precision must match its saved mapping law"},
      {"binary64 macro value", macro_value(ParameterValue::f64(0.5)), "mapping scalar precision must match its saved mapping law"},
      {"cable scale 2e6", cable(ParameterValue::f32(2e6f), ParameterValue::f32(0)), "mapping scalar precision must match its saved mapping law"},
      {"cable offset NaN", cable(ParameterValue::f32(1), ParameterValue::f32(NAN)), "mapping scalar precision must match its saved mapping law"},
      {"binary64 cable scale", cable(ParameterValue::f64(1), ParameterValue::f32(0)), "mapping scalar precision must match its saved mapping law"},
      {"route depth infinite",
       [](PatchDocument& d) { d.macros.push_back(PatchMacro{0, "m", ParameterValue::f32(0.5f), {{{}, ParameterValue::f32(INFINITY)}}}); },
       "mapping scalar precision must match its saved mapping law"},
      {"modulation offset 1e7",
       both(schema(21), [](PatchDocument& d) { d.modulations.push_back(PatchModulation{{}, {}, ParameterValue::f32(1), ParameterValue::f32(1e7f)}); }),
       "mapping scalar precision must match its saved mapping law"},
      {"cable scale 1e6 at its bound", cable(ParameterValue::f32(1e6f), ParameterValue::f32(-1e6f)), "admitted 46"},
      // Step 4.
      {"filter numerics on a filter", both(schema(42), both(wide_graph(), filter_numerics(plain_filter))),
       "binary64 filter numerics require LadderFilter or StateVariableFilter"},
      {"filter numerics on a binary32 ladder", both(schema(42), filter_numerics(ladder)),
       "binary64 filter numerics require binary64 graph and parameter laws"},
      {"filter numerics at 41", both(schema(41), filter_numerics(ladder)), "patch schema predates binary64 resonant filtering"},
      {"filter numerics on a binary64 ladder", both(schema(42), both(wide_graph(), filter_numerics(ladder))), "admitted 42"},
      {"function numerics at 42",
       both(schema(42), add_node([](PatchNode& n) { n.function_numerics = NumericsLaw::Binary64; },
                                 NodeKind::function_generator(2, FunctionGeneratorMode::Gated))),
       "patch schema predates binary64 function generation"},
      {"function numerics on an oscillator",
       both(schema(43), both(wide_graph(), add_node([](PatchNode& n) { n.function_numerics = NumericsLaw::Binary64; }))),
       "binary64 function numerics require FunctionGenerator"},
      {"fm numerics at 45",
       both(schema(45), add_node([](PatchNode& n) { n.fm_numerics = NumericsLaw::Binary64; }, NodeKind::plain(NodeKindTag::FmOperator))),
       "patch schema predates binary64 FM operation"},
      {"fm numerics on a binary32 operator",
       both(schema(46), add_node([](PatchNode& n) { n.fm_numerics = NumericsLaw::Binary64; }, NodeKind::plain(NodeKindTag::FmOperator))),
       "binary64 FM numerics require binary64 graph and parameter laws"},
      {"oscillator precision at 44",
       both(schema(44), oscillator_precision(PhaseLaw::Accurate, OscillatorTuningLaw::Binary64, osc)),
       "patch schema predates binary64 oscillator precision"},
      {"oscillator precision on a wavetable",
       both(schema(45), both(wide_graph(), oscillator_precision(PhaseLaw::Accurate, OscillatorTuningLaw::Binary64, NodeKind::wavetable(0)))),
       "binary64 oscillator precision requires an ordinary Oscillator"},
      {"oscillator precision with legacy phase",
       both(schema(45), both(wide_graph(), oscillator_precision(PhaseLaw::LegacyF32, OscillatorTuningLaw::Binary64, osc))),
       "binary64 oscillator precision requires Accurate phase and binary64 tuning"},
      {"oscillator precision on binary32 graphs",
       both(schema(45), oscillator_precision(PhaseLaw::Accurate, OscillatorTuningLaw::Binary64, osc)),
       "binary64 oscillator precision requires binary64 graph and parameter laws"},
      {"oscillator precision, binary32 graph, legacy tuning",
       both(schema(45), oscillator_precision(PhaseLaw::Accurate, OscillatorTuningLaw::LegacyF32, osc)),
       "binary64 oscillator precision requires Accurate phase and binary64 tuning"},
      {"oscillator precision admitted",
       both(schema(45), both(wide_graph(), oscillator_precision(PhaseLaw::Accurate, OscillatorTuningLaw::Binary64, osc))),
       "admitted 45"},
      // Step 6.
      {"binary64 parameters at 39", both(schema(39), wide_graph()), "schema before 40 cannot contain binary64 parameter semantics"},
      {"binary64 parameters on binary32 signals",
       both(schema(40), [](PatchDocument& d) { d.parameter_precision = GraphPrecision::Binary64; }),
       "binary64 parameter precision requires binary64 graph signals"},
      // Order: each pair of faults reports the earlier step.
      {"steps 1 and 2", both(schema(40), both(wide_targets(), add(osc))),
       "binary64 targets require schema 41, precise controls, binary64 parameters and signals"},
      {"steps 2 and 3",
       both(add_node([](PatchNode& n) { n.parameters.precision = Precision::Binary64; }), macro_value(ParameterValue::f32(2))),
       "parameter map precision does not match saved target precision"},
      {"steps 3 and 4", both(schema(41), both(filter_numerics(ladder), macro_value(ParameterValue::f32(2)))),
       "mapping scalar precision must match its saved mapping law"},
      {"steps 4 and 6", both(schema(41), both(filter_numerics(ladder), [](PatchDocument& d) { d.parameter_precision = GraphPrecision::Binary64; })),
       "patch schema predates binary64 resonant filtering"},
      {"steps 6 and 7", both(schema(20), both(wide_graph(), modulation())),
       "schema before 40 cannot contain binary64 parameter semantics"},
      {"steps 7 and 8", both(schema(1), both(modulation(), [](PatchDocument& d) { d.quality = OversamplingFactor::X4; })),
       "schema before 21 cannot contain parameter modulation routes"},
      {"no nodes skip step 4 but not the gates", both(schema(20), modulation()),
       "schema before 21 cannot contain parameter modulation routes"},
      // A tag past the last kind, named with its node before any step.
      {"kind tag 38", both(add(osc), add(NodeKind::plain(static_cast<NodeKindTag>(kNodeKindCount)))),
       "node 2 has an unknown kind tag 38"},
      {"kind tag 255 beside a step 1 fault",
       both(both(schema(40), wide_targets()), add(NodeKind::plain(static_cast<NodeKindTag>(255)))),
       "node 1 has an unknown kind tag 255"},
      {"the last kind", add(NodeKind::granular(0, 4)), "admitted 46"},
  };
  // Uses EXPECT and not ASSERT, so one wrong row does not hide the rows after it.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.edit), c.expected) << c.what;
}

// Every enumerated field of the document, one row each: a value past its
// last name is refused before any step, naming its owner and the field;
// its last name is not.
TEST(ModularAdmission, EveryEnumeratedFieldOutsideItsNamesIsRefusedNamingIt) {
  using Set = std::function<void(PatchDocument&, unsigned)>;
  // Ties a field to the words the refusal uses for it. owner and field are joined as "<owner> has
  // an unknown <field> <value>", so they must match the message to the letter.
  struct Row {
    const char* owner;
    const char* field;
    // How many values have a name. As they count up from 0, names itself is the first unknown
    // value and names - 1 the last known one.
    unsigned names;
    // Writes the raw number into the field, casting where the type asks for it, so that values
    // without a name can be stored too.
    Set set;
  };
  // The field's node kind, or the oscillator every document below starts with.
  const auto on_node = [](NodeKind kind, std::function<void(PatchNode&, unsigned)> set) -> Set {
    // Replaces the kind of the first node and then lets set change it. Kind and setter are
    // captured by value because the row runs long after this helper has returned.
    return [kind, set](PatchDocument& d, unsigned v) {
      d.nodes[0].kind = kind;
      set(d.nodes[0], v);
    };
  };
  // Takes a pointer to a member, so one helper covers law fields of different enum types. The node
  // stays an oscillator even for filter, function or FM laws, because unknown values are looked
  // for before the check that a law suits its kind.
  const auto law = [&](auto PatchNode::*member) {
    return on_node(NodeKind::oscillator(OscillatorWaveform::Sine), [member](PatchNode& n, unsigned v) {
      // decltype of n.*member is a reference type, and the reference has to be stripped before the
      // number can be cast to the enum itself.
      n.*member = static_cast<std::remove_reference_t<decltype(n.*member)>>(v);
    });
  };
  // Called with three kinds that carry a waveform. The owner text changes with the kind, which is
  // why each of them has its own row.
  const auto waveform = [&](NodeKind kind) {
    return on_node(kind, [](PatchNode& n, unsigned v) { n.kind.waveform = static_cast<OscillatorWaveform>(v); });
  };
  // Several kinds keep their choice in the same mode byte, yet the message calls it "shape" for
  // the lfo and "operation" for math. The number of names depends on the kind as well, so the rows
  // cannot be merged.
  const auto mode = [&](NodeKindTag tag) {
    return on_node(NodeKind::plain(tag), [](PatchNode& n, unsigned v) { n.kind.mode = static_cast<std::uint8_t>(v); });
  };
  // The same idea as law, for fields that sit on the document itself.
  const auto patch = [](auto PatchDocument::*member) -> Set {
    return [member](PatchDocument& d, unsigned v) {
      d.*member = static_cast<std::remove_reference_t<decltype(d.*member)>>(v);
    };
  };
  // Turns monophonic play on before the change, so that the configuration being edited is one the
  // document really uses.
  const auto mono = [](std::function<void(MonoConfig&, unsigned)> set) -> Set {
    return [set](PatchDocument& d, unsigned v) {
      d.play_mode.monophonic = true;
      set(d.play_mode.config, v);
    };
  };
  // The callback returns a reference into the document it is given, so the write lands in that
  // copy. Only the precision tag changes; the number it describes stays valid.
  const auto precision = [](std::function<ParameterValue&(PatchDocument&)> value) -> Set {
    return [value](PatchDocument& d, unsigned v) { value(d).precision = static_cast<Precision>(v); };
  };
  // A remembered linear glide, its bytes edited.
  const auto memory = [](std::function<void(ControlMemory&, unsigned)> set) -> Set {
    // Fills in a configuration before editing it, since option bytes are ignored in a memory that
    // remembers none. A row built on a bare ControlMemory would be admitted and would test
    // nothing.
    return [set](PatchDocument& d, unsigned v) {
      d.control_memory = ControlMemory{};
      d.control_memory->configuration = VoiceConfiguration{kGlideLinear, 30.0f, 40.0f};
      set(*d.control_memory, v);
    };
  };
  constexpr unsigned kFlag = 2;  // 0 or 1
  // A new enumerated field in the document needs a row here. Where the accepted values are not a
  // named enum, the count is given by hand: kPolyphonicLaw + 1 makes that law the last one
  // accepted, and kFlag allows 0 and 1.
  const Row rows[] = {
      {"patch", "control_precision", kNamedValues<ControlPrecision>, patch(&PatchDocument::control_precision)},
      {"patch", "signal_precision", kNamedValues<GraphPrecision>, patch(&PatchDocument::signal_precision)},
      {"patch", "parameter_precision", kNamedValues<GraphPrecision>, patch(&PatchDocument::parameter_precision)},
      {"patch", "target_precision", kNamedValues<GraphPrecision>, patch(&PatchDocument::target_precision)},
      {"patch", "mapping_precision", kNamedValues<GraphPrecision>, patch(&PatchDocument::mapping_precision)},
      {"patch", "voice_envelope_law", kNamedValues<EnvelopeLawSelection>, patch(&PatchDocument::voice_envelope_law)},
      {"patch", "quality", kNamedValues<OversamplingFactor>, patch(&PatchDocument::quality)},
      {"patch", "tuning type", kNamedValues<TuningDocument::Kind>,
       [](PatchDocument& d, unsigned v) { d.tuning.kind = static_cast<TuningDocument::Kind>(v); }},
      {"patch", "play_mode priority", kNamedValues<VoicePriority>, mono([](MonoConfig& c, unsigned v) { c.priority = static_cast<VoicePriority>(v); })},
      {"patch", "play_mode velocity", kNamedValues<VelocityPolicy>, mono([](MonoConfig& c, unsigned v) { c.velocity = static_cast<VelocityPolicy>(v); })},
      {"patch", "play_mode glide_application", kNamedValues<GlideApplication>,
       mono([](MonoConfig& c, unsigned v) { c.glide_application = static_cast<GlideApplication>(v); })},
      {"patch", "play_mode glide type", kNamedValues<GlideLaw::Kind>,
       mono([](MonoConfig& c, unsigned v) { c.glide.kind = static_cast<GlideLaw::Kind>(v); })},
      {"patch", "control_memory mono glide type", kPolyphonicLaw + 1,
       memory([](ControlMemory& m, unsigned v) { m.configuration.glide_law = v; })},
      {"patch", "control_memory mono priority", kNamedValues<VoicePriority>,
       memory([](ControlMemory& m, unsigned v) { m.configuration.note_priority = static_cast<std::uint8_t>(v); })},
      {"patch", "control_memory mono legato", kFlag,
       memory([](ControlMemory& m, unsigned v) { m.configuration.legato = static_cast<std::uint8_t>(v); })},
      {"patch", "control_memory mono velocity", kNamedValues<VelocityPolicy>,
       memory([](ControlMemory& m, unsigned v) { m.configuration.legato_velocity = static_cast<std::uint8_t>(v); })},
      {"patch", "control_memory mono glide_application", kNamedValues<GlideApplication>,
       memory([](ControlMemory& m, unsigned v) { m.configuration.glide_application = static_cast<std::uint8_t>(v); })},
      {"patch", "control_memory linear_glide present", kFlag,
       memory([](ControlMemory& m, unsigned v) { m.linear_present = v; })},
      {"patch", "control_memory exponential_glide present", kFlag,
       memory([](ControlMemory& m, unsigned v) { m.exponential_present = v; })},
      {"tuning interval 1", "type", kNamedValues<ScaleInterval::Kind>,
       [](PatchDocument& d, unsigned v) {
         // Intervals belong to a scale, so the tuning must be one before the bad interval can
         // matter.
         d.tuning.kind = TuningDocument::Kind::Scale;
         // Two intervals with the fault in the second, so the expected "tuning interval 1" can
         // only come from a zero-based index.
         d.tuning.scale.intervals = {ScaleInterval{}, ScaleInterval{}};
         d.tuning.scale.intervals[1].kind = static_cast<ScaleInterval::Kind>(v);
       }},
      {"node 1 (oscillator)", "waveform", kNamedValues<OscillatorWaveform>, waveform(NodeKind::oscillator(OscillatorWaveform::Sine))},
      {"node 1 (sync_oscillator)", "waveform", kNamedValues<OscillatorWaveform>, waveform(NodeKind::sync_oscillator(OscillatorWaveform::Sine))},
      {"node 1 (unison)", "waveform", kNamedValues<OscillatorWaveform>, waveform(NodeKind::unison(OscillatorWaveform::Sine, 2))},
      {"node 1 (comb_resonator)", "mode", kNamedValues<CombResonatorMode>, mode(NodeKindTag::CombResonator)},
      {"node 1 (lfo)", "shape", kNamedValues<LfoShape>, mode(NodeKindTag::Lfo)},
      {"node 1 (filter)", "mode", kNamedValues<FilterMode>, mode(NodeKindTag::Filter)},
      {"node 1 (ladder_filter)", "mode", kNamedValues<LadderMode>, mode(NodeKindTag::LadderFilter)},
      {"node 1 (slew)", "mode", kNamedValues<SlewMode>, mode(NodeKindTag::Slew)},
      {"node 1 (function_generator)", "mode", kNamedValues<FunctionGeneratorMode>, mode(NodeKindTag::FunctionGenerator)},
      {"node 1 (math)", "operation", kNamedValues<MathOperation>, mode(NodeKindTag::Math)},
      {"node 1 (spectral_morph)", "interpolation", kNamedValues<SpectralInterpolation>,
       on_node(NodeKind::spectral_morph(2, 0, SpectralInterpolation::Polar),
               [](PatchNode& n, unsigned v) { n.kind.interpolation = static_cast<SpectralInterpolation>(v); })},
      {"node 1 (oscillator)", "sync_filter", kNamedValues<SyncFilterLaw>,
       on_node(NodeKind::oscillator(OscillatorWaveform::Sine),
               [](PatchNode& n, unsigned v) { n.sync_filter = static_cast<SyncFilterLaw>(v); })},
      {"node 1 (oscillator)", "phase_source_law", kNamedValues<PhaseSourceLaw>, law(&PatchNode::phase_source_law)},
      {"node 1 (oscillator)", "lfo_phase_law", kNamedValues<PhaseLaw>, law(&PatchNode::lfo_phase_law)},
      {"node 1 (oscillator)", "oscillator_phase_law", kNamedValues<PhaseLaw>, law(&PatchNode::oscillator_phase_law)},
      {"node 1 (oscillator)", "oscillator_tuning_law", kNamedValues<OscillatorTuningLaw>, law(&PatchNode::oscillator_tuning_law)},
      {"node 1 (oscillator)", "oscillator_precision", kNamedValues<NumericsLaw>, law(&PatchNode::oscillator_precision)},
      {"node 1 (oscillator)", "envelope_law", kNamedValues<EnvelopeLawSelection>, law(&PatchNode::envelope_law)},
      {"node 1 (oscillator)", "filter_numerics", kNamedValues<NumericsLaw>, law(&PatchNode::filter_numerics)},
      {"node 1 (oscillator)", "function_numerics", kNamedValues<NumericsLaw>, law(&PatchNode::function_numerics)},
      {"node 1 (oscillator)", "fm_numerics", kNamedValues<NumericsLaw>, law(&PatchNode::fm_numerics)},
      {"node 1 (oscillator)", "parameters precision", kNamedValues<Precision>,
       on_node(NodeKind::oscillator(OscillatorWaveform::Sine),
               [](PatchNode& n, unsigned v) { n.parameters.precision = static_cast<Precision>(v); })},
      {"cable 1", "scale precision", kNamedValues<Precision>, precision([](PatchDocument& d) -> ParameterValue& { return d.cables[1].scale; })},
      {"cable 1", "offset precision", kNamedValues<Precision>, precision([](PatchDocument& d) -> ParameterValue& { return d.cables[1].offset; })},
      {"modulation 0", "scale precision", kNamedValues<Precision>,
       precision([](PatchDocument& d) -> ParameterValue& { return d.modulations[0].scale; })},
      {"modulation 0", "offset precision", kNamedValues<Precision>,
       precision([](PatchDocument& d) -> ParameterValue& { return d.modulations[0].offset; })},
      {"macro 5", "value precision", kNamedValues<Precision>, precision([](PatchDocument& d) -> ParameterValue& { return d.macros[0].value; })},
      {"macro 5 route 0", "depth precision", kNamedValues<Precision>,
       precision([](PatchDocument& d) -> ParameterValue& { return d.macros[0].routes[0].depth; })},
      {"sample 7", "edge", kNamedValues<SampleEdge>, [](PatchDocument& d, unsigned v) { d.samples[0].edge = static_cast<SampleEdge>(v); }},
      {"sample 7", "reduction", kNamedValues<SampleReduction>,
       [](PatchDocument& d, unsigned v) { d.samples[0].reduction = static_cast<SampleReduction>(v); }},
  };
  // A document that holds one of each owner and is admitted as it is.
  const auto base = [] {
    // Cables and modulations are named by position, nodes, macros and samples by id. The second
    // cable, macro id 5 and sample id 7 are chosen so that a mix-up of the two schemes shows in
    // the text: the macro sits at index 0 but must be reported as 5.
    PatchDocument d;
    d.nodes.push_back(node(1, NodeKind::oscillator(OscillatorWaveform::Sine)));
    d.cables = {PatchCable{}, PatchCable{}};
    d.modulations = {PatchModulation{}};
    d.macros = {PatchMacro{5, "m", ParameterValue::f32(0.5f), {MacroRoute{}}}};
    SampleAsset sample;
    sample.id = 7;
    d.samples = {sample};
    return d;
  };
  // Everything below changes one field of this document. If the document were refused to begin
  // with, those refusals would prove nothing, so the test stops here.
  ASSERT_EQ(outcome(base()), "admitted 46");
  for (const Row& row : rows) {
    // Ends in a space so that the value can be appended for the exact match, and is also searched
    // for as it stands when the last name is tried.
    const std::string unknown = std::string(row.owner) + " has an unknown " + row.field + " ";
    // Tries the value right after the last name, where an off-by-one limit would show, and two far
    // ones. 255 is the largest that fits the byte-sized fields, so no value wraps round to a known
    // one.
    for (const unsigned v : {row.names, 200u, 255u}) {
      // A fresh copy for each value keeps the faults from piling up, as the first one found is the
      // one reported.
      PatchDocument d = base();
      row.set(d, v);
      EXPECT_EQ(outcome(d), unknown + std::to_string(v)) << row.owner << ' ' << row.field;
    }
    PatchDocument named = base();
    row.set(named, row.names - 1);
    // Checks only that this text is absent, not that the document is admitted. A known value may
    // still break a later step: binary64 targets, for example, are refused here because the laws
    // they require are not set.
    EXPECT_EQ(outcome(named).find(unknown), std::string::npos) << row.owner << ' ' << row.field << " at its last name";
  }
  // A memory that remembers no configuration keeps no option bytes.
  PatchDocument none_remembered = base();
  // Differs from the memory helper above in leaving the configuration at its default. With a
  // remembered glide, the 200 and 7 set below would be refused.
  none_remembered.control_memory = ControlMemory{};
  none_remembered.control_memory->configuration.note_priority = 200;
  none_remembered.control_memory->configuration.legato = 7;
  EXPECT_EQ(outcome(none_remembered), "admitted 46");
  // Before every step: an unknown law beside a step-1 fault is the one named.
  PatchDocument both_faults = base();
  // A fault of step 1 on its own, as binary64 targets need precise controls, signals and
  // parameters that this document lacks. The expected text shows that the unknown law is still
  // found first.
  both_faults.target_precision = GraphPrecision::Binary64;
  both_faults.nodes[0].fm_numerics = static_cast<NumericsLaw>(2);
  EXPECT_EQ(outcome(both_faults), "node 1 (oscillator) has an unknown fm_numerics 2");
}

// The mapping gates' fixed text names no scalar; the refusal says which one
// and what it passed.
TEST(ModularAdmission, AMappingScalarRefusalSaysWhichScalarAndWhatItPassed) {
  // Adds a sound macro before the one under test and a sound route before the depth under test.
  // "macro 7 route 1" therefore shows that macros are named by id and routes by index.
  const auto macro = [](ParameterValue value, ParameterValue depth) -> Edit {
    return [value, depth](PatchDocument& d) {
      d.macros.push_back(PatchMacro{4, "m", ParameterValue::f32(0.5f), {}});
      d.macros.push_back(PatchMacro{7, "m", value, {MacroRoute{{}, ParameterValue::f32(0.1f)}, MacroRoute{{}, depth}}});
    };
  };
  // Puts a default cable in front, so a message that lost count would say "cable 0" where "cable
  // 1" is expected.
  const auto cable = [](ParameterValue scale, ParameterValue offset) -> Edit {
    return [scale, offset](PatchDocument& d) {
      d.cables.push_back(PatchCable{});
      d.cables.push_back(PatchCable{{}, {}, scale, offset});
    };
  };
  const auto modulation = [](ParameterValue scale, ParameterValue offset) -> Edit {
    return [scale, offset](PatchDocument& d) { d.modulations.push_back(PatchModulation{{}, {}, scale, offset}); };
  };
  const auto f32 = [](float v) { return ParameterValue::f32(v); };
  // All rows share one fixed message, so only the detail is listed. It reports the first rule
  // broken: a NaN is called not finite rather than out of range, and a binary64 0.5 is refused for
  // its precision although its size is fine.
  const struct {
    Edit edit;
    const char* detail;
  } cases[] = {
      {cable(f32(1.5e6f), f32(0)), "cable 1 scale 1500000 is beyond 1000000 in magnitude"},
      {cable(f32(-2e6f), f32(0)), "cable 1 scale -2000000 is beyond 1000000 in magnitude"},
      {cable(f32(1), f32(NAN)), "cable 1 offset NaN is not finite"},
      {cable(f32(1), ParameterValue::f64(0.5)), "cable 1 offset is binary64 under legacy_f32 mappings"},
      {modulation(f32(-INFINITY), f32(0)), "modulation 0 scale -inf is not finite"},
      {modulation(f32(1), f32(1e7f)), "modulation 0 offset 10000000 is beyond 1000000 in magnitude"},
      {macro(f32(1.5f), f32(0)), "macro 7 value 1.5 lies outside 0..1"},
      {macro(f32(0.5f), f32(3e6f)), "macro 7 route 1 depth 3000000 is beyond 1000000 in magnitude"},
  };
  for (const auto& c : cases) {
    PatchDocument d;
    c.edit(d);
    const auto refused = d.admit();
    // Has to stop on failure, since error() may be read only when there is no value.
    ASSERT_FALSE(refused.has_value()) << c.detail;
    // Callers that match on the message must see the same words for any scalar, so what differs
    // goes into detail and stays out of the displayed text.
    EXPECT_EQ(refused.error().message, "mapping scalar precision must match its saved mapping law");
    EXPECT_EQ(refused.error().detail, c.detail);
    // The displayed text stays the fixed one.
    EXPECT_EQ(refused.error().display(), "invalid modular patch: mapping scalar precision must match its saved mapping law");
  }
}

// Admitting a document given up to it copies none of it: every list keeps
// its storage. A refused one is left as it was.
TEST(ModularAdmission, AdmissionOfAGivenDocumentCopiesNothing) {
  PatchDocument d;
  // An old version on purpose: it is lifted to 27, so admission really does change the document
  // and still has to keep its storage.
  d.schema_version = 12;
  d.nodes.push_back(node(1, NodeKind::sample_player(3)));
  SampleAsset sample;
  sample.id = 3;
  sample.pcm.assign(48000, 0.25f);
  // Assigning from a braced list copies the sample, so the pointers have to be taken after this
  // line and not from the local variable.
  d.samples = {sample};
  const float* pcm = d.samples[0].pcm.data();
  const PatchNode* nodes = d.nodes.data();
  // The move selects the admission that takes the document over. Comparing data pointers before
  // and after then proves that the 48000 floats and the node list were handed on, as a copy would
  // live at another address.
  auto admitted = std::move(d).admit();
  ASSERT_TRUE(admitted.has_value()) << admitted.error().message;
  EXPECT_EQ(admitted->schema_version, 27u);
  EXPECT_EQ(admitted->samples[0].pcm.data(), pcm);
  EXPECT_EQ(admitted->nodes.data(), nodes);

  // A true copy with its own storage, so its pointer is taken anew below and the admitted document
  // plays no part in what follows.
  PatchDocument refused_document = *admitted;
  refused_document.schema_version = 47;
  const float* kept = refused_document.samples[0].pcm.data();
  // The cast by itself moves nothing; whether the document is emptied is up to admit, and on
  // refusal it has to leave it alone so the caller can correct it and try again.
  const auto refused = std::move(refused_document).admit();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "unsupported schema 47");
  EXPECT_EQ(refused_document.samples[0].pcm.data(), kept);  // NOLINT(bugprone-use-after-move): left as it was
  EXPECT_EQ(refused_document.schema_version, 47u);
}

TEST(ModularAdmission, TheInputIsNeverModified) {
  PatchDocument d;
  d.schema_version = 12;
  d.name = "patch";
  d.nodes.push_back(node(4, NodeKind::oscillator(OscillatorWaveform::Saw)));
  // Called on a plain lvalue, so the result has to be a separate document: its version rises to 27
  // while the input keeps 12.
  const auto admitted = d.admit();
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->schema_version, 27u);
  EXPECT_EQ(d.schema_version, 12u);
  EXPECT_EQ(admitted->name, "patch");
  ASSERT_EQ(admitted->nodes.size(), 1u);
  EXPECT_EQ(admitted->nodes[0].kind, NodeKind::oscillator(OscillatorWaveform::Saw));
  // The prefix is added by display and is not part of the stored message, which is why the other
  // tests compare message without it.
  EXPECT_EQ((PatchAdmissionError{"unsupported schema 0"}).display(), "invalid modular patch: unsupported schema 0");
}

TEST(ModularAdmission, EveryRefusalDisplaysItsFixedText) {
  using E = PatchAdmissionError;
  using T = E::Transport;
  // Parameter id 15 prints as Cutoff with no index, while {188, 2} prints as UnisonPan(2): the
  // second number shows up only for a parameter that has an index.
  const ParameterKey cutoff{3, {15, 0}};
  // Pairs an error with its complete displayed text. The value rows also fix how numbers appear
  // there: no exponent even for 1e-7, the sign of -0 kept, and NaN and the infinities spelled out.
  struct Case {
    E error;
    const char* text;
  } cases[] = {
      {E::of_resource(ResourceAdmissionError::of(ResourceAdmissionError::Kind::LimitExceeded)),
       "synthesis memory budget exceeded"},
      {E::of_resource(ResourceAdmissionError::of(ResourceAdmissionError::Kind::UnadmittedPreparation)),
       "compiled patch and document have not been admitted to this resource pool"},
      {E{"no output node"}, "invalid modular patch: no output node"},
      {E::invalid_parameter(cutoff, 0.1f), "invalid parameter ParameterKey { node: 3, parameter: Cutoff }: 0.1"},
      {E::invalid_parameter(cutoff, 16777216.0f), "invalid parameter ParameterKey { node: 3, parameter: Cutoff }: 16777216"},
      {E::invalid_parameter(cutoff, 1e13f), "invalid parameter ParameterKey { node: 3, parameter: Cutoff }: 10000000000000"},
      {E::invalid_parameter(cutoff, 1e-7f), "invalid parameter ParameterKey { node: 3, parameter: Cutoff }: 0.0000001"},
      {E::invalid_parameter(cutoff, -0.0f), "invalid parameter ParameterKey { node: 3, parameter: Cutoff }: -0"},
      {E::invalid_parameter(cutoff, NAN), "invalid parameter ParameterKey { node: 3, parameter: Cutoff }: NaN"},
      {E::invalid_parameter(cutoff, -INFINITY), "invalid parameter ParameterKey { node: 3, parameter: Cutoff }: -inf"},
      {E::invalid_parameter(ParameterKey{7, {188, 2}}, 0.1),
       "invalid parameter ParameterKey { node: 7, parameter: UnisonPan(2) }: 0.1"},
      {E::invalid_parameter(cutoff, 1e13), "invalid parameter ParameterKey { node: 3, parameter: Cutoff }: 10000000000000"},
      {E::invalid_parameter(cutoff, static_cast<double>(INFINITY)),
       "invalid parameter ParameterKey { node: 3, parameter: Cutoff }: inf"},
      {E::json(JsonWriteError{kIndexedParameterBoundText}), "modular patch JSON: indexed parameter exceeds its bound"},
      {E::invalid_tuning("reference out of range"), "invalid tuning: reference out of range"},
      {E::invalid_spectral("ratio", 4, 17), "invalid spectral ratio at frame 4, partial 17"},
      {E::invalid_spectral_shape("frames differ in length"), "invalid spectral frame shape: frames differ in length"},
      {E::invalid_sampled_source("empty pcm"), "invalid sampled source: empty pcm"},
      {E::source_transport(T::TickOverflow), "source transport tick arithmetic overflow"},
      {E::source_transport(T::EpochBeforeInput), "source transport epoch precedes an aligned input"},
      {E::source_transport(T::FractionalTicks, InternalPhaseTicks{12}),
       "fractional source transport InternalPhaseTicks(12) is unsupported by the whole-frame runtime"},
      {E::source_transport(T::Capacity), "source transport exceeds the whole-frame runtime capacity"},
  };
  // Compares the whole string, so a change of wording, prefix or number format in any row is
  // caught.
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(ModularAdmission, PlainDecimalIsShortestWithoutExponent) {
  // The shortest digits that identify the float, 34028235, padded with zeros to 39 digits.
  // Printing the exact stored value would give other digits in place of those zeros.
  EXPECT_EQ(plain_decimal(3.4028235e38f), "340282350000000000000000000000000000000");
  // 1.5e-45 is rounded to the smallest positive float, about 1.4e-45. One digit is enough to
  // identify it, so the output ends in 1 and not in 15 or 14.
  EXPECT_EQ(plain_decimal(1.5e-45f), "0.000000000000000000000000000000000000000000001");
  EXPECT_EQ(plain_decimal(0.3), "0.3");
  // The type of the argument decides the digits. In float the sum is the same value as 0.3f and
  // prints as 0.3; the double sum on the next line is one step above 0.3 and needs 17 digits.
  // Widening the float first would print its error too.
  EXPECT_EQ(plain_decimal(0.1f + 0.2f), "0.3");
  EXPECT_EQ(plain_decimal(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(plain_decimal(5e-324).size(), 326u);  // "0." and 323 zeros before the 5
}

// Sets the thread's SSE control and status register for one block and puts the old value back on
// leaving it, so a changed rounding or denormal mode cannot leak into later code or other tests.
class MxcsrScope {
 public:
  // The old value is read in the initializer list, which runs before the body writes the new one.
  // The other way round, the destructor would restore the changed mode.
  explicit MxcsrScope(unsigned value) : saved_(_mm_getcsr()) { _mm_setcsr(value); }
  ~MxcsrScope() { _mm_setcsr(saved_); }

 private:
  unsigned saved_;
};

TEST(ModularAdmission, ArithmeticCheckReadsTheCallingThread) {
  // The starting point: under the thread's ordinary mode the check passes, so the refusals below
  // are due to the bits set there.
  EXPECT_TRUE(check_arithmetic(1));
  // Declared out here so the results outlive the blocks and can be examined once the normal mode
  // is back.
  std::expected<void, PatchAdmissionError> flush, status, none;
  {
    // 0x1f80 is the register's default, with exceptions masked and rounding to nearest; 0x8000
    // adds flush-to-zero, which turns tiny results into 0.
    MxcsrScope ftz(0x1f80 | 0x8000);
    flush = check_arithmetic(1);
    // The same mode passes with 0 as the argument, so the check refuses nothing when given 0.
    none = check_arithmetic(0);
  }
  {
    MxcsrScope flags(0x1f80 | 0x20);  // an inexact status flag alone is no fault
    status = check_arithmetic(2);
  }
  ASSERT_FALSE(flush);
  EXPECT_EQ(flush.error().message, "wavetable mixture preparation: UnsupportedArithmetic");
  EXPECT_TRUE(none);
  EXPECT_TRUE(status);
  {
    // 0x40 is denormals-are-zero, which affects inputs where flush-to-zero affects results. It is
    // refused on its own, so both bits have to be examined.
    MxcsrScope daz(0x1f80 | 0x40);
    EXPECT_FALSE(check_arithmetic(1));
  }
  {
    // 0x6000 sets both rounding bits, meaning toward zero. Any comparison of the register has to
    // include these bits but leave out the status flags, which ordinary arithmetic sets as it
    // goes.
    MxcsrScope rounding(0x1f80 | 0x6000);
    EXPECT_FALSE(check_arithmetic(1));
  }
}

}  // namespace
}  // namespace corvina::synth
