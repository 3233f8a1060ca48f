#pragma once
// A voice's per-note expression: four columns (0 pitch bend in semitones,
// 1..3 controls 0..1), each a binary32 one-pole lane and three binary64
// one-pole layers A (the instrument's lanes), B (a note's initial value)
// and C, summed with compensation. Construction: any thread; the rest:
// audio thread; no alloc, no lock.
#include <array>
#include <cstddef>
#include <optional>

#include "fx/smoother.hpp"

namespace corvina::synth {

struct VoiceGlide {
  struct Column {
    fx::OnePoleSmoother64 a{}, b{}, c{};
    float lane_current = 0.0f, lane_target = 0.0f, lane_coefficient = 1.0f;
  };
  std::array<Column, 4> columns{};
  std::array<float, 4> rest{};  // the resting value of each column
  std::array<float, 4> raw{};   // the last raw column values
  bool third_layer = false;
  bool layering = false;
  bool wide = false;

  // At rest on 0.0; layers with a 5 ms time constant at the graph rate.
  static VoiceGlide make(float graph_rate) noexcept;
  // Clears both flags and layers B and C; unless `keep`, re-seats lanes and
  // layer A on their finite rest values.
  void clear(bool keep) noexcept;
  // The note-start form: with initial values the layering turns on and each
  // finite value seats its column's layer B.
  void reset(bool sounding, const std::optional<std::array<float, 4>>& initial) noexcept;
};

namespace performance_signals {
// Audio thread; no alloc, no lock. Steps the used layers of column c once
// and returns their compensated sum; columns 1..3 clamped to 0..1. A column
// above 3 is fatal.
double advance_column(VoiceGlide& expression, std::size_t column) noexcept;
}  // namespace performance_signals

}  // namespace corvina::synth
