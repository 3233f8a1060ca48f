/*
 * Moves a voice's pitch toward the latest note's target, one sample at a time. set_law stores a
 * checked law, aim turns a note into a target, and step advances current_pitch from the state both
 * leave behind. Invalid laws and notes are dropped before any field changes, so the glide in
 * progress carries on.
 */
#include "synth/voice/voice_glide.hpp"

#include <cmath>

namespace corvina::synth {

namespace {

constexpr std::uint8_t kOverlapOnly = 1;

bool within(float v, float lo, float hi) noexcept { return std::isfinite(v) && v >= lo && v <= hi; }

double clamped_pitch(double p) noexcept {
  if (!std::isfinite(p)) return 0.0;
  return p < -1e6 ? -1e6 : (p > 1e6 ? 1e6 : p);
}

}  // namespace

bool valid_glide_law(const MonoSettings& s) noexcept {
  switch (s.glide_law) {
    case kGlideOff: return true;
    case kGlideLinear: return within(s.rise, 0.0f, 1e9f) && within(s.fall, 0.0f, 1e9f);
    case kGlideExponential: return within(s.rise, 0.01f, 60000.0f) && within(s.fall, 0.01f, 60000.0f);
    default: return false;
  }
}

VoiceGlide VoiceGlide::make(float internal_rate) noexcept {
  VoiceGlide g;
  g.law_state = SlewNode::make(GlideKind::Linear, {24.0f, 36.0f, 0.0f}, internal_rate);
  g.set_law(MonoSettings::defaults());
  return g;
}

void VoiceGlide::set_law(const MonoSettings& settings) noexcept {
  if (!valid_glide_law(settings)) return;
  const bool off = settings.glide_law == kGlideOff;
  const GlideKind kind = settings.glide_law == kGlideExponential ? GlideKind::Exponential : GlideKind::Linear;
  // Off passes validation with rise and fall unchecked, so fixed times stand in for them here.
  const GlideSettings times = off ? GlideSettings{24.0f, 36.0f, 0.0f} : GlideSettings{settings.rise, settings.fall, 0.0f};
  glide_law::update_if_kind(law_state, kind, times);
  law = settings;
}

bool VoiceGlide::jumps() const noexcept {
  return law.glide_law == kGlideOff || (law.glide_application == kOverlapOnly && !overlap);
}

void VoiceGlide::aim(double f, double o, bool overlap_note) noexcept {
  if (!std::isfinite(f) || f < 0.000001 || f > 1000000.0 || !std::isfinite(o) || std::fabs(o) > 96.0) return;
  // Twelve semitones per octave: 880 Hz with an offset of -2 gives 12 - 2 = 10.
  target_pitch = o + 12.0 * std::log2(f / 440.0);
  overlap = overlap_note;
  // Otherwise current_pitch stays put, and the glide starts from wherever the last one had got to.
  if (!started || jumps()) {
    current_pitch = clamped_pitch(target_pitch);
    law_state.compensation = 0.0;
  }
  started = true;
}

double VoiceGlide::step() noexcept {
  // Asked again on each sample, so switching the law to off mid-glide lands on the target at the
  // next step.
  if (jumps()) {
    current_pitch = clamped_pitch(target_pitch);
    return current_pitch;
  }
  const double c = current_pitch <= target_pitch ? law_state.rise_coefficient : law_state.fall_coefficient;
  current_pitch = glide_law::step(c, law_state.kind, law_state.compensation, current_pitch, target_pitch);
  return current_pitch;
}

}  // namespace corvina::synth
