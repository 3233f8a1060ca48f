#pragma once
// The document of one modular patch, field by field in the order documents
// write them, and its admission by schema version and precision rules.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "synth/envelope/envelope_law.hpp"
#include "synth/instrument/effective_state.hpp"
#include "synth/instrument/errors.hpp"
#include "synth/modular/patch/json_error.hpp"
#include "synth/named_values.hpp"
#include "synth/node_kind.hpp"
#include "synth/parameter.hpp"
#include "synth/phase_reconstruction/records/phase_mixture.hpp"
#include "synth/precision.hpp"

namespace corvina::synth {

// A node's parameter map, in the form the patch saved it; entries keep
// their stored order (duplicates included).
struct NodeParameters {
  Precision precision = Precision::Binary32;
  std::vector<std::pair<ParameterId, float>> binary32;
  std::vector<std::pair<ParameterId, double>> binary64;
};

struct PatchNode {
  NodeId id = 0;
  NodeKind kind{};
  std::optional<std::uint32_t> stochastic_identity;
  std::optional<SyncFilterLaw> sync_filter;
  PhaseSourceLaw phase_source_law = PhaseSourceLaw::LegacyPoint;
  PhaseLaw lfo_phase_law = PhaseLaw::LegacyF32;
  PhaseLaw oscillator_phase_law = PhaseLaw::LegacyF32;
  OscillatorTuningLaw oscillator_tuning_law = OscillatorTuningLaw::LegacyF32;
  NumericsLaw oscillator_precision = NumericsLaw::Original;
  EnvelopeLawSelection envelope_law = EnvelopeLawSelection::LegacyF32;
  NumericsLaw filter_numerics = NumericsLaw::Original;
  NumericsLaw function_numerics = NumericsLaw::Original;
  NumericsLaw fm_numerics = NumericsLaw::Original;
  NodeParameters parameters{};
};

struct PortRef {
  NodeId node = 0;
  std::uint8_t port = 0;
};

struct PatchCable {
  PortRef from{};
  PortRef to{};
  ParameterValue scale = ParameterValue::f32(1.0f);
  ParameterValue offset = ParameterValue::f32(0.0f);
};

struct PatchModulation {
  PortRef from{};
  ParameterKey target{};
  ParameterValue scale = ParameterValue::f32(1.0f);
  ParameterValue offset = ParameterValue::f32(0.0f);
};

struct MacroRoute {
  ParameterKey target{};
  ParameterValue depth = ParameterValue::f32(0.0f);
};

struct PatchMacro {
  std::uint32_t id = 0;
  std::string name;
  ParameterValue value = ParameterValue::f32(0.0f);
  std::vector<MacroRoute> routes;
};

// As the document holds them; `sanitized` is what a program compiles.
struct VoiceSettings {
  AdsrSettings envelope{};
  float velocity_amount = 1.0f;
  float gain = 0.5f;

  // The six lanes, each non-finite value at its default and the rest
  // clamped (velocity amount 0..1, gain 0..4).
  EnvelopeSettings sanitized() const noexcept {
    return EnvelopeSettings{envelope.attack_ms, envelope.decay_ms, envelope.sustain, envelope.release_ms,
                            velocity_amount, gain}
        .sanitized();
  }
};

enum class VoicePriority : std::uint8_t { Last = 0, HighestKey = 1, LowestKey = 2 };
enum class VelocityPolicy : std::uint8_t { KeepInitial = 0, FollowNote = 1 };
enum class GlideApplication : std::uint8_t { Always = 0, OverlapOnly = 1 };
template <> struct NamedValues<VoicePriority> : Counted<VoicePriority, 3> {};
template <> struct NamedValues<VelocityPolicy> : Counted<VelocityPolicy, 2> {};
template <> struct NamedValues<GlideApplication> : Counted<GlideApplication, 2> {};

// The document form of a glide: off, linear (semitones per second) or
// exponential (time constants in ms).
struct GlideLaw {
  enum class Kind : std::uint8_t { Off = 0, Linear = 1, Exponential = 2 };
  Kind kind = Kind::Off;
  float rise = 0.0f;
  float fall = 0.0f;
};
template <> struct NamedValues<GlideLaw::Kind> : Counted<GlideLaw::Kind, 3> {};
// A voice configuration's glide law codes are the document's, and the next
// one marks a configuration as absent.
static_assert(kPolyphonicLaw == kNamedValues<GlideLaw::Kind>);

struct MonoConfig {
  VoicePriority priority = VoicePriority::Last;
  bool legato = true;
  VelocityPolicy velocity = VelocityPolicy::KeepInitial;
  GlideApplication glide_application = GlideApplication::OverlapOnly;
  GlideLaw glide{};

  VoiceConfiguration voice_configuration() const noexcept;
  static MonoConfig from(const VoiceConfiguration& configuration) noexcept;
};

struct PlayMode {
  bool monophonic = false;
  MonoConfig config{};  // monophonic only
};

struct ScaleInterval {
  enum class Kind : std::uint8_t { Cents = 0, Ratio = 1 };
  Kind kind = Kind::Cents;
  double cents = 0.0;
  std::uint64_t numerator = 1;
  std::uint64_t denominator = 1;
};
template <> struct NamedValues<ScaleInterval::Kind> : Counted<ScaleInterval::Kind, 2> {};

struct TuningScale {
  std::string name;
  std::vector<ScaleInterval> intervals;
};

struct KeyMapping {
  std::uint8_t first_key = 0;
  std::uint8_t last_key = 127;
  std::uint8_t middle_key = 60;
  std::uint8_t reference_key = 69;
  double reference_hz = 440.0;
  std::int32_t formal_octave = 0;
  std::vector<std::optional<std::int32_t>> degrees;
};

struct TuningDocument {
  enum class Kind : std::uint8_t { EqualTemperament = 0, Scale = 1, KeyFrequencies = 2 };
  Kind kind = Kind::EqualTemperament;
  TuningScale scale{};      // Scale
  KeyMapping mapping{};     // Scale
  std::string name;         // KeyFrequencies
  std::uint8_t reference_key = 69;
  std::vector<std::optional<double>> frequencies_hz;
};
template <> struct NamedValues<TuningDocument::Kind> : Counted<TuningDocument::Kind, 3> {};

struct TuningControls {
  float transpose_semitones = 0.0f;
  float fine_cents = 0.0f;
  std::optional<double> reference_hz;
  // Set when a value's bit pattern is not +0.0 (-0.0 counts) or a reference is given.
  bool any_set() const noexcept;
};

struct WavetableAsset {
  std::uint32_t id = 0;
  std::vector<std::vector<float>> frames;
};

struct SpectrumPartial {
  float ratio = 1.0f;
  float level = 0.0f;
  float phase = 0.0f;
};

struct SpectrumAsset {
  std::uint32_t id = 0;
  std::vector<std::vector<SpectrumPartial>> frames;
};

struct SampleAsset {
  std::uint32_t id = 0;
  std::uint32_t sample_rate = 48000;
  float root_frequency = 440.0f;
  std::uint8_t channels = 1;
  std::vector<float> pcm;
  SampleEdge edge = SampleEdge::Clamp;
  SampleReduction reduction = SampleReduction::OrderedF64;
};

// Why a patch could not be admitted or prepared. `message` comes first so a
// plain `PatchAdmissionError{text}` stays the invalid-patch refusal.
struct PatchAdmissionError {
  enum class Kind : std::uint8_t {
    Resource,              // a memory-budget refusal, shown without a prefix
    Invalid,               // "invalid modular patch: {message}"
    InvalidParameterF32,   // "invalid parameter {key:?}: {binary32}"
    InvalidParameterF64,   // "invalid parameter {key:?}: {binary64}"
    Json,                  // "modular patch JSON: {message}"
    InvalidTuning,         // "invalid tuning: {message}"
    InvalidSpectral,       // item named by `message`, or the frame shape
    InvalidSampledSource,  // "invalid sampled source: {message}"
    SourceTransport,       // one of four fixed texts by `transport`
  };
  enum class Transport : std::uint8_t { TickOverflow, EpochBeforeInput, FractionalTicks, Capacity };

  std::string message;
  Kind kind = Kind::Invalid;
  // Which value a refusal whose fixed text names none was refused for, and
  // the bound it passed ("cable 2 scale 1500000 is beyond 1000000"); empty
  // for the others. Not part of the displayed text.
  std::string detail{};
  ResourceAdmissionError resource{};
  ParameterKey key{};
  float binary32 = 0.0f;
  double binary64 = 0.0;
  // InvalidSpectral: the frame and partial of the named item; absent for a
  // frame-shape refusal.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> spectral_at{};
  Transport transport = Transport::TickOverflow;
  InternalPhaseTicks ticks{};  // FractionalTicks only

  static PatchAdmissionError of_resource(ResourceAdmissionError e);
  static PatchAdmissionError invalid_parameter(ParameterKey key, float value);
  static PatchAdmissionError invalid_parameter(ParameterKey key, double value);
  static PatchAdmissionError json(const JsonWriteError& e);
  static PatchAdmissionError invalid_tuning(std::string message);
  static PatchAdmissionError invalid_spectral(std::string what, std::uint64_t frame, std::uint64_t partial);
  static PatchAdmissionError invalid_spectral_shape(std::string message);
  static PatchAdmissionError invalid_sampled_source(std::string message);
  static PatchAdmissionError source_transport(Transport transport, InternalPhaseTicks ticks = {});

  std::string display() const;
};

// Shortest digits that read back to the value, never an exponent, integral
// values without a fraction; "NaN", "inf", "-inf" for non-finite values.
std::string plain_decimal(float value);
std::string plain_decimal(double value);

inline constexpr std::uint32_t kNewestPatchSchema = 46;

struct PatchDocument {
  std::uint32_t schema_version = kNewestPatchSchema;
  ControlPrecision control_precision = ControlPrecision::LegacyF32;
  GraphPrecision signal_precision = GraphPrecision::LegacyF32;
  GraphPrecision parameter_precision = GraphPrecision::LegacyF32;
  GraphPrecision target_precision = GraphPrecision::LegacyF32;
  GraphPrecision mapping_precision = GraphPrecision::LegacyF32;
  std::string name;
  std::vector<PatchNode> nodes;
  std::vector<PatchCable> cables;
  std::vector<PatchModulation> modulations;
  NodeId output = 0;
  VoiceSettings voice{};
  EnvelopeLawSelection voice_envelope_law = EnvelopeLawSelection::LegacyF32;
  PlayMode play_mode{};
  std::vector<PatchMacro> macros;
  OversamplingFactor quality = OversamplingFactor::X1;
  std::vector<WavetableAsset> wavetables;
  TuningDocument tuning{};
  TuningControls tuning_controls{};
  std::optional<ControlMemory> control_memory;
  std::vector<SpectrumAsset> spectra;
  std::vector<SampleAsset> samples;

  // A copy with the schema normalised (1..26 become 27), or the first
  // refusal. Control threads; allocates the copy and the message.
  std::expected<PatchDocument, PatchAdmissionError> admit() const&;
  // The same checks, the document itself admitted without a copy: on
  // success it is moved into the result, on a refusal it is left as it was.
  // Control threads; allocates only the message.
  std::expected<PatchDocument, PatchAdmissionError> admit() &&;

  // The document as pretty JSON text; the only failure is a parameter index
  // beyond its bound. Any thread; allocates.
  std::expected<std::vector<std::uint8_t>, JsonWriteError> to_pretty_json() const;
};

namespace patch_gates {
// The count bounds of patch_bounds.hpp, each refusal naming the field and
// its bound.
std::optional<PatchAdmissionError> bounds(const PatchDocument& document);
// The feature gates of schemas 5 to 39, highest first.
std::optional<std::string> schema_features(const PatchDocument& document);
// Mapping precision and the bounds of every mapping scalar.
std::optional<std::string> mappings(const PatchDocument& document);
}  // namespace patch_gates

// The arithmetic a compiled program with wavetable mixture sources needs:
// the calling thread's MXCSR, status flags aside, must be 0x1f80.
std::expected<void, PatchAdmissionError> check_arithmetic(std::size_t mixture_sources);

}  // namespace corvina::synth
