/*
 * Keeps the instrument controls as one value and changes it by copy, edit, validate and commit, so
 * a refused change leaves the state untouched. The catalogue supplies the ranges that both single
 * edits and whole-state validation check against. Reads go through a fallback chain of active
 * value, remembered value and default, and writes land in the place that the read would use.
 * Switching a mode first saves the values it displaces, so switching back can restore them.
 * Three-way merging starts from the incoming state and replays onto it the current values that the
 * incoming change did not touch.
 */
#include "synth/instrument/effective_state.hpp"

#include <bit>
#include <cmath>

#include "sync/float_rules.hpp"

namespace corvina::synth {

namespace {

// The bound is the float nearest to 0.01, widened. That float is slightly below 0.01, so a double
// bound of 0.01 would reject a time of 0.01 once it had been narrowed to float.
constexpr double kExponentialMin = static_cast<double>(0.01f);

constexpr ControlOption kPlayModes[] = {{0, "Polyphonic"}, {1, "Monophonic"}};
constexpr ControlOption kPriorities[] = {{0, "Last played"}, {1, "Highest key"}, {2, "Lowest key"}};
constexpr ControlOption kOffOn[] = {{0, "Off"}, {1, "On"}};
constexpr ControlOption kLegatoVelocity[] = {{0, "Keep first note"}, {1, "Follow each note"}};
constexpr ControlOption kGlideApplication[] = {{0, "Every note"}, {1, "Overlapping notes only"}};
constexpr ControlOption kGlideLaws[] = {{0, "Off"}, {1, "Linear rate"}, {2, "Exponential time constant"}};

// A row's position is the control index that control(), set_control() and component() switch on,
// so rows cannot be reordered on their own. The low byte of the id repeats that position:
// 0x1000206 is index 6, scale 2, with the play mode bit set. The sustain default is widened from a
// float so that storing it as a float does not alter it.
constexpr ControlRow kControls[kControlCount] = {
    {"Attack", "ms", {}, 0.5, 20000, 5, 0x100},
    {"Decay", "ms", {}, 1, 20000, 150, 0x101},
    {"Sustain", "linear", {}, 0, 1, static_cast<double>(0.7f), 0x2},
    {"Release", "ms", {}, 2, 30000, 250, 0x103},
    {"Voice gain", "linear", {}, 0, 4, 0.5, 0x4},
    {"Velocity amount", "linear", {}, 0, 1, 1, 0x5},
    {"Play mode", "", kPlayModes, 0, 1, 0, 0x1000206},
    {"Note priority", "", kPriorities, 0, 2, 0, 0x207},
    {"Legato", "", kOffOn, 0, 1, 1, 0x208},
    {"Legato velocity", "", kLegatoVelocity, 0, 1, 0, 0x209},
    {"Glide application", "", kGlideApplication, 0, 1, 1, 0x20a},
    {"Glide law", "", kGlideLaws, 0, 2, 0, 0x20b},
    {"Linear glide rise", "st/s", {}, 0, 1e9, 24, 0xc},
    {"Linear glide fall", "st/s", {}, 0, 1e9, 36, 0xd},
    {"Exponential glide rise", "ms", {}, kExponentialMin, 60000, 80, 0x10e},
    {"Exponential glide fall", "ms", {}, kExponentialMin, 60000, 120, 0x10f},
    {"Master transpose", "st", {}, -96, 96, 0, 0x10},
    {"Master fine tune", "cent", {}, -1200, 1200, 0, 0x11},
    {"Override reference", "", kOffOn, 0, 1, 0, 0x212},
    {"Reference frequency", "Hz", {}, 1e-6, 1e6, 440, 0x10113},
};

// Equality of storage, not of number: 0.0 and -0.0 differ, while a NaN equals a NaN with the same
// bits. "Unchanged" in the merges and in set_control() is meant in this strict sense.
bool same_bits(double a, double b) noexcept { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }
bool same_bits(float a, float b) noexcept { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }
// Bounds are inclusive, and NaN and both infinities fail whatever the bounds are.
bool within(double v, double lo, double hi) noexcept { return std::isfinite(v) && v >= lo && v <= hi; }
bool linear_times_ok(float rise, float fall) noexcept { return within(rise, 0, 1e9) && within(fall, 0, 1e9); }
bool exponential_times_ok(float rise, float fall) noexcept {
  return within(rise, kExponentialMin, 60000) && within(fall, kExponentialMin, 60000);
}

// Step 1 of setting a control: the value a row admits at all.
bool admissible(std::size_t index, double value) noexcept {
  const ControlRow& row = kControls[index];
  if (!within(value, row.min, row.max)) return false;
  // Choices are stored as integers or flags, so a fractional value such as 1.5 is refused here
  // instead of being truncated later.
  if (!row.continuous() && value != std::floor(value)) return false;
  // Values are stored as floats, so the narrowed value must be in range too. Control 19 is stored
  // as a double and is exempt: its minimum of 1e-6 narrows to slightly less than 1e-6, and a legal
  // value would be refused.
  if (index != 19 && !within(static_cast<float>(value), row.min, row.max)) return false;
  return true;
}

}  // namespace

std::span<const ControlRow> control_catalog() noexcept { return kControls; }

bool VoiceConfiguration::equal(const VoiceConfiguration& a, const VoiceConfiguration& b) noexcept {
  if (a.legato != b.legato || a.legato_velocity != b.legato_velocity || a.glide_application != b.glide_application ||
      a.note_priority != b.note_priority || a.glide_law != b.glide_law)
    return false;
  // With glide off the times have no effect, so leftover times do not make two configurations
  // differ.
  return a.glide_law == kGlideOff || (same_bits(a.rise, b.rise) && same_bits(a.fall, b.fall));
}

// ---- effective state --------------------------------------------------------

EffectiveState EffectiveState::make(const EnvelopeSettings& envelope, const VoiceConfiguration& configuration,
                                    const SampleTuning& tuning, const std::optional<ControlMemory>& memory,
                                    double default_reference_hz) noexcept {
  EffectiveState s;
  s.tuning = tuning;
  s.voice_configuration = configuration;
  s.envelope = envelope;
  s.default_reference_hz = default_reference_hz;
  if (!memory) return s;
  // An engaged but empty memory sets just this bit, which keeps it distinct from no memory at all
  // when memory() converts back. Parts that are not remembered keep the member defaults. Nothing
  // is range checked here; that is left to validate().
  s.memory_flags = kMemoryPresent;
  if (memory->configuration.present()) {
    s.remembered_configuration = memory->configuration;
    s.memory_flags |= kConfigurationRemembered;
  }
  if (memory->linear_present) {
    s.remembered_linear_rise = memory->linear_rise;
    s.remembered_linear_fall = memory->linear_fall;
    s.memory_flags |= kLinearRemembered;
  }
  if (memory->exponential_present) {
    s.remembered_exponential_rise = memory->exponential_rise;
    s.remembered_exponential_fall = memory->exponential_fall;
    s.memory_flags |= kExponentialRemembered;
  }
  if (memory->reference_present) {
    s.remembered_reference_hz = memory->reference_hz;
    s.memory_flags |= kReferenceRemembered;
  }
  return s;
}

std::optional<ControlMemory> EffectiveState::memory() const noexcept {
  // The inverse of make(). Parts without their flag are returned with ControlMemory's own
  // defaults, so the flattened fields behind an unset flag do not leak out.
  if (!(memory_flags & kMemoryPresent)) return std::nullopt;
  ControlMemory m;
  if (has(kConfigurationRemembered)) m.configuration = remembered_configuration;
  if (has(kLinearRemembered)) {
    m.linear_present = 1;
    m.linear_rise = remembered_linear_rise;
    m.linear_fall = remembered_linear_fall;
  }
  if (has(kExponentialRemembered)) {
    m.exponential_present = 1;
    m.exponential_rise = remembered_exponential_rise;
    m.exponential_fall = remembered_exponential_fall;
  }
  if (has(kReferenceRemembered)) {
    m.reference_present = true;
    m.reference_hz = remembered_reference_hz;
  }
  return m;
}

// The result is always a monophonic configuration, even in polyphonic play, so controls 7 to 15
// have something to show and edit. write_back() must store to the same place this reads from.
VoiceConfiguration EffectiveState::effective_configuration() const noexcept {
  if (voice_configuration.present()) return voice_configuration;
  if (has(kConfigurationRemembered) && remembered_configuration.present()) return remembered_configuration;
  return VoiceConfiguration::defaults();
}

double EffectiveState::control(std::size_t index) const noexcept {
  const VoiceConfiguration c = effective_configuration();
  switch (index) {
    case 0: return envelope.attack_ms;
    case 1: return envelope.decay_ms;
    case 2: return envelope.sustain;
    case 3: return envelope.release_ms;
    case 4: return envelope.voice_gain;
    case 5: return envelope.velocity_amount;
    // Play mode is not stored as a field: it is derived from whether the current configuration has
    // a law other than kPolyphonicLaw.
    case 6: return voice_configuration.present() ? 1.0 : 0.0;
    case 7: return c.note_priority;
    case 8: return c.legato;
    case 9: return c.legato_velocity;
    case 10: return c.glide_application;
    case 11: return c.glide_law;
    case 12:
      // A time belongs to the configuration while its law is the effective one, and to the memory
      // otherwise. The final literals match the catalogue defaults and must change together with
      // them. For example, with an exponential law and no linear memory, control 12 reads 24.
      if (c.glide_law == kGlideLinear) return c.rise;
      return has(kLinearRemembered) ? remembered_linear_rise : 24.0f;
    case 13:
      if (c.glide_law == kGlideLinear) return c.fall;
      return has(kLinearRemembered) ? remembered_linear_fall : 36.0f;
    case 14:
      if (c.glide_law == kGlideExponential) return c.rise;
      return has(kExponentialRemembered) ? remembered_exponential_rise : 80.0f;
    case 15:
      if (c.glide_law == kGlideExponential) return c.fall;
      return has(kExponentialRemembered) ? remembered_exponential_fall : 120.0f;
    case 16: return tuning.transpose_semitones;
    case 17: return tuning.fine_cents;
    case 18: return static_cast<double>(tuning.has_reference);
    case 19:
      if (tuning.has_reference) return tuning.reference_hz;
      // With the override off this shows the value that switching it on would bring into use, the
      // same choice that set_control() makes for control 18.
      return has(kReferenceRemembered) ? remembered_reference_hz : default_reference_hz;
    default: return 0.0;
  }
}

std::array<float, 2> EffectiveState::linear_glide_times() const noexcept {
  // Both possible sources are floats that control() widened, so narrowing again loses nothing.
  return {static_cast<float>(control(12)), static_cast<float>(control(13))};
}
std::array<float, 2> EffectiveState::exponential_glide_times() const noexcept {
  return {static_cast<float>(control(14)), static_cast<float>(control(15))};
}

bool EffectiveState::validate() const noexcept {
  if (!within(default_reference_hz, 1e-6, 1e6)) return false;
  // Remembered values need their own checks because control() can hide them: a remembered
  // configuration is not read while a current one is present, and remembered linear times are not
  // read while the linear law is effective.
  if (memory_flags & kMemoryPresent) {
    if (has(kConfigurationRemembered)) {
      const VoiceConfiguration& r = remembered_configuration;
      if (r.glide_law == kGlideLinear && !linear_times_ok(r.rise, r.fall)) return false;
      if (r.glide_law == kGlideExponential && !exponential_times_ok(r.rise, r.fall)) return false;
    }
    if (has(kLinearRemembered) && !linear_times_ok(remembered_linear_rise, remembered_linear_fall)) return false;
    if (has(kExponentialRemembered) && !exponential_times_ok(remembered_exponential_rise, remembered_exponential_fall))
      return false;
    if (has(kReferenceRemembered) && !within(remembered_reference_hz, 1e-6, 1e6)) return false;
  }
  // Going through control() also checks the raw fields behind it. A has_reference of 2 exceeds the
  // maximum of row 18, and an effective glide law of 4 exceeds the maximum of row 11.
  for (std::size_t i = 0; i < kControlCount; ++i) {
    const ControlRow& row = kControls[i];
    const double v = control(i);
    if (!within(v, row.min, row.max)) return false;
    if (!row.continuous() && v != std::floor(v)) return false;
    if (i != 19 && !within(static_cast<float>(v), row.min, row.max)) return false;
  }
  return true;
}

// Saves the times under the law they belong to, since the two laws use different units. Off and
// polyphonic have no times to save and leave the memory as it was.
void EffectiveState::remember_times(const VoiceConfiguration& c) noexcept {
  if (c.glide_law == kGlideLinear) {
    remembered_linear_rise = c.rise;
    remembered_linear_fall = c.fall;
    remember(kLinearRemembered);
  } else if (c.glide_law == kGlideExponential) {
    remembered_exponential_rise = c.rise;
    remembered_exponential_fall = c.fall;
    remember(kExponentialRemembered);
  }
}

// While play is polyphonic the edit goes to the remembered configuration, so changing an option
// such as legato does not switch the instrument to monophonic. The first such edit also stores the
// defaults of the other options, because the caller edits a copy of the effective configuration.
void EffectiveState::write_back(const VoiceConfiguration& edited) noexcept {
  if (voice_configuration.present()) {
    voice_configuration = edited;
    return;
  }
  remembered_configuration = edited;
  remember(kConfigurationRemembered);
}

bool EffectiveState::set_voice_configuration(const VoiceConfiguration& configuration) noexcept {
  const std::uint32_t law = configuration.glide_law;
  // Laws above kPolyphonicLaw are unknown. The law is vetted before the state is copied, and for
  // the polyphonic law the other fields of the argument are ignored.
  if (law > kPolyphonicLaw) return false;
  if (law == kGlideLinear && !linear_times_ok(configuration.rise, configuration.fall)) return false;
  if (law == kGlideExponential && !exponential_times_ok(configuration.rise, configuration.fall)) return false;
  EffectiveState next = *this;
  if (law == kPolyphonicLaw) {
    // Only a present configuration is saved. Asking for polyphonic play twice therefore does not
    // overwrite the remembered configuration with an empty one.
    if (next.voice_configuration.present()) {
      next.remembered_configuration = next.voice_configuration;
      next.remember(kConfigurationRemembered);
    }
    next.voice_configuration = VoiceConfiguration::polyphonic();
  } else {
    // The replaced configuration may be a remembered one. If its law differs, its times move to
    // that law's memory: replacing linear 10/20 with an exponential configuration leaves controls
    // 12 and 13 still reading 10 and 20.
    const VoiceConfiguration replaced = next.effective_configuration();
    if (replaced.glide_law != law) next.remember_times(replaced);
    next.voice_configuration = configuration;
  }
  if (!next.validate()) return false;
  *this = next;
  return true;
}

bool EffectiveState::set_control(std::size_t index, double value) noexcept {
  if (index >= kControlCount || !admissible(index, value)) return false;
  const VoiceConfiguration effective = effective_configuration();
  const bool current_present = voice_configuration.present();
  // Tells whether the control's value is actually stored in its active place, so that an identical
  // value can count as no change. For an inactive control the value read may be just a default,
  // and setting it must still record it: with glide off and nothing remembered, setting control 12
  // to 24 marks the linear times as remembered although it already read 24.
  bool compare = false;
  if (index <= 6 || (index >= 16 && index <= 18)) compare = true;
  else if (index <= 11) compare = current_present;
  else if (index <= 13) compare = effective.glide_law == kGlideLinear;
  else if (index <= 15) compare = effective.glide_law == kGlideExponential;
  else compare = tuning.has_reference != 0;
  // Even without a change the result reports whether the whole state is valid.
  if (compare && same_bits(value, control(index))) return validate();

  EffectiveState next = *this;
  const float narrow = static_cast<float>(value);
  VoiceConfiguration edited = effective;
  switch (index) {
    case 0: next.envelope.attack_ms = narrow; break;
    case 1: next.envelope.decay_ms = narrow; break;
    case 2: next.envelope.sustain = narrow; break;
    case 3: next.envelope.release_ms = narrow; break;
    case 4: next.envelope.voice_gain = narrow; break;
    case 5: next.envelope.velocity_amount = narrow; break;
    case 6:
      // Switching to monophonic brings back the effective configuration, which is the remembered
      // one or the defaults. Switching to polyphonic saves the current one inside
      // set_voice_configuration().
      if (!next.set_voice_configuration(value == 0.0 ? VoiceConfiguration::polyphonic() : effective)) return false;
      break;
    case 7: edited.note_priority = static_cast<std::uint8_t>(value); next.write_back(edited); break;
    case 8: edited.legato = value != 0.0; next.write_back(edited); break;
    case 9: edited.legato_velocity = value != 0.0; next.write_back(edited); break;
    case 10: edited.glide_application = value != 0.0; next.write_back(edited); break;
    case 11: {
      // This must run while edited still carries the old law, or the old times would be filed
      // under the new one. next still has the old law too, so the lookups below find the new law's
      // remembered or default times. From linear 30/40 to exponential with nothing remembered
      // gives 80/120, and going back to linear restores 30/40.
      next.remember_times(edited);
      edited.glide_law = static_cast<std::uint32_t>(value);
      if (edited.glide_law == kGlideLinear) {
        const auto t = next.linear_glide_times();
        edited.rise = t[0];
        edited.fall = t[1];
      } else if (edited.glide_law == kGlideExponential) {
        const auto t = next.exponential_glide_times();
        edited.rise = t[0];
        edited.fall = t[1];
      }
      next.write_back(edited);
      break;
    }
    case 12:
    case 13:
    case 14:
    case 15: {
      const bool linear = index <= 13;
      const bool rise = index == 12 || index == 14;
      if (edited.glide_law == (linear ? kGlideLinear : kGlideExponential)) {
        (rise ? edited.rise : edited.fall) = narrow;
        next.write_back(edited);
      } else {
        // One flag covers both directions, so the untouched one must be stored as well, with the
        // value it reads now. With glide off and no linear memory, setting control 12 to 10
        // remembers the pair 10/36.
        const std::size_t other = rise ? index + 1 : index - 1;
        const float kept = static_cast<float>(next.control(other));
        float& r = linear ? next.remembered_linear_rise : next.remembered_exponential_rise;
        float& f = linear ? next.remembered_linear_fall : next.remembered_exponential_fall;
        r = rise ? narrow : kept;
        f = rise ? kept : narrow;
        next.remember(linear ? kLinearRemembered : kExponentialRemembered);
      }
      break;
    }
    case 16: next.tuning.transpose_semitones = narrow; break;
    case 17: next.tuning.fine_cents = narrow; break;
    case 18:
      if (value == 0.0) {
        // The frequency is saved before the override is cleared; afterwards control 19 reads it
        // from the memory.
        if (next.tuning.has_reference) {
          next.remembered_reference_hz = next.tuning.reference_hz;
          next.remember(kReferenceRemembered);
          next.tuning.has_reference = 0;
        }
      } else {
        if (!next.tuning.has_reference)
          next.tuning.reference_hz = next.has(kReferenceRemembered) ? next.remembered_reference_hz : next.default_reference_hz;
        next.tuning.has_reference = 1;
      }
      break;
    case 19:
      // With the override off the new frequency is only remembered. It takes effect when control
      // 18 is switched on.
      if (next.tuning.has_reference) {
        next.tuning.reference_hz = value;
      } else {
        next.remembered_reference_hz = value;
        next.remember(kReferenceRemembered);
      }
      break;
  }
  // Some cases have already modified next, including its memory, so the commit waits until the
  // complete result is valid.
  if (!next.validate()) return false;
  *this = next;
  return true;
}

bool EffectiveState::apply_request(const EffectiveState& whole) noexcept {
  // A whole state is taken over only if it has the same default reference, bit for bit, and the
  // same play mode. The play mode therefore cannot change this way.
  if (!whole.validate() || !same_bits(whole.default_reference_hz, default_reference_hz) ||
      whole.voice_configuration.present() != voice_configuration.present())
    return false;
  *this = whole;
  return true;
}

bool EffectiveState::apply_request(const ControlRequest& request) noexcept {
  EffectiveState next = *this;
  switch (request.kind) {
    case ControlRequest::kEnvelope:
      next.envelope = request.envelope.sanitized();
      break;
    case ControlRequest::kTuning: {
      const TuningRequest& t = request.tuning;
      // Each tuning field is handled separately: a non-finite transpose or fine tune keeps its
      // present value and does not reject the rest of the request.
      if (std::isfinite(t.transpose_semitones))
        next.tuning.transpose_semitones = sync::finite_or_clamp(t.transpose_semitones, 0.0f, -96.0f, 96.0f);
      if (std::isfinite(t.fine_cents)) next.tuning.fine_cents = sync::finite_or_clamp(t.fine_cents, 0.0f, -1200.0f, 1200.0f);
      if (!t.has_reference) {
        // As in control 18, the old reference moves to the memory before the override goes off.
        // Without an active override there is nothing to save, and the existing memory stays.
        if (next.tuning.has_reference) {
          next.remembered_reference_hz = next.tuning.reference_hz;
          next.remember(kReferenceRemembered);
        }
        next.tuning.has_reference = 0;
      } else if (std::isfinite(t.reference_hz)) {
        next.tuning.reference_hz = sync::finite_or_clamp(t.reference_hz, 440.0, 1e-6, 1e6);
        next.tuning.has_reference = 1;
      }
      break;
    }
    case ControlRequest::kVoiceConfiguration:
      // Refused in polyphonic play. Together with the refusal of control 6 below, this means a
      // ControlRequest cannot turn polyphonic play into monophonic.
      if (!voice_configuration.present()) return false;
      return set_voice_configuration(request.configuration);
    case ControlRequest::kSingleControl:
      if (request.control == 6) return false;
      // Both setters work on this object and commit or refuse by themselves, so their result is
      // returned directly and next is not used.
      return set_control(request.control, request.value);
    default:
      return false;
  }
  if (!next.validate()) return false;
  *this = next;
  return true;
}

// ---- control memory -----------------------------------------------------------

ControlMemory::Component ControlMemory::component(const std::optional<ControlMemory>& memory, std::size_t control) noexcept {
  // merge() compares these components to notice a change in memory that the displayed value does
  // not reveal. Controls without any memory behind them give the empty component, so they compare
  // equal for every memory.
  Component out;
  if (!memory) return out;
  const ControlMemory& m = *memory;
  const VoiceConfiguration& c = m.configuration;
  const bool remembered = c.present();
  switch (control) {
    case 7: return {false, 0.0, remembered, remembered ? double(c.note_priority) : 0.0};
    case 8: return {false, 0.0, remembered, remembered ? double(c.legato) : 0.0};
    case 9: return {false, 0.0, remembered, remembered ? double(c.legato_velocity) : 0.0};
    case 10: return {false, 0.0, remembered, remembered ? double(c.glide_application) : 0.0};
    case 11: return {false, 0.0, remembered, remembered ? double(c.glide_law) : 0.0};
    case 12:
    case 13:
    case 14:
    case 15: {
      const bool linear = control <= 13;
      const bool rise = control == 12 || control == 14;
      const bool present = linear ? m.linear_present != 0 : m.exponential_present != 0;
      if (present) {
        out.present = true;
        out.value = linear ? (rise ? m.linear_rise : m.linear_fall) : (rise ? m.exponential_rise : m.exponential_fall);
      }
      // A remembered configuration holds a time of its own when its law matches, independently of
      // the separate per-law memory. Both are reported because either may be what control() reads.
      if (remembered && c.glide_law == (linear ? kGlideLinear : kGlideExponential)) {
        out.option_present = true;
        out.option_value = rise ? c.rise : c.fall;
      }
      return out;
    }
    case 19: return {m.reference_present, m.reference_present ? m.reference_hz : 0.0, false, 0.0};
    default: return out;
  }
}

namespace {

bool same_linear(const ControlMemory& a, const ControlMemory& b) noexcept {
  // Presence flags are compared as zero or nonzero, and times count only when present, so leftover
  // times in two absent memories do not make them differ.
  return (a.linear_present != 0) == (b.linear_present != 0) &&
         (!a.linear_present || (same_bits(a.linear_rise, b.linear_rise) && same_bits(a.linear_fall, b.linear_fall)));
}
bool same_exponential(const ControlMemory& a, const ControlMemory& b) noexcept {
  return (a.exponential_present != 0) == (b.exponential_present != 0) &&
         (!a.exponential_present ||
          (same_bits(a.exponential_rise, b.exponential_rise) && same_bits(a.exponential_fall, b.exponential_fall)));
}
bool same_reference(const ControlMemory& a, const ControlMemory& b) noexcept {
  return a.reference_present == b.reference_present && (!a.reference_present || same_bits(a.reference_hz, b.reference_hz));
}
bool same_configuration(const VoiceConfiguration& a, const VoiceConfiguration& b) noexcept {
  if (a.present() != b.present()) return false;
  return !a.present() || VoiceConfiguration::equal(a, b);
}

// Three-way choice for one number: with base 24 and current 30, a next of 24 gives 30 and a next
// of 40 gives 40.
float pick(float base, float current, float next) noexcept { return same_bits(next, base) ? current : next; }

// Law and times as a unit.
void merge_law(const VoiceConfiguration& base, const VoiceConfiguration& current, const VoiceConfiguration& next,
               VoiceConfiguration& out) noexcept {
  auto take = [&](const VoiceConfiguration& from) {
    out.glide_law = from.glide_law;
    out.rise = from.rise;
    out.fall = from.fall;
  };
  // An off base has no meaningful times to compare against, so next wins if it turned a law on,
  // and otherwise current is kept whole.
  if (base.glide_law == kGlideOff) {
    take(next.glide_law != kGlideOff ? next : current);
    return;
  }
  if (next.glide_law != base.glide_law) return take(next);
  if (same_bits(next.rise, base.rise) && same_bits(next.fall, base.fall)) return take(current);
  // Times can be mixed only when all three sides share one law. Base 24/36, current 30/36 and next
  // 24/50 then give 30/50.
  if (current.glide_law == base.glide_law) {
    out.glide_law = base.glide_law;
    out.rise = pick(base.rise, current.rise, next.rise);
    out.fall = pick(base.fall, current.fall, next.fall);
    return;
  }
  // Here current switched the law while next edited the times of the old one. Times of one law
  // make no sense under another, so next's law and times are taken together.
  take(next);
}

// The mask limits which bits count as a change, but the chosen byte is returned whole.
std::uint8_t pick_byte(std::uint8_t base, std::uint8_t current, std::uint8_t next, std::uint8_t mask) noexcept {
  return (next & mask) != (base & mask) ? next : current;
}

}  // namespace

bool ControlMemory::equal(const ControlMemory& a, const ControlMemory& b) noexcept {
  return same_configuration(a.configuration, b.configuration) && same_linear(a, b) && same_exponential(a, b) &&
         same_reference(a, b);
}

std::optional<ControlMemory> ControlMemory::merge(const std::optional<ControlMemory>& base,
                                                  const std::optional<ControlMemory>& current,
                                                  const std::optional<ControlMemory>& next) noexcept {
  if (!base && !next) return current;
  if (base && next && equal(*base, *next)) return current;
  // The memory as a whole appeared or vanished between base and next. That counts as next's
  // change, so next is taken even where it discards what current remembers.
  if (!base || !next) return next;
  if (!current) return next;
  const ControlMemory &b = *base, &c = *current, &n = *next;
  // Starting from current means that each branch below only has to write the parts where next's
  // change prevails.
  ControlMemory out = c;

  // Remembered voice configuration.
  if (!b.configuration.present()) {
    out.configuration = n.configuration.present() ? n.configuration : c.configuration;
  } else if (!n.configuration.present()) {
    // Next dropped the remembered configuration that base had, so it is dropped even if current
    // edited it.
    out.configuration = n.configuration;
  } else if (VoiceConfiguration::equal(n.configuration, b.configuration)) {
    out.configuration = c.configuration;
  } else if (!c.configuration.present()) {
    out.configuration = n.configuration;
  } else {
    // All three sides have a configuration and next changed something, so the options are merged
    // one by one, while the law and its times go through merge_law() as a unit.
    VoiceConfiguration m = c.configuration;
    merge_law(b.configuration, c.configuration, n.configuration, m);
    m.legato = pick_byte(b.configuration.legato, c.configuration.legato, n.configuration.legato, 0xff);
    m.note_priority = pick_byte(b.configuration.note_priority, c.configuration.note_priority, n.configuration.note_priority, 0xff);
    m.legato_velocity =
        pick_byte(b.configuration.legato_velocity, c.configuration.legato_velocity, n.configuration.legato_velocity, 1);
    m.glide_application = pick_byte(b.configuration.glide_application, c.configuration.glide_application,
                                    n.configuration.glide_application, 1);
    out.configuration = m;
  }

  // Linear and exponential memories.
  auto merge_times = [](bool base_has, bool current_has, bool next_has, bool unchanged, float br, float bf, float cr,
                        float cf, float nr, float nf, std::uint32_t& present, float& rise, float& fall) {
    // Without base times there is nothing to compare per direction, so next's pair is taken whole
    // if it has one.
    if (!base_has) {
      if (next_has) {
        present = 1;
        rise = nr;
        fall = nf;
      }
      return;  // else current's, already in place
    }
    if (unchanged) return;
    if (next_has && current_has) {
      present = 1;
      rise = pick(br, cr, nr);
      fall = pick(bf, cf, nf);
      return;
    }
    // One side removed the pair. Next did change it, so its presence decides: the pair is removed
    // if next lacks it and restored if only current does.
    present = next_has ? 1 : 0;
    rise = nr;
    fall = nf;
  };
  merge_times(b.linear_present, c.linear_present, n.linear_present, same_linear(b, n), b.linear_rise, b.linear_fall,
              c.linear_rise, c.linear_fall, n.linear_rise, n.linear_fall, out.linear_present, out.linear_rise,
              out.linear_fall);
  merge_times(b.exponential_present, c.exponential_present, n.exponential_present, same_exponential(b, n),
              b.exponential_rise, b.exponential_fall, c.exponential_rise, c.exponential_fall, n.exponential_rise,
              n.exponential_fall, out.exponential_present, out.exponential_rise, out.exponential_fall);

  // Reference memory.
  if (!same_reference(b, n)) {
    // Presence and frequency are copied together, so current's frequency never ends up under
    // next's flag.
    out.reference_present = n.reference_present;
    out.reference_hz = n.reference_hz;
  }
  return out;
}

// ---- three-way merge ------------------------------------------------------------

EffectiveState EffectiveState::merge(const EffectiveState& base, const EffectiveState& current,
                                     const EffectiveState& next) noexcept {
  const auto base_memory = base.memory();
  const auto next_memory = next.memory();
  // The result begins as next, apart from the memory, which is already merged. If base has attack
  // 5 and decay 150, current attack 10, and next decay 200, the replay below only has to restore
  // attack 10, and decay stays 200.
  EffectiveState out = make(next.envelope, next.voice_configuration, next.tuning,
                            ControlMemory::merge(base_memory, current.memory(), next_memory), next.default_reference_hz);
  // Both the value read and the memory behind it must be unchanged. A control can read the same
  // while its value has moved into the memory, and that counts as touched.
  auto untouched = [&](std::size_t k) {
    return same_bits(next.control(k), base.control(k)) &&
           ControlMemory::component(base_memory, k) == ControlMemory::component(next_memory, k);
  };
  const bool play_mode_changed = !untouched(6);
  const bool glide_law_changed = !untouched(11);
  const bool override_changed = !untouched(18);
  // Play mode, glide law and override come first because they decide where set_control() stores
  // the dependent controls. Replaying a glide time before the law could file it in the memory
  // instead of the active configuration.
  constexpr std::size_t order[kControlCount] = {6, 11, 18, 0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 12, 13, 14, 15, 16, 17, 19};
  for (std::size_t k : order) {
    if (!untouched(k)) continue;
    // When next changed one of the three deciding controls, the controls that depend on it keep
    // next's values, since current's belong to the mode that was left.
    if (play_mode_changed && k >= 7 && k <= 15) continue;
    if (glide_law_changed && k >= 12 && k <= 15) continue;
    if (override_changed && k == 19) continue;
    const double wanted = current.control(k);
    // Skipping equal values matters because set_control() on an inactive control would mark it as
    // remembered even when the value is the same.
    if (same_bits(out.control(k), wanted)) continue;
    out.set_control(k, wanted);  // a refused value leaves the state as it is
  }
  return out;
}

}  // namespace corvina::synth
