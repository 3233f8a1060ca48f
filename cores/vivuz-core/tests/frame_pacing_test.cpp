// When the window runs its frames: input it acts on at once, the rest (a
// hovering pointer, a frame asked for at once) no faster than the display
// shows pictures. The loop is played over a second of scripted input.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "shell/frame_pacing.hpp"

namespace corvina::kit {
namespace {

struct Input {
  double at;
  bool acts;  // false: the pointer moved with no button held
};

struct Play {
  std::vector<double> frames;  // when each frame started
  double longest_wait = 0.0;   // from an acting input to the frame that took it
};

// As the event loop runs: it sleeps until the next input or the frame's
// time, takes what came, and runs a frame (which takes `cost`) once one is
// due, until `end`.
Play play(const std::vector<Input>& inputs, double repaint_after, double cost, double end) {
  FramePacing pacing(1.0 / 60.0);
  Play out;
  std::vector<double> waiting;  // acting inputs not yet in a frame
  double now = 0.0;
  std::size_t next = 0;
  while (true) {
    const double wake = std::min(pacing.due(), next < inputs.size() ? inputs[next].at : FramePacing::kNever);
    if (wake >= end) break;
    now = std::max(now, wake);
    for (; next < inputs.size() && inputs[next].at <= now; ++next) {
      if (inputs[next].acts) {
        pacing.acting_input();
        waiting.push_back(inputs[next].at);
      } else {
        pacing.hover_input();
      }
    }
    if (pacing.due() > now) continue;
    out.frames.push_back(now);
    for (double at : waiting) out.longest_wait = std::max(out.longest_wait, now - at);
    waiting.clear();
    pacing.ran(now, now + cost, repaint_after);
    now += cost;
  }
  return out;
}

std::vector<Input> every(double period, bool acts, double from = 0.001, double to = 1.0) {
  std::vector<Input> out;
  for (double t = from; t < to; t += period) out.push_back({t, acts});
  return out;
}

TEST(FramePacing, ActingInputRunsAFrameAtOnceAndTheRestWaitsForTheDisplay) {
  const struct {
    const char* name;
    std::vector<Input> inputs;
    double repaint_after;
    int fewest, most;       // frames in the second
    double longest_wait;    // for an acting input
  } cases[] = {
      {"nothing comes: the first frame only", {}, FramePacing::kNever, 1, 1, 0.0},
      {"a pointer hovering, 400 moves a second", every(1.0 / 400, false), FramePacing::kNever, 55, 61, 0.0},
      {"a control held: a frame asked for at once each time", {}, 0.0, 55, 61, 0.0},
      {"an animation asking every tenth of a second", {}, 0.1, 10, 11, 0.0},
      {"keys, 400 a second: each in a frame of its own", every(1.0 / 400, true), FramePacing::kNever, 400, 401,
       0.002},
      {"a key while the pointer hovers is not held back by it",
       [] {
         auto v = every(1.0 / 400, false);
         v.push_back({0.5003, true});
         std::sort(v.begin(), v.end(), [](const Input& a, const Input& b) { return a.at < b.at; });
         return v;
       }(),
       FramePacing::kNever, 56, 62, 0.002},
      {"a control held and a hovering pointer together", every(1.0 / 400, false), 0.0, 55, 61, 0.0},
  };
  for (const auto& c : cases) {
    const Play p = play(c.inputs, c.repaint_after, 0.002, 1.0);
    EXPECT_GE(int(p.frames.size()), c.fewest) << c.name;
    EXPECT_LE(int(p.frames.size()), c.most) << c.name;
    EXPECT_LE(p.longest_wait, c.longest_wait + 1e-9) << c.name << ": an acting input waited";
  }
}

// The display's rate is read again when the window moves to another one;
// a frame asked for later than the next picture is not brought forward by
// a hover.
TEST(FramePacing, FollowsTheDisplayAndKeepsALaterAskedFrame) {
  FramePacing p(1.0 / 60.0);
  p.ran(10.0, 10.001, FramePacing::kNever);
  EXPECT_EQ(p.due(), FramePacing::kNever) << "nothing asked, nothing comes";
  p.hover_input();
  EXPECT_DOUBLE_EQ(p.due(), 10.0 + 1.0 / 60.0);
  p.set_refresh_period(1.0 / 144.0);
  EXPECT_DOUBLE_EQ(p.due(), 10.0 + 1.0 / 144.0);
  p.acting_input();
  EXPECT_EQ(p.due(), -FramePacing::kNever);
  p.ran(11.0, 11.004, 0.5);
  EXPECT_DOUBLE_EQ(p.due(), 11.504) << "an animation's next step";
  p.frame_by(11.1);
  EXPECT_DOUBLE_EQ(p.due(), 11.1) << "a repeat asked sooner comes sooner";
}

}  // namespace
}  // namespace corvina::kit
