#pragma once
// The "sample_player" node: one sample asset played as a pitched stereo
// source through a SamplePlayback, tuned by the shared tuning law.
// Controls 15, inputs 10 (0 base Hz, 1 semitones, 2 Hz offset, 3 speed
// offset, 4 position CV, 5 gate, 6 trigger, 7 overlap offset ms, 8 amplitude,
// 9 freeze gate), outputs 4 (left, right, cursor fraction, ended).
#include <span>

#include "synth/sample/sample_playback.hpp"
#include "synth/tuning.hpp"

namespace corvina::synth {

struct SamplePlayerNode {
  double root_frequency = 440.0;  // Hz, from the patch's sample entry
  TuningCache32 tuning{};
  SamplePlayback playback;

  // Control thread; may allocate.
  static SamplePlayerNode make(SharedSampleLevels levels, double root_frequency, float output_rate);
  // Audio thread; no alloc, no lock. Fatal on spans shorter than 15/10/4.
  void render(std::span<const float> inputs, std::span<const float> controls, std::span<float> outputs) noexcept;
  // Audio thread; no alloc, no lock. The voice's note start, for a player
  // whose gate port is unconnected.
  void note_start() noexcept { playback.note_pending = true; }
};

}  // namespace corvina::synth
