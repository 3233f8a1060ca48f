/*
 * Steps the transition helpers through frames at chosen times and checks the returned value, the
 * animating flag and the request for an immediate repaint. Timeline tests share one pattern: a
 * first call seeds the stored value, a later call with a new target starts the animation at that
 * frame's time, and further calls sample it. The state lives in the context's memory between
 * frames, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <limits>

#include "animation/transition.hpp"
#include "kit_test_support.hpp"

namespace corvina::kit {
namespace {

using transition::animate;
using transition::Step;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Runs one call inside a frame at the given time; reports the repaint ask.
struct Clock {
  Context ctx;
  Id id = Id::make("knob");
  bool repainted = false;
  Step at(double time, float target, float duration, bool scale = false,
          TransitionEasing easing = TransitionEasing::Linear, bool instant = false) {
    ctx.begin_frame(testing::input_at(time));
    const Step s = animate(easing, ctx, id, instant, scale, duration, target);
    repainted = ctx.end_frame().repaint_after == 0.0;
    return s;
  }
};

TEST(Transition, FirstCallLandsOnTheTarget) {
  Clock c;
  const Step s = c.at(1.0, 1.0f, 0.2f);
  EXPECT_FALSE(s.animating);
  EXPECT_EQ(s.value, 1.0f);
  EXPECT_FALSE(c.repainted);
}

TEST(Transition, LinearTimeline) {
  Clock c;
  // Seeds the value 0, so the new target at 1.0 starts a run from 0 to 1. That first frame still
  // returns 0, and at 1.1 the progress is 0.1 / 0.2 = 0.5.
  c.at(0.0, 0.0f, 0.2f);
  struct Case { double time; float value; bool animating; };
  const Case cases[] = {{1.0, 0.0f, true}, {1.1, 0.5f, true}, {1.15, 0.75f, true}, {1.2, 1.0f, false}, {2.0, 1.0f, false}};
  for (const Case& k : cases) {
    const Step s = c.at(k.time, 1.0f, 0.2f);
    EXPECT_NEAR(s.value, k.value, 1e-5f) << k.time;
    EXPECT_EQ(s.animating, k.animating) << k.time;
    EXPECT_EQ(c.repainted, k.animating) << k.time;
  }
}

TEST(Transition, EasingsAndTheirValues) {
  struct Case { TransitionEasing easing; float p; float want; };
  const Case cases[] = {
      {TransitionEasing::Linear, 0.25f, 0.25f},
      {TransitionEasing::EaseOutCubic, 0.5f, 0.875f},
      {TransitionEasing::Smoothstep, 0.25f, 0.15625f},
      {static_cast<TransitionEasing>(9), 0.25f, 0.15625f},  // unknown bytes ease as smoothstep
  };
  // Cubic ease-out at 0.5 is 1 - 0.5³ = 0.875; smoothstep at 0.25 is 3 × 0.0625 - 2 × 0.015625 =
  // 0.15625.
  for (const Case& k : cases) EXPECT_FLOAT_EQ(transition::ease(k.easing, k.p), k.want);
  Clock c;
  c.at(0.0, 0.0f, 1.0f, false, TransitionEasing::EaseOutCubic);
  c.at(1.0, 2.0f, 1.0f, false, TransitionEasing::EaseOutCubic);
  // Half-way through a run from 0 to 2, the eased progress 0.875 gives 1.75.
  EXPECT_NEAR(c.at(1.5, 2.0f, 1.0f, false, TransitionEasing::EaseOutCubic).value, 1.75f, 1e-5f);
}

TEST(Transition, ReversalWithDistanceScaling) {
  Clock c;
  const float d = 0.16f;
  c.at(0.0, 0.0f, d, true);
  c.at(1.0, 1.0f, d, true);
  EXPECT_NEAR(c.at(1.04, 1.0f, d, true).value, 0.25f, 1e-5f);
  // Reverse at 0.25: runs back to 0 over 0.16 × 0.25 = 0.04 s.
  EXPECT_NEAR(c.at(1.04, 0.0f, d, true).value, 0.25f, 1e-5f);
  // Half of the shortened 0.04 s has passed, so half of 0.25 is left. Over the full 0.16 s the
  // value would still be about 0.219.
  EXPECT_NEAR(c.at(1.06, 0.0f, d, true).value, 0.125f, 1e-4f);
  const Step end = c.at(1.08, 0.0f, d, true);
  EXPECT_FALSE(end.animating);
  EXPECT_EQ(end.value, 0.0f);
}

TEST(Transition, SnapCases) {
  struct Case {
    const char* name;
    double time;
    float duration;
    float target;
    bool instant;
    float want;
  };
  const Case cases[] = {
      {"instant", 1.1, 0.2f, 1.0f, true, 1.0f},
      {"zero duration", 1.1, 0.0f, 1.0f, false, 1.0f},
      {"negative duration", 1.1, -1.0f, 1.0f, false, 1.0f},
      {"NaN duration", 1.1, kNaN, 1.0f, false, 1.0f},
      {"clock went back", 0.5, 0.2f, 1.0f, false, 1.0f},
  };
  for (const Case& k : cases) {
    Clock c;
    c.at(0.0, 0.0f, 0.2f);
    // Unsnapped, the run towards 0.5 would stand at 0.25 at time 1.1, so an exact 1.0 shows that
    // the case call jumped.
    c.at(1.0, 0.5f, 0.2f);  // an animation that started at 1.0
    const Step s = c.at(k.time, k.target, k.duration, false, TransitionEasing::Linear, k.instant);
    EXPECT_FALSE(s.animating) << k.name;
    EXPECT_EQ(s.value, k.want) << k.name;
    EXPECT_FALSE(c.repainted) << k.name;
  }
}

TEST(Transition, NotANumberTargetAnimatesTowardZero) {
  Clock c;
  c.at(0.0, 1.0f, 0.2f);
  c.at(1.0, kNaN, 0.2f);
  // NaN never equals itself, so a target compared raw would look new in each frame and restart the
  // run; 0.5 here shows that the run from 1 to 0 goes on.
  EXPECT_NEAR(c.at(1.1, kNaN, 0.2f).value, 0.5f, 1e-5f);
  EXPECT_EQ(c.at(1.3, kNaN, 0.2f).value, 0.0f);
}

TEST(Transition, BoolAndFlagHelpersShareTheState) {
  Clock c;
  c.ctx.begin_frame(testing::input_at(0.0));
  EXPECT_EQ(transition::animate_bool(TransitionEasing::Linear, c.ctx, c.id, false, false, 0.2f), 0.0f);
  c.ctx.end_frame();
  c.ctx.begin_frame(testing::input_at(1.0));
  EXPECT_EQ(transition::animate_bool(TransitionEasing::Linear, c.ctx, c.id, true, false, 0.2f), 0.0f);
  c.ctx.end_frame();
  // Continues the run that animate_bool began at 1.0, which only works if both helpers use the
  // same stored state.
  testing::frame(c.ctx, 1.1, {}, [&](Ui& ui) {
    EXPECT_NEAR(transition::animate_flag(ui, c.id, true, false, 0.2f), 0.5f, 1e-5f);
  });
  // Stored under the id salted for transitions, not the id itself.
  EXPECT_NE(c.ctx.memory().get_temp<TransitionState>(c.id.with("vivuz-transition")), nullptr);
  EXPECT_EQ(c.ctx.memory().get_temp<TransitionState>(c.id), nullptr);
}

}  // namespace
}  // namespace corvina::kit
