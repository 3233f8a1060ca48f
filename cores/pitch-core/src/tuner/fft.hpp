#pragma once
// Fundamental pitch of a mono block: the strongest bin of a Hann-windowed,
// zero-padded magnitude spectrum inside a search band, refined by a parabola
// through its power neighbours and named as the nearest equal-tempered note.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace corvina::pitch {

struct PitchConfig {
  double min_frequency_hz = 0.0;
  double max_frequency_hz = 0.0;
  double min_rms = 0.0;
  double min_confidence = 0.0;
  std::size_t fft_size = 0;
};

struct PitchEstimate {
  std::string note;     // "C4", "F#3"
  double frequency_hz;  // refined fundamental
  double cents;         // deviation from the named note, positive = sharp
  double confidence;    // 0..1
  double rms;           // level of the whole input, at most 1
};

// any thread; allocates. No estimate for silence, too few samples, an empty
// band or a peak too weak for `min_confidence`.
std::optional<PitchEstimate> estimate_pitch(std::span<const float> samples, std::uint32_t sample_rate,
                                            const PitchConfig& config);

// Nearest equal-tempered note (A4 = 440 Hz at MIDI 69) and the cents from it.
std::pair<std::string, double> note_for_frequency(double frequency_hz);

}  // namespace corvina::pitch
