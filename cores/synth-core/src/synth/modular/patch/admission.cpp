// Admission of a patch document: the precision steps, the mapping gates, the
// node numerics, the schema feature gates and the version step, in that
// order; the first refusal ends it.
#include <bit>
#include <charconv>
#include <cmath>
#include <functional>
#include <initializer_list>

#include "dsp/numerics/float_environment.hpp"
#include "sync/text.hpp"
#include "synth/modular/patch/patch_bounds.hpp"
#include "synth/modular/patch/patch_document.hpp"

namespace corvina::synth {

namespace {

// Turns scientific digits into plain decimal text by moving the point. For 1234.5 the digits are
// 12345 with exponent 3, so the point falls after four digits. Non-finite values return first
// because they have no digits or exponent to parse.
template <typename T>
std::string plain(T value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come in scientific form ("-d.ddde+XX");
  // they are placed around the decimal point without rounding again (fixed
  // notation would print large integers exactly, not shortest).
  char text[64];
  // Without a precision argument to_chars gives the shortest digits that read back to the same
  // value. The longest binary64 results take 24 characters, such as -2.2250738585072014e-308, so
  // the buffer cannot run out and the error code needs no test.
  const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  const std::string_view sci(text, written.ptr);
  const std::size_t e = sci.find('e');
  std::string out;
  std::string digits;
  for (const char c : sci.substr(0, e)) {
    // The sign goes straight to the output, because digits must hold only digits for its length to
    // place the point. Negative zero therefore prints as -0.
    if (c == '-') out.push_back('-');
    else if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars accepts a leading minus but not a plus, so the plus is stepped over. A minus is
  // left in place to be parsed as part of the exponent.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  const long point = 1L + exponent;  // digits before the decimal point
  const long count = static_cast<long>(digits.size());
  // The value is below 1, so zeros go between the point and the first digit. For 0.00125 the
  // digits are 125 and point is -2, which gives 0. followed by 00 and 125.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    // A whole number: the digits are padded with zeros up to the point and no point is written.
    // 1e20 has one digit and point 21, so twenty zeros follow the 1.
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

// Every factory below starts here and then fills only the payload its kind needs. The other fields
// keep their defaults, and display reads only those that belong to the kind.
PatchAdmissionError with(PatchAdmissionError::Kind kind, std::string message = {}) {
  PatchAdmissionError e{std::move(message)};
  e.kind = kind;
  return e;
}

}  // namespace

// The two overloads keep the value in its own width. A binary32 0.1 prints as 0.1, while the same
// value widened to binary64 first would print as 0.10000000149011612.
std::string plain_decimal(float value) { return plain(value); }
std::string plain_decimal(double value) { return plain(value); }

PatchAdmissionError PatchAdmissionError::of_resource(ResourceAdmissionError resource) {
  auto e = with(Kind::Resource);
  e.resource = resource;
  return e;
}
// The value stays in the field of its own width, and the kind tells display which of the two to
// print. Setting one without the other would print an unrelated number.
PatchAdmissionError PatchAdmissionError::invalid_parameter(ParameterKey key, float value) {
  auto e = with(Kind::InvalidParameterF32);
  e.key = key;
  e.binary32 = value;
  return e;
}
PatchAdmissionError PatchAdmissionError::invalid_parameter(ParameterKey key, double value) {
  auto e = with(Kind::InvalidParameterF64);
  e.key = key;
  e.binary64 = value;
  return e;
}
PatchAdmissionError PatchAdmissionError::json(const JsonWriteError& error) { return with(Kind::Json, error.text()); }
PatchAdmissionError PatchAdmissionError::invalid_tuning(std::string message) {
  return with(Kind::InvalidTuning, std::move(message));
}
// The message holds only the name of the faulty quantity, and display puts it into a sentence with
// the frame and partial.
PatchAdmissionError PatchAdmissionError::invalid_spectral(std::string what, std::uint64_t frame,
                                                          std::uint64_t partial) {
  auto e = with(Kind::InvalidSpectral, std::move(what));
  e.spectral_at = std::pair{frame, partial};
  return e;
}
// Shares its kind with invalid_spectral but leaves spectral_at empty. display takes that absence
// as the sign of a shape error, so no position may be set here.
PatchAdmissionError PatchAdmissionError::invalid_spectral_shape(std::string message) {
  return with(Kind::InvalidSpectral, std::move(message));
}
PatchAdmissionError PatchAdmissionError::invalid_sampled_source(std::string message) {
  return with(Kind::InvalidSampledSource, std::move(message));
}
PatchAdmissionError PatchAdmissionError::source_transport(Transport transport, InternalPhaseTicks ticks) {
  auto e = with(Kind::SourceTransport);
  e.transport = transport;
  e.ticks = ticks;
  return e;
}

std::string PatchAdmissionError::display() const {
  switch (kind) {
    case Kind::Resource: return resource.text();
    case Kind::Invalid: return sync::fill("invalid modular patch: {}", message);
    case Kind::InvalidParameterF32: return sync::fill("invalid parameter {}: {}", key.debug(), plain(binary32));
    case Kind::InvalidParameterF64: return sync::fill("invalid parameter {}: {}", key.debug(), plain(binary64));
    case Kind::Json: return sync::fill("modular patch JSON: {}", message);
    case Kind::InvalidTuning: return sync::fill("invalid tuning: {}", message);
    case Kind::InvalidSpectral:
      if (!spectral_at) return sync::fill("invalid spectral frame shape: {}", message);
      return sync::fill("invalid spectral {} at frame {}, partial {}", message, spectral_at->first, spectral_at->second);
    case Kind::InvalidSampledSource: return sync::fill("invalid sampled source: {}", message);
    case Kind::SourceTransport:
      switch (transport) {
        case Transport::TickOverflow: return "source transport tick arithmetic overflow";
        case Transport::EpochBeforeInput: return "source transport epoch precedes an aligned input";
        case Transport::FractionalTicks:
          return sync::fill("fractional source transport {} is unsupported by the whole-frame runtime",
                            debug_form(ticks));
        case Transport::Capacity: return "source transport exceeds the whole-frame runtime capacity";
      }
  }
  // Reached only when kind or transport matches no case above. The caller then gets an empty
  // string.
  return {};
}

// The bits are compared instead of the values, so negative zero counts as set although it equals
// zero. A document that stores -0 as its transpose therefore needs the schema that introduced
// tuning.
bool TuningControls::any_set() const noexcept {
  return std::bit_cast<std::uint32_t>(transpose_semitones) != 0 || std::bit_cast<std::uint32_t>(fine_cents) != 0 ||
         reference_hz.has_value();
}

// Packs the settings into plain codes that from can unpack. The numbers are the enumerators' own
// values, so reordering one of those enums changes what a stored configuration means.
VoiceConfiguration MonoConfig::voice_configuration() const noexcept {
  VoiceConfiguration c;
  c.glide_law = static_cast<std::uint32_t>(glide.kind);
  c.rise = glide.rise;
  c.fall = glide.fall;
  c.legato = legato ? 1 : 0;
  c.legato_velocity = static_cast<std::uint8_t>(velocity);
  c.glide_application = static_cast<std::uint8_t>(glide_application);
  c.note_priority = static_cast<std::uint8_t>(priority);
  return c;
}

// Accepts codes from outside the enums to differing degrees. A glide law above 2 becomes kind 0,
// and the velocity and glide application keep only their lowest bit, so 3 reads as 1. The note
// priority is cast as it stands and must already be a named code.
MonoConfig MonoConfig::from(const VoiceConfiguration& c) noexcept {
  MonoConfig m;
  m.priority = static_cast<VoicePriority>(c.note_priority);
  m.legato = c.legato != 0;
  m.velocity = static_cast<VelocityPolicy>(c.legato_velocity & 1);
  m.glide_application = static_cast<GlideApplication>(c.glide_application & 1);
  m.glide = {static_cast<GlideLaw::Kind>(c.glide_law <= 2 ? c.glide_law : 0), c.rise, c.fall};
  return m;
}

namespace {

using Message = std::optional<std::string>;

bool has_kind(const PatchDocument& d, NodeKindTag tag) {
  for (const PatchNode& n : d.nodes)
    if (n.kind.tag == tag) return true;
  return false;
}

bool any_node(const PatchDocument& d, const std::function<bool(const PatchNode&)>& test) {
  for (const PatchNode& n : d.nodes)
    if (test(n)) return true;
  return false;
}

// Both ends of the range are included. Both maps are searched whatever precision the parameters
// declare, so an entry in either one counts.
bool has_parameter_kind(const NodeParameters& p, std::uint8_t lo, std::uint8_t hi) {
  for (const auto& [id, v] : p.binary32)
    if (id.kind >= lo && id.kind <= hi) return true;
  for (const auto& [id, v] : p.binary64)
    if (id.kind >= lo && id.kind <= hi) return true;
  return false;
}

// Returns null when no node has the id. Cables may name such an id at this stage, so callers must
// test the result.
const PatchNode* node_by_id(const PatchDocument& d, NodeId id) {
  for (const PatchNode& n : d.nodes)
    if (n.id == id) return &n;
  return nullptr;
}

// Three things count as contour use: a contour node, a parameter kind from 174 to 184 on any node,
// or a cable into port 4 or higher of an Additive node. A cable to port 3 of the same node still
// passes in older schemas. A cable whose target does not exist is ignored here.
bool contour_item(const PatchDocument& d) {
  for (const PatchNode& n : d.nodes)
    if (n.kind.tag == NodeKindTag::ContourEnvelope || has_parameter_kind(n.parameters, 174, 184)) return true;
  for (const PatchCable& c : d.cables) {
    if (c.to.port < 4) continue;
    const PatchNode* target = node_by_id(d, c.to.node);
    if (target && target->kind.tag == NodeKindTag::Additive) return true;
  }
  return false;
}

// One feature with the first schema that may contain it. The test returns true when the document
// uses the feature, whatever its schema, and schema_features does the version comparison.
struct FeatureGate {
  std::uint32_t schema;
  bool (*refused)(const PatchDocument&);
  const char* feature;
};

// Highest schema first: a document using two gated features reports the newer.
const FeatureGate kFeatureGates[] = {
    {39, [](const PatchDocument& d) { return d.signal_precision == GraphPrecision::Binary64; },
     "binary64 graph signal semantics"},
    {38, [](const PatchDocument& d) {
       return any_node(d, [](const PatchNode& n) { return n.oscillator_tuning_law == OscillatorTuningLaw::Binary64; });
     }, "binary64 oscillator tuning semantics"},
    {37, [](const PatchDocument& d) {
       return any_node(d, [](const PatchNode& n) { return n.oscillator_phase_law == PhaseLaw::Accurate; });
     }, "accurate oscillator phase semantics"},
    {36, [](const PatchDocument& d) {
       // The voice envelope is stored on the document and not on a node, so both places must be
       // tested.
       return d.voice_envelope_law == EnvelopeLawSelection::Accurate ||
              any_node(d, [](const PatchNode& n) { return n.envelope_law == EnvelopeLawSelection::Accurate; });
     }, "accurate ADSR envelope semantics"},
    {35, [](const PatchDocument& d) {
       return any_node(d, [](const PatchNode& n) { return n.lfo_phase_law == PhaseLaw::Accurate; });
     }, "accurate LFO phase semantics"},
    {34, [](const PatchDocument& d) { return d.control_memory.has_value(); }, "global control memory"},
    {33, [](const PatchDocument& d) {
       return any_node(d, [](const PatchNode& n) { return n.phase_source_law == PhaseSourceLaw::Moment20; });
     }, "moment-source semantics"},
    {32, [](const PatchDocument& d) {
       // Moment20 also satisfies this test, but its own gate at 33 stands higher in the table. A
       // schema 31 document with a Moment20 node is therefore refused with the moment-source text.
       return any_node(d, [](const PatchNode& n) { return n.phase_source_law != PhaseSourceLaw::LegacyPoint; });
     }, "phase-source reconstruction semantics"},
    {31, [](const PatchDocument& d) {
       return any_node(d, [](const PatchNode& n) { return n.sync_filter.has_value(); });
     }, "source-filter semantics"},
    {30, [](const PatchDocument& d) {
       for (const SampleAsset& s : d.samples)
         if (s.reduction == SampleReduction::BalancedF64) return true;
       return false;
     }, "balanced sample-reduction semantics"},
    {29, [](const PatchDocument& d) {
       // Macro ids 0 to 7 are valid in every schema, and only id 8 and above needs this one.
       for (const PatchMacro& m : d.macros)
         if (m.id >= 8) return true;
       return false;
     }, "wide macro identities"},
    {28, [](const PatchDocument& d) {
       return any_node(d, [](const PatchNode& n) { return n.stochastic_identity.has_value(); });
     }, "stochastic-origin semantics"},
    {27, [](const PatchDocument& d) { return has_kind(d, NodeKindTag::CombResonator); }, "comb-resonator semantics"},
    {26, [](const PatchDocument& d) { return d.control_precision == ControlPrecision::Precise; },
     "precise-control semantics"},
    {25, [](const PatchDocument& d) { return has_kind(d, NodeKindTag::Wavefolder); }, "wavefolder semantics"},
    {24, [](const PatchDocument& d) { return has_kind(d, NodeKindTag::MultiWaveOscillator); },
     "multiwave-oscillator semantics"},
    {23, [](const PatchDocument& d) { return has_kind(d, NodeKindTag::StateVariableFilter); },
     "physical-Q multi-response SVF semantics"},
    {22, [](const PatchDocument& d) { return has_kind(d, NodeKindTag::MusicalClock); }, "musical-clock semantics"},
    {21, [](const PatchDocument& d) { return !d.modulations.empty(); }, "parameter modulation routes"},
    {20, [](const PatchDocument& d) { return has_kind(d, NodeKindTag::SyncOscillator); },
     "synchronized-oscillator semantics"},
    {19, [](const PatchDocument& d) { return has_kind(d, NodeKindTag::SampleHoldBank); }, "sample/hold-bank semantics"},
    {18, [](const PatchDocument& d) { return has_kind(d, NodeKindTag::TriggerDelay); }, "trigger-delay semantics"},
    {17, [](const PatchDocument& d) { return has_kind(d, NodeKindTag::ControlSequencer); },
     "control-sequencer semantics"},
    {16, [](const PatchDocument& d) { return has_kind(d, NodeKindTag::SequentialSwitch); },
     "sequential-switch semantics"},
    {15, [](const PatchDocument& d) { return has_kind(d, NodeKindTag::FunctionGenerator); }, "multi-segment functions"},
    {14, [](const PatchDocument& d) { return d.play_mode.monophonic; }, "monophonic performance semantics"},
    {13, [](const PatchDocument& d) { return has_kind(d, NodeKindTag::PhysicalNoise); }, "physical-Hz noise semantics"},
    {12, [](const PatchDocument& d) { return has_kind(d, NodeKindTag::ColoredNoise); }, "colored-noise semantics"},
    {11, [](const PatchDocument& d) { return has_kind(d, NodeKindTag::Slew); }, "slew semantics"},
    {10, [](const PatchDocument& d) { return has_kind(d, NodeKindTag::Unison); }, "unison semantics"},
    {9, [](const PatchDocument& d) {
       // A stored sample is enough even when no node plays it, since the asset list itself is part
       // of the newer format.
       return !d.samples.empty() || has_kind(d, NodeKindTag::SamplePlayer) || has_kind(d, NodeKindTag::Granular);
     }, "sampled-source semantics"},
    {8, [](const PatchDocument& d) { return !d.spectra.empty() || has_kind(d, NodeKindTag::SpectralMorph); },
     "spectral morph semantics"},
    {7, contour_item, "DAHDSR contour semantics"},
    {6, [](const PatchDocument& d) { return has_kind(d, NodeKindTag::Additive); }, "additive source semantics"},
    {5, [](const PatchDocument& d) {
       // Any tuning other than equal temperament counts, and so does equal temperament with a
       // transpose, fine or reference setting.
       return d.tuning.kind != TuningDocument::Kind::EqualTemperament || d.tuning_controls.any_set();
     }, "tuning semantics"},
};

bool both_binary64(const PatchDocument& d) {
  return d.signal_precision == GraphPrecision::Binary64 && d.parameter_precision == GraphPrecision::Binary64;
}

// One numerics family: its minimum schema, the kinds that may carry it and
// its three messages.
struct NumericsFamily {
  // The first schema allowed to carry the setting. Below it a single binary64 node of any kind
  // refuses the document.
  std::uint32_t minimum_schema;
  // A pointer to the node's member lets one check serve all three families.
  NumericsLaw PatchNode::*field;
  // A family with a single permitted kind names it twice, so the test needs no special case.
  NodeKindTag kind_a, kind_b;
  const char* predates;
  const char* wrong_kind;
  const char* needs_laws;
};

// The schema is judged first, then the nodes in document order. At schema 42 a binary64 filter
// setting on an Oscillator gives the wrong-kind text, while the same setting on a LadderFilter
// with binary32 signals gives the text about laws.
Message check_family(const PatchDocument& d, const NumericsFamily& f) {
  auto wide = [&](const PatchNode& n) { return n.*f.field == NumericsLaw::Binary64; };
  auto fits = [&](const PatchNode& n) { return n.kind.tag == f.kind_a || n.kind.tag == f.kind_b; };
  if (d.schema_version < f.minimum_schema) {
    if (any_node(d, wide)) return f.predates;
    return std::nullopt;
  }
  for (const PatchNode& n : d.nodes) {
    if (!wide(n)) continue;
    if (both_binary64(d)) {
      if (!fits(n)) return f.wrong_kind;
      continue;
    }
    // The document's own precision is what fails here, so no later node could pass and the first
    // wide node decides. A wrong kind is named ahead of the missing laws.
    return fits(n) ? f.needs_laws : f.wrong_kind;
  }
  return std::nullopt;
}

// Kept apart from the families because the node must also carry Accurate phase and binary64
// tuning. The earliest schema that may hold this setting is 45.
Message check_oscillator_precision(const PatchDocument& d) {
  auto wide = [](const PatchNode& n) { return n.oscillator_precision == NumericsLaw::Binary64; };
  auto laws_fit = [](const PatchNode& n) {
    return n.oscillator_phase_law == PhaseLaw::Accurate && n.oscillator_tuning_law == OscillatorTuningLaw::Binary64;
  };
  if (d.schema_version <= 44) {
    if (any_node(d, wide)) return "patch schema predates binary64 oscillator precision";
    return std::nullopt;
  }
  for (const PatchNode& n : d.nodes) {
    if (!wide(n)) continue;
    const bool oscillator = n.kind.tag == NodeKindTag::Oscillator;
    if (both_binary64(d)) {
      if (!oscillator) return "binary64 oscillator precision requires an ordinary Oscillator";
      if (!laws_fit(n)) return "binary64 oscillator precision requires Accurate phase and binary64 tuning";
      continue;
    }
    if (!oscillator) return "binary64 oscillator precision requires an ordinary Oscillator";
    // The graph laws are blamed only when the node's own laws are already right. If both are
    // wrong, the node's phase and tuning are reported first, and the graph laws show up once those
    // are corrected.
    if (laws_fit(n)) return "binary64 oscillator precision requires binary64 graph and parameter laws";
    return "binary64 oscillator precision requires Accurate phase and binary64 tuning";
  }
  return std::nullopt;
}

Message node_numerics(const PatchDocument& d) {
  if (d.nodes.empty()) return std::nullopt;
  const NumericsFamily families[] = {
      {42, &PatchNode::filter_numerics, NodeKindTag::StateVariableFilter, NodeKindTag::LadderFilter,
       "patch schema predates binary64 resonant filtering",
       "binary64 filter numerics require LadderFilter or StateVariableFilter",
       "binary64 filter numerics require binary64 graph and parameter laws"},
      {43, &PatchNode::function_numerics, NodeKindTag::FunctionGenerator, NodeKindTag::FunctionGenerator,
       "patch schema predates binary64 function generation", "binary64 function numerics require FunctionGenerator",
       "binary64 function numerics require binary64 graph and parameter laws"},
      {46, &PatchNode::fm_numerics, NodeKindTag::FmOperator, NodeKindTag::FmOperator,
       "patch schema predates binary64 FM operation", "binary64 FM numerics require FmOperator",
       "binary64 FM numerics require binary64 graph and parameter laws"},
  };
  // The table order decides which message wins: filter, then function, then FM, and the oscillator
  // check last. A document with faults in both filter and FM settings reports only the filter.
  for (const NumericsFamily& f : families)
    if (Message m = check_family(d, f)) return m;
  return check_oscillator_precision(d);
}

// An enumerated field as its number and the count of its named values.
struct Field {
  std::string_view name;
  unsigned value;
  // Valid values run from 0 to count - 1.
  unsigned count;
};
template <class E>
Field field(std::string_view name, E value) {
  // The comparison with the count works only while the enum's codes start at zero and have no
  // gaps. A new enumerator must also be counted in kNamedValues or documents using it are refused.
  return {name, static_cast<unsigned>(value), kNamedValues<E>};
}
// A setting kept as a byte that holds an E's code.
template <class E>
Field field_of(std::string_view name, std::uint8_t code) {
  return {name, code, kNamedValues<E>};
}
// A byte or word that is 0 or 1.
Field flag(std::string_view name, unsigned value) { return {name, value, 2}; }
// A field the owner does not carry.
constexpr Field kAbsent{{}, 0, 1};

// "{owner} has an unknown {field} {value}" for the first field outside its
// named values; the owner's text is made only then.
template <class Owner>
Message first_unnamed(std::initializer_list<Field> fields, const Owner& owner) {
  for (const Field& f : fields)
    if (f.value >= f.count) return sync::fill("{} has an unknown {} {}", owner(), f.name, f.value);
  return std::nullopt;
}

// The settings a node kind carries that are enumerated.
Field kind_setting(const NodeKind& kind) {
  // The mode byte is shared by several kinds with different enums, so the tag chooses which count
  // applies. A new kind that uses the byte needs a case here, because the default reports no
  // setting and lets any value through.
  switch (kind.tag) {
    case NodeKindTag::Oscillator:
    case NodeKindTag::SyncOscillator:
    case NodeKindTag::Unison: return field("waveform", kind.waveform);
    case NodeKindTag::CombResonator: return field_of<CombResonatorMode>("mode", kind.mode);
    case NodeKindTag::Filter: return field_of<FilterMode>("mode", kind.mode);
    case NodeKindTag::Lfo: return field_of<LfoShape>("shape", kind.mode);
    case NodeKindTag::LadderFilter: return field_of<LadderMode>("mode", kind.mode);
    case NodeKindTag::Slew: return field_of<SlewMode>("mode", kind.mode);
    case NodeKindTag::FunctionGenerator: return field_of<FunctionGeneratorMode>("mode", kind.mode);
    case NodeKindTag::Math: return field_of<MathOperation>("operation", kind.mode);
    case NodeKindTag::SpectralMorph: return field("interpolation", kind.interpolation);
    default: return kAbsent;
  }
}

// The remembered voice configuration keeps the document's codes as bytes:
// its law is a glide law or the one past them (none remembered), and its
// option bytes count only with a law.
Message unnamed_memory(const ControlMemory& m) {
  const auto patch = [] { return std::string("patch"); };
  const VoiceConfiguration& c = m.configuration;
  // The bound is one higher than kPolyphonicLaw, so that code itself is accepted as the mark for
  // no remembered law.
  if (Message law = first_unnamed({{"control_memory mono glide type", c.glide_law, kPolyphonicLaw + 1}}, patch))
    return law;
  // Without a remembered law the option bytes are left unexamined and cannot cause a refusal.
  if (c.present())
    if (Message option = first_unnamed(
            {field_of<VoicePriority>("control_memory mono priority", c.note_priority),
             flag("control_memory mono legato", c.legato),
             field_of<VelocityPolicy>("control_memory mono velocity", c.legato_velocity),
             field_of<GlideApplication>("control_memory mono glide_application", c.glide_application)},
            patch))
      return option;
  // These two flags are checked whether or not a law is present.
  return first_unnamed({flag("control_memory linear_glide present", m.linear_present),
                        flag("control_memory exponential_glide present", m.exponential_present)},
                       patch);
}

// The first enumerated field of the document that holds none of its named
// values. The compiler and the runtime switch on these fields; a value past
// the last name would take a default in one place and reach a broken
// invariant in another.
Message unnamed_value(const PatchDocument& d) {
  const auto patch = [] { return std::string("patch"); };
  if (Message m = first_unnamed({field("control_precision", d.control_precision),
                                 field("signal_precision", d.signal_precision),
                                 field("parameter_precision", d.parameter_precision),
                                 field("target_precision", d.target_precision),
                                 field("mapping_precision", d.mapping_precision),
                                 field("voice_envelope_law", d.voice_envelope_law), field("quality", d.quality),
                                 field("tuning type", d.tuning.kind)},
                                patch))
    return m;
  // The mono settings are examined only in monophonic mode, so odd values left in an inactive
  // configuration do not refuse the document.
  if (d.play_mode.monophonic) {
    const MonoConfig& c = d.play_mode.config;
    if (Message m = first_unnamed({field("play_mode priority", c.priority), field("play_mode velocity", c.velocity),
                                   field("play_mode glide_application", c.glide_application),
                                   field("play_mode glide type", c.glide.kind)},
                                  patch))
      return m;
  }
  if (d.control_memory)
    if (Message m = unnamed_memory(*d.control_memory)) return m;
  if (d.tuning.kind == TuningDocument::Kind::Scale)
    for (std::size_t i = 0; i < d.tuning.scale.intervals.size(); ++i)
      if (Message m = first_unnamed({field("type", d.tuning.scale.intervals[i].kind)},
                                    [i] { return sync::fill("tuning interval {}", i); }))
        return m;
  for (const PatchNode& n : d.nodes) {
    // The lambda captures the node by reference and runs within the same iteration, so the
    // reference stays valid.
    const auto owner = [&n] { return sync::fill("node {} ({})", n.id, n.kind.type_name()); };
    // The optional filter must be tested before it is read. When it is missing, kAbsent takes its
    // place, and its value 0 with count 1 passes.
    if (Message m = first_unnamed(
            {kind_setting(n.kind), n.sync_filter ? field("sync_filter", *n.sync_filter) : kAbsent,
             field("phase_source_law", n.phase_source_law), field("lfo_phase_law", n.lfo_phase_law),
             field("oscillator_phase_law", n.oscillator_phase_law),
             field("oscillator_tuning_law", n.oscillator_tuning_law),
             field("oscillator_precision", n.oscillator_precision), field("envelope_law", n.envelope_law),
             field("filter_numerics", n.filter_numerics), field("function_numerics", n.function_numerics),
             field("fm_numerics", n.fm_numerics), field("parameters precision", n.parameters.precision)},
            owner))
      return m;
  }
  for (std::size_t i = 0; i < d.cables.size(); ++i)
    if (Message m = first_unnamed({field("scale precision", d.cables[i].scale.precision),
                                   field("offset precision", d.cables[i].offset.precision)},
                                  [i] { return sync::fill("cable {}", i); }))
      return m;
  for (std::size_t i = 0; i < d.modulations.size(); ++i)
    if (Message m = first_unnamed({field("scale precision", d.modulations[i].scale.precision),
                                   field("offset precision", d.modulations[i].offset.precision)},
                                  [i] { return sync::fill("modulation {}", i); }))
      return m;
  // Macros are named by their own id, but their routes are named by position within the macro, as
  // cables and modulations are within the document.
  for (const PatchMacro& macro : d.macros) {
    if (Message m = first_unnamed({field("value precision", macro.value.precision)},
                                  [&macro] { return sync::fill("macro {}", macro.id); }))
      return m;
    for (std::size_t i = 0; i < macro.routes.size(); ++i)
      if (Message m = first_unnamed({field("depth precision", macro.routes[i].depth.precision)},
                                    [&macro, i] { return sync::fill("macro {} route {}", macro.id, i); }))
        return m;
  }
  for (const SampleAsset& sample : d.samples)
    if (Message m = first_unnamed({field("edge", sample.edge), field("reduction", sample.reduction)},
                                  [&sample] { return sync::fill("sample {}", sample.id); }))
      return m;
  return std::nullopt;
}

// Why a mapping scalar fails its law, or nothing when it passes.
std::optional<std::string> scalar_fault(const ParameterValue& v, GraphPrecision mapping, bool unit = false) {
  // Width is checked in both directions, so a binary64 scalar under binary32 mappings fails just
  // as the reverse does. This comes first, before the value itself is considered.
  if (v.is_binary64() != (mapping == GraphPrecision::Binary64))
    return sync::fill("is {} under {} mappings", v.is_binary64() ? "binary64" : "binary32", document_text(mapping));
  // All later tests and texts use the widened value. A binary32 macro value of 1.1 is therefore
  // reported as 1.100000023841858.
  const double x = v.wide();
  // NaN must be caught here, since each comparison below is false for it and would let it pass.
  if (!std::isfinite(x)) return sync::fill("{} is not finite", plain(x));
  // The bound itself is allowed in either sign.
  if (std::fabs(x) > kMappingScalarBound)
    return sync::fill("{} is beyond {} in magnitude", plain(x), plain(kMappingScalarBound));
  if (unit && (x < 0.0 || x > 1.0)) return sync::fill("{} lies outside 0..1", plain(x));
  return std::nullopt;
}

// The mapping gates' refusal: the fixed text, and the scalar it was for.
PatchAdmissionError mapping_refusal(std::string detail) {
  // The message is the same for every kind of scalar fault, including range faults. The
  // particulars go only into detail, so a caller that needs the cause must read that field.
  PatchAdmissionError e{"mapping scalar precision must match its saved mapping law"};
  e.detail = std::move(detail);
  return e;
}

std::optional<PatchAdmissionError> mapping_gates(const PatchDocument& d) {
  // The document's claim is settled before any scalar is examined. Binary64 mappings need schema
  // 44 or later and both signals and parameters in binary64.
  if (d.mapping_precision == GraphPrecision::Binary64 && (d.schema_version < 44 || !both_binary64(d)))
    return PatchAdmissionError{"binary64 mappings require schema 44, binary64 signals and parameters"};
  const GraphPrecision law = d.mapping_precision;
  for (const PatchMacro& m : d.macros) {
    // Only the macro value is held to 0..1. Depths, scales and offsets may be negative or larger,
    // up to the common bound.
    if (auto fault = scalar_fault(m.value, law, true)) return mapping_refusal(sync::fill("macro {} value {}", m.id, *fault));
    for (std::size_t i = 0; i < m.routes.size(); ++i)
      if (auto fault = scalar_fault(m.routes[i].depth, law))
        return mapping_refusal(sync::fill("macro {} route {} depth {}", m.id, i, *fault));
  }
  for (std::size_t i = 0; i < d.cables.size(); ++i) {
    if (auto fault = scalar_fault(d.cables[i].scale, law)) return mapping_refusal(sync::fill("cable {} scale {}", i, *fault));
    if (auto fault = scalar_fault(d.cables[i].offset, law))
      return mapping_refusal(sync::fill("cable {} offset {}", i, *fault));
  }
  for (std::size_t i = 0; i < d.modulations.size(); ++i) {
    if (auto fault = scalar_fault(d.modulations[i].scale, law))
      return mapping_refusal(sync::fill("modulation {} scale {}", i, *fault));
    if (auto fault = scalar_fault(d.modulations[i].offset, law))
      return mapping_refusal(sync::fill("modulation {} offset {}", i, *fault));
  }
  return std::nullopt;
}

// Every check of admission, in its order, on the document as given; the
// first refusal. Nothing is copied.
std::optional<PatchAdmissionError> first_refusal(const PatchDocument& d) {
  auto refuse = [](std::string message) { return std::optional(PatchAdmissionError{std::move(message)}); };
  // Every later step walks the document's lists; one past its bounds goes
  // no further.
  if (auto bounded = patch_gates::bounds(d)) return bounded;
  // Every step below names kinds by their type text, and the compiler
  // dispatches on the tag: a tag outside the kinds goes no further.
  for (const PatchNode& n : d.nodes)
    if (static_cast<std::size_t>(n.kind.tag) >= kNodeKindCount)
      return refuse(sync::fill("node {} has an unknown kind tag {}", n.id, static_cast<unsigned>(n.kind.tag)));
  // Nor an enumerated field outside its named values.
  if (auto m = unnamed_value(d)) return refuse(std::move(*m));
  // 1. Target precision.
  if (d.target_precision == GraphPrecision::Binary64 &&
      (d.schema_version < 41 || d.control_precision != ControlPrecision::Precise ||
       d.parameter_precision != GraphPrecision::Binary64 || d.signal_precision != GraphPrecision::Binary64))
    return refuse("binary64 targets require schema 41, precise controls, binary64 parameters and signals");
  // 2. Parameter maps saved in the target precision.
  const Precision target = d.target_precision == GraphPrecision::Binary64 ? Precision::Binary64 : Precision::Binary32;
  // Every node must match, even one with an empty parameter map, because the saved precision tag
  // itself is compared.
  for (const PatchNode& n : d.nodes)
    if (n.parameters.precision != target) return refuse("parameter map precision does not match saved target precision");
  // 3. Mapping gates.
  if (auto m = mapping_gates(d)) return m;
  // 4. Node numerics.
  if (auto m = node_numerics(d)) return refuse(std::move(*m));
  // 5 is the copy, made by the caller when it wants one: the steps after it
  // read nothing the copy would change.
  // 6. Parameter precision.
  if (d.parameter_precision == GraphPrecision::Binary64) {
    // The version is tested before the signal precision, so a schema 39 document with binary32
    // signals gets the schema text.
    if (d.schema_version < 40) return refuse("schema before 40 cannot contain binary64 parameter semantics");
    if (d.signal_precision == GraphPrecision::LegacyF32)
      return refuse("binary64 parameter precision requires binary64 graph signals");
  }
  // 7. Schema feature gates.
  if (auto m = patch_gates::schema_features(d)) return refuse(std::move(*m));
  // 8. Version step, its refusals.
  const std::uint32_t v = d.schema_version;
  // These three versions have gates of their own because the feature table starts at schema 5.
  // Version 4 and later need no test here.
  if (v >= 1 && v <= 3) {
    // Version 1 is also limited in render quality and stored wavetables, so a document can fail
    // with no newer node in it.
    if (v == 1 && (d.quality != OversamplingFactor::X1 || !d.wavetables.empty() ||
                   has_kind(d, NodeKindTag::FmOperator) || has_kind(d, NodeKindTag::Wavetable) ||
                   has_kind(d, NodeKindTag::LadderFilter) || has_kind(d, NodeKindTag::FilterBank)))
      return refuse("schema 1 cannot contain newer nodes, assets or render quality");
    // Version 1 has already been refused for these two kinds, so in effect this line judges
    // version 2. A filter bank that gets past it can only come from version 3.
    if (v <= 2 && (has_kind(d, NodeKindTag::LadderFilter) || has_kind(d, NodeKindTag::FilterBank)))
      return refuse("schema 2 cannot contain newer ladder filters or filter banks");
    if (has_kind(d, NodeKindTag::FilterBank)) return refuse("schema 3 cannot contain schema 4 filter banks");
  } else if (v == 0 || v > kNewestPatchSchema) {
    // Unsupported numbers are refused last. A schema 0 document that has modulation routes is
    // therefore turned away by the feature gates for needing 21, and only a plain one gets this
    // text.
    return refuse(sync::fill("unsupported schema {}", v));
  }
  return std::nullopt;
}

// 8. Version step, on an admitted document: schemas 1 to 26 become 27.
void normalise_schema(PatchDocument& d) noexcept {
  // This must run after the checks, which judge the number the document arrived with. Raising a
  // schema 20 document to 27 beforehand would let a comb resonator through its gate. Documents at
  // 27 or above keep their number.
  if (d.schema_version >= 1 && d.schema_version <= 26) d.schema_version = 27;
}

}  // namespace

namespace patch_gates {

// Walks the table from the newest gate down and stops at the first one the document's schema
// satisfies. A schema 30 document with a sync filter passes the tests for 39 to 32 and is refused
// at 31. The table must stay in descending order, or the early stop would skip gates that still
// apply.
std::optional<std::string> schema_features(const PatchDocument& d) {
  for (const FeatureGate& gate : kFeatureGates) {
    if (d.schema_version >= gate.schema) break;  // this gate and every lower one pass
    if (gate.refused(d)) return sync::fill("schema before {} cannot contain {}", gate.schema, gate.feature);
  }
  return std::nullopt;
}

std::optional<std::string> mappings(const PatchDocument& d) {
  // Only the fixed message is passed on. The detail naming the scalar is dropped, so callers who
  // want it must use admit.
  if (auto refused = mapping_gates(d)) return std::move(refused->message);
  return std::nullopt;
}

}  // namespace patch_gates

// The checks read the original, so a refused document costs no copy. The version is raised only in
// the copy and the caller's document keeps its own.
std::expected<PatchDocument, PatchAdmissionError> PatchDocument::admit() const& {
  if (auto refused = first_refusal(*this)) return std::unexpected(std::move(*refused));
  PatchDocument copy = *this;
  normalise_schema(copy);
  return copy;
}

// Works in place for a document the caller gives up. A refusal leaves it unchanged, because the
// checks take it by const reference and nothing is moved out before they pass.
std::expected<PatchDocument, PatchAdmissionError> PatchDocument::admit() && {
  if (auto refused = first_refusal(*this)) return std::unexpected(std::move(*refused));
  normalise_schema(*this);
  // Inside the function *this is an lvalue even in this overload, so without the move the whole
  // document would be copied.
  return std::move(*this);
}

// The floating-point environment matters only when there are mixture sources to prepare. With
// none, the call succeeds even in an altered environment. The environment is read at the time of
// the call, so a later change goes unnoticed until the next one.
std::expected<void, PatchAdmissionError> check_arithmetic(std::size_t mixture_sources) {
  if (mixture_sources == 0) return {};
  if (dsp::float_environment_is_pristine()) return {};
  return std::unexpected(PatchAdmissionError{sync::fill("wavetable mixture preparation: {}", "UnsupportedArithmetic")});
}

}  // namespace corvina::synth
