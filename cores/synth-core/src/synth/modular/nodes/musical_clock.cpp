/*
 * Derives the clock phase from the transport's beat position plus the frames elapsed since it,
 * then the gate, tempo and running outputs. Only the origin is cached; the elapsed part is worked
 * out anew on each call, so no error builds up from frame to frame.
 */
#include "synth/modular/nodes/musical_clock.hpp"

#include <bit>
#include <cmath>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"
#include "synth/unit_wrap.hpp"

namespace corvina::synth {

namespace {

// x mod 1 in [0, 1).
double frac(double x) noexcept { return wrap_unit(x); }

}  // namespace

void MusicalClockNode::render(const ModularTransport& t, std::span<const float> controls,
                              std::span<float> outputs) noexcept {
  sync::ensure(controls.size() >= 3, "index out of bounds: musical clock controls");
  sync::ensure(outputs.size() >= 6, "index out of bounds: musical clock outputs");
  const float m = sync::finite_or_clamp(controls[0], 1.0f, 0.015625f, 64.0f);
  // Keys are compared by bits, so a NaN beat position can still hit and -0 counts as a change from
  // +0.
  const bool hit = cache_valid == 1 &&
                   std::bit_cast<std::uint64_t>(cached_beat_position) == std::bit_cast<std::uint64_t>(t.beat_position) &&
                   std::bit_cast<std::uint32_t>(cached_cycles) == std::bit_cast<std::uint32_t>(m);
  if (!hit) {
    // The origin keeps the product's rounding error, so a large beat
    // position still lands on the right fraction of a cycle.
    const double mm = static_cast<double>(m);
    const double p = t.beat_position * mm;
    const double e = std::fma(t.beat_position, mm, -p);
    cache_valid = 1;
    cached_beat_position = t.beat_position;
    cached_origin = frac(frac(p) + e);
    cached_cycles = m;
  }
  const double offset = sync::finite_or_clamp(static_cast<double>(controls[1]), 0.0, 0.0, 1.0);
  // Cycles since the beat position: at m = 1, 120 BPM and 48000 Hz, 12000 frames give 0.5.
  const double b = static_cast<double>(m) * static_cast<double>(t.frames) * t.tempo_bpm / (t.rate_hz * 60.0);
  double ph = frac(offset + (cached_origin + frac(b)));
  if (ph == 1.0 || !std::isfinite(ph)) ph = 0.0;
  phase = ph;
  float gate = 0.0f, running = 0.0f;
  if (t.running) {
    const double duty = sync::finite_or_clamp(static_cast<double>(controls[2]), 0.5, 0.0, 1.0);
    // A duty of 0 keeps the gate shut and a duty of 1 holds it open, as the phase stays below 1.
    gate = duty > ph ? 1.0f : 0.0f;
    running = 1.0f;
  }
  outputs[0] = static_cast<float>(ph);
  outputs[1] = gate;
  if (quadrature) {
    outputs[2] = static_cast<float>(std::sin(ph));
    outputs[3] = static_cast<float>(std::cos(ph));
  }
  outputs[4] = static_cast<float>(t.tempo_bpm / 60.0);
  outputs[5] = running;
}

}  // namespace corvina::synth
