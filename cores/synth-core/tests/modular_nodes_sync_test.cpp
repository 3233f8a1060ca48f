// The sync and multi-wave oscillators: the phase law's hard, reverse and
// soft events, restarts and triggers, the wave law's closed forms against
// quadrature, the triangle and cubic filter laws, and the sync shape pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/sync/sync_oscillator.hpp"
#include "synth/sync/sync_shape_pair.hpp"

namespace corvina::synth {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kRate = 48000.0f;

// Controls: leader ratio 1, follower ratio `ratio`, the given mode, target
// and pull; levels 1, restart on note.
std::vector<float> sync_controls(float mode, float ratio = 2.0f, float target = 0.0f, float pull = 1.0f) {
  return {1.0f, 0.0f, 0.0f, 1.0f, 0.5f, 0.0f, 1.0f, ratio, 0.0f, 0.0f, 0.0f, mode, target, pull, 0.0f};
}

struct Inputs {
  float v[12] = {};
  explicit Inputs(float base_hz) { v[0] = base_hz; }
};

PhaseRecord at(double phase) { return {phase * kRate, 0.0, kRate}; }

TEST(SyncPhaseLaw, HardSyncAtTwiceTheLeaderResetsAtTheExactCrossing) {
  // Leader at 700 Hz wraps every 48000/700 samples; the follower at 1400 Hz
  // is reset to 0.25 at each wrap, at the crossing time within the sample.
  SyncOscillatorNode node = SyncOscillatorNode::make(Waveform::Saw, SyncFilterLaw::Triangle,
                                                     sync_controls(1.0f, 2.0f, 0.25f), kRate, {});
  const std::vector<float> ctl = sync_controls(1.0f, 2.0f, 0.25f);
  const Inputs in(700.0f);
  float out[9];
  int events = 0;
  for (int n = 0; n < 2000; ++n) {
    node.render(in.v, ctl, out);
    const double period = 48000.0 / 700.0;
    const double k = std::floor((n + 1) / period);  // wraps up to the end of sample n
    const double wrap_time = k * period;
    const bool wraps_here = k >= 1 && wrap_time > n && wrap_time <= n + 1;
    ASSERT_EQ(out[6] == 1.0f, wraps_here) << n;
    if (!wraps_here) continue;
    ++events;
    const double o = wrap_time - n;
    EXPECT_NEAR(out[7], o, 1e-6) << n;           // binary32 output
    EXPECT_NEAR(out[5], o, 1e-6) << n;           // the leader crossing
    EXPECT_EQ(out[7], out[5]);
    // The follower ends the sample at 0.25 plus what remains of it.
    const double expected_end = 0.25 + (1.0 - static_cast<double>(out[5])) * 1400.0 / 48000.0;
    EXPECT_NEAR(node.follower().hi / kRate, expected_end, 1e-6) << n;
  }
  EXPECT_EQ(events, 29);
}

TEST(SyncPhaseLaw, EventTimeAndPhasesAreExactOnTheLaw) {
  // Directly on the law: the crossing of a leader a quarter-sample from its
  // wrap, and the follower set to the target there.
  PhaseRecord leader = at(1.0 - 0.25 * 1000.0 / 48000.0);
  PhaseRecord follower = at(0.5);
  std::int8_t dir = 1;
  const SyncTrajectory tr = SyncPhaseLaw::advance(leader, follower, dir, {SyncMode::Hard, 0.125, 1.0}, kRate, 1000.0,
                                                  2000.0, {});
  ASSERT_TRUE(tr.synced);
  EXPECT_NEAR(tr.event_time, 0.25, 1e-12);
  EXPECT_EQ(tr.count, 2);
  EXPECT_EQ(tr.segments[1].phase, 0.125);
  EXPECT_EQ(tr.phase_after_event, 0.125);
  EXPECT_NEAR(tr.phase_at_event, 0.5 + 0.25 * 2000.0 / 48000.0, 1e-12);
  EXPECT_NEAR(tr.follower_end, 0.125 + 0.75 * 2000.0 / 48000.0, 1e-12);
  EXPECT_EQ(tr.segments[0].t1, tr.segments[1].t0);
}

TEST(SyncPhaseLaw, ModesOnOneEvent) {
  // An external event at 0.5 with the follower standing still (0 Hz), so the
  // phase at the event is the start phase; starting direction −1.
  struct Case {
    SyncMode mode;
    double start, target, pull;
    bool synced;
    double after;
    std::int8_t direction;
  };
  const Case cases[] = {
      {SyncMode::Free, 0.4, 0.0, 1.0, false, 0.4, -1},
      {SyncMode::Hard, 0.4, 0.75, 1.0, true, 0.75, 1},      // hard sets +1
      {SyncMode::Hard, 0.4, -0.25, 1.0, true, 0.75, 1},     // a negative target wraps
      {SyncMode::Hard, 0.4, kNaN, 1.0, true, 0.0, 1},       // NaN target 0
      {SyncMode::Reverse, 0.4, 0.75, 1.0, true, 0.4, 1},    // flips, phase kept
      {SyncMode::Soft, 0.4, 0.75, 1.0, true, 0.75, -1},     // pull 1: jump, direction kept
      {SyncMode::Soft, 0.4, 0.75, kNaN, true, 0.75, -1},    // NaN pull counts 1
      {SyncMode::Soft, 0.4, 0.75, 0.0, false, 0.4, -1},     // pull 0: free
      {SyncMode::Soft, 0.4, 0.75, -2.0, false, 0.4, -1},    // clamped to 0
      {SyncMode::Soft, 0.9, 0.3, 0.5, true, 0.1, -1},       // the short way, across 1
      {SyncMode::Soft, 0.25, 0.75, 0.5, true, 0.5, -1},     // distance 0.5 counts +0.5
      {SyncMode::Soft, 0.3, 0.1, 0.5, true, 0.2, -1},       // backwards
  };
  for (const Case& c : cases) {
    PhaseRecord leader = at(0.0), follower = at(c.start);
    std::int8_t dir = -1;
    const SyncTrajectory tr = SyncPhaseLaw::advance(leader, follower, dir, {c.mode, c.target, c.pull}, kRate, 0.0,
                                                    0.0, {SyncSource::Kind::External, 0.5});
    const auto label = ::testing::Message() << static_cast<int>(c.mode) << " " << c.start << " " << c.target << " "
                                            << c.pull;
    EXPECT_EQ(tr.synced, c.synced) << label;
    EXPECT_EQ(tr.count, c.synced ? 2 : 1) << label;
    EXPECT_NEAR(tr.follower_end, c.after, 1e-15) << label;
    EXPECT_EQ(dir, c.direction) << label;
    EXPECT_EQ(tr.direction_after, c.direction) << label;
    EXPECT_EQ(tr.direction_before, -1) << label;
  }
}

TEST(SyncPhaseLaw, SourcesAndSanitising) {
  struct Case {
    SyncSource source;
    double leader_hz;
    bool synced;
  };
  const Case cases[] = {
      {{SyncSource::Kind::External, 1.0}, 0.0, true},
      {{SyncSource::Kind::External, 0.0}, 0.0, true},
      {{SyncSource::Kind::External, 1.5}, 0.0, false},   // outside [0, 1]
      {{SyncSource::Kind::External, -0.1}, 0.0, false},
      {{SyncSource::Kind::External, kNaN}, 0.0, false},
      {{SyncSource::Kind::None, 0.5}, 30000.0, false},  // a connected input without a trigger
      {{SyncSource::Kind::Internal, 0.5}, 0.0, false},  // no wrap
      {{SyncSource::Kind::Internal, 0.5}, 30000.0, true},
  };
  for (const Case& c : cases) {
    PhaseRecord leader = at(0.9), follower = at(0.5);
    std::int8_t dir = 1;
    const SyncTrajectory tr =
        SyncPhaseLaw::advance(leader, follower, dir, {SyncMode::Hard, 0.0, 1.0}, kRate, c.leader_hz, 100.0, c.source);
    EXPECT_EQ(tr.synced, c.synced) << static_cast<int>(c.source.kind) << " " << c.source.time;
  }
  // Frequencies: NaN plays 440, beyond the limit plays 0.45 × rate, negative
  // runs backwards (a backward leader wraps too).
  struct Freq {
    double given, step;
  };
  for (const Freq& f : {Freq{kNaN, 440.0}, Freq{1e9, 21600.0}, Freq{-1e9, -21600.0}, Freq{-100.0, -100.0}}) {
    PhaseRecord leader = at(0.5), follower = at(0.5);
    std::int8_t dir = 1;
    const SyncTrajectory tr =
        SyncPhaseLaw::advance(leader, follower, dir, {SyncMode::Free, 0.0, 1.0}, kRate, f.given, f.given, {});
    EXPECT_DOUBLE_EQ(tr.follower_end, 0.5 + f.step / 48000.0) << f.given;
    EXPECT_DOUBLE_EQ(tr.leader_end, 0.5 + f.step / 48000.0) << f.given;
    EXPECT_DOUBLE_EQ(tr.segments[0].slope, f.step / 48000.0) << f.given;
  }
  PhaseRecord leader = at(0.001), follower = at(0.5);
  std::int8_t dir = 1;
  const SyncTrajectory back =
      SyncPhaseLaw::advance(leader, follower, dir, {SyncMode::Hard, 0.0, 1.0}, kRate, -100.0, 100.0, {});
  EXPECT_TRUE(back.leader_wrapped);
  EXPECT_EQ(back.leader_direction, -1);
  EXPECT_TRUE(back.synced);
}

TEST(SyncOscillatorNode, ReverseFlipsTheDirectionAtEachEvent) {
  const std::vector<float> ctl = sync_controls(2.0f, 2.5f);
  SyncOscillatorNode node = SyncOscillatorNode::make(Waveform::Saw, SyncFilterLaw::Cubic, ctl, kRate, {});
  const Inputs in(1000.0f);  // a wrap every 48 samples
  float out[9];
  float direction = 1.0f;
  int flips = 0;
  for (int n = 0; n < 480; ++n) {
    node.render(in.v, ctl, out);
    if (out[6] == 1.0f) {
      ++flips;
      direction = -direction;
    }
    ASSERT_EQ(out[8], direction) << n;
    ASSERT_EQ(node.direction(), direction) << n;
  }
  // The first wrap lands at the end of sample 47 (no restart on sample 0 here:
  // a build does not run its first sample free).
  EXPECT_EQ(flips, 10);
}

TEST(SyncOscillatorNode, ARestartSampleNeverSyncs) {
  const std::vector<float> ctl = sync_controls(1.0f, 2.0f, 0.5f);
  // The leader starts just before its wrap: the first sample would sync.
  std::vector<float> start = ctl;
  start[5] = 0.9999f;
  for (const bool by_gate : {false, true}) {
    SyncOscillatorNode node = SyncOscillatorNode::make(Waveform::Saw, SyncFilterLaw::Triangle, start, kRate, {});
    Inputs in(1000.0f);
    float out[9];
    if (by_gate) {
      in.v[11] = 1.0f;  // a rising restart gate
    } else {
      node.start_note(start);  // restart control 1: the next sample runs free
    }
    node.render(in.v, start, out);
    EXPECT_EQ(out[4], 1.0f) << by_gate;  // the leader wrapped
    EXPECT_EQ(out[6], 0.0f) << by_gate;  // but no sync
    EXPECT_EQ(out[8], 1.0f);
    // A gate held high does not restart again; the next wrap syncs.
    bool synced = false;
    for (int n = 0; n < 60 && !synced; ++n) {
      node.render(in.v, start, out);
      synced = out[6] == 1.0f;
    }
    EXPECT_TRUE(synced) << by_gate;
  }
  // Without a restart the same first sample syncs.
  SyncOscillatorNode plain = SyncOscillatorNode::make(Waveform::Saw, SyncFilterLaw::Triangle, start, kRate, {});
  const Inputs in(1000.0f);
  float out[9];
  plain.render(in.v, start, out);
  EXPECT_EQ(out[6], 1.0f);
  // A note start with restart control 0 leaves the node running.
  std::vector<float> keep = start;
  keep[6] = 0.0f;
  SyncOscillatorNode kept = SyncOscillatorNode::make(Waveform::Saw, SyncFilterLaw::Triangle, keep, kRate, {});
  kept.start_note(keep);
  EXPECT_FALSE(kept.free_run_pending());
}

TEST(SyncOscillatorNode, ExternalTriggerOnlyWhenConnected) {
  std::vector<float> ctl = sync_controls(1.0f, 2.0f, 0.5f);
  Inputs in(0.0f);  // the leader stands still: only a trigger can sync
  in.v[8] = 1.0f;
  in.v[9] = 0.25f;
  float out[9];
  SyncOscillatorNode unconnected = SyncOscillatorNode::make(Waveform::Saw, SyncFilterLaw::Triangle, ctl, kRate, {});
  unconnected.render(in.v, ctl, out);
  EXPECT_EQ(out[6], 0.0f);
  const std::uint32_t ports[] = {0, 8};
  SyncOscillatorNode connected = SyncOscillatorNode::make(Waveform::Saw, SyncFilterLaw::Triangle, ctl, kRate, ports);
  connected.render(in.v, ctl, out);
  EXPECT_EQ(out[6], 1.0f);
  EXPECT_EQ(out[7], 0.25f);
  connected.render(in.v, ctl, out);  // held high: no new edge
  EXPECT_EQ(out[6], 0.0f);
  in.v[8] = std::numeric_limits<float>::quiet_NaN();  // clears the gate
  connected.render(in.v, ctl, out);
  in.v[8] = 1.0f;
  connected.render(in.v, ctl, out);
  EXPECT_EQ(out[6], 1.0f);
  // A connected trigger input replaces the leader's wraps as the source.
  in.v[0] = 1000.0f;
  in.v[8] = 0.0f;
  for (int n = 0; n < 100; ++n) {
    connected.render(in.v, ctl, out);
    ASSERT_EQ(out[6], 0.0f) << n;
  }
}

TEST(SyncOscillatorNode, ConstantWaveformOutputsItsNaiveValue) {
  // Both oscillators at 0 Hz with the follower at 0.3: every law and shape
  // outputs the naive value from the first sample on.
  for (const SyncFilterLaw law : {SyncFilterLaw::Triangle, SyncFilterLaw::Cubic}) {
    std::vector<float> ctl = sync_controls(1.0f);
    ctl[10] = 0.3f;  // follower start (the audible start for multi-wave is 5)
    for (const Waveform w : {Waveform::Sine, Waveform::Saw, Waveform::Pulse, Waveform::Triangle}) {
      SyncOscillatorNode node = SyncOscillatorNode::make(w, law, ctl, kRate, {});
      const Inputs in(0.0f);
      float out[9];
      const double p = static_cast<double>(0.3f);
      const double v = sync_math::naive(static_cast<SyncShape>(w), p, 0.5);
      for (int n = 0; n < 6; ++n) {
        node.render(in.v, ctl, out);
        ASSERT_NEAR(out[0], v, 1e-6) << static_cast<int>(law) << " " << static_cast<int>(w) << " " << n;
        ASSERT_NEAR(out[1], v, 1e-6);
      }
    }
    std::vector<float> multi_ctl = ctl;
    multi_ctl[5] = 0.3f;
    MultiWaveOscillatorNode multi = MultiWaveOscillatorNode::make(law, multi_ctl, kRate, {});
    const Inputs in(0.0f);
    float out[11];
    for (int n = 0; n < 6; ++n) {
      multi.render(in.v, multi_ctl, out);
      for (std::size_t k = 0; k < 4; ++k)
        ASSERT_NEAR(out[k], sync_math::naive(static_cast<SyncShape>(k), static_cast<double>(0.3f), 0.5), 1e-6)
            << static_cast<int>(law) << " " << k;
    }
  }
}

TEST(SyncOscillatorNode, FilterLawsAreCentredWhereTheirKernelsSay) {
  // A free-running slow saw and triangle: away from their corners the
  // naive wave is linear in time, so the triangle law (kernel centred on the
  // sample start) returns the naive value at the start of this sample and
  // the cubic law (B-spline centred one sample back) the previous one.
  for (const Waveform w : {Waveform::Saw, Waveform::Triangle}) {
    for (const SyncFilterLaw law : {SyncFilterLaw::Triangle, SyncFilterLaw::Cubic}) {
      const std::vector<float> ctl = sync_controls(0.0f, 1.0f);
      SyncOscillatorNode node = SyncOscillatorNode::make(w, law, ctl, kRate, {});
      const Inputs in(100.0f);  // 480 samples per period
      float out[9];
      std::vector<double> naive;
      int checked = 0;
      for (int n = 0; n < 1500; ++n) {
        node.render(in.v, ctl, out);
        naive.push_back(out[1]);
        const double phase = std::fmod(n / 480.0, 1.0);
        const double corner_distance =
            std::min({phase, std::fabs(phase - 0.5), 1.0 - phase}) * 480.0;  // samples to a corner
        if (n < 4 || corner_distance < 4.0) continue;
        const double expected = law == SyncFilterLaw::Triangle ? naive[n] : naive[n - 1];
        ASSERT_NEAR(out[0], expected, 1e-6) << static_cast<int>(w) << " " << static_cast<int>(law) << " " << n;
        ++checked;
      }
      EXPECT_GT(checked, 1300);
    }
  }
}

TEST(SyncOscillatorNode, MultiWaveFollowsItsSyncClock) {
  // Controls 7..9 tune the silent clock (the leader), 0..2 the audible one:
  // a clock at ratio 1 and an audible oscillator at ratio 3 of 500 Hz.
  std::vector<float> ctl = sync_controls(1.0f, 1.0f);
  ctl[0] = 3.0f;
  MultiWaveOscillatorNode multi = MultiWaveOscillatorNode::make(SyncFilterLaw::Cubic, ctl, kRate, {});
  const Inputs in(500.0f);
  float out[11];
  int syncs = 0;
  for (int n = 0; n < 960; ++n) {
    multi.render(in.v, ctl, out);
    syncs += out[8] == 1.0f;
    for (std::size_t k = 0; k < 4; ++k) ASSERT_LE(std::fabs(out[k]), 1.0f);
  }
  EXPECT_EQ(syncs, 10);  // 500 Hz over 20 ms
  EXPECT_NEAR(multi.follower().hi / kRate - multi.leader().hi / kRate * 3.0, 0.0, 1e-3);
}

TEST(SyncOscillatorNode, ModeControlAndPortsTable) {
  struct Case {
    float control;
    bool syncs;
  };
  // NaN and negative give Free; 3.7 truncates to Soft; 300 saturates at Soft.
  for (const Case& c : {Case{kNaN, false}, Case{-1.0f, false}, Case{0.9f, false}, Case{1.0f, true},
                        Case{3.7f, true}, Case{300.0f, true}}) {
    std::vector<float> ctl = sync_controls(c.control, 2.0f, 0.5f);
    ctl[5] = 0.9999f;
    SyncOscillatorNode node = SyncOscillatorNode::make(Waveform::Saw, SyncFilterLaw::Triangle, ctl, kRate, {});
    const Inputs in(1000.0f);
    float out[9];
    node.render(in.v, ctl, out);
    EXPECT_EQ(out[6] == 1.0f, c.syncs) << c.control;
  }
}

TEST(SyncOscillatorNodeDeathTest, PortsAndCheckpointLaw) {
  const std::vector<float> ctl = sync_controls(1.0f);
  SyncOscillatorNode node = SyncOscillatorNode::make(Waveform::Saw, SyncFilterLaw::Triangle, ctl, kRate, {});
  const Inputs in(100.0f);
  float out[11];
  EXPECT_DEATH(node.render(std::span<const float>(in.v, 11), ctl, out), "sync oscillator port index");
  EXPECT_DEATH(node.render(in.v, std::span<const float>(ctl).first(14), out), "sync oscillator port index");
  EXPECT_DEATH(node.render(in.v, ctl, std::span<float>(out, 8)), "sync oscillator port index");
  MultiWaveOscillatorNode multi = MultiWaveOscillatorNode::make(SyncFilterLaw::Cubic, ctl, kRate, {});
  EXPECT_DEATH(multi.render(in.v, ctl, std::span<float>(out, 10)), "sync oscillator port index");
  SyncOscillatorNode cubic = SyncOscillatorNode::make(Waveform::Saw, SyncFilterLaw::Cubic, ctl, kRate, {});
  EXPECT_DEATH(node.copy_state(cubic), "checkpoint construction law");
  MultiWaveOscillatorNode tri = MultiWaveOscillatorNode::make(SyncFilterLaw::Triangle, ctl, kRate, {});
  EXPECT_DEATH(multi.copy_state(tri), "checkpoint construction law");
  EXPECT_DEATH(SyncShapePair::evaluate(SyncLawState{}, {0.5, 0.0}, SyncTrajectory{}, 4),
               "internal error: entered unreachable code: sync shape index");
  SyncTrajectory three;
  three.count = 3;
  EXPECT_DEATH(SyncWaveLaw::integrate_segment(SyncShape::Saw, three, 0.5, 0.0, 1.0, 0.0),
               "internal error: entered unreachable code: sync segment index");
}

TEST(SyncOscillatorNode, CheckpointCopyContinuesIdentically) {
  const std::vector<float> ctl = sync_controls(3.0f, 2.3f, 0.1f, 0.4f);
  for (const SyncFilterLaw law : {SyncFilterLaw::Triangle, SyncFilterLaw::Cubic}) {
    SyncOscillatorNode a = SyncOscillatorNode::make(Waveform::Pulse, law, ctl, kRate, {});
    SyncOscillatorNode b = SyncOscillatorNode::make(Waveform::Pulse, law, ctl, kRate, {});
    const Inputs in(330.0f);
    float oa[9], ob[9];
    for (int n = 0; n < 100; ++n) a.render(in.v, ctl, oa);
    b.copy_state(a);
    for (int n = 0; n < 100; ++n) {
      a.render(in.v, ctl, oa);
      b.render(in.v, ctl, ob);
      for (int k = 0; k < 9; ++k) ASSERT_EQ(oa[k], ob[k]);
    }
  }
}

// Reference: the kernel-weighted integral of the naive shape along the
// trajectory by a fine midpoint rule.
double quadrature(SyncShape shape, const SyncTrajectory& tr, double width, double offset,
                  const std::function<double(double)>& kernel) {
  double sum = 0.0;
  for (std::size_t i = 0; i < tr.count; ++i) {
    const SyncSegment& s = tr.segments[i];
    const int n = 200000;
    const double dt = (s.t1 - s.t0) / n;
    for (int j = 0; j < n; ++j) {
      const double t = s.t0 + (j + 0.5) * dt;
      const double p = wrap_unit(s.phase + offset + (t - s.t0) * s.slope);
      sum += kernel(t) * sync_math::naive(shape, p, sync_math::clamp_width(width)) * dt;
    }
  }
  return sum;
}

TEST(SyncWaveLaw, ClosedFormsMatchQuadrature) {
  SyncTrajectory split;
  split.count = 2;
  split.segments[0] = {0.0, 0.37, 0.93, 0.31};    // crosses 1 and the pulse edge
  split.segments[1] = {0.37, 1.0, 0.62, -0.44};   // backwards over 0.5
  SyncTrajectory whole;
  whole.count = 1;
  whole.segments[0] = {0.0, 1.0, 0.2, 0.45};
  SyncTrajectory slow;
  slow.count = 1;
  slow.segments[0] = {0.0, 1.0, 0.4, 0.01};  // small x: the series forms
  const std::function<double(double)> kernels[] = {
      [](double t) { return 1.0 - t; }, [](double t) { return t; },
      [](double t) { return std::pow(1 - t, 3) / 6; }, [](double t) { return (3 * t * t * t - 6 * t * t + 4) / 6; },
      [](double t) { return (-3 * t * t * t + 3 * t * t + 3 * t + 1) / 6; }, [](double t) { return t * t * t / 6; }};
  for (const SyncTrajectory* tr : {&split, &whole, &slow}) {
    for (const double offset : {0.0, 0.3}) {
      for (std::uint8_t shape = 0; shape < 4; ++shape) {
        const SyncShape s = static_cast<SyncShape>(shape);
        const double tol = s == SyncShape::Sine ? 1e-9 : 4e-5;
        EXPECT_NEAR(SyncWaveLaw::integrate_segment(s, *tr, 0.3, offset, 1.0, -1.0),
                    quadrature(s, *tr, 0.3, offset, kernels[0]), tol)
            << int(shape);
        EXPECT_NEAR(SyncWaveLaw::integrate_segment(s, *tr, 0.3, offset, 0.0, 1.0),
                    quadrature(s, *tr, 0.3, offset, kernels[1]), tol)
            << int(shape);
        const auto cubic = SyncWaveLaw::integrate_cubic(s, *tr, 0.3, offset);
        for (std::size_t j = 0; j < 4; ++j)
          EXPECT_NEAR(cubic[j], quadrature(s, *tr, 0.3, offset, kernels[2 + j]), tol) << int(shape) << " " << j;
      }
    }
  }
  // The sine on either side of the series thresholds (x = 2π·slope·h).
  for (const double x : {0.01, 0.1249, 0.1251, 0.3, 0.4999, 0.5001, 2.0}) {
    SyncTrajectory tr;
    tr.count = 1;
    tr.segments[0] = {0.0, 1.0, 0.15, x / std::numbers::pi};
    const auto cubic = SyncWaveLaw::integrate_cubic(SyncShape::Sine, tr, 0.5, 0.0);
    for (std::size_t j = 0; j < 4; ++j)
      EXPECT_NEAR(cubic[j], quadrature(SyncShape::Sine, tr, 0.5, 0.0, kernels[2 + j]), 1e-9) << x << " " << j;
    EXPECT_NEAR(SyncWaveLaw::integrate_segment(SyncShape::Sine, tr, 0.5, 0.0, 1.0, -1.0),
                quadrature(SyncShape::Sine, tr, 0.5, 0.0, kernels[0]), 1e-9)
        << x;
  }
  // No segment gives −0.
  const double none = SyncWaveLaw::integrate_segment(SyncShape::Saw, SyncTrajectory{}, 0.5, 0.0, 1.0, 0.0);
  EXPECT_EQ(none, 0.0);
  EXPECT_TRUE(std::signbit(none));
}

TEST(SyncShapePair, EdgeTable) {
  // Point mode: the first term is half the shape at frac(start + offset);
  // with no current segment the second term is −0.
  struct Case {
    std::uint8_t shape;
    double start, offset, width, expected;
  };
  const Case cases[] = {
      {1, 0.25, 0.0, 0.5, -0.25},   // saw at 0.25
      {1, 0.1, 0.15, 0.5, -0.25},   // the same through the offset
      {2, 0.5, 0.0, 0.5, -0.5},     // the pulse is high only below the width
      {2, 0.49, 0.0, 0.5, 0.5},
      {3, 0.5, 0.0, 0.5, 0.5},      // triangle peak
      {0, 0.25, 0.0, 0.5, 0.5},     // sine
      {1, 0.75, 0.5, 0.5, -0.25},   // frac(1.25)
      {1, -0.25, 0.0, 0.5, 0.25},   // frac(−0.25) = 0.75
      {1, kNaN, 0.0, 0.5, -0.5},    // a non-finite sum reads at 0
  };
  for (const Case& c : cases) {
    SyncTrajectory current;
    current.follower_start = c.start;
    EXPECT_DOUBLE_EQ(SyncShapePair::evaluate(SyncLawState{}, {c.width, c.offset}, current, c.shape), c.expected)
        << int(c.shape) << " " << c.start;
  }
  // The sum is clamped; a NaN sum stays NaN.
  SyncLawState stored;
  stored.mode = SyncLawState::kTrajectory;
  stored.trajectory.count = 1;
  stored.trajectory.segments[0] = {0.0, 2.0, 0.9, 0.0};  // saw 0.8 against t over [0, 2]: 1.6
  EXPECT_EQ(SyncShapePair::evaluate(stored, {0.5, 0.0}, SyncTrajectory{}, 1), 1.0);
  stored.trajectory.segments[0] = {0.0, std::sqrt(8.0), 0.125, 0.0};  // −0.75 × 4 = −3
  EXPECT_EQ(SyncShapePair::evaluate(stored, {0.5, 0.0}, SyncTrajectory{}, 1), -1.0);
  stored.trajectory.segments[0] = {0.0, 1.0, 0.1, kNaN};
  EXPECT_TRUE(std::isnan(SyncShapePair::evaluate(stored, {0.5, 0.0}, SyncTrajectory{}, 1)));
}

TEST(SyncOscillatorNode, RendersWithoutAllocating) {
  const std::vector<float> ctl = sync_controls(3.0f, 2.7f, 0.2f, 0.6f);
  SyncOscillatorNode a = SyncOscillatorNode::make(Waveform::Triangle, SyncFilterLaw::Triangle, ctl, kRate, {});
  SyncOscillatorNode b = SyncOscillatorNode::make(Waveform::Pulse, SyncFilterLaw::Cubic, ctl, kRate, {});
  MultiWaveOscillatorNode m = MultiWaveOscillatorNode::make(SyncFilterLaw::Cubic, ctl, kRate, {});
  Inputs in(440.0f);
  in.v[10] = 1.0f;
  float out[11];
  testing::AudioPathCounter counter;
  for (int n = 0; n < 1000; ++n) {
    a.render(in.v, ctl, out);
    b.render(in.v, ctl, out);
    m.render(in.v, ctl, out);
  }
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

}  // namespace
}  // namespace corvina::synth
