#pragma once
// The single glide of a monophonic binary32 voice: the note logic sets its
// target (semitones from 440 Hz) after each note start, and the render moves
// the current value toward it once per graph step. Built on the control
// thread; the rest: audio thread; no alloc, no lock.
#include "synth/instrument/effective_state.hpp"
#include "synth/voice/glide.hpp"

namespace corvina::synth {

struct MonoGlide {
  VoiceConfiguration configuration{};  // admitted: law, rise, fall and options
  GlideState state{};
  double target = 0.0;
  bool primed = false;       // the first note jumps
  bool overlapping = false;  // the last note started while another was held

  static MonoGlide make(const VoiceConfiguration& configuration, float graph_rate) noexcept;

  // After a note start: a finite key frequency within 1e-6..1e6 and a bend of
  // at most 96 semitones give the new target; the glide then glides on, or
  // jumps for the first note, a law that is off, or a detached note that
  // should glide only when overlapping.
  void start_note(double key_frequency, double bend_semitones, bool overlapping_note) noexcept;
  // One graph step; returns the current value in semitones from 440 Hz.
  double step() noexcept;
  void reset() noexcept;

 private:
  void jump() noexcept;
};

}  // namespace corvina::synth
