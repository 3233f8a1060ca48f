/*
 * Serialises a patch document as pretty JSON by walking its records in a fixed order and handing
 * each value to one shared JsonText. Failure has a single source, a parameter id beyond its bound;
 * the false travels up through the node, key and document writers to to_pretty_json, which
 * discards the partial text and returns an error. Some members are left out when they are absent,
 * empty or at their default, while others are written even when empty. The scene encoder embeds
 * this text in its canonical bytes, so a change of order, spelling or omission here also changes
 * scene fingerprints.
 */
#include "synth/documents/patch_json.hpp"

#include <cmath>

#include "synth/named_values.hpp"

namespace corvina::synth::patch_json {
namespace {

// Writes a whole member, name and value, so it belongs inside an open object.
void f32(JsonText& out, std::string_view name, float v) {
  out.key(name);
  out.number_f32(v);
}

}  // namespace

// The lookup gets nothing but the table and the value, so the order of the names has to follow the
// order of the enumerators. The spellings are part of the document format. The same holds for the
// tables below.
std::string_view text(OscillatorWaveform v) noexcept {
  constexpr std::string_view t[] = {"sine", "saw", "pulse", "triangle"};
  return named_text(t, v);
}
std::string_view text(CombResonatorMode v) noexcept {
  constexpr std::string_view t[] = {"feedback", "decay_positive", "decay_negative"};
  return named_text(t, v);
}
std::string_view text(LfoShape v) noexcept {
  constexpr std::string_view t[] = {"sine", "triangle"};
  return named_text(t, v);
}
std::string_view text(FilterMode v) noexcept {
  constexpr std::string_view t[] = {"lowpass", "bandpass", "highpass"};
  return named_text(t, v);
}
// Highpass is the second name here but the third in the FilterMode table, so a stored mode number
// has a meaning only together with its node kind.
std::string_view text(LadderMode v) noexcept {
  constexpr std::string_view t[] = {"lowpass", "highpass"};
  return named_text(t, v);
}
std::string_view text(MathOperation v) noexcept {
  constexpr std::string_view t[] = {"add", "subtract", "multiply", "minimum", "maximum", "absolute", "clamp"};
  return named_text(t, v);
}
std::string_view text(SlewMode v) noexcept {
  constexpr std::string_view t[] = {"linear", "exponential"};
  return named_text(t, v);
}
std::string_view text(FunctionGeneratorMode v) noexcept {
  constexpr std::string_view t[] = {"one_shot", "gated"};
  return named_text(t, v);
}
std::string_view text(SpectralInterpolation v) noexcept {
  constexpr std::string_view t[] = {"polar", "cartesian"};
  return named_text(t, v);
}
std::string_view text(VoicePriority v) noexcept {
  constexpr std::string_view t[] = {"last", "highest_key", "lowest_key"};
  return named_text(t, v);
}
std::string_view text(VelocityPolicy v) noexcept {
  constexpr std::string_view t[] = {"keep_initial", "follow_note"};
  return named_text(t, v);
}
std::string_view text(GlideApplication v) noexcept {
  constexpr std::string_view t[] = {"always", "overlap_only"};
  return named_text(t, v);
}

// The bound is tested before anything is appended, so a refused id adds no text of its own;
// whatever the caller has already opened stays open.
bool write(JsonText& out, ParameterId id) {
  if (!id.within_bound()) return false;
  out.string(id.document_name());
  return true;
}

// The shape tells the precision: a binary32 value is a bare number such as 0.5, while a binary64
// value is wrapped as {"binary64": 0.5}. Without the wrapper the two could not be told apart on
// reading.
void write(JsonText& out, const ParameterValue& value) {
  if (!value.is_binary64()) {
    out.number_f32(value.binary32);
    return;
  }
  out.begin_object();
  out.key("binary64");
  out.number_f64(value.binary64);
  out.end_object();
}

bool write(JsonText& out, const ParameterKey& key) {
  out.begin_object();
  out.key("node");
  out.unsigned_integer(key.node);
  out.key("parameter");
  // Leaves with the object still open, so after a false the writer's text is incomplete and must
  // not be used.
  if (!write(out, key.parameter)) return false;
  out.end_object();
  return true;
}

// Binary32 parameters sit directly in the object, while binary64 ones are nested under a
// "binary64" member, the same marking that single values use. An empty binary32 set gives {}, an
// empty binary64 set still gives the nested object, so the precision survives without any
// parameters.
bool write(JsonText& out, const NodeParameters& parameters) {
  out.begin_object();
  if (parameters.precision == Precision::Binary32) {
    for (const auto& [id, v] : parameters.binary32) {
      if (!id.within_bound()) return false;
      out.key(id.document_name());
      out.number_f32(v);
    }
  } else {
    out.key("binary64");
    out.begin_object();
    for (const auto& [id, v] : parameters.binary64) {
      if (!id.within_bound()) return false;
      out.key(id.document_name());
      out.number_f64(v);
    }
    out.end_object();
  }
  out.end_object();
  return true;
}

// The tag decides which of the shared fields of NodeKind mean something and under what name they
// are written. One count field, for example, becomes "partials", "steps", "channels" or "grains",
// so a new kind needs its own case or its settings are silently left out.
void write(JsonText& out, const NodeKind& kind) {
  out.begin_object();
  out.key("type");
  out.string(kind.type_name());
  // Takes 64 bits so that counts, asset ids and frequencies of narrower types all pass through
  // without loss.
  const auto u8 = [&](std::string_view name, std::uint64_t v) {
    out.key(name);
    out.unsigned_integer(v);
  };
  const auto str = [&](std::string_view name, std::string_view v) {
    out.key(name);
    out.string(v);
  };
  switch (kind.tag) {
    case NodeKindTag::Oscillator:
    case NodeKindTag::SyncOscillator: str("waveform", text(kind.waveform)); break;
    case NodeKindTag::CombResonator:
      u8("minimum_frequency_hz", kind.minimum_frequency_hz);
      // The mode is stored as a plain number shared by several kinds; the cast picks the enum, and
      // so the name table, that belongs to this tag. Mode 1 is "decay_positive" here but
      // "triangle" for an Lfo.
      str("mode", text(static_cast<CombResonatorMode>(kind.mode)));
      break;
    case NodeKindTag::Unison:
      str("waveform", text(kind.waveform));
      u8("oscillators", kind.count);
      break;
    case NodeKindTag::Additive: u8("partials", kind.count); break;
    case NodeKindTag::Wavetable: u8("bank", kind.asset); break;
    case NodeKindTag::Lfo: str("shape", text(static_cast<LfoShape>(kind.mode))); break;
    case NodeKindTag::Filter: str("mode", text(static_cast<FilterMode>(kind.mode))); break;
    case NodeKindTag::LadderFilter: str("mode", text(static_cast<LadderMode>(kind.mode))); break;
    case NodeKindTag::Math: str("operation", text(static_cast<MathOperation>(kind.mode))); break;
    case NodeKindTag::ColoredNoise:
    case NodeKindTag::PhysicalNoise: u8("sections", kind.count); break;
    case NodeKindTag::SampleHoldBank:
    case NodeKindTag::TriggerDelay:
    case NodeKindTag::SequentialSwitch: u8("channels", kind.count); break;
    case NodeKindTag::Slew: str("mode", text(static_cast<SlewMode>(kind.mode))); break;
    case NodeKindTag::ControlSequencer: u8("steps", kind.count); break;
    case NodeKindTag::FunctionGenerator:
      u8("segments", kind.count);
      str("mode", text(static_cast<FunctionGeneratorMode>(kind.mode)));
      break;
    case NodeKindTag::SpectralMorph:
      u8("partials", kind.count);
      u8("bank", kind.asset);
      str("interpolation", text(kind.interpolation));
      break;
    case NodeKindTag::SamplePlayer: u8("sample", kind.asset); break;
    case NodeKindTag::Granular:
      u8("sample", kind.asset);
      u8("grains", kind.count);
      break;
    // Such a kind is written with its "type" member alone.
    default: break;  // kinds without settings
  }
  out.end_object();
}

bool write(JsonText& out, const PatchNode& node) {
  out.begin_object();
  out.key("id");
  out.unsigned_integer(node.id);
  out.key("kind");
  write(out, node.kind);
  // An absent identity leaves no trace, whereas an identity of 0 is written, so the two stay
  // distinct.
  if (node.stochastic_identity) {
    out.key("stochastic_identity");
    out.unsigned_integer(*node.stochastic_identity);
  }
  if (node.sync_filter) {
    out.key("sync_filter");
    out.string(document_text(*node.sync_filter));
  }
  // Writes a law when it differs from the given default and is silent otherwise, so a node that
  // uses defaults throughout carries no law members. The default passed here has to agree with
  // what a reader assumes for a missing member. Being generic, one helper serves all the law
  // enums.
  const auto law = [&](std::string_view name, auto v, auto default_value) {
    if (v == default_value) return;
    out.key(name);
    out.string(document_text(v));
  };
  law("phase_source_law", node.phase_source_law, PhaseSourceLaw::LegacyPoint);
  law("lfo_phase_law", node.lfo_phase_law, PhaseLaw::LegacyF32);
  law("oscillator_phase_law", node.oscillator_phase_law, PhaseLaw::LegacyF32);
  law("oscillator_tuning_law", node.oscillator_tuning_law, OscillatorTuningLaw::LegacyF32);
  law("oscillator_precision", node.oscillator_precision, NumericsLaw::Original);
  law("envelope_law", node.envelope_law, EnvelopeLawSelection::LegacyF32);
  law("filter_numerics", node.filter_numerics, NumericsLaw::Original);
  law("function_numerics", node.function_numerics, NumericsLaw::Original);
  law("fm_numerics", node.fm_numerics, NumericsLaw::Original);
  out.key("parameters");
  // The one step of a node that can fail; the node's object is then left open and the false is
  // passed on.
  if (!write(out, node.parameters)) return false;
  out.end_object();
  return true;
}

// Rise and fall are the same two fields in both gliding kinds but carry different units, semitones
// per second or milliseconds. The member names follow the kind so that the unit can be read from
// the text.
void write(JsonText& out, const GlideLaw& glide) {
  out.begin_object();
  out.key("type");
  switch (glide.kind) {
    case GlideLaw::Kind::Off: out.string("off"); break;
    case GlideLaw::Kind::Linear:
      out.string("linear");
      f32(out, "rise_semitones_per_second", glide.rise);
      f32(out, "fall_semitones_per_second", glide.fall);
      break;
    case GlideLaw::Kind::Exponential:
      out.string("exponential");
      f32(out, "rise_ms", glide.rise);
      f32(out, "fall_ms", glide.fall);
      break;
  }
  out.end_object();
}

void write(JsonText& out, const MonoConfig& config) {
  out.begin_object();
  out.key("priority");
  out.string(text(config.priority));
  out.key("legato");
  out.boolean(config.legato);
  out.key("velocity");
  out.string(text(config.velocity));
  out.key("glide_application");
  out.string(text(config.glide_application));
  out.key("glide");
  write(out, config.glide);
  out.end_object();
}

void write(JsonText& out, const PlayMode& mode) {
  out.begin_object();
  out.key("type");
  out.string(mode.monophonic ? "monophonic" : "polyphonic");
  // The config is written for monophonic play alone; any settings held while the mode is
  // polyphonic are not saved.
  if (mode.monophonic) {
    out.key("config");
    write(out, mode.config);
  }
  out.end_object();
}

// Cents are written as a binary64 number, a ratio as two integers, so that a ratio such as 3/2
// stays exact instead of becoming a rounded quotient.
void write(JsonText& out, const ScaleInterval& interval) {
  out.begin_object();
  out.key("type");
  if (interval.kind == ScaleInterval::Kind::Cents) {
    out.string("cents");
    out.key("value");
    out.number_f64(interval.cents);
  } else {
    out.string("ratio");
    out.key("numerator");
    out.unsigned_integer(interval.numerator);
    out.key("denominator");
    out.unsigned_integer(interval.denominator);
  }
  out.end_object();
}

void write(JsonText& out, const TuningScale& scale) {
  out.begin_object();
  out.key("name");
  out.string(scale.name);
  out.key("intervals");
  out.begin_array();
  for (const ScaleInterval& i : scale.intervals) write(out, i);
  out.end_array();
  out.end_object();
}

void write(JsonText& out, const KeyMapping& mapping) {
  out.begin_object();
  const auto key_byte = [&](std::string_view name, std::uint8_t v) {
    out.key(name);
    out.unsigned_integer(v);
  };
  key_byte("first_key", mapping.first_key);
  key_byte("last_key", mapping.last_key);
  key_byte("middle_key", mapping.middle_key);
  key_byte("reference_key", mapping.reference_key);
  out.key("reference_hz");
  out.number_f64(mapping.reference_hz);
  out.key("formal_octave");
  out.integer(mapping.formal_octave);
  out.key("degrees");
  out.begin_array();
  // An unmapped degree is written as null and not skipped, because the position in the array is
  // what links an entry to its key. Degrees 0, none, 1 become [0, null, 1].
  for (const auto& d : mapping.degrees) {
    if (d)
      out.integer(*d);
    else
      out.null();
  }
  out.end_array();
  out.end_object();
}

// The kind decides which fields are saved: equal temperament has no more than its type, a scale
// brings its mapping along, and key frequencies bring a name, a reference key and the table.
void write(JsonText& out, const TuningDocument& tuning) {
  out.begin_object();
  out.key("type");
  switch (tuning.kind) {
    case TuningDocument::Kind::EqualTemperament: out.string("equal_temperament"); break;
    case TuningDocument::Kind::Scale:
      out.string("scale");
      out.key("scale");
      write(out, tuning.scale);
      out.key("mapping");
      write(out, tuning.mapping);
      break;
    case TuningDocument::Kind::KeyFrequencies:
      out.string("key_frequencies");
      out.key("name");
      out.string(tuning.name);
      out.key("reference_key");
      out.unsigned_integer(tuning.reference_key);
      out.key("frequencies_hz");
      out.begin_array();
      // A key without a frequency keeps its place as null, so the later entries do not shift to
      // other keys.
      for (const auto& f : tuning.frequencies_hz) {
        if (f)
          out.number_f64(*f);  // a non-finite value is written as null too
        else
          out.null();
      }
      out.end_array();
      break;
  }
  out.end_object();
}

void write(JsonText& out, const TuningControls& controls) {
  out.begin_object();
  f32(out, "transpose_semitones", controls.transpose_semitones);
  f32(out, "fine_cents", controls.fine_cents);
  out.key("reference_hz");
  // An unset reference is written as null here, while control memory leaves the member out;
  // readers have to cope with both forms.
  if (controls.reference_hz)
    out.number_f64(*controls.reference_hz);
  else
    out.null();
  out.end_object();
}

// Each part has its own presence mark and is omitted when that is not set, so an empty memory is
// written as {}. Both glide laws can be remembered at once, which is why they are separate members
// and not one typed glide object.
void write(JsonText& out, const ControlMemory& memory) {
  out.begin_object();
  if (memory.configuration.present()) {
    out.key("mono");
    // The memory holds a packed form of the mono settings; it is converted back first so that the
    // text has the same shape as a play mode's config.
    write(out, MonoConfig::from(memory.configuration));
  }
  if (memory.linear_present != 0) {
    out.key("linear_glide");
    out.begin_object();
    f32(out, "rise_semitones_per_second", memory.linear_rise);
    f32(out, "fall_semitones_per_second", memory.linear_fall);
    out.end_object();
  }
  if (memory.exponential_present != 0) {
    out.key("exponential_glide");
    out.begin_object();
    f32(out, "rise_ms", memory.exponential_rise);
    f32(out, "fall_ms", memory.exponential_fall);
    out.end_object();
  }
  if (memory.reference_present) {
    out.key("reference_hz");
    out.number_f64(memory.reference_hz);
  }
  out.end_object();
}

void write(JsonText& out, const AdsrSettings& envelope) {
  out.begin_object();
  f32(out, "attack_ms", envelope.attack_ms);
  f32(out, "decay_ms", envelope.decay_ms);
  f32(out, "sustain", envelope.sustain);
  f32(out, "release_ms", envelope.release_ms);
  out.end_object();
}

void write(JsonText& out, const VoiceSettings& voice) {
  out.begin_object();
  out.key("envelope");
  write(out, voice.envelope);
  f32(out, "velocity_amount", voice.velocity_amount);
  f32(out, "gain", voice.gain);
  out.end_object();
}

void write(JsonText& out, const SampleAsset& sample) {
  out.begin_object();
  out.key("id");
  out.unsigned_integer(sample.id);
  out.key("sample_rate");
  out.unsigned_integer(sample.sample_rate);
  f32(out, "root_frequency", sample.root_frequency);
  out.key("channels");
  out.unsigned_integer(sample.channels);
  out.key("pcm");
  out.begin_array();
  // Writes one number per stored PCM value in storage order. In pretty style each lands on its own
  // line, so samples soon make up the bulk of a document.
  for (const float v : sample.pcm) out.number_f32(v);
  out.end_array();
  out.key("edge");
  out.string(document_text(sample.edge));
  // Omitted at OrderedF64, whereas the edge above is written whatever its value.
  if (sample.reduction != SampleReduction::OrderedF64) {
    out.key("reduction");
    out.string(document_text(sample.reduction));
  }
  out.end_object();
}

}  // namespace corvina::synth::patch_json

namespace corvina::synth {

namespace {

bool write_port(JsonText& out, std::string_view name, const PortRef& port) {
  out.key(name);
  out.begin_object();
  out.key("node");
  out.unsigned_integer(port.node);
  out.key("port");
  out.unsigned_integer(port.port);
  out.end_object();
  return true;
}

// Goes through the ParameterValue writer so that cable scales, offsets, macro values and depths
// keep their precision mark.
void write_value(JsonText& out, std::string_view name, const ParameterValue& v) {
  out.key(name);
  patch_json::write(out, v);
}

// Writes the members in the order in which they stand here. Any false from a nested writer ends
// the walk at once with containers still open, so the text is complete when this returns true and
// at no other time.
bool write_document(JsonText& out, const PatchDocument& d) {
  using patch_json::write;
  out.begin_object();
  out.key("schema_version");
  out.unsigned_integer(d.schema_version);
  const auto precision = [&](std::string_view name, auto v, auto default_value) {
    if (v == default_value) return;
    out.key(name);
    out.string(document_text(v));
  };
  precision("control_precision", d.control_precision, ControlPrecision::LegacyF32);
  precision("signal_precision", d.signal_precision, GraphPrecision::LegacyF32);
  precision("parameter_precision", d.parameter_precision, GraphPrecision::LegacyF32);
  precision("target_precision", d.target_precision, GraphPrecision::LegacyF32);
  precision("mapping_precision", d.mapping_precision, GraphPrecision::LegacyF32);
  out.key("name");
  out.string(d.name);
  out.key("nodes");
  out.begin_array();
  // Stops at the first node with an out-of-bound parameter id; later nodes are not looked at.
  for (const PatchNode& n : d.nodes)
    if (!write(out, n)) return false;
  out.end_array();
  out.key("cables");
  out.begin_array();
  for (const PatchCable& c : d.cables) {
    out.begin_object();
    write_port(out, "from", c.from);
    write_port(out, "to", c.to);
    write_value(out, "scale", c.scale);
    write_value(out, "offset", c.offset);
    out.end_object();
  }
  out.end_array();
  // Left out when empty, as are spectra and samples below, while cables, macros and wavetables are
  // written as [] in the same situation.
  if (!d.modulations.empty()) {
    out.key("modulations");
    out.begin_array();
    for (const PatchModulation& m : d.modulations) {
      out.begin_object();
      write_port(out, "from", m.from);
      out.key("target");
      // The target names a parameter, so unlike the plain port numbers it goes through the bound
      // check.
      if (!write(out, m.target)) return false;
      write_value(out, "scale", m.scale);
      write_value(out, "offset", m.offset);
      out.end_object();
    }
    out.end_array();
  }
  out.key("output");
  out.unsigned_integer(d.output);
  out.key("voice");
  write(out, d.voice);
  // Reuses the helper above for its rule of omitting defaults, although this is an envelope law
  // and not a precision.
  precision("voice_envelope_law", d.voice_envelope_law, EnvelopeLawSelection::LegacyF32);
  // Polyphonic play is the unwritten default, so a document without this member is polyphonic.
  if (d.play_mode.monophonic) {
    out.key("play_mode");
    write(out, d.play_mode);
  }
  out.key("macros");
  out.begin_array();
  for (const PatchMacro& m : d.macros) {
    out.begin_object();
    out.key("id");
    out.unsigned_integer(m.id);
    out.key("name");
    out.string(m.name);
    write_value(out, "value", m.value);
    out.key("routes");
    out.begin_array();
    for (const MacroRoute& r : m.routes) {
      out.begin_object();
      out.key("target");
      if (!write(out, r.target)) return false;
      write_value(out, "depth", r.depth);
      out.end_object();
    }
    out.end_array();
    out.end_object();
  }
  out.end_array();
  out.key("quality");
  out.string(document_text(d.quality));
  out.key("wavetables");
  out.begin_array();
  for (const WavetableAsset& w : d.wavetables) {
    out.begin_object();
    out.key("id");
    out.unsigned_integer(w.id);
    out.key("frames");
    out.begin_array();
    // Every frame becomes an inner array of its own, so frame boundaries are kept without a stored
    // length.
    for (const auto& frame : w.frames) {
      out.begin_array();
      for (const float v : frame) out.number_f32(v);
      out.end_array();
    }
    out.end_array();
    out.end_object();
  }
  out.end_array();
  // Equal temperament is the unwritten default; the two tests below likewise leave out controls
  // that are not set and a memory that does not exist.
  if (d.tuning.kind != TuningDocument::Kind::EqualTemperament) {
    out.key("tuning");
    write(out, d.tuning);
  }
  if (d.tuning_controls.any_set()) {
    out.key("tuning_controls");
    write(out, d.tuning_controls);
  }
  if (d.control_memory) {
    out.key("control_memory");
    write(out, *d.control_memory);
  }
  if (!d.spectra.empty()) {
    out.key("spectra");
    out.begin_array();
    for (const SpectrumAsset& s : d.spectra) {
      out.begin_object();
      out.key("id");
      out.unsigned_integer(s.id);
      out.key("frames");
      out.begin_array();
      for (const auto& frame : s.frames) {
        out.begin_array();
        for (const SpectrumPartial& p : frame) {
          out.begin_object();
          out.key("ratio");
          out.number_f32(p.ratio);
          out.key("level");
          out.number_f32(p.level);
          out.key("phase");
          out.number_f32(p.phase);
          out.end_object();
        }
        out.end_array();
      }
      out.end_array();
      out.end_object();
    }
    out.end_array();
  }
  if (!d.samples.empty()) {
    out.key("samples");
    out.begin_array();
    for (const SampleAsset& s : d.samples) write(out, s);
    out.end_array();
  }
  out.end_object();
  return true;
}

}  // namespace

// Builds the text in a local writer, so a failed document yields the error and no partial bytes.
// On success the buffer is moved out and not copied; take() can be called on an expiring writer
// only, hence the std::move.
std::expected<std::vector<std::uint8_t>, JsonWriteError> PatchDocument::to_pretty_json() const {
  JsonText out(JsonText::Style::Pretty);
  if (!write_document(out, *this)) return std::unexpected(patch_json::kIndexBoundError);
  return std::move(out).take();
}

}  // namespace corvina::synth
