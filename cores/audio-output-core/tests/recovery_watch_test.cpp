#include "audio_output/recovery_watch.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace corvina::audio;
using namespace std::chrono_literals;

namespace {

// One step of a stream's life: a recovery at a time (ms), frames written, or
// the frames the device holds when the stream looks before writing.
struct Step {
  enum Kind { Recover, Write, Queued } kind;
  std::int64_t value;  // ms for Recover, frames for Write and Queued
};

struct Outcome {
  int underruns = 0;      // stretches that ended with the device playing again
  int dry = 0;            // emptyings the device did not report
  int gone_at_step = -1;  // the recovery that found the device gone
  std::vector<std::int64_t> waits_ms;  // the wait asked before each recovery
};

Outcome replay(const std::vector<Step>& steps) {
  RecoveryWatch watch(2000ms, 10ms, 1024);
  Outcome out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.kind == Step::Write) {
      if (watch.wrote(static_cast<std::uint64_t>(s.value))) ++out.underruns;
      continue;
    }
    if (s.kind == Step::Queued) {
      if (watch.ran_dry(static_cast<std::uint64_t>(s.value))) ++out.dry;
      continue;
    }
    const auto now = std::chrono::milliseconds(s.value);
    out.waits_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(watch.wait_before_recovery(now)).count());
    if (!watch.recovered(now) && out.gone_at_step < 0) out.gone_at_step = static_cast<int>(i);
  }
  return out;
}

}  // namespace

TEST(RecoveryWatch, CountsAStretchOnceTheDeviceTakesFramesAgainAndFindsADeadOneGone) {
  using S = Step;
  struct Case {
    const char* what;
    std::vector<Step> steps;
    int underruns;
    int gone_at_step;
    std::vector<std::int64_t> waits_ms;
    int dry = 0;
  } cases[] = {
      {"one underrun, then more than a buffer written", {{S::Recover, 0}, {S::Write, 1024}, {S::Write, 256}}, 1, -1, {0}},
      {"a buffer's worth written proves nothing yet", {{S::Recover, 0}, {S::Write, 1024}}, 0, -1, {0}},
      {"writes without an underrun count nothing", {{S::Write, 4096}}, 0, -1, {}},
      // A recovery that fills the buffer and underruns again has not played:
      // the stretch goes on and the written frames start over.
      {"refills that never play",
       {{S::Recover, 0}, {S::Write, 1024}, {S::Recover, 10}, {S::Write, 1024}, {S::Recover, 20}, {S::Write, 512}},
       0, -1, {0, 0, 0}},
      {"two underruns apart from each other count twice",
       {{S::Recover, 0}, {S::Write, 2048}, {S::Recover, 5}, {S::Write, 2048}}, 2, -1, {0, 0}},
      // Gone once the stretch, counted from its first recovery, reaches 2 s.
      {"recoveries that deliver nothing for 2 s",
       {{S::Recover, 0}, {S::Recover, 1000}, {S::Recover, 1990}, {S::Recover, 2000}}, 0, 3, {0, 0, 0, 0}},
      {"a stretch that ended restarts the clock",
       {{S::Recover, 0}, {S::Write, 2048}, {S::Recover, 1990}, {S::Recover, 2500}}, 1, -1, {0, 0, 0}},
      // Inside a stretch recoveries are spaced 10 ms apart; the first of a
      // stretch is never held back.
      {"spacing inside a stretch", {{S::Recover, 0}, {S::Recover, 3}, {S::Recover, 13}, {S::Recover, 30}}, 0, -1,
       {0, 7, 0, 0}},
      {"no spacing for a new stretch", {{S::Recover, 0}, {S::Write, 2048}, {S::Recover, 1}}, 1, -1, {0, 0}},
      // A server that is slow to play again after its xrun: restarts that
      // run dry again at once for 900 ms are one stretch, not a gone device.
      {"a slow server is not gone",
       {{S::Recover, 0}, {S::Write, 512}, {S::Recover, 300}, {S::Write, 512}, {S::Recover, 600}, {S::Write, 512},
        {S::Recover, 900}, {S::Write, 2048}},
       1, -1, {0, 0, 0, 0}},
      // A plugin that lets its buffer run empty without saying so: counted
      // once it was full and is found empty, once per emptying.
      {"an unreported emptying", {{S::Write, 2048}, {S::Queued, 512}, {S::Queued, 0}, {S::Queued, 0}}, 0, -1, {}, 1},
      {"empty before the buffer was ever full", {{S::Write, 512}, {S::Queued, 0}}, 0, -1, {}, 0},
      {"refilled and emptied again", {{S::Write, 2048}, {S::Queued, 0}, {S::Write, 2048}, {S::Queued, 0}}, 0, -1, {}, 2},
      {"empty while recovering is the underrun already counted",
       {{S::Write, 2048}, {S::Recover, 0}, {S::Queued, 0}, {S::Write, 2048}, {S::Queued, 0}}, 1, -1, {0}, 1},
  };
  for (const Case& c : cases) {
    const Outcome got = replay(c.steps);
    EXPECT_EQ(got.underruns, c.underruns) << c.what;
    EXPECT_EQ(got.gone_at_step, c.gone_at_step) << c.what;
    EXPECT_EQ(got.waits_ms, c.waits_ms) << c.what;
    EXPECT_EQ(got.dry, c.dry) << c.what;
  }
}
