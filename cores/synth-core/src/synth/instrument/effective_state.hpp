#pragma once
// The twenty instrument-level controls of a modular instrument (envelope,
// voice mode, master tuning, reference frequency) in one value, with the
// memory of controls that are currently inactive. Pure value manipulation:
// any thread; no alloc, no lock.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "synth/envelope/envelope_law.hpp"

namespace corvina::synth {

// The patch's tuning controls.
struct SampleTuning {
  std::uint64_t has_reference = 0;  // 0 or 1
  double reference_hz = 0.0;        // meaningful when has_reference is 1
  float transpose_semitones = 0.0f;
  float fine_cents = 0.0f;
  friend bool operator==(const SampleTuning&, const SampleTuning&) = default;
};

inline constexpr std::uint32_t kGlideOff = 0;
inline constexpr std::uint32_t kGlideLinear = 1;       // semitones per second
inline constexpr std::uint32_t kGlideExponential = 2;  // time constant in ms
inline constexpr std::uint32_t kPolyphonicLaw = 3;     // no monophonic configuration

struct VoiceConfiguration {
  std::uint32_t glide_law = kGlideOff;
  float rise = 0.0f;
  float fall = 0.0f;
  std::uint8_t legato = 1;             // 0 off, 1 on
  std::uint8_t legato_velocity = 0;    // 0 keep first note, 1 follow each note
  std::uint8_t glide_application = 1;  // 0 every note, 1 overlapping notes only
  std::uint8_t note_priority = 0;      // 0 last played, 1 highest key, 2 lowest key

  static constexpr VoiceConfiguration defaults() noexcept { return {}; }
  static constexpr VoiceConfiguration polyphonic() noexcept { return {kPolyphonicLaw}; }
  constexpr bool present() const noexcept { return glide_law != kPolyphonicLaw; }
  // Equal options and laws, and unless the law is off equal times.
  static bool equal(const VoiceConfiguration& a, const VoiceConfiguration& b) noexcept;
};

// Remembered values of inactive controls (a patch's control memory).
struct ControlMemory {
  bool reference_present = false;
  double reference_hz = 0.0;
  VoiceConfiguration configuration = VoiceConfiguration::polyphonic();  // law 3: none remembered
  std::uint32_t linear_present = 0;
  float linear_rise = 0.0f;
  float linear_fall = 0.0f;
  std::uint32_t exponential_present = 0;
  float exponential_rise = 0.0f;
  float exponential_fall = 0.0f;

  // The remembered values that stand behind one control: a glide time or the
  // reference (value), and the remembered configuration's own field (option).
  struct Component {
    bool present = false;
    double value = 0.0;
    bool option_present = false;
    double option_value = 0.0;
    friend bool operator==(const Component&, const Component&) = default;
  };
  static Component component(const std::optional<ControlMemory>& memory, std::size_t control) noexcept;
  static bool equal(const ControlMemory& a, const ControlMemory& b) noexcept;
  // Takes new's value where new differs from base, else keeps current's.
  static std::optional<ControlMemory> merge(const std::optional<ControlMemory>& base,
                                            const std::optional<ControlMemory>& current,
                                            const std::optional<ControlMemory>& next) noexcept;
};

// One row of the control catalogue.
struct ControlOption {
  double value;
  std::string_view label;
};
struct ControlRow {
  std::string_view label;
  std::string_view unit;  // empty for choices
  std::span<const ControlOption> options;
  double min, max, default_value;
  std::uint32_t id;  // bits 0..7 index, 8..15 scale, bit 16 reference, bit 24 play mode
  bool continuous() const noexcept { return options.empty(); }
};
inline constexpr std::size_t kControlCount = 20;
std::span<const ControlRow> control_catalog() noexcept;

// The tuning request of an update: a finite reference sets the override, a
// non-finite one keeps it, no reference clears it.
struct TuningRequest {
  bool has_reference = false;
  double reference_hz = 0.0;
  float transpose_semitones = 0.0f;
  float fine_cents = 0.0f;
};

struct ControlRequest {
  static constexpr std::uint8_t kEnvelope = 6;
  static constexpr std::uint8_t kTuning = 8;
  static constexpr std::uint8_t kVoiceConfiguration = 9;
  static constexpr std::uint8_t kSingleControl = 10;
  std::uint8_t kind = 0;
  EnvelopeSettings envelope{};
  TuningRequest tuning{};
  VoiceConfiguration configuration{};
  std::uint8_t control = 0;
  double value = 0.0;
};

struct EffectiveState {
  static constexpr std::uint8_t kMemoryPresent = 1;
  static constexpr std::uint8_t kConfigurationRemembered = 2;
  static constexpr std::uint8_t kLinearRemembered = 4;
  static constexpr std::uint8_t kExponentialRemembered = 8;
  static constexpr std::uint8_t kReferenceRemembered = 16;

  SampleTuning tuning{};
  // The control memory, flattened; bits 1..4 count only with bit 0.
  VoiceConfiguration remembered_configuration = VoiceConfiguration::defaults();
  float remembered_linear_rise = 24.0f;
  float remembered_linear_fall = 36.0f;
  float remembered_exponential_rise = 80.0f;
  float remembered_exponential_fall = 120.0f;
  double remembered_reference_hz = 0.0;
  std::uint8_t memory_flags = 0;
  VoiceConfiguration voice_configuration = VoiceConfiguration::polyphonic();
  EnvelopeSettings envelope{};
  double default_reference_hz = 440.0;

  static EffectiveState make(const EnvelopeSettings& envelope, const VoiceConfiguration& configuration,
                             const SampleTuning& tuning, const std::optional<ControlMemory>& memory,
                             double default_reference_hz) noexcept;

  double control(std::size_t index) const noexcept;
  bool validate() const noexcept;
  bool set_control(std::size_t index, double value) noexcept;
  bool set_voice_configuration(const VoiceConfiguration& configuration) noexcept;
  bool apply_request(const ControlRequest& request) noexcept;
  bool apply_request(const EffectiveState& whole) noexcept;
  std::array<float, 2> linear_glide_times() const noexcept;
  std::array<float, 2> exponential_glide_times() const noexcept;

  // The configuration controls 7..15 read: current, else remembered, else default.
  VoiceConfiguration effective_configuration() const noexcept;
  std::optional<ControlMemory> memory() const noexcept;

  // The controls the change from base to next leaves alone keep current's value.
  static EffectiveState merge(const EffectiveState& base, const EffectiveState& current,
                              const EffectiveState& next) noexcept;

 private:
  bool has(std::uint8_t bit) const noexcept { return (memory_flags & kMemoryPresent) && (memory_flags & bit); }
  void remember(std::uint8_t bit) noexcept { memory_flags |= kMemoryPresent | bit; }
  void remember_times(const VoiceConfiguration& configuration) noexcept;
  void write_back(const VoiceConfiguration& edited) noexcept;
};

}  // namespace corvina::synth
