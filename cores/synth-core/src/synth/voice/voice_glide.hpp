#pragma once
// The pitch glide of a monophonic voice: the first note jumps to its pitch;
// later notes glide from where the voice is, on every note ("always") or
// only when the note takes over from a live one ("overlap_only").
// Pitches are semitones relative to 440 Hz.
#include <cstdint>

#include "synth/instrument/effective_state.hpp"
#include "synth/voice/glide.hpp"

namespace corvina::synth {

// The monophonic part of a patch's voice configuration: glide law, rise and
// fall, legato, velocity, glide application and note priority.
using MonoSettings = VoiceConfiguration;

// "off" always; "linear" finite rates within 0..1e9; "exponential" finite
// times within 0.01..60000 ms. any thread; no alloc
bool valid_glide_law(const MonoSettings& settings) noexcept;

struct VoiceGlide {
  MonoSettings law{};
  GlideState law_state{};
  double current_pitch = 0.0;
  double target_pitch = 0.0;
  bool started = false;
  bool overlap = false;

  // At the voice's internal rate, with the default law ("off", installed as
  // the linear rates 24 and 36). control thread
  static VoiceGlide make(float internal_rate) noexcept;

  // A law that is not valid leaves the glide unchanged.
  // audio thread; no alloc, no lock
  void set_law(const MonoSettings& settings) noexcept;
  // Aims at a note of key frequency f (Hz) and pitch offset o (semitones);
  // `overlap_note` says it took over from a live note. A note that cannot be
  // placed (f outside 1e-6..1e6, |o| above 96, non-finite) changes nothing.
  void aim(double key_frequency_hz, double pitch_offset, bool overlap_note) noexcept;
  // One internal sample: jump or move toward the target. Returns the pitch.
  double step() noexcept;

 private:
  bool jumps() const noexcept;
};

}  // namespace corvina::synth
