/*
 * Computes the value to draw this frame for a keyed transition. animate loads the TransitionState
 * kept in the context's memory under the salted id, restarts it when target or settings change,
 * evaluates it at the input time and stores it back. The other animate functions wrap it and drop
 * the animating flag.
 */
#include "animation/transition.hpp"

#include <cmath>

#include "toolkit/ui.hpp"

namespace corvina::kit::transition {
namespace {

// 1 − 2⁻²⁵: closer than this to the end counts as arrived.
constexpr double kArrived = 0.9999999701976776;

Step evaluate(const TransitionState& s, double now) {
  float eff = s.duration;
  // Shortens partial moves: with a duration of 0.2, going from 0.25 to 1 takes 0.15. Distances
  // above 1 count as 1.
  if (s.scale_by_distance) eff *= std::min(std::fabs(s.to - s.from), 1.0f);
  if (s.from == s.to || eff == 0.0f) return {false, s.to};
  double p = (now - s.start_time) / double(eff);
  // std::clamp would pass a NaN through, so it is turned into the start of the move first.
  p = std::isnan(p) ? 0.0 : std::clamp(p, 0.0, 1.0);
  if (p >= kArrived) return {false, s.to};
  float pf = float(p);
  if (!std::isfinite(pf)) pf = 0.0f;
  pf = std::min(pf, 1.0f);
  const float e = ease(static_cast<TransitionEasing>(s.easing), pf);
  return {true, s.from * (1.0f - e) + s.to * e};
}

}  // namespace

float ease(TransitionEasing easing, float p) {
  switch (static_cast<std::uint8_t>(easing)) {
    case 0: return p;
    case 1: {
      const float q = 1.0f - p;
      // Fast start, slow end: p = 0.5 gives 1 - 0.125 = 0.875, where smoothstep below gives 0.5.
      return 1.0f - q * q * q;
    }
    default: return p * p * (3.0f - 2.0f * p);
  }
}

Step animate(TransitionEasing easing, Context& ctx, Id id, bool instant, bool scale_by_distance, float duration,
             float target) {
  if (!std::isfinite(target)) target = 0.0f;
  if (!std::isfinite(duration) || duration < 0.0f) duration = 0.0f;
  double now = ctx.input().time();
  if (!std::isfinite(now)) now = 0.0;
  const std::uint8_t e = static_cast<std::uint8_t>(easing);
  const std::uint8_t scale = scale_by_distance ? 1 : 0;
  const Id key = id.with(kSalt);

  Memory& mem = ctx.memory();
  const TransitionState* old = mem.get_temp<TransitionState>(key);
  TransitionState state = old ? *old : TransitionState{now, target, target, duration, e, scale};
  Step result;
  // A start time later than now means the clock went back; the value then snaps to the target
  // instead of waiting.
  if (duration == 0.0f || instant || state.start_time > now) {
    state = {now, target, target, duration, e, scale};
    result = {false, target};
  } else {
    const bool same = state.to == target && state.duration == duration && state.easing == e &&
                      state.scale_by_distance == scale;
    if (!same) {
      // Must read the old state before it is overwritten: a target changed midway continues from
      // the value now shown, without a jump.
      const float current = evaluate(state, now).value;
      state = {now, current, target, duration, e, scale};
    }
    result = evaluate(state, now);
  }
  // Snapped values are stored too, so the next change of target eases from there.
  mem.insert_temp(key, state);
  // Asks for another frame only while moving, so a settled transition causes no repaints.
  if (result.animating) ctx.request_repaint();
  return result;
}

float animate_value(TransitionEasing easing, Context& ctx, Id id, bool instant, float duration, float target) {
  return animate(easing, ctx, id, instant, false, duration, target).value;
}

float animate_bool(TransitionEasing easing, Context& ctx, Id id, bool on, bool instant, float duration) {
  return animate(easing, ctx, id, instant, true, duration, on ? 1.0f : 0.0f).value;
}

float animate_flag(Ui& ui, Id id, bool on, bool instant, float duration) {
  return animate_bool(TransitionEasing::Linear, ui.ctx(), id, on, instant, duration);
}

}  // namespace corvina::kit::transition
