#include "synth/modular/runtime/note_expression.hpp"

#include <cmath>

#include "sync/fatal.hpp"
#include "synth/modular/runtime/precise_pitch.hpp"

namespace corvina::synth {

namespace {

void seat(fx::OnePoleSmoother64& s, double v) noexcept { s.current = s.target = v; }

void step_layer(fx::OnePoleSmoother64& s) noexcept { fx::step_parameter(s); }

}  // namespace

VoiceGlide VoiceGlide::make(float graph_rate) noexcept {
  VoiceGlide g;
  // 5 ms in frames at the graph rate, as every one-pole time constant.
  const double frames = static_cast<double>(graph_rate) * 0.005;
  const double wide = std::isfinite(frames) && frames > 0.0 ? -std::expm1(-1.0 / frames) : 1.0;
  const float product = (graph_rate > 1.0f ? graph_rate : 1.0f) * 0.005f;
  const float narrow = product <= 0x1p-23f || !std::isfinite(product) ? 1.0f : 1.0f - std::exp(-1.0f / product);
  for (Column& c : g.columns) {
    c.a.coefficient = c.b.coefficient = c.c.coefficient = wide;
    c.lane_coefficient = narrow;
  }
  return g;
}

void VoiceGlide::clear(bool keep) noexcept {
  third_layer = layering = false;
  for (std::size_t i = 0; i < 4; ++i) {
    Column& c = columns[i];
    seat(c.b, 0.0);
    seat(c.c, 0.0);
    if (keep) continue;
    const float r = std::isfinite(rest[i]) ? rest[i] : 0.0f;
    c.lane_current = c.lane_target = r;
    seat(c.a, r);
  }
}

void VoiceGlide::reset(bool sounding, const std::optional<std::array<float, 4>>& initial) noexcept {
  if (!initial) {
    clear(sounding);
    return;
  }
  const bool reseat = !sounding || !layering;
  clear(true);
  if (reseat) {
    for (std::size_t i = 0; i < 4; ++i) {
      const float r = std::isfinite(rest[i]) ? rest[i] : 0.0f;
      columns[i].lane_current = columns[i].lane_target = r;
      seat(columns[i].a, r);
    }
  }
  layering = true;
  for (std::size_t i = 0; i < 4; ++i)
    if (std::isfinite((*initial)[i])) seat(columns[i].b, (*initial)[i]);
}

namespace performance_signals {

double advance_column(VoiceGlide& e, std::size_t column) noexcept {
  sync::ensure(column < 4, "index out of bounds: expression column");
  VoiceGlide::Column& c = e.columns[column];
  step_layer(c.a);
  double value = c.a.current;
  if (e.layering) {
    step_layer(c.b);
    if (e.third_layer) {
      step_layer(c.c);
      value = precise_pitch::compensated_sum3(c.a.current, c.b.current, c.c.current);
    } else {
      value = c.a.current + c.b.current;  // a two-term sum is exact once rounded
    }
  }
  if (column == 0) return value;
  return std::isnan(value) ? value : std::fmin(1.0, std::fmax(0.0, value));
}

}  // namespace performance_signals

}  // namespace corvina::synth
