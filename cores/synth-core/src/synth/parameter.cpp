/*
 * Translates modular parameter ids to and from text, limits values to their descriptor's range and
 * maps ids to slots for two counted node kinds. The numeric kind ties these together: it is a
 * position in the fixed name table or, from 171 on, in the prefix table, and the index bounds and
 * slot formulas rely on the same numbering. Both precisions are clamped by one template against a
 * maximum worked out in binary32. Nothing here keeps state between calls.
 */
#include "synth/parameter.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "sync/fatal.hpp"

namespace corvina::synth {

namespace {

// A name's position is its kind: "ratio" is 0, "retrigger" is 8. Inserting or moving an entry
// renames later kinds and breaks the literal kind numbers in the slot functions below.
constexpr std::array<std::string_view, 171> kFixedNames = {
    "ratio", "coarse", "fine", "level", "pulse_width", "position", "phase_mod_depth", "phase", "retrigger", "rate",
    "offset", "attack", "decay", "sustain", "release", "cutoff", "resonance", "feedback", "damping",
    "resonance_decay", "key_tracking", "drive", "saturation", "passband_compensation", "slope", "output_gain",
    "input_gain", "lowpass_gain", "bandpass_gain", "highpass_gain", "quality", "spacing", "mix", "low_cutoff",
    "high_cutoff", "band01", "band02", "band03", "band04", "band05", "band06", "band07", "band08", "band09",
    "band10", "band11", "band12", "band13", "band14", "center01", "center02", "center03", "center04", "center05",
    "center06", "center07", "center08", "center09", "center10", "center11", "center12", "gain1", "gain2", "gain3",
    "gain4", "gain", "bias", "curve", "scale", "value", "pan", "length", "duty", "step01", "step02", "step03",
    "step04", "step05", "step06", "step07", "step08", "step09", "step10", "step11", "step12", "step13", "step14",
    "step15", "step16", "step17", "step18", "step19", "step20", "step21", "step22", "step23", "step24", "step25",
    "step26", "step27", "step28", "step29", "step30", "step31", "step32", "delay", "hold", "attack_curve",
    "decay_curve", "release_curve", "morph_position", "morph_cv_amount", "morph_start", "morph_end", "speed",
    "sample_start", "sample_end", "sample_offset", "loop_mode", "crossfade", "crossfade_curve", "freeze",
    "position_cv_amount", "grain_size", "grain_position_spread", "grain_pitch_spread", "grain_pan_spread",
    "grain_gain_spread", "grain_size_spread", "grain_timing_spread", "grain_reverse_chance", "grain_window_shape",
    "grain_window_width", "grain_window_skew", "grain_boundary_mode", "random_seed", "scan_rate", "unison_detune",
    "unison_spread", "unison_phase_spread", "unison_normalization", "rise_time", "fall_time", "rise_rate",
    "fall_rate", "initial_value", "reference_frequency", "time_scale", "loop_start", "loop_end", "sustain_point",
    "release_start", "initial_step", "direction", "threshold", "hysteresis", "offset1", "offset2", "offset3",
    "coupling", "follower_ratio", "follower_coarse", "follower_fine", "follower_phase", "sync_clock_ratio",
    "sync_clock_coarse", "sync_clock_fine", "sync_clock_phase", "sync_mode", "sync_phase", "sync_strength",
};

// Position plus 171 is the kind, so "unison_ratio_" at position 14 is kind 185. The trailing
// underscore lets the number be appended directly.
constexpr std::array<std::string_view, 42> kIndexedPrefixes = {
    "partial_ratio_", "partial_level_", "partial_phase_", "partial_envelope_amount_", "partial_delay_",
    "partial_attack_", "partial_hold_", "partial_decay_", "partial_sustain_", "partial_release_",
    "partial_attack_curve_", "partial_decay_curve_", "partial_release_curve_", "partial_envelope_retrigger_",
    "unison_ratio_", "unison_fine_", "unison_level_", "unison_pan_", "unison_phase_", "unison_pulse_width_",
    "segment_time_", "segment_value_", "segment_curve_", "channel_gain_", "stage_value1_", "stage_value2_",
    "stage_value3_", "stage_time_scale_", "stage_duty_", "stage_mode_", "trigger_delay_", "trigger_width_",
    "trigger_threshold_", "trigger_hysteresis_", "trigger_policy_", "trigger_level_", "capture_mode_",
    "capture_threshold_", "capture_hysteresis_", "capture_gain_", "capture_offset_", "capture_reset_value_",
};

// Kinds above 212 give an empty view, which keeps both table reads in range.
std::string_view base_name(std::uint8_t kind) noexcept {
  if (kind < kFirstIndexedParameterKind) return kFixedNames[kind];
  if (kind <= kLastParameterKind) return kIndexedPrefixes[kind - kFirstIndexedParameterKind];
  return {};
}

// Underscores are dropped and the character after each is raised if it is a lowercase letter:
// "low_cutoff" becomes "LowCutoff", "band01" becomes "Band01".
void append_camel(std::string& out, std::string_view name) {
  bool start = true;
  for (char c : name) {
    if (c == '_') {
      start = true;
      continue;
    }
    out += start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    start = false;
  }
}

}  // namespace

// The ranges follow the prefix table: 171 to 184 partial, 185 to 190 unison, 191 to 193 segment,
// 194 channel gain, 195 to 212 stage, trigger and capture.
std::uint8_t ParameterId::index_bound() const noexcept {
  if (kind < kFirstIndexedParameterKind || kind > kLastParameterKind) return 0;
  if (kind <= 184) return 64;
  if (kind <= 190) return 16;
  if (kind <= 193) return 64;
  if (kind == 194) return 16;
  return 32;
}

std::string ParameterId::document_name() const {
  // Kinds past the last have no name; messages still say which one was met
  // (documents never carry it: their writer refuses the id).
  if (kind > kLastParameterKind) return "kind " + std::to_string(kind);
  std::string out(base_name(kind));
  if (indexed()) {
    // Document numbers start at 1 and have at least two digits. Widening before the addition lets
    // index 255 give 256 instead of wrapping to 0.
    const unsigned number = static_cast<unsigned>(index) + 1;
    if (number < 10) out += '0';
    out += std::to_string(number);
  }
  return out;
}

std::string ParameterId::diagnostic_name() const {
  std::string out;
  // These two kinds carry a unit suffix that their table prefixes lack, so they are spelled out
  // here.
  if (kind == 201) {
    out = "TriggerDelayMs";
  } else if (kind == 202) {
    out = "TriggerWidthMs";
  } else {
    append_camel(out, base_name(kind));
  }
  // The index stays zero-based here, unlike in document names: "trigger_delay_03" reads
  // "TriggerDelayMs(2)".
  if (indexed()) out += "(" + std::to_string(index) + ")";
  return out;
}

std::optional<ParameterId> parameter_id_from_name(std::string_view name) {
  for (std::size_t k = 0; k < kFixedNames.size(); ++k)
    if (kFixedNames[k] == name) return ParameterId{static_cast<std::uint8_t>(k), 0};
  for (std::size_t k = 0; k < kIndexedPrefixes.size(); ++k) {
    const std::string_view prefix = kIndexedPrefixes[k];
    // A failed candidate moves on to the next prefix because some prefixes begin others:
    // "partial_attack_curve_01" also starts with "partial_attack_", where the rest, "curve_01", is
    // too long to be a number.
    if (!name.starts_with(prefix)) continue;
    const std::string_view digits = name.substr(prefix.size());
    if (digits.size() < 2 || digits.size() > 3) continue;
    unsigned number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The whole rest must be digits, and the limit of 256 makes number - 1 fit the 8-bit index.
    // The family's own bound is not applied: "unison_pan_17" yields index 16, for which
    // within_bound is false.
    if (error != std::errc{} || end != digits.data() + digits.size() || number < 1 || number > 256) continue;
    return ParameterId{static_cast<std::uint8_t>(kFirstIndexedParameterKind + k), static_cast<std::uint8_t>(number - 1)};
  }
  return std::nullopt;
}

std::string ParameterKey::debug() const {
  return "ParameterKey { node: " + std::to_string(node) + ", parameter: " + parameter.diagnostic_name() + " }";
}

std::string_view diagnostic_name(Precision precision) noexcept {
  return precision == Precision::Binary64 ? "Binary64" : "Binary32";
}

// Results lie between 3600 and 172800 Hz; 44100 gives about 19845. The non-finite case equals the
// result for 48000.
float frequency_ceiling(float sample_rate) noexcept {
  if (!std::isfinite(sample_rate)) return 21600.0f;
  const float rate = sample_rate < 8000.0f ? 8000.0f : (sample_rate > 384000.0f ? 384000.0f : sample_rate);
  return 0.45f * rate;
}

namespace {

float effective_max(const ParameterSpec& spec, float sample_rate) noexcept {
  float top = spec.max;
  if (spec.unit == ParameterUnit::kHertz) {
    const float ceiling = frequency_ceiling(sample_rate);
    // The self-comparison catches a NaN maximum, which then becomes the ceiling. A 20000 Hz
    // maximum drops to about 19845 at a 44100 rate but stays 20000 at 48000.
    if (top != top || top > ceiling) top = ceiling;
  }
  sync::ensure(!(top < spec.min), "parameter descriptor has an effective maximum below its minimum");
  return top;
}

template <typename F>
F clamp_with(const ParameterSpec& spec, F value, F top) noexcept {
  // This must come before the limits: NaN would pass both comparisons unchanged, and an infinity
  // would end at a limit instead of the default. The default is still subject to the limits below.
  if (!std::isfinite(value)) value = static_cast<F>(spec.default_value);
  const F lo = static_cast<F>(spec.min);
  if (value < lo) value = lo;
  if (value > top) value = top;
  if (spec.scale == kScaleStepped) value = std::round(value);  // halves away from zero
  return value;
}

}  // namespace

float ParameterSpec::clamp_f32(float value, float sample_rate) const noexcept {
  return clamp_with<float>(*this, value, effective_max(*this, sample_rate));
}

double ParameterSpec::clamp_f64(double value, float sample_rate) const noexcept {
  // The maximum is computed in binary32 and then widened, so both precisions stop at the same
  // limit.
  return clamp_with<double>(*this, value, static_cast<double>(effective_max(*this, sample_rate)));
}

ParameterValue ParameterSpec::clamp_value(ParameterValue value, float sample_rate) const noexcept {
  if (value.is_binary64()) return ParameterValue::f64(clamp_f64(value.binary64, sample_rate));
  return ParameterValue::f32(clamp_f32(value.binary32, sample_rate));
}

// The index is ignored for fixed kinds. Voices follow in blocks of six from slot 11: unison_pan_03
// is kind 188 with index 2, giving 11 + 12 + 3 = 26. The count only decides which ids exist, so a
// slot keeps its number when the count changes.
std::optional<std::uint32_t> unison_parameter_slot(std::uint32_t count, ParameterId id) noexcept {
  if (count < 1 || count > 16) return std::nullopt;
  // Fixed slots in order: ratio, coarse, fine, level, pulse_width, phase,
  // retrigger, unison_detune, unison_spread, unison_phase_spread, unison_normalization.
  constexpr std::uint8_t fixed[] = {0, 1, 2, 3, 4, 7, 8, 137, 138, 139, 140};
  for (std::uint32_t s = 0; s < 11; ++s)
    if (id.kind == fixed[s]) return s;
  if (id.kind >= 185 && id.kind <= 190 && id.index < count) return 11 + 6u * id.index + (id.kind - 185u);
  return std::nullopt;
}

// Same layout as the unison slots, with seven fixed slots and then fourteen per partial:
// partial_level_02 is kind 172 with index 1, giving 7 + 14 + 1 = 22. With 64 partials the last
// slot is 902.
std::optional<std::uint32_t> additive_parameter_slot(std::uint32_t count, ParameterId id) noexcept {
  if (count < 1 || count > 64) return std::nullopt;
  // ratio, coarse, fine, level, phase_mod_depth, phase, retrigger
  constexpr std::uint8_t fixed[] = {0, 1, 2, 3, 6, 7, 8};
  for (std::uint32_t s = 0; s < 7; ++s)
    if (id.kind == fixed[s]) return s;
  if (id.kind >= 171 && id.kind <= 184 && id.index < count) return 7 + 14u * id.index + (id.kind - 171u);
  return std::nullopt;
}

}  // namespace corvina::synth
