#pragma once
// The 38 node kinds of a patch document with their structural settings, and
// each kind's parameter catalogue (the ordered ParameterSpec list a node row
// holds). Pure lookups into static tables; any thread, no alloc, no lock.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "synth/named_values.hpp"
#include "synth/parameter.hpp"

namespace corvina::synth {

enum class NodeKindTag : std::uint8_t {
  Performance = 0, Oscillator, SyncOscillator, MultiWaveOscillator, Wavefolder, CombResonator, Unison,
  FmOperator, Additive, Wavetable, Lfo, Envelope, Filter, StateVariableFilter, LadderFilter, FilterBank, Mixer,
  Vca, Math, Noise, ColoredNoise, PhysicalNoise, SampleHold, SampleHoldBank, TriggerDelay, Slew, StepSequencer,
  MusicalClock, SequentialSwitch, ControlSequencer, UnitDelay, Constant, Output, ContourEnvelope,
  FunctionGenerator, SpectralMorph, SamplePlayer, Granular,
};
template <> struct NamedValues<NodeKindTag> : Counted<NodeKindTag, 38> {};
inline constexpr std::size_t kNodeKindCount = kNamedValues<NodeKindTag>;

enum class OscillatorWaveform : std::uint8_t { Sine = 0, Saw = 1, Pulse = 2, Triangle = 3 };
enum class CombResonatorMode : std::uint8_t { Feedback = 0, DecayPositive = 1, DecayNegative = 2 };
enum class LfoShape : std::uint8_t { Sine = 0, Triangle = 1 };
enum class FilterMode : std::uint8_t { Lowpass = 0, Bandpass = 1, Highpass = 2 };
enum class LadderMode : std::uint8_t { Lowpass = 0, Highpass = 1 };
enum class MathOperation : std::uint8_t { Add = 0, Subtract, Multiply, Minimum, Maximum, Absolute, Clamp };
enum class SlewMode : std::uint8_t { Linear = 0, Exponential = 1 };
enum class FunctionGeneratorMode : std::uint8_t { OneShot = 0, Gated = 1 };
enum class SpectralInterpolation : std::uint8_t { Polar = 0, Cartesian = 1 };

template <> struct NamedValues<OscillatorWaveform> : Counted<OscillatorWaveform, 4> {};
template <> struct NamedValues<CombResonatorMode> : Counted<CombResonatorMode, 3> {};
template <> struct NamedValues<LfoShape> : Counted<LfoShape, 2> {};
template <> struct NamedValues<FilterMode> : Counted<FilterMode, 3> {};
template <> struct NamedValues<LadderMode> : Counted<LadderMode, 2> {};
template <> struct NamedValues<MathOperation> : Counted<MathOperation, 7> {};
template <> struct NamedValues<SlewMode> : Counted<SlewMode, 2> {};
template <> struct NamedValues<FunctionGeneratorMode> : Counted<FunctionGeneratorMode, 2> {};
template <> struct NamedValues<SpectralInterpolation> : Counted<SpectralInterpolation, 2> {};

// One kind and its settings. Only the settings the tag carries are
// meaningful (and compared); the builders below set exactly those.
//   waveform: oscillator, sync_oscillator, unison
//   mode: comb (CombResonatorMode), lfo (LfoShape), filter (FilterMode),
//         ladder (LadderMode), math (MathOperation), slew (SlewMode),
//         function_generator (FunctionGeneratorMode)
//   count: unison oscillators, additive / spectral partials, noise sections,
//          bank / delay / switch channels, sequencer steps, segments, grains
//   asset: wavetable bank, spectral bank, sample id
struct NodeKind {
  NodeKindTag tag = NodeKindTag::Performance;
  OscillatorWaveform waveform = OscillatorWaveform::Sine;
  std::uint8_t mode = 0;
  std::uint8_t count = 0;
  std::uint16_t minimum_frequency_hz = 0;
  std::uint32_t asset = 0;
  SpectralInterpolation interpolation = SpectralInterpolation::Polar;

  static constexpr NodeKind plain(NodeKindTag tag) noexcept { return NodeKind{tag}; }
  static constexpr NodeKind oscillator(OscillatorWaveform w) noexcept { return {NodeKindTag::Oscillator, w}; }
  static constexpr NodeKind sync_oscillator(OscillatorWaveform w) noexcept { return {NodeKindTag::SyncOscillator, w}; }
  static constexpr NodeKind comb_resonator(std::uint16_t minimum_hz, CombResonatorMode m) noexcept {
    return {NodeKindTag::CombResonator, OscillatorWaveform::Sine, static_cast<std::uint8_t>(m), 0, minimum_hz};
  }
  static constexpr NodeKind unison(OscillatorWaveform w, std::uint8_t oscillators) noexcept {
    return {NodeKindTag::Unison, w, 0, oscillators};
  }
  static constexpr NodeKind counted(NodeKindTag tag, std::uint8_t n) noexcept {
    return {tag, OscillatorWaveform::Sine, 0, n};
  }
  static constexpr NodeKind with_mode(NodeKindTag tag, std::uint8_t m) noexcept {
    return {tag, OscillatorWaveform::Sine, m};
  }
  static constexpr NodeKind wavetable(std::uint32_t bank) noexcept {
    return {NodeKindTag::Wavetable, OscillatorWaveform::Sine, 0, 0, 0, bank};
  }
  static constexpr NodeKind function_generator(std::uint8_t segments, FunctionGeneratorMode m) noexcept {
    return {NodeKindTag::FunctionGenerator, OscillatorWaveform::Sine, static_cast<std::uint8_t>(m), segments};
  }
  static constexpr NodeKind spectral_morph(std::uint8_t partials, std::uint32_t bank, SpectralInterpolation i) noexcept {
    return {NodeKindTag::SpectralMorph, OscillatorWaveform::Sine, 0, partials, 0, bank, i};
  }
  static constexpr NodeKind sample_player(std::uint32_t sample) noexcept {
    return {NodeKindTag::SamplePlayer, OscillatorWaveform::Sine, 0, 0, 0, sample};
  }
  static constexpr NodeKind granular(std::uint32_t sample, std::uint8_t grains) noexcept {
    return {NodeKindTag::Granular, OscillatorWaveform::Sine, 0, grains, 0, sample};
  }

  // Equal tags and equal settings (kinds without settings: the tag alone).
  static bool eq(const NodeKind& a, const NodeKind& b) noexcept;
  friend bool operator==(const NodeKind& a, const NodeKind& b) noexcept { return eq(a, b); }

  // The document's "type" text ("sample_hold_bank").
  std::string_view type_name() const noexcept;
  // The setting that sizes or selects the catalogue: the comb mode, the
  // oscillator / partial / channel / step / segment count, the slew law;
  // 0 for every other kind.
  std::uint8_t count_byte() const noexcept;

  // The catalogue for (kind, count byte); empty for the kinds without
  // parameters and for a counted kind whose count is out of range.
  static std::span<const ParameterSpec> parameter_catalog(NodeKindTag tag, std::uint8_t count) noexcept;
  std::span<const ParameterSpec> parameter_catalog() const noexcept { return parameter_catalog(tag, count_byte()); }
  // The slot of `id` in the catalogue, or not found.
  static std::optional<std::uint32_t> parameter_slot(NodeKindTag tag, std::uint8_t count, ParameterId id) noexcept;
  std::optional<std::uint32_t> parameter_slot(ParameterId id) const noexcept {
    return parameter_slot(tag, count_byte(), id);
  }
};

std::string_view node_type_name(NodeKindTag tag) noexcept;

}  // namespace corvina::synth
