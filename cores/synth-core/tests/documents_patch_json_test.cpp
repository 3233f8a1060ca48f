// The patch document JSON: parameter names of every kind, node records and
// kinds, play modes, tunings, the document's members and omission rules.
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>

#include "synth/documents/patch_json.hpp"

namespace corvina::synth {
namespace {

#include "data/parameter_names_golden.inc"

// Gives fill a new compact writer and returns what it wrote. The result of a write is not passed
// on, so callers that care about refusal check it inside fill.
template <typename F>
std::string compact(F&& fill) {
  JsonText out(JsonText::Style::Compact);
  fill(out);
  return out.str();
}

// A document that fails to encode is recorded as a test failure and yields an empty string instead
// of dereferencing the missing bytes.
std::string pretty_text(const PatchDocument& d) {
  const auto bytes = d.to_pretty_json();
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(ParameterNames, EveryCodeMatchesTheGoldenList) {
  std::istringstream golden(kParameterNameGolden);
  int code = 0;
  std::string document, diagnostic;
  int bound = 0;
  int rows = 0;
  // Each row has four fields separated by whitespace: code, document name, diagnostic name and
  // index bound. Extraction stops at the end of the list but also at a malformed field, which is
  // why the rows are counted.
  while (golden >> code >> document >> diagnostic >> bound) {
    const ParameterId id{static_cast<std::uint8_t>(code), 0};
    EXPECT_EQ(id.document_name(), document) << code;
    EXPECT_EQ(id.diagnostic_name(), diagnostic) << code;
    EXPECT_EQ(id.index_bound(), bound) << code;
    EXPECT_EQ(compact([&](JsonText& o) { EXPECT_TRUE(patch_json::write(o, id)); }), "\"" + document + "\"");
    // A bound of 0 marks a kind without an index. For the others the last valid index is one below
    // the bound, and the bound itself is the first to be refused.
    if (bound > 0) {
      const ParameterId last{id.kind, static_cast<std::uint8_t>(bound - 1)};
      const ParameterId beyond{id.kind, static_cast<std::uint8_t>(bound)};
      // The listed name belongs to index 0, and its last two characters are replaced by the bound.
      // Names count from one and indexes from zero, so index 63 of a kind with bound 64 ends in
      // 64.
      EXPECT_EQ(last.document_name(), document.substr(0, document.size() - 2) + std::to_string(bound)) << code;
      JsonText out(JsonText::Style::Compact);
      // The id must be checked before any output, since the next line expects the writer to be
      // untouched.
      EXPECT_FALSE(patch_json::write(out, beyond)) << code;
      EXPECT_EQ(out.str(), "") << "nothing is written for a refused id";
    }
    ++rows;
  }
  // Catches a list that was cut short or stopped parsing early, which the loop alone would pass in
  // silence.
  EXPECT_EQ(rows, 213);
}

TEST(ParameterValues, BareBinary32AndWrappedBinary64) {
  const float nan32 = std::numeric_limits<float>::quiet_NaN();
  const double nan64 = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    ParameterValue value;
    const char* text;
  };
  // A binary32 value is a bare number, while a binary64 value is wrapped in an object that names
  // its precision. NaN becomes null inside the wrapper, so the precision can still be told.
  const Case cases[] = {
      {ParameterValue::f32(1.0f), "1.0"},
      {ParameterValue::f64(0.5), "{\"binary64\":0.5}"},
      {ParameterValue::f32(nan32), "null"},
      {ParameterValue::f64(nan64), "{\"binary64\":null}"},
  };
  for (const Case& c : cases) EXPECT_EQ(compact([&](JsonText& o) { patch_json::write(o, c.value); }), c.text);

  NodeParameters empty32;
  NodeParameters empty64;
  // An empty map still carries its precision: without this setting the result is {}, with it the
  // wrapper appears around the empty object.
  empty64.precision = Precision::Binary64;
  EXPECT_EQ(compact([&](JsonText& o) { EXPECT_TRUE(patch_json::write(o, empty32)); }), "{}");
  EXPECT_EQ(compact([&](JsonText& o) { EXPECT_TRUE(patch_json::write(o, empty64)); }), "{\"binary64\":{}}");
  // Stored order and duplicates are kept; a fixed kind ignores its index byte.
  NodeParameters map;
  // The pairs {15, 9} and {15, 0} both come out as "cutoff", since that kind has no index. The
  // repeated key is written twice in stored order, so the writer neither sorts nor merges.
  map.binary32 = {{{15, 9}, 1000.0f}, {{3, 0}, 0.5f}, {{15, 0}, 2.0f}};
  EXPECT_EQ(compact([&](JsonText& o) { EXPECT_TRUE(patch_json::write(o, map)); }),
            "{\"cutoff\":1000.0,\"level\":0.5,\"cutoff\":2.0}");
  // Three valid entries stand before this one, whose index is beyond its bound; a single bad id
  // makes the write of the whole map fail.
  map.binary32.push_back({{194, 16}, 1.0f});
  JsonText refused(JsonText::Style::Compact);
  EXPECT_FALSE(patch_json::write(refused, map));
}

TEST(NodeKindJson, EveryKindWritesItsTypeAndSettings) {
  using T = NodeKindTag;
  struct Case {
    NodeKind kind;
    const char* text;
  };
  // The number given to with_mode is read according to the kind: 1 means triangle for the LFO,
  // bandpass for the filter, highpass for the ladder filter and exponential for slew. The count
  // given to counted also changes its member name, such as partials, sections, channels or steps.
  // The wavetable bank of 4000000000 does not fit a signed 32-bit integer, so it shows that the
  // number is written as unsigned.
  const Case cases[] = {
      {NodeKind::plain(T::Performance), R"({"type":"performance"})"},
      {NodeKind::oscillator(OscillatorWaveform::Saw), R"({"type":"oscillator","waveform":"saw"})"},
      {NodeKind::sync_oscillator(OscillatorWaveform::Triangle), R"({"type":"sync_oscillator","waveform":"triangle"})"},
      {NodeKind::plain(T::MultiWaveOscillator), R"({"type":"multi_wave_oscillator"})"},
      {NodeKind::plain(T::Wavefolder), R"({"type":"wavefolder"})"},
      {NodeKind::comb_resonator(20, CombResonatorMode::DecayNegative),
       R"({"type":"comb_resonator","minimum_frequency_hz":20,"mode":"decay_negative"})"},
      {NodeKind::unison(OscillatorWaveform::Pulse, 7), R"({"type":"unison","waveform":"pulse","oscillators":7})"},
      {NodeKind::plain(T::FmOperator), R"({"type":"fm_operator"})"},
      {NodeKind::counted(T::Additive, 32), R"({"type":"additive","partials":32})"},
      {NodeKind::wavetable(4000000000u), R"({"type":"wavetable","bank":4000000000})"},
      {NodeKind::with_mode(T::Lfo, 1), R"({"type":"lfo","shape":"triangle"})"},
      {NodeKind::plain(T::Envelope), R"({"type":"envelope"})"},
      {NodeKind::with_mode(T::Filter, 1), R"({"type":"filter","mode":"bandpass"})"},
      {NodeKind::plain(T::StateVariableFilter), R"({"type":"state_variable_filter"})"},
      {NodeKind::with_mode(T::LadderFilter, 1), R"({"type":"ladder_filter","mode":"highpass"})"},
      {NodeKind::plain(T::FilterBank), R"({"type":"filter_bank"})"},
      {NodeKind::plain(T::Mixer), R"({"type":"mixer"})"},
      {NodeKind::plain(T::Vca), R"({"type":"vca"})"},
      {NodeKind::with_mode(T::Math, 6), R"({"type":"math","operation":"clamp"})"},
      {NodeKind::plain(T::Noise), R"({"type":"noise"})"},
      {NodeKind::counted(T::ColoredNoise, 3), R"({"type":"colored_noise","sections":3})"},
      {NodeKind::counted(T::PhysicalNoise, 4), R"({"type":"physical_noise","sections":4})"},
      {NodeKind::plain(T::SampleHold), R"({"type":"sample_hold"})"},
      {NodeKind::counted(T::SampleHoldBank, 5), R"({"type":"sample_hold_bank","channels":5})"},
      {NodeKind::counted(T::TriggerDelay, 6), R"({"type":"trigger_delay","channels":6})"},
      {NodeKind::with_mode(T::Slew, 1), R"({"type":"slew","mode":"exponential"})"},
      {NodeKind::plain(T::StepSequencer), R"({"type":"step_sequencer"})"},
      {NodeKind::plain(T::MusicalClock), R"({"type":"musical_clock"})"},
      {NodeKind::counted(T::SequentialSwitch, 8), R"({"type":"sequential_switch","channels":8})"},
      {NodeKind::counted(T::ControlSequencer, 16), R"({"type":"control_sequencer","steps":16})"},
      {NodeKind::plain(T::UnitDelay), R"({"type":"unit_delay"})"},
      {NodeKind::plain(T::Constant), R"({"type":"constant"})"},
      {NodeKind::plain(T::Output), R"({"type":"output"})"},
      {NodeKind::plain(T::ContourEnvelope), R"({"type":"contour_envelope"})"},
      {NodeKind::function_generator(9, FunctionGeneratorMode::Gated),
       R"({"type":"function_generator","segments":9,"mode":"gated"})"},
      {NodeKind::spectral_morph(12, 3, SpectralInterpolation::Cartesian),
       R"({"type":"spectral_morph","partials":12,"bank":3,"interpolation":"cartesian"})"},
      {NodeKind::sample_player(2), R"({"type":"sample_player","sample":2})"},
      {NodeKind::granular(1, 24), R"({"type":"granular","sample":1,"grains":24})"},
  };
  // Ties the table to the number of kinds, so a new kind does not compile until a row is added for
  // it. Only the count is checked; a row repeated in place of another would get through.
  static_assert(std::size(cases) == kNodeKindCount);
  for (const Case& c : cases) EXPECT_EQ(compact([&](JsonText& o) { patch_json::write(o, c.kind); }), c.text);
  // Every other value of the enumerated settings.
  EXPECT_EQ(patch_json::text(MathOperation::Minimum), "minimum");
  // These complete the settings for which the table shows just one value, calling the name lookup
  // directly instead of building another node.
  EXPECT_EQ(patch_json::text(CombResonatorMode::DecayPositive), "decay_positive");
  EXPECT_EQ(patch_json::text(FilterMode::Highpass), "highpass");
  EXPECT_EQ(patch_json::text(FunctionGeneratorMode::OneShot), "one_shot");
}

TEST(PatchNodeJson, MembersAndTheirOmission) {
  PatchNode plain;
  plain.id = 3;
  plain.kind = NodeKind::oscillator(OscillatorWaveform::Sine);
  // Kind 3 is "level". None of the optional laws is set on this node, so the text holds the id,
  // the kind and the parameters and nothing else.
  plain.parameters.binary32 = {{{3, 0}, 1.0f}};
  JsonText out(JsonText::Style::Pretty);
  ASSERT_TRUE(patch_json::write(out, plain));
  EXPECT_EQ(out.str(),
            "{\n  \"id\": 3,\n  \"kind\": {\n    \"type\": \"oscillator\",\n    \"waveform\": \"sine\"\n  },\n"
            "  \"parameters\": {\n    \"level\": 1.0\n  }\n}");

  // Copying keeps the id and the oscillator kind, so what is new in the second text comes from the
  // assignments below.
  PatchNode every = plain;
  // Replaces the copied map with an empty one and marks it Binary64. The parameters member is
  // written even when it has no entries, here as the wrapper around an empty object.
  every.parameters = {};
  every.parameters.precision = Precision::Binary64;
  // Zero is a real identity: the member appears because a value was assigned, not because it
  // differs from zero.
  every.stochastic_identity = 0;
  every.sync_filter = SyncFilterLaw::Cubic;
  every.phase_source_law = PhaseSourceLaw::Moment20;
  every.lfo_phase_law = PhaseLaw::Accurate;
  every.oscillator_phase_law = PhaseLaw::Accurate;
  every.oscillator_tuning_law = OscillatorTuningLaw::Binary64;
  every.oscillator_precision = NumericsLaw::Binary64;
  every.envelope_law = EnvelopeLawSelection::Accurate;
  every.filter_numerics = NumericsLaw::Binary64;
  every.function_numerics = NumericsLaw::Binary64;
  every.fm_numerics = NumericsLaw::Binary64;
  // Fixes the order of the members as well as their names: the identity and the laws stand between
  // the kind and the parameters, whatever order they were assigned in.
  EXPECT_EQ(compact([&](JsonText& o) { EXPECT_TRUE(patch_json::write(o, every)); }),
            R"({"id":3,"kind":{"type":"oscillator","waveform":"sine"},"stochastic_identity":0,"sync_filter":"cubic",)"
            R"("phase_source_law":"moment20","lfo_phase_law":"accurate","oscillator_phase_law":"accurate",)"
            R"("oscillator_tuning_law":"binary64","oscillator_precision":"binary64","envelope_law":"accurate",)"
            R"("filter_numerics":"binary64","function_numerics":"binary64","fm_numerics":"binary64",)"
            R"("parameters":{"binary64":{}}})");
}

TEST(PlayModeJson, ModesAndGlides) {
  MonoConfig mono;
  mono.priority = VoicePriority::HighestKey;
  mono.legato = true;
  mono.velocity = VelocityPolicy::FollowNote;
  mono.glide_application = GlideApplication::OverlapOnly;
  // The first field selects monophonic play. The glide law was left alone, so it is written as
  // type "off" without any rates.
  PlayMode mode{true, mono};
  EXPECT_EQ(compact([&](JsonText& o) { patch_json::write(o, mode); }),
            R"({"type":"monophonic","config":{"priority":"highest_key","legato":true,"velocity":"follow_note",)"
            R"("glide_application":"overlap_only","glide":{"type":"off"}}})");
  // A polyphonic mode leaves out the config member altogether, although the default object still
  // has a mono configuration in memory.
  EXPECT_EQ(compact([&](JsonText& o) { patch_json::write(o, PlayMode{}); }), R"({"type":"polyphonic"})");
  struct Case {
    GlideLaw glide;
    const char* text;
  };
  // The same two numbers get their names and units from the glide kind: semitones per second when
  // linear, milliseconds when exponential. An infinite time has no JSON number and becomes null,
  // while the finite fall beside it is written as usual.
  const Case cases[] = {
      {{GlideLaw::Kind::Linear, 24.0f, 36.0f},
       R"({"type":"linear","rise_semitones_per_second":24.0,"fall_semitones_per_second":36.0})"},
      {{GlideLaw::Kind::Exponential, 120.0f, 250.0f}, R"({"type":"exponential","rise_ms":120.0,"fall_ms":250.0})"},
      {{GlideLaw::Kind::Exponential, std::numeric_limits<float>::infinity(), 1.0f},
       R"({"type":"exponential","rise_ms":null,"fall_ms":1.0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(compact([&](JsonText& o) { patch_json::write(o, c.glide); }), c.text);
  EXPECT_EQ(patch_json::text(VoicePriority::LowestKey), "lowest_key");
  EXPECT_EQ(patch_json::text(VelocityPolicy::KeepInitial), "keep_initial");
  EXPECT_EQ(patch_json::text(GlideApplication::Always), "always");
}

TEST(TuningJson, ScalesAndKeyFrequencies) {
  TuningDocument scale;
  scale.kind = TuningDocument::Kind::Scale;
  scale.scale.name = "just";
  // The first field after the kind is the cents value and the last two are the ratio. A ratio
  // writes only its numerator and denominator, so the 0.0 in front of them does not appear; a
  // cents interval writes only its value.
  scale.scale.intervals = {{ScaleInterval::Kind::Ratio, 0.0, 3, 2}, {ScaleInterval::Kind::Cents, 100.0}};
  scale.mapping.formal_octave = -1;
  // The degree without a value is written as null rather than skipped, which keeps -2 at its third
  // position. Degrees and the formal octave may be negative.
  scale.mapping.degrees = {0, std::nullopt, -2};
  JsonText out(JsonText::Style::Pretty);
  patch_json::write(out, scale.scale.intervals[0]);
  EXPECT_EQ(out.str(), "{\n  \"type\": \"ratio\",\n  \"numerator\": 3,\n  \"denominator\": 2\n}");
  // The mapping was given an octave and degrees alone, so the key range 0 to 127, middle key 60
  // and reference key 69 at 440 Hz are its defaults, which are written out even when untouched.
  EXPECT_EQ(compact([&](JsonText& o) { patch_json::write(o, scale); }),
            R"({"type":"scale","scale":{"name":"just","intervals":[{"type":"ratio","numerator":3,"denominator":2},)"
            R"({"type":"cents","value":100.0}]},"mapping":{"first_key":0,"last_key":127,"middle_key":60,)"
            R"("reference_key":69,"reference_hz":440.0,"formal_octave":-1,"degrees":[0,null,-2]}})");

  TuningDocument keys;
  keys.kind = TuningDocument::Kind::KeyFrequencies;
  keys.name = "table";
  keys.reference_key = 60;
  // A key without a frequency and a key holding NaN both come out as null, so the text does not
  // distinguish them. The array keeps its four entries, and 300.0 stays in fourth place.
  keys.frequencies_hz = {261.625, std::nullopt, std::numeric_limits<double>::quiet_NaN(), 300.0};
  EXPECT_EQ(compact([&](JsonText& o) { patch_json::write(o, keys); }),
            R"({"type":"key_frequencies","name":"table","reference_key":60,"frequencies_hz":[261.625,null,null,300.0]})");

  TuningDocument empty;
  empty.kind = TuningDocument::Kind::Scale;
  // Within a scale nothing is omitted: an empty name and an empty interval list are still written.
  EXPECT_EQ(compact([&](JsonText& o) { patch_json::write(o, empty.scale); }), R"({"name":"","intervals":[]})");
  EXPECT_EQ(compact([&](JsonText& o) { patch_json::write(o, TuningDocument{}); }), R"({"type":"equal_temperament"})");
}

// The shared starting point of the document tests. Apart from the version, name and output it has
// default values, so a test can trace further changes in the text to what it set itself.
PatchDocument minimal_patch() {
  PatchDocument d;
  d.schema_version = 30;
  d.name = "Tone";
  d.output = 1;
  return d;
}

TEST(PatchDocumentJson, TheDefaultDocumentWritesOnlyTheAlwaysMembers) {
  // Nodes, cables, macros and wavetables are written even when empty. Modulations, tuning,
  // samples, spectra and the precision settings are missing, because they are left out while they
  // hold their defaults. Moving a member between these two groups changes the text of existing
  // documents.
  EXPECT_EQ(pretty_text(minimal_patch()),
            "{\n"
            "  \"schema_version\": 30,\n"
            "  \"name\": \"Tone\",\n"
            "  \"nodes\": [],\n"
            "  \"cables\": [],\n"
            "  \"output\": 1,\n"
            "  \"voice\": {\n"
            "    \"envelope\": {\n"
            "      \"attack_ms\": 5.0,\n"
            "      \"decay_ms\": 150.0,\n"
            "      \"sustain\": 0.7,\n"
            "      \"release_ms\": 250.0\n"
            "    },\n"
            "    \"velocity_amount\": 1.0,\n"
            "    \"gain\": 0.5\n"
            "  },\n"
            "  \"macros\": [],\n"
            "  \"quality\": \"x1\",\n"
            "  \"wavetables\": []\n"
            "}");
}

TEST(PatchDocumentJson, EveryOptionalMemberInItsPlace) {
  PatchDocument d = minimal_patch();
  d.control_precision = ControlPrecision::Precise;
  d.signal_precision = GraphPrecision::Binary64;
  d.parameter_precision = GraphPrecision::Binary64;
  d.target_precision = GraphPrecision::Binary64;
  d.mapping_precision = GraphPrecision::Binary64;
  // The first pair is the source node and port, the second the destination. Both values are
  // binary64, so each gets its wrapper, and the offset keeps the sign of negative zero.
  d.cables = {{{1, 0}, {2, 1}, ParameterValue::f64(2.0), ParameterValue::f64(-0.0)}};
  d.modulations = {{{1, 0}, {2, {15, 0}}, ParameterValue::f32(0.5f), ParameterValue::f32(0.0f)}};
  d.voice_envelope_law = EnvelopeLawSelection::Accurate;
  // Only the flag is set, so the expected config shows the defaults of a monophonic voice:
  // last-note priority, legato on, initial velocity kept and glide on overlap only.
  d.play_mode.monophonic = true;
  // The route points at kind 171 with index 63, which appears as "partial_ratio_64" because names
  // count from one.
  d.macros = {{9, "m", ParameterValue::f32(0.25f), {{{2, {171, 63}}, ParameterValue::f32(1.0f)}}}};
  d.quality = OversamplingFactor::X4;
  d.wavetables = {{5, {{0.0f, 1.0f}}}};
  d.tuning.kind = TuningDocument::Kind::KeyFrequencies;
  // Negative zero equals zero in a plain comparison, yet it counts as set here: the whole
  // tuning_controls member appears, with its other fields at their defaults.
  d.tuning_controls.transpose_semitones = -0.0f;
  // An assigned but empty memory is written as {}, whereas an unassigned one is left out, so the
  // text keeps the two apart.
  d.control_memory = ControlMemory{};
  d.spectra = {{6, {{{2.0f, 0.5f, 0.0f}}}}};
  SampleAsset sample;
  sample.id = 7;
  sample.pcm = {0.5f};
  // Sample rate, root frequency and channel count are left at 48000, 440.0 and 1, and the expected
  // text includes them all the same.
  sample.edge = SampleEdge::Periodic;
  sample.reduction = SampleReduction::BalancedF64;
  d.samples = {sample};
  JsonText out(JsonText::Style::Compact);
  const auto bytes = d.to_pretty_json();
  ASSERT_TRUE(bytes);
  std::string text(bytes->begin(), bytes->end());
  // Collapse the pretty layout to compare against one compact line.
  std::string flat;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A quote switches between inside and outside a string unless a backslash stands before it.
    // The state has to be updated before the next test, so that spaces within strings are kept and
    // only the layout is dropped: "id": 9 becomes "id":9.
    if (c == '"' && (i == 0 || text[i - 1] != '\\')) in_string = !in_string;
    if (!in_string && (c == '\n' || c == ' ')) continue;
    flat.push_back(c);
  }
  // The raw string pieces join into one line, so this also fixes the order of members: precisions
  // come before the name, modulations between the cables and the output, and samples at the end.
  EXPECT_EQ(flat,
            R"({"schema_version":30,"control_precision":"precise","signal_precision":"binary64",)"
            R"("parameter_precision":"binary64","target_precision":"binary64","mapping_precision":"binary64",)"
            R"("name":"Tone","nodes":[],"cables":[{"from":{"node":1,"port":0},"to":{"node":2,"port":1},)"
            R"("scale":{"binary64":2.0},"offset":{"binary64":-0.0}}],"modulations":[{"from":{"node":1,"port":0},)"
            R"("target":{"node":2,"parameter":"cutoff"},"scale":0.5,"offset":0.0}],"output":1,)"
            R"("voice":{"envelope":{"attack_ms":5.0,"decay_ms":150.0,"sustain":0.7,"release_ms":250.0},)"
            R"("velocity_amount":1.0,"gain":0.5},"voice_envelope_law":"accurate",)"
            R"("play_mode":{"type":"monophonic","config":{"priority":"last","legato":true,"velocity":"keep_initial",)"
            R"("glide_application":"overlap_only","glide":{"type":"off"}}},)"
            R"("macros":[{"id":9,"name":"m","value":0.25,"routes":[{"target":{"node":2,"parameter":"partial_ratio_64"},)"
            R"("depth":1.0}]}],"quality":"x4","wavetables":[{"id":5,"frames":[[0.0,1.0]]}],)"
            R"("tuning":{"type":"key_frequencies","name":"","reference_key":69,"frequencies_hz":[]},)"
            R"("tuning_controls":{"transpose_semitones":-0.0,"fine_cents":0.0,"reference_hz":null},)"
            R"("control_memory":{},"spectra":[{"id":6,"frames":[[{"ratio":2.0,"level":0.5,"phase":0.0}]]}],)"
            R"("samples":[{"id":7,"sample_rate":48000,"root_frequency":440.0,"channels":1,"pcm":[0.5],)"
            R"("edge":"periodic","reduction":"balanced_f64"}]})");
}

TEST(PatchDocumentJson, ControlMemoryAndSampleOmissions) {
  ControlMemory memory;
  // The remembered configuration is written under "mono" and uses the same member names as the
  // config of a monophonic play mode.
  memory.configuration = VoiceConfiguration::defaults();
  // Each pair of rates has its own present flag, separate from the values. Set the flag together
  // with the rates, as the parts of a memory are optional one by one and an empty memory writes
  // none of them.
  memory.linear_present = 1;
  memory.linear_rise = 12.0f;
  memory.linear_fall = 6.0f;
  memory.exponential_present = 1;
  memory.exponential_rise = 80.0f;
  memory.exponential_fall = 90.0f;
  memory.reference_present = true;
  memory.reference_hz = 432.0;
  EXPECT_EQ(compact([&](JsonText& o) { patch_json::write(o, memory); }),
            R"({"mono":{"priority":"last","legato":true,"velocity":"keep_initial","glide_application":"overlap_only",)"
            R"("glide":{"type":"off"}},"linear_glide":{"rise_semitones_per_second":12.0,"fall_semitones_per_second":6.0},)"
            R"("exponential_glide":{"rise_ms":80.0,"fall_ms":90.0},"reference_hz":432.0})");
  // A default sample has no reduction member, while the edge is written even at its default of
  // "clamp". The earlier document test shows reduction appearing once it is set to another value.
  SampleAsset ordered;
  EXPECT_EQ(compact([&](JsonText& o) { patch_json::write(o, ordered); }),
            R"({"id":0,"sample_rate":48000,"root_frequency":440.0,"channels":1,"pcm":[],"edge":"clamp"})");
  TuningControls reference;
  // Assigning a reference is enough to count as set, even at 440.0, the same pitch the default key
  // mapping uses.
  reference.reference_hz = 440.0;
  EXPECT_TRUE(reference.any_set());
  EXPECT_FALSE(TuningControls{}.any_set());
}

TEST(PatchDocumentJson, AnIndexBeyondItsBoundFailsTheWholeDocument) {
  struct Case {
    const char* where;
    // A plain function pointer is enough because the lambdas in the table capture nothing; each
    // receives the document it is to change.
    void (*spoil)(PatchDocument&);
  };
  // Covers three places where a parameter id is stored: a macro route, a modulation target and a
  // node's binary64 map. Each case adds one index that is too high, for example index 64 on kind
  // 191.
  const Case cases[] = {
      {"macro route", [](PatchDocument& d) { d.macros = {{1, "m", {}, {{{1, {191, 64}}, {}}}}}; }},
      {"modulation", [](PatchDocument& d) { d.modulations = {{{1, 0}, {1, {194, 16}}, {}, {}}}; }},
      {"node parameters", [](PatchDocument& d) {
         PatchNode n;
         n.parameters.precision = Precision::Binary64;
         n.parameters.binary64 = {{{206, 32}, 1.0}};
         d.nodes = {n};
       }},
  };
  for (const Case& c : cases) {
    // Every case starts from a new valid document, so the change it makes is the sole reason for
    // the refusal.
    PatchDocument d = minimal_patch();
    c.spoil(d);
    const auto bytes = d.to_pretty_json();
    // Stops the test if bytes were produced, since the next line reads the error, which exists
    // only when encoding failed.
    ASSERT_FALSE(bytes) << c.where;
    EXPECT_EQ(bytes.error().text(), "indexed parameter exceeds its bound") << c.where;
  }
}

}  // namespace
}  // namespace corvina::synth
