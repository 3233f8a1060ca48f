// The voice envelope's levels a span at a time against next_level() step by
// step, as bits: the levels, the idle point and the whole state after every
// span, in both forms, through stage changes, gate edges and control changes
// inside spans, settled sustains and releases to idle. Then the envelope
// node's span against its one-step form, over gate and control patterns.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/envelope/voice_envelope.hpp"
#include "synth/modular/nodes/envelope_node.hpp"

namespace corvina::synth {
namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

struct StateBits {
  std::uint64_t level = 0;
  std::uint64_t compensation = 0;
  EnvelopeStage stage = EnvelopeStage::Idle;
  bool operator==(const StateBits&) const = default;
};

StateBits state_of(const VoiceEnvelope& e) {
  if (const auto* w = std::get_if<VoiceEnvelope::Wide>(&e.form()))
    return {std::bit_cast<std::uint64_t>(w->level), std::bit_cast<std::uint64_t>(w->compensation), w->stage};
  const auto& n = std::get<VoiceEnvelope::Narrow>(e.form());
  return {std::bit_cast<std::uint32_t>(n.level), 0, n.stage};
}

// The tests' own way into a state the controls alone take long to reach.
void plant(VoiceEnvelope& e, EnvelopeStage stage, double level, double compensation = 0.0) {
  e.set_stage(stage);
  if (const auto* w = std::get_if<VoiceEnvelope::Wide>(&e.form())) {
    auto& wide = const_cast<VoiceEnvelope::Wide&>(*w);
    wide.level = level;
    wide.compensation = compensation;
  } else {
    const_cast<VoiceEnvelope::Narrow&>(std::get<VoiceEnvelope::Narrow>(e.form())).level =
        static_cast<float>(level);
  }
}

// n steps of next_level(); the idle point as next_levels reports it.
std::size_t step_by_step(VoiceEnvelope& e, std::vector<float>& out, std::size_t n) {
  out.resize(n);
  std::size_t idle_from = e.stage() == EnvelopeStage::Idle ? 0 : n;
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = e.next_level();
    if (idle_from == n && e.stage() == EnvelopeStage::Idle) idle_from = i + 1;
  }
  return idle_from;
}

std::vector<std::uint32_t> bits(const std::vector<float>& x) {
  std::vector<std::uint32_t> b(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) b[i] = std::bit_cast<std::uint32_t>(x[i]);
  return b;
}

using Event = std::function<void(VoiceEnvelope&)>;
struct Phase {
  Event event;
  std::size_t steps;  // rendered in spans of uneven lengths
};

Event stage(EnvelopeStage s) {
  return [s](VoiceEnvelope& e) { e.set_stage(s); };
}
Event release() {
  return [](VoiceEnvelope& e) {
    if (e.stage() != EnvelopeStage::Idle) e.set_stage(EnvelopeStage::Release);
  };
}
Event controls(std::array<float, 4> c) {
  return [c](VoiceEnvelope& e) mutable { e.set_controls(c); };
}
const Event kNothing = [](VoiceEnvelope&) {};

// A note through every stage to a settled sustain, a control change inside
// the sustain, a release to idle and idle spans, a retrigger, a release in
// the attack and one in the decay, a reset.
std::vector<Phase> played(std::array<float, 4> changed) {
  return {{stage(EnvelopeStage::Attack), 1},
          {kNothing, 40000},
          {controls(changed), 20000},
          {release(), 60000},
          {kNothing, 300},
          {stage(EnvelopeStage::Attack), 30},
          {release(), 2000},
          {stage(EnvelopeStage::Attack), 2000},
          {release(), 500},
          {[](VoiceEnvelope& e) { e.reset(); }, 100},
          {stage(EnvelopeStage::Attack), 500}};
}

struct Case {
  std::string name;
  std::array<float, 4> controls;
  float rate;
  std::vector<Phase> phases;
  bool idles = true;         // goes idle inside a span
  bool narrow_settles = true;  // reaches a fixed point before that
  bool wide_settles = true;
};

std::vector<Case> cases() {
  return {
      {"typical", {2, 100, 0.8f, 300}, 48000, played({2, 100, 0.3f, 300})},
      {"shortest times", {0, 0, 0.5f, 0}, 48000, played({0, 0, 0.9f, 0})},
      {"sustain 0", {1, 5, 0.0f, 10}, 48000, played({1, 5, 0.0f, 3})},
      {"sustain 1", {1, 5, 1.0f, 10}, 48000, played({1, 5, 1.0f, 10})},
      {"sustain from 1 to 0", {1, 5, 1.0f, 10}, 44100, played({1, 5, 0.0f, 10})},
      {"long times at a low rate", {20000, 20000, 0.5f, 30000}, 100, played({1, 1, 0.5f, 2})},
      {"a high rate", {20, 40, 0.25f, 80}, 384000, played({20, 40, 0.75f, 80})},
      {"NaN controls", {kNaNf, kNaNf, kNaNf, kNaNf}, kNaNf, played({kNaNf, 3, kNaNf, 2})},
      // At this rate every binary32 coefficient is 0, so a planted attack,
      // decay or release stands still from its first step; the binary64
      // form crawls on through its compensation.
      {"stalled stages",
       {20000, 20000, 0.5f, 30000},
       1e16f,
       {{[](VoiceEnvelope& e) { plant(e, EnvelopeStage::Attack, 0.5); }, 3000},
        {release(), 100},
        {[](VoiceEnvelope& e) { plant(e, EnvelopeStage::Decay, 0.75); }, 200},
        {[](VoiceEnvelope& e) { plant(e, EnvelopeStage::Release, 0.25); }, 200}},
       false,
       true,
       false},
      // A retrigger on the attack's last step: the next step changes the
      // stage and leaves level and compensation as they are.
      {"attack from the top",
       {2, 100, 0.8f, 300},
       48000,
       {{kNothing, 1}, {[](VoiceEnvelope& e) { plant(e, EnvelopeStage::Attack, 1.0); }, 40000}, {release(), 30000}}},
      // Sustain levels close to the target, where the binary64 form's
      // compensation moves on while its level stands still.
      {"sustain near its level",
       {1, 50, 0.6f, 10},
       48000,
       {{[](VoiceEnvelope& e) { plant(e, EnvelopeStage::Sustain, 0.6000000238418579 + 0x1p-40); }, 70000},
        {[](VoiceEnvelope& e) { plant(e, EnvelopeStage::Sustain, 0.6, 0x1p-60); }, 70000},
        {[](VoiceEnvelope& e) { plant(e, EnvelopeStage::Sustain, 0.59999996, -0x1p-58); }, 70000},
        {release(), 2000}}},
  };
}

TEST(VoiceEnvelopeSpan, LevelsAndStateAreThoseOfStepByStep) {
  const std::vector<std::size_t> spans = {1, 5, 64, 0, 17, 2, 1000, 63, 4096, 3};
  for (const Case& c : cases()) {
    for (const bool wide : {false, true}) {
      SCOPED_TRACE(c.name + (wide ? " binary64" : " binary32"));
      std::array<float, 4> settings = c.controls;
      VoiceEnvelope stepped = VoiceEnvelope::make(settings, wide, c.rate);
      settings = c.controls;
      VoiceEnvelope spanned = VoiceEnvelope::make(settings, wide, c.rate);
      std::vector<float> expected, got;
      std::size_t span = 0;
      bool idled = false, settled = false, stood = false;
      for (const Phase& phase : c.phases) {
        phase.event(stepped);
        phase.event(spanned);
        for (std::size_t done = 0; done < phase.steps;) {
          const std::size_t n = std::min(spans[span++ % spans.size()], phase.steps - done);
          const StateBits before = state_of(stepped);
          const std::size_t idle_from = step_by_step(stepped, expected, n);
          got.assign(n, -1.0f);
          std::size_t reported = 0, steady_from = n + 1;
          {
            corvina::testing::AudioPathCounter counter;
            reported = spanned.next_levels(got, steady_from);
            EXPECT_TRUE(counter.clean()) << counter.describe();
          }
          ASSERT_EQ(bits(got), bits(expected)) << "span of " << n << " after " << done;
          ASSERT_EQ(reported, idle_from) << "span of " << n << " after " << done;
          // A span told to stand from some step holds that step's bits on.
          ASSERT_LE(steady_from, n) << "span of " << n << " after " << done;
          const std::vector<std::uint32_t> levels = bits(got);
          for (std::size_t k = steady_from; k < n; ++k)
            ASSERT_EQ(levels[k], levels[steady_from]) << "step " << k << " of a span of " << n << " after " << done;
          stood = stood || steady_from < n;
          ASSERT_EQ(state_of(spanned), state_of(stepped)) << "span of " << n << " after " << done;
          idled = idled || (idle_from > 0 && idle_from < n);
          settled = settled || (n > 1 && before.stage != EnvelopeStage::Idle && state_of(stepped) == before);
          done += n;
        }
      }
      // The case reaches what it was built for.
      EXPECT_EQ(idled, c.idles);
      EXPECT_EQ(settled, wide ? c.wide_settles : c.narrow_settles);
      // Settling or going idle shows as a span that stands.
      if (settled || idled) {
        EXPECT_TRUE(stood);
      }
    }
  }
}

// ---- the envelope node over spans ----

struct GatePattern {
  std::string name;
  std::function<float(std::size_t t)> gate;
};
enum class Controls { Steady, SteadyReRead, LevelMoving, LevelMovingNotReRead, TimesEvery40Steps, EveryStep };
struct ControlPattern {
  std::string name;
  Controls kind;
};

constexpr std::size_t kEnvelopeControls = 5;

std::array<float, kEnvelopeControls> controls_at(Controls kind, std::size_t t) {
  std::array<float, kEnvelopeControls> c = {1.0f, 5.0f, 0.6f, 3.0f, 0.9f};
  switch (kind) {
    case Controls::Steady:
    case Controls::SteadyReRead:
      break;
    case Controls::LevelMoving:
    case Controls::LevelMovingNotReRead:
      c[4] = 0.5f + 0.001f * static_cast<float>(t);
      break;
    case Controls::TimesEvery40Steps:
      c[2] = 0.3f + 0.1f * static_cast<float>((t / 40) % 5);
      c[3] = 2.0f + static_cast<float>((t / 120) % 3);
      break;
    case Controls::EveryStep:
      c[0] = 0.5f + 0.25f * static_cast<float>(t % 3);
      c[2] = t % 53 == 7 ? kNaNf : 0.55f + 0.01f * static_cast<float>(t % 4);
      c[4] = t % 41 == 3 ? kNaNf : 0.9f;
      break;
  }
  return c;
}

bool re_read(Controls kind) { return kind != Controls::Steady && kind != Controls::LevelMovingNotReRead; }
bool per_step(Controls kind) { return kind != Controls::Steady && kind != Controls::SteadyReRead; }

struct NodeBits {
  StateBits envelope;
  bool previous_gate = false;
  std::array<std::uint32_t, 4> cached{};
  bool operator==(const NodeBits&) const = default;
};
NodeBits node_bits(const EnvelopeNode& n) {
  NodeBits b{state_of(n.envelope), n.previous_gate, {}};
  for (std::size_t i = 0; i < 4; ++i) b.cached[i] = std::bit_cast<std::uint32_t>(n.cached[i]);
  return b;
}

TEST(EnvelopeNodeSpan, GateAndControlRunsKeepTheBitsOfEveryStep) {
  const std::vector<GatePattern> gates = {
      {"held to a settled sustain, then released to idle", [](std::size_t t) { return t < 1500 ? 1.0f : 0.0f; }},
      {"edges inside spans", [](std::size_t t) { return (t / 23) % 2 == 0 ? 0.75f : 0.25f; }},
      {"NaN and the threshold", [](std::size_t t) { return t % 97 < 50 ? kNaNf : (t % 7 == 0 ? 0.49999997f : 0.5f); }},
  };
  const std::vector<ControlPattern> patterns = {
      {"steady", Controls::Steady},
      {"steady, re-read", Controls::SteadyReRead},
      {"level moving", Controls::LevelMoving},
      {"level moving, not re-read", Controls::LevelMovingNotReRead},
      {"times every 40 steps", Controls::TimesEvery40Steps},
      {"every step", Controls::EveryStep},
  };
  const std::vector<std::size_t> lengths = {64, 1, 37, 64, 5, 64, 64, 18, 64};
  constexpr std::size_t kTotal = 3000;
  for (const GatePattern& g : gates) {
    for (const ControlPattern& p : patterns) {
      for (const bool binary64 : {false, true}) {
        SCOPED_TRACE(g.name + ", " + p.name + (binary64 ? ", binary64" : ", binary32"));
        // Built with another decay, so a re-read re-tunes.
        const std::array<float, kEnvelopeControls> built = {1.0f, 6.0f, 0.6f, 3.0f, 1.0f};
        EnvelopeNode spanned = EnvelopeNode::make(built, binary64, 48000.0f);
        EnvelopeNode stepped = EnvelopeNode::make(built, binary64, 48000.0f);
        const bool update = re_read(p.kind);
        std::size_t t0 = 0;
        bool settled = false;
        for (std::size_t k = 0; t0 < kTotal; ++k) {
          const std::size_t steps = std::min(lengths[k % lengths.size()], kTotal - t0);
          std::vector<float> in(NodeSpan::kSteps, 0.0f), out(NodeSpan::kSteps, -1.0f), expected(steps);
          std::vector<float> moving(kEnvelopeControls * NodeSpan::kSteps);
          const std::array<float, kEnvelopeControls> steady = controls_at(p.kind, 0);
          for (std::size_t t = 0; t < steps; ++t) {
            in[t] = g.gate(t0 + t);
            const auto c = controls_at(p.kind, t0 + t);
            std::copy(c.begin(), c.end(), moving.begin() + static_cast<std::ptrdiff_t>(t * kEnvelopeControls));
          }
          NodeSpan span;
          span.set_input_block(in.data(), 1);
          // A column of one value is marked so, as the graph marks it.
          span.uniform_inputs = std::all_of(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(steps),
                                            [&](float x) { return bits({x}) == bits({in[0]}); })
                                    ? 1u
                                    : 0u;
          span.controls = per_step(p.kind) ? moving.data() : steady.data();
          span.control_stride = per_step(p.kind) ? kEnvelopeControls : 0;
          span.control_count = kEnvelopeControls;
          span.outputs = out.data();
          span.output_count = 1;
          span.steps = steps;
          const NodeBits before = node_bits(stepped);
          {
            corvina::testing::AudioPathCounter counter;
            envelope_adapter::render_span(spanned, span, update);
            EXPECT_TRUE(counter.clean()) << counter.describe();
          }
          for (std::size_t t = 0; t < steps; ++t)
            expected[t] = envelope_adapter::render(
                stepped, std::span<const float>(span.controls_at(t), kEnvelopeControls), update, in[t]);
          out.resize(steps);
          ASSERT_EQ(bits(out), bits(expected)) << "span from step " << t0;
          ASSERT_EQ(node_bits(spanned), node_bits(stepped)) << "span from step " << t0;
          settled = settled || (steps > 1 && before.envelope.stage == EnvelopeStage::Sustain &&
                                node_bits(stepped) == before);
          t0 += steps;
        }
        if (g.name.starts_with("held") && p.kind != Controls::EveryStep && p.kind != Controls::TimesEvery40Steps) {
          EXPECT_TRUE(settled);
        }
        EXPECT_EQ(spanned.envelope.stage(), g.name.starts_with("held") ? EnvelopeStage::Idle : stepped.envelope.stage());
      }
    }
  }
}

}  // namespace
}  // namespace corvina::synth
