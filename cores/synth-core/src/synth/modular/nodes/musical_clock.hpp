#pragma once
// The musical clock node: the instrument's transport as a phase in cycles
// of m per quarter note, a pulse gate, the tempo in beats per second and the
// running flag. The phase origin of a beat position is cached, so a steady
// transport costs one product and two fractional parts per frame.
// Audio thread; no alloc, no lock.
#include <cstdint>
#include <span>

#include "synth/modular/runtime/modular_transport.hpp"

namespace corvina::synth {

struct MusicalClockNode {
  std::uint32_t cache_valid = 0;
  double cached_beat_position = 0.0;
  double cached_origin = 0.0;
  float cached_cycles = 0.0f;
  double phase = 0.0;
  bool quadrature = true;  // outputs 2 and 3 carry sine and cosine

  // Controls: cycles per quarter, phase offset, pulse duty (at least three);
  // outputs: phase, gate, sin, cos, beats per second, running (at least six).
  void render(const ModularTransport& transport, std::span<const float> controls, std::span<float> outputs) noexcept;
};

}  // namespace corvina::synth
