// The trigger delay: exact durations against GMP rationals, lanes in their
// three couplings, busy retrigger rules, bank reset and enable.
#include <gtest/gtest.h>
#include <gmp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/trigger_delay/trigger_delay.hpp"

namespace corvina::synth {
namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// ceil(min(ms + mod, 60000) × rate / 1000) over exact rationals.
std::uint64_t reference_samples(float ms, float mod, float rate) {
  if (!std::isfinite(mod)) mod = 0.0f;
  mod = mod < -60000.0f ? -60000.0f : (mod > 60000.0f ? 60000.0f : mod);
  mpq_t sum, term, cap;
  mpq_inits(sum, term, cap, nullptr);
  mpq_set_d(sum, ms);
  mpq_set_d(term, mod);
  mpq_add(sum, sum, term);
  mpq_set_ui(cap, 60000, 1);
  if (mpq_cmp(sum, cap) > 0) mpq_set(sum, cap);
  std::uint64_t result = 0;
  if (mpq_sgn(sum) > 0) {
    mpq_set_d(term, rate);
    mpq_mul(sum, sum, term);
    mpq_set_ui(term, 1, 1000);
    mpq_mul(sum, sum, term);
    mpz_t q;
    mpz_init(q);
    mpz_cdiv_q(q, mpq_numref(sum), mpq_denref(sum));
    result = mpz_get_ui(q);
    mpz_clear(q);
  }
  mpq_clears(sum, term, cap, nullptr);
  return result;
}

TEST(TriggerDelayDuration, KnownCountsTable) {
  struct Case {
    float ms, mod, rate;
    std::uint64_t samples;
  };
  const Case cases[] = {
      {10, 0, 48000, 480},          {60000, 30000, 48000, 2'880'000}, {1000, -1500, 48000, 0},
      {0, 0, 48000, 0},             {1, kNaNf, 44100, 45},            {0, -1e30f, 48000, 0},
      {0.625f, 0, 8000, 5},         {0x1p-149f, 0, 8000, 1},          {60000, 1e30f, 1536000, 92'160'000},
      {100, -0x1p-149f, 48000, 4800},  // just below 4800 exactly → ceil back to 4800
  };
  for (const Case& c : cases) {
    const Fixed256 cap = exact_duration::cap(c.rate);
    EXPECT_EQ(exact_duration::samples(c.ms, c.mod, c.rate, cap), c.samples) << c.ms << " " << c.mod << " " << c.rate;
    EXPECT_EQ(reference_samples(c.ms, c.mod, c.rate), c.samples) << c.ms << " " << c.mod;
  }
}

TEST(TriggerDelayDuration, MatchesExactRationals) {
  std::mt19937_64 rng(31);
  auto pick = [&](float lo, float hi) {
    // Mix uniform values with random bit patterns to reach every exponent.
    if (rng() % 2 == 0) return std::uniform_real_distribution<float>(lo, hi)(rng);
    const float x = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    return std::isfinite(x) ? (x < lo ? lo : (x > hi ? hi : x)) : lo;
  };
  for (int i = 0; i < 100000; ++i) {
    const float ms = std::fabs(pick(0.0f, 60000.0f));
    const float mod = pick(-70000.0f, 70000.0f);
    const float rate = std::fabs(pick(8000.0f, 1536000.0f));
    const float r = rate < 8000.0f ? 8000.0f : rate;
    const Fixed256 cap = exact_duration::cap(r);
    ASSERT_EQ(exact_duration::samples(ms, mod, r, cap), reference_samples(ms, mod, r))
        << std::hexfloat << ms << " " << mod << " " << r;
  }
}

// Controls for L lanes: coupling, reset on note, then per lane delay ms,
// width ms, threshold, hysteresis, retrigger, level.
std::vector<float> delay_controls(float coupling, std::vector<std::array<float, 2>> lanes, float retrigger = 1) {
  std::vector<float> c = {coupling, 1};
  for (const auto& [delay, width] : lanes) c.insert(c.end(), {delay, width, 0.5f, 0, retrigger, 0.75f});
  return c;
}

struct Lanes {
  TriggerDelayNode node;
  std::vector<float> controls;
  std::vector<float> in;
  std::vector<float> out;
  Lanes(std::size_t lanes, std::vector<float> c, float rate = 8000.0f)
      : controls(std::move(c)), in(2 + 3 * lanes), out(2 + 3 * lanes) {
    bool connected[98];
    std::fill(connected, connected + 98, true);
    node = TriggerDelayNode::make(lanes, std::span<const bool>(connected, 2 + 3 * lanes), rate);
    in[1] = 1;  // enabled
  }
  void step() { node.render(in, controls, out); }
};

TEST(TriggerDelayNode, SeriesLanesStartAt5And12And23) {
  // At 8000 Hz, 0.625, 0.875 and 1.375 ms are 5, 7 and 11 samples exactly.
  Lanes r(3, delay_controls(2, {{0.625f, 0.25f}, {0.875f, 0.25f}, {1.375f, 0.0f}}));
  std::vector<std::vector<int>> starts(3);
  for (int s = 0; s < 40; ++s) {
    r.in[2] = s == 0 ? 1.0f : 0.0f;
    r.step();
    for (int lane = 0; lane < 3; ++lane) {
      if (r.out[3 + 3 * lane] == 1.0f) starts[lane].push_back(s);
    }
    if (s == 12) { EXPECT_EQ(r.out[2 + 3], 0.75f); }  // lane 1 level from its start
    if (s == 14) { EXPECT_EQ(r.out[2 + 3], 0.0f); }   // 0.25 ms = 2 samples
    if (s == 23) { EXPECT_EQ(r.out[2 + 6], 0.0f); }   // width 0: started, no level
  }
  EXPECT_EQ(starts, (std::vector<std::vector<int>>{{5}, {12}, {23}}));
}

TEST(TriggerDelayNode, DelayWidthAndCouplings) {
  // 10 ms at 48 kHz: the pulse starts 480 samples after the trigger and
  // lasts 480 samples.
  Lanes r(1, delay_controls(1, {{10, 10}}), 48000.0f);
  int start = -1, level = 0;
  for (int s = 0; s < 2000; ++s) {
    r.in[2] = s < 3 ? 1.0f : 0.0f;
    r.step();
    if (r.out[3] == 1.0f) start = s;
    level += r.out[2] != 0.0f;
  }
  EXPECT_EQ(start, 480);
  EXPECT_EQ(level, 480);
  // Delay 1000 with modulation −1500: the pulse starts in the trigger's sample.
  Lanes now(1, delay_controls(1, {{1000, 10}}), 48000.0f);
  now.in[2] = 1;
  now.in[3] = -1500;
  now.step();
  EXPECT_EQ(now.out[3], 1.0f);
  EXPECT_EQ(now.out[2], 0.75f);
  // Parallel: lane 0 triggers lane 1; independent: it does not.
  for (const auto& [coupling, lane1] : {std::pair{1.0f, 1.0f}, std::pair{0.0f, 0.0f}, std::pair{7.0f, 1.0f}}) {
    Lanes p(2, delay_controls(coupling, {{0, 1}, {0, 1}}));
    p.in[2] = 1;
    p.step();
    EXPECT_EQ(p.out[3], 1.0f);
    EXPECT_EQ(p.out[6], lane1) << coupling;
  }
}

TEST(TriggerDelayNode, BusyRetriggerRules) {
  struct Case {
    float retrigger;
    int start;        // sample of the (last) pulse start
    int level;        // samples of level in total
  };
  // Lane: delay 10 samples, width 4 at 8000 Hz; triggers at 0 and 5 (the
  // second with width modulation to 8 samples).
  const Case cases[] = {{0, 10, 4}, {1, 15, 8}, {2, 10, 8}, {9, 15, 8}};
  for (const Case& c : cases) {
    Lanes r(1, delay_controls(1, {{1.25f, 0.5f}}, c.retrigger));
    int start = -1, level = 0;
    for (int s = 0; s < 40; ++s) {
      r.in[2] = (s == 0 || s == 5) ? 1.0f : 0.0f;
      r.in[4] = s == 5 ? 0.5f : 0.0f;
      r.step();
      if (r.out[3] == 1.0f) start = s;
      level += r.out[2] != 0.0f;
    }
    EXPECT_EQ(start, c.start) << c.retrigger;
    EXPECT_EQ(level, c.level) << c.retrigger;
  }
}

TEST(TriggerDelayNode, BankResetEnableAndNoteReset) {
  Lanes r(1, delay_controls(1, {{1.25f, 0.5f}}));
  r.in[2] = 1;
  r.step();
  EXPECT_EQ(r.out[0], 1.0f);  // pending
  r.in[2] = 0;
  r.in[1] = 0;  // disabled: nothing moves, busy still shows
  for (int s = 0; s < 20; ++s) r.step();
  EXPECT_EQ(r.out[4], 1.0f);
  EXPECT_EQ(r.node.lane(0).countdown, 9u);
  r.in[1] = 1;
  r.in[0] = 1;  // bank reset edge clears
  r.step();
  EXPECT_EQ(r.out[0], 0.0f);
  EXPECT_FALSE(r.node.lane(0).pending);
  r.in[2] = 1;  // high reset, new trigger: lanes move again
  r.step();
  EXPECT_TRUE(r.node.lane(0).pending);
  r.node.reset();
  EXPECT_FALSE(r.node.lane(0).pending);
  // Rate sanitising and the counting helper.
  Lanes odd(2, delay_controls(2, {{1, 1}, {1, 1}}), kNaNf);
  EXPECT_EQ(odd.node.sample_rate(), 48000.0f);
  testing::AudioPathCounter counter;
  for (int s = 0; s < 1000; ++s) {
    odd.in[2] = (s % 100) < 50 ? 1.0f : 0.0f;
    odd.step();
  }
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

}  // namespace
}  // namespace corvina::synth
