#pragma once
// The modular parameter vocabulary: which parameter (ParameterId), of which
// node (ParameterKey), holding which value (ParameterValue), described by
// which static descriptor (ParameterSpec). Plain data and pure functions,
// usable on any thread; no alloc, no lock (the name functions allocate).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "synth/named_values.hpp"

namespace corvina::synth {

using NodeId = std::uint32_t;

// Kinds 0..170 are fixed; 171..212 come in numbered families and use index.
inline constexpr std::uint8_t kFirstIndexedParameterKind = 171;
inline constexpr std::uint8_t kLastParameterKind = 212;

struct ParameterId {
  std::uint8_t kind = 0;
  std::uint8_t index = 0;

  constexpr bool indexed() const noexcept { return kind >= kFirstIndexedParameterKind; }
  // Same kind, and for the indexed kinds the same index too.
  static constexpr bool eq(ParameterId a, ParameterId b) noexcept {
    return a.kind == b.kind && (a.kind < kFirstIndexedParameterKind || a.index == b.index);
  }
  friend constexpr bool operator==(ParameterId a, ParameterId b) noexcept { return eq(a, b); }

  // "cutoff", "partial_ratio_01"; no bound check (index 99 gives "..._100").
  // A kind past 212 reads "kind 213".
  std::string document_name() const;
  // "PulseWidth", "PartialRatio(0)", "TriggerDelayMs(2)".
  std::string diagnostic_name() const;
  // The family's index bound (64, 16, 32); 0 for fixed kinds.
  std::uint8_t index_bound() const noexcept;
  // False for an indexed id at or above its bound (documents refuse it).
  bool within_bound() const noexcept { return !indexed() || index < index_bound(); }
};

inline constexpr std::string_view kIndexedParameterBoundText = "indexed parameter exceeds its bound";

// Looks a document name up again ("band01", "unison_pan_04"); not found for
// unknown names, a kind above 212 or an index outside 1..256.
std::optional<ParameterId> parameter_id_from_name(std::string_view name);

struct ParameterKey {
  NodeId node = 0;
  ParameterId parameter{};
  friend constexpr bool operator==(const ParameterKey&, const ParameterKey&) = default;
  // ParameterKey { node: 3, parameter: Cutoff }
  std::string debug() const;
};

enum class Precision : std::uint8_t { Binary32 = 0, Binary64 = 1 };
template <> struct NamedValues<Precision> : Counted<Precision, 2> {};
std::string_view diagnostic_name(Precision precision) noexcept;

struct ParameterValue {
  Precision precision = Precision::Binary32;
  float binary32 = 0.0f;
  double binary64 = 0.0;

  static constexpr ParameterValue f32(float v) noexcept { return {Precision::Binary32, v, 0.0}; }
  static constexpr ParameterValue f64(double v) noexcept { return {Precision::Binary64, 0.0f, v}; }
  constexpr bool is_binary64() const noexcept { return precision == Precision::Binary64; }
  // The value in binary64 (a binary32 value widened exactly).
  constexpr double wide() const noexcept { return is_binary64() ? binary64 : static_cast<double>(binary32); }
};

enum class ParameterUnit : std::uint8_t {
  kHertz = 0,  // subject to the frequency ceiling
  kMilliseconds = 1,
  kSemitones = 2,
  kCents = 3,
  kPlain = 4,
  kCycles = 5,
  kPmIndex = 6,
  kChoice = 7,
  kDecibels = 8,
  kDecibelsPerOctave = 9,
  kQ = 10,
  kSemitonesPerSecond = 11,
};

inline constexpr std::uint8_t kScaleLinear = 0;
inline constexpr std::uint8_t kScaleLogarithmic = 1;
inline constexpr std::uint8_t kScaleStepped = 2;

struct ParameterSpec {
  std::string_view label;
  float min = 0.0f;
  float max = 0.0f;
  float default_value = 0.0f;
  float smoothing_ms = 0.0f;
  ParameterId id{};
  ParameterUnit unit = ParameterUnit::kPlain;
  std::uint8_t scale = kScaleLinear;

  // Non-finite → default, then min..max where a hertz maximum stops at the
  // ceiling 0.45 × rate (rate clamped to 8000..384000, 48000 when not
  // finite); stepped values round half away from zero. Keeps the form.
  ParameterValue clamp_value(ParameterValue value, float sample_rate) const noexcept;
  float clamp_f32(float value, float sample_rate) const noexcept;
  double clamp_f64(double value, float sample_rate) const noexcept;
};

// 0.45 × the clamped rate, in binary32.
float frequency_ceiling(float sample_rate) noexcept;

// Slots of the counted node kinds (count outside the kind's range, an index
// at or above the count, or an id the kind lacks: not found).
std::optional<std::uint32_t> unison_parameter_slot(std::uint32_t count, ParameterId id) noexcept;
std::optional<std::uint32_t> additive_parameter_slot(std::uint32_t count, ParameterId id) noexcept;
std::optional<std::uint32_t> function_generator_parameter_slot(std::uint32_t count, ParameterId id) noexcept;
std::optional<std::uint32_t> control_sequencer_parameter_slot(std::uint32_t count, ParameterId id) noexcept;
std::optional<std::uint32_t> sequential_switch_parameter_slot(std::uint32_t count, ParameterId id) noexcept;

}  // namespace corvina::synth
