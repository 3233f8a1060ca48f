// Updates of a playing modular instrument: authored parameters and macros,
// the envelope, the expression lanes and the effective state. Each keeps the
// authored value, recomputes only what it touches and sends a voice only the
// effective values that changed. Audio thread; no alloc, no lock.
#include <algorithm>
#include <bit>
#include <cmath>

#include "sync/fatal.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/laws/control_law.hpp"

namespace corvina::synth {

namespace {

// Floats are compared by bit pattern, so a NaN equals itself and -0.0 differs from 0.0. With a
// plain == a stored NaN would never match, and the update paths below would send the same value to
// the voices on every call.
bool same_bits(float a, float b) noexcept { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }
bool same_bits(double a, double b) noexcept {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Envelope values differing in a single bit of one field count as changed, and the whole envelope
// is then sent again.
bool same_envelope(const EnvelopeSettings& a, const EnvelopeSettings& b) noexcept {
  return same_bits(a.attack_ms, b.attack_ms) && same_bits(a.decay_ms, b.decay_ms) &&
         same_bits(a.sustain, b.sustain) && same_bits(a.release_ms, b.release_ms) &&
         same_bits(a.voice_gain, b.voice_gain) && same_bits(a.velocity_amount, b.velocity_amount);
}

// The reference frequency counts only when both tunings carry one. A leftover reference_hz behind
// a cleared has_reference is therefore not a change and does not retune the voices.
bool same_tuning(const SampleTuning& a, const SampleTuning& b) noexcept {
  if (!same_bits(a.transpose_semitones, b.transpose_semitones) || !same_bits(a.fine_cents, b.fine_cents)) return false;
  if (a.has_reference != b.has_reference) return false;
  return a.has_reference == 0 || same_bits(a.reference_hz, b.reference_hz);
}

bool polyphonic(const VoiceConfiguration& c) noexcept { return c.glide_law == kPolyphonicLaw; }

}  // namespace

// Rebuilds the state from the fields that hold it instead of keeping a second copy. The
// configuration starts as polyphonic and is overwritten only if with_mono runs the callback, so an
// instrument without a mono part reports the polyphonic one.
EffectiveState ModularInstrument::current_effective_state() const noexcept {
  VoiceConfiguration configuration = VoiceConfiguration::polyphonic();
  (void)voices_->with_mono([&](const auto& mono) { configuration = mono.settings(); });
  return EffectiveState::make(envelope_settings_, configuration, tuning_, control_memory_,
                              program_->keys.default_reference_hz);
}

// Returns false for a refused update. Envelope, lane and tuning updates report true in every case.
// note_change runs before any check, so a refused update passes through it too.
bool ModularInstrument::apply_update(const ModularUpdate& update) noexcept {
  note_change();
  switch (update.kind) {
    case 0:
    case 1:
      return apply_effective_state(update.record.state);
    case static_cast<std::uint32_t>(ModularUpdateKind::Parameter32):
      return set_parameter(update.key, ParameterValue::f32(update.value32));
    case static_cast<std::uint32_t>(ModularUpdateKind::Parameter64):
      return set_parameter(update.key, ParameterValue::f64(update.value64));
    case static_cast<std::uint32_t>(ModularUpdateKind::Macro32):
      return set_macro(update.macro, ParameterValue::f32(update.value32));
    case static_cast<std::uint32_t>(ModularUpdateKind::Macro64):
      return set_macro(update.macro, ParameterValue::f64(update.value64));
    case static_cast<std::uint32_t>(ModularUpdateKind::Envelope):
      // The sanitized envelope is stored and sent without comparing it with the old one, unlike
      // the path through apply_effective_state.
      envelope_settings_ = update.record.envelope.sanitized();
      voices_->for_each_voice([&](ModularVoice& voice) { voice.apply_envelope(envelope_settings_); });
      return true;
    case static_cast<std::uint32_t>(ModularUpdateKind::Controls):
      set_control_quad(ControlQuad{{update.lanes.pitch, update.lanes.pressure, update.lanes.modulation,
                                    update.lanes.timbre}});
      return true;
    case static_cast<std::uint32_t>(ModularUpdateKind::Tuning): {
      // Reported as applied even when the control law refuses the request.
      EffectiveState next = current_effective_state();
      ControlRequest request;
      request.kind = ControlRequest::kTuning;
      request.tuning = update.record.tuning;
      if (next.apply_request(request)) (void)apply_effective_state(next);
      return true;
    }
    case static_cast<std::uint32_t>(ModularUpdateKind::VoiceConfiguration):
    case static_cast<std::uint32_t>(ModularUpdateKind::SingleControl): {
      // The request edits a copy of the current state, so a refusal by the control law leaves the
      // instrument as it was. Once accepted, apply_effective_state compares the copy with the live
      // state and passes on the parts that differ.
      EffectiveState next = current_effective_state();
      ControlRequest request;
      if (update.kind == static_cast<std::uint32_t>(ModularUpdateKind::VoiceConfiguration)) {
        request.kind = ControlRequest::kVoiceConfiguration;
        request.configuration = update.record.configuration;
      } else {
        request.kind = ControlRequest::kSingleControl;
        request.control = update.control;
        request.value = update.value64;
      }
      if (!next.apply_request(request)) return false;
      return apply_effective_state(next);
    }
    default:
      return false;
  }
}

// Stores the authored value before macros act on it, then lets republish_parameter derive what the
// voices hear. Returns false for an unknown key or a binary64 value sent to a binary32 program.
bool ModularInstrument::set_parameter(std::uint64_t packed_key, ParameterValue value) noexcept {
  note_change();
  const ModularProgram& p = *program_;
  const bool wide_program = p.parameter_precision == GraphPrecision::Binary64;
  if (value.is_binary64() && !wide_program) return false;
  const auto resolved = p.resolve_parameter(packed_key);
  if (!resolved) return false;
  const auto [row, column] = *resolved;
  // The opposite mismatch is accepted: a binary32 value is widened for a binary64 program, since
  // that loses nothing.
  const ParameterValue in_precision = wide_program ? ParameterValue::f64(value.wide()) : value;
  const auto catalog = p.nodes[row].kind.parameter_catalog();
  if (column >= catalog.size()) sync::fatal("index out of bounds: node parameter descriptor");
  // Clamping comes before the store, so later macro moves, which start again from the authored
  // value, also start from a clamped one.
  const ParameterValue clamped = catalog[column].clamp_value(in_precision, sample_rate_);
  if (row >= parameter_values_.rows.size()) sync::fatal("index out of bounds: authored parameter row");
  ParameterRow& authored = parameter_values_.rows[row];
  if (column >= authored.size()) sync::fatal("index out of bounds: authored parameter column");
  // The row's own precision decides the storage. A binary64 row widens whatever it gets, while a
  // binary32 row never rounds silently: a binary64 value arriving there is a broken internal rule
  // and stops the program.
  if (authored.precision == Precision::Binary64) {
    authored.binary64[column] = clamped.wide();
  } else {
    if (clamped.is_binary64()) sync::fatal("internal error: entered unreachable code: admitted parameter domain");
    authored.binary32[column] = clamped.binary32;
  }
  republish_parameter(row, column);
  return true;
}

bool ModularInstrument::set_macro(std::uint32_t identity, ParameterValue value) noexcept {
  note_change();
  const ModularProgram& p = *program_;
  const bool wide_macros = p.macro_precision == GraphPrecision::Binary64;
  if (value.is_binary64() && !wide_macros) return false;
  // The binary search needs p.macros sorted by identity. It yields the first entry not below the
  // one asked for, hence the equality test after it: with identities 2 and 5, a request for 3
  // lands on 5 and is refused.
  const auto found = std::lower_bound(p.macros.begin(), p.macros.end(), identity,
                                      [](const ProgramMacro& m, std::uint32_t id) { return m.identity < id; });
  if (found == p.macros.end() || found->identity != identity) return false;
  const ProgramMacro& macro = *found;
  if (macro.slot >= macros_.values.size()) sync::fatal("index out of bounds: macro slot");
  if (wide_macros) {
    if (macros_.precision != Precision::Binary64)
      sync::fatal("assertion failed: matches!(value, MappingValue::Binary32(_))");
    // Non-finite input is replaced before the clamp, because std::clamp would let a NaN through.
    // Infinity therefore gives the macro's default and not 1, while 1.7 gives 1.
    double v = value.wide();
    if (!std::isfinite(v)) v = macro.default_value.wide();
    macros_.values[macro.slot] = ParameterValue::f64(std::clamp(v, 0.0, 1.0));
  } else {
    float v = value.binary32;
    if (!std::isfinite(v)) v = macro.default_value.is_binary64() ? static_cast<float>(macro.default_value.binary64)
                                                                 : macro.default_value.binary32;
    macros_.values[macro.slot] = ParameterValue::f32(std::clamp(v, 0.0f, 1.0f));
  }
  // The new macro value must already be in macros_ here, since republish_parameter reads it from
  // there. Parameters whose effective value stays the same send nothing.
  for (const CompiledMacroRoute& route : macro.routes) republish_parameter(route.node_row, route.parameter_slot);
  return true;
}

// Derives the effective value from the authored one and the current macros, and sends it only if
// it changed. The authored value is not touched, so moving a macro back does not accumulate error.
void ModularInstrument::republish_parameter(std::uint32_t row, std::uint32_t column) noexcept {
  if (row >= parameter_values_.rows.size() || row >= effective_values_.rows.size())
    sync::fatal("index out of bounds: parameter row");
  const ParameterValue authored = parameter_values_.rows[row].at(column);
  const ParameterValue effective =
      ControlLaw::effective_value(program_->control_law_view(), authored, macros_, row, column, sample_rate_);
  ParameterRow& stored = effective_values_.rows[row];
  if (column >= stored.size()) sync::fatal("index out of bounds: effective parameter column");
  ParameterValue sent;
  if (stored.precision == Precision::Binary64) {
    const double v = effective.wide();
    // The unrounded double is compared and kept. A change too small for a float is thus still
    // recorded, even if the rounded target sent below equals the previous one.
    if (same_bits(stored.binary64[column], v)) return;
    stored.binary64[column] = v;
    // Without precise controls the voices smooth in binary32, which takes
    // only binary32 targets: binary64 parameters then reach them rounded.
    const bool binary64_smoothers = program_->control_precision == ControlPrecision::Precise;
    sent = binary64_smoothers ? ParameterValue::f64(v) : ParameterValue::f32(static_cast<float>(v));
  } else {
    const float v = effective.is_binary64() ? static_cast<float>(effective.binary64) : effective.binary32;
    if (same_bits(stored.binary32[column], v)) return;
    stored.binary32[column] = v;
    sent = ParameterValue::f32(v);
  }
  voices_->for_each_voice([&](ModularVoice& voice) { voice.set_parameter_target(row, column, sent); });
}

// The three checks come before the first write, so a refused state is never half applied. After
// them each part is compared and applied separately.
bool ModularInstrument::apply_effective_state(const EffectiveState& requested) noexcept {
  note_change();
  const EffectiveState current = current_effective_state();
  if (!requested.validate()) return false;
  // The default reference belongs to the program and cannot be changed by an update. A state made
  // for a program with another default is refused.
  if (!same_bits(requested.default_reference_hz, current.default_reference_hz)) return false;
  // A playing instrument cannot cross between polyphonic and mono. Changing one mono configuration
  // into another passes this test and is applied below.
  if (polyphonic(requested.voice_configuration) != polyphonic(current.voice_configuration)) return false;

  if (!same_envelope(requested.envelope, current.envelope)) {
    envelope_settings_ = requested.envelope.sanitized();
    voices_->for_each_voice([&](ModularVoice& voice) { voice.apply_envelope(envelope_settings_); });
  }

  if (!same_tuning(requested.tuning, tuning_)) {
    tuning_ = requested.tuning;
    const double d = program_->keys.default_reference_hz;
    const double r = tuning_.has_reference != 0 ? tuning_.reference_hz : d;
    // The offset is in semitones relative to the program's default reference. With d = 440, r =
    // 880, a transpose of -2 and 50 cents it is 12 - 2 + 0.5 = 10.5. Without an own reference r
    // equals d and the logarithm adds 0.
    const double offset = 12.0 * std::log2(r / d) + static_cast<double>(tuning_.transpose_semitones) +
                          static_cast<double>(tuning_.fine_cents) / 100.0;
    voices_->for_each_voice([&](ModularVoice& voice) { voice.set_tuning_offset(offset); });
  }

  (void)voices_->with_mono([&](auto& mono) {
    // Settings are handed over only when they differ, so an update that changes just the tuning or
    // envelope does not reconfigure the mono part.
    if (!VoiceConfiguration::equal(mono.settings(), requested.voice_configuration))
      (void)mono.set_settings(requested.voice_configuration);
  });

  // The control memory is replaced without a comparison and without a call to the voices.
  // current_effective_state reads it back as the base for the next request.
  control_memory_ = requested.memory();
  return true;
}

}  // namespace corvina::synth
