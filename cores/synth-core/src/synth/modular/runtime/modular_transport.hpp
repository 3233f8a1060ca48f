#pragma once
// The instrument's musical transport, pushed into each voice and read by the
// musical clock node.
#include <cstdint>

namespace corvina::synth {

// beats = beat_position + frames × tempo_bpm / (60 × rate_hz)
struct ModularTransport {
  unsigned __int128 frames = 0;
  double beat_position = 0.0;
  double tempo_bpm = 120.0;
  double rate_hz = 48000.0;
  bool running = true;
  friend bool operator==(const ModularTransport&, const ModularTransport&) = default;
};

}  // namespace corvina::synth
