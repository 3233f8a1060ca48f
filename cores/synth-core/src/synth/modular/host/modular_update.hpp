#pragma once
// The modular instrument's update message, carried by settings tag 0: one
// fixed record whose leading word says which fields mean something. The
// expression lanes sit right after the word, where the engine reads a
// global expression message (sub-kind 7). Any thread; plain value.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "synth/envelope/envelope_law.hpp"
#include "synth/instrument/effective_state.hpp"
#include "synth/instrument/instrument.hpp"

namespace corvina::synth {

enum class ModularUpdateKind : std::uint32_t {
  EffectiveState = 0,  // 1 means the same
  Parameter32 = 2,
  Parameter64 = 3,
  Macro32 = 4,
  Macro64 = 5,
  Envelope = 6,
  Controls = 7,
  Tuning = 8,
  VoiceConfiguration = 9,
  SingleControl = 10,
};

struct ModularUpdate {
  std::uint32_t kind = 0;
  ExpressionQuad lanes{};    // 7: pitch bend, then controls 1..3
  std::uint64_t key = 0;     // 2, 3: packed node id, parameter kind and index
  double value64 = 0.0;      // 3, 5, 10
  float value32 = 0.0f;      // 2, 4
  std::uint32_t macro = 0;   // 4, 5: the macro's identity
  std::uint8_t control = 0;  // 10: the control's index
  // The record of kinds 0/1, 6, 8 and 9; the kind says which member is set.
  union Record {
    EffectiveState state;         // 0, 1
    EnvelopeSettings envelope;    // 6
    TuningRequest tuning;         // 8
    VoiceConfiguration configuration;  // 9
    constexpr Record() noexcept : state{} {}
  } record{};

  static ModularUpdate parameter(std::uint64_t packed_key, float value) noexcept {
    ModularUpdate u;
    u.kind = static_cast<std::uint32_t>(ModularUpdateKind::Parameter32);
    u.key = packed_key;
    u.value32 = value;
    return u;
  }
  static ModularUpdate parameter(std::uint64_t packed_key, double value) noexcept {
    ModularUpdate u;
    u.kind = static_cast<std::uint32_t>(ModularUpdateKind::Parameter64);
    u.key = packed_key;
    u.value64 = value;
    return u;
  }
  static ModularUpdate macro_value(std::uint32_t identity, float value) noexcept {
    ModularUpdate u;
    u.kind = static_cast<std::uint32_t>(ModularUpdateKind::Macro32);
    u.macro = identity;
    u.value32 = value;
    return u;
  }
  static ModularUpdate macro_value(std::uint32_t identity, double value) noexcept {
    ModularUpdate u;
    u.kind = static_cast<std::uint32_t>(ModularUpdateKind::Macro64);
    u.macro = identity;
    u.value64 = value;
    return u;
  }
  static ModularUpdate of_state(const EffectiveState& state) noexcept {
    ModularUpdate u;
    u.record.state = state;
    return u;
  }
  static ModularUpdate of_envelope(const EnvelopeSettings& envelope) noexcept {
    ModularUpdate u;
    u.kind = static_cast<std::uint32_t>(ModularUpdateKind::Envelope);
    u.record.envelope = envelope;
    return u;
  }
  static ModularUpdate of_lanes(const ExpressionQuad& lanes) noexcept {
    ModularUpdate u;
    u.kind = static_cast<std::uint32_t>(ModularUpdateKind::Controls);
    u.lanes = lanes;
    return u;
  }
  static ModularUpdate of_tuning(const TuningRequest& tuning) noexcept {
    ModularUpdate u;
    u.kind = static_cast<std::uint32_t>(ModularUpdateKind::Tuning);
    u.record.tuning = tuning;
    return u;
  }
  static ModularUpdate of_configuration(const VoiceConfiguration& configuration) noexcept {
    ModularUpdate u;
    u.kind = static_cast<std::uint32_t>(ModularUpdateKind::VoiceConfiguration);
    u.record.configuration = configuration;
    return u;
  }
  static ModularUpdate of_control(std::uint8_t control, double value) noexcept {
    ModularUpdate u;
    u.kind = static_cast<std::uint32_t>(ModularUpdateKind::SingleControl);
    u.control = control;
    u.value64 = value;
    return u;
  }
  InstrumentSettings settings() const noexcept { return InstrumentSettings::of(SettingsKind::Modular, *this); }
};
static_assert(std::is_trivially_copyable_v<ModularUpdate>);
static_assert(sizeof(ModularUpdate) <= InstrumentSettings::kPayloadBytes);
static_assert(offsetof(ModularUpdate, lanes) == offsetof(ModularGlobalExpressionSettings, expression));

// A packed parameter key: node id in bits 0..31, the parameter's kind byte in
// 32..39, its index in 40..47.
constexpr std::uint64_t pack_parameter_key(std::int32_t node, std::uint8_t kind, std::uint8_t index) noexcept {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(node)) | (std::uint64_t{kind} << 32) |
         (std::uint64_t{index} << 40);
}

}  // namespace corvina::synth
