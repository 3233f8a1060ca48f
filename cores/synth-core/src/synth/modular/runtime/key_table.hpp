#pragma once
// The per-key tables of a compiled patch: which keys play (weight > 0) and
// the frequency each plays at.
#include <array>

namespace corvina::synth {

struct KeyTable {
  std::array<double, 128> weights{};      // 1 for a mapped key, 0 otherwise
  std::array<double, 128> frequencies{};  // Hz; 0 for an unmapped key
  bool note_law = false;                  // 440 Hz at key 69, 12 keys per octave
  double default_reference_hz = 440.0;    // the frequency of the reference key
};

}  // namespace corvina::synth
