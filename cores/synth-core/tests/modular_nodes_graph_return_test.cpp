// The graph return. Legacy: one stage while the channels agree, the state
// handed to the right stage when they part, and the checkpoint copy.
// Reconstructed: the delayed gain and the binary64 cascade against a
// binary128 recomputation, the shared-channel shortcut, the tail countdown,
// reset and copy.
#include <gtest/gtest.h>
#include <quadmath.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/modular/nodes/graph_return.hpp"

namespace corvina::synth {
namespace {

// The phase is f radians per element starting at 0, so in the oversampled tests it advances once
// per sub-sample, not once per output frame.
std::vector<float> tone(std::size_t n, float f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(f * static_cast<float>(i));
  return v;
}

// Compares bit patterns rather than values: 0.0 and -0.0 count as different, and a NaN matches
// only the identical NaN. Plain == would get both cases the other way round.
bool same(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// At factor 1 one input sample makes one output sample. Gain and level multiply to 2 × 0.5 = 1, so
// the expected outputs are the inputs themselves.
TEST(GraphReturnLegacy, FactorOneScalesOnly) {
  GraphReturn r = GraphReturn::make(GraphReturnLaw::Legacy, OversamplingFactor::X1, nullptr);
  const float l[] = {0.5f}, rr[] = {-0.25f};
  const auto out = r.render(l, rr, 2.0f, 0.5f);
  EXPECT_EQ(out[0], 0.5f * (2.0f * 0.5f));
  EXPECT_EQ(out[1], -0.25f);
}

// Whatever the graph hands over, the return takes within ±kInputLimit, NaN
// as 0, on both paths and at every factor: the same bits as the signal
// already held there.
TEST(GraphReturnLegacy, TakesTheGraphsSignalWithinItsLimit) {
  // `wild` and `held` pair up element by element. The rows 3.5 (kept) and 4.5 (held) only work
  // while the limit is at least 3.5 and below 4.5; change it beyond that and the table has to
  // change too.
  const float nan = std::nanf(""), inf = INFINITY, lim = GraphReturn::kInputLimit;
  const std::vector<float> wild = {1e6f, -1e6f, nan, inf, -inf, 3.5f, -0.0f, 4.5f};
  const std::vector<float> held = {lim, -lim, 0.0f, lim, -lim, 3.5f, -0.0f, lim};
  const float l[] = {1e6f}, rr[] = {nan};
  GraphReturn one = GraphReturn::make(GraphReturnLaw::Legacy, OversamplingFactor::X1, nullptr);
  const auto out = one.render(l, rr, 1.0f, 1.0f);
  EXPECT_EQ(out[0], lim);
  EXPECT_TRUE(same(out[1], 0.0f));
  for (const OversamplingFactor index : {OversamplingFactor::X1, OversamplingFactor::X2, OversamplingFactor::X4}) {
    const std::size_t k = index == OversamplingFactor::X1 ? 1 : (index == OversamplingFactor::X2 ? 2 : 4);
    SCOPED_TRACE(k);
    std::vector<float> in_wild(64 * k), in_held(64 * k);
    // Both inputs repeat their eight values over 64 frames of k sub-samples, so limited and
    // ordinary samples sit side by side in the filter history. A NaN that got through would show
    // in the frames after it too.
    for (std::size_t i = 0; i < in_wild.size(); ++i) {
      in_wild[i] = wild[i % wild.size()];
      in_held[i] = held[i % held.size()];
    }
    const std::vector<float> ones(64, 1.0f);
    std::vector<float> span_wild_l(64), span_wild_r(64), span_held_l(64), span_held_r(64);
    GraphReturn a = GraphReturn::make(GraphReturnLaw::Legacy, index, nullptr);
    GraphReturn b = GraphReturn::make(GraphReturnLaw::Legacy, index, nullptr);
    // Return `a` gets the wild signal on the left and the held one on the right, while `b` gets
    // the held one on both sides. The raw channels of `a` differ, yet its output must match `b` to
    // the bit. The output spans start at zero.
    a.add_span(in_wild, in_held, ones, ones, span_wild_l, span_wild_r);
    b.add_span(in_held, in_held, ones, ones, span_held_l, span_held_r);
    GraphReturn c = GraphReturn::make(GraphReturnLaw::Legacy, index, nullptr);
    GraphReturn d = GraphReturn::make(GraphReturnLaw::Legacy, index, nullptr);
    for (std::size_t f = 0; f < 64; ++f) {
      ASSERT_TRUE(same(span_wild_l[f], span_held_l[f])) << f;
      ASSERT_TRUE(same(span_wild_r[f], span_held_r[f])) << f;
      // The per-frame path swaps the sides: here the wild signal is on the right. Together with
      // the span calls above, both channel positions meet out-of-range input.
      const std::span<const float> w(in_wild.data() + f * k, k), h(in_held.data() + f * k, k);
      const auto x = c.render(h, w, 1.0f, 1.0f), y = d.render(h, h, 1.0f, 1.0f);
      ASSERT_TRUE(same(x[0], y[0]) && same(x[1], y[1])) << f;
    }
  }
}

TEST(GraphReturnLegacy, SharedChannelsRunOneStageThenPart) {
  for (const OversamplingFactor index : {OversamplingFactor::X2, OversamplingFactor::X4}) {
    GraphReturn r = GraphReturn::make(GraphReturnLaw::Legacy, index, nullptr);
    const std::size_t k = index == OversamplingFactor::X2 ? 2 : 4;
    // An independent 79-tap stage fed the mono signal once per frame. The return must match it bit
    // for bit on both outputs; its gain and level, 0.5 × 2.0, multiply to 1, so the reference
    // needs no scaling.
    filter::Oversampler reference(static_cast<std::uint8_t>(index), 79);
    const std::vector<float> mono = tone(64 * k, 0.05f), other = tone(64 * k, 0.09f);
    testing::AudioPathCounter counter;
    // Results are collected in a flag and asserted after the counter has been read, so no test
    // macro runs inside the counted loop.
    bool shared_ok = true;
    for (std::size_t f = 0; f < 32; ++f) {
      const std::span<const float> s(mono.data() + f * k, k);
      const auto out = r.render(s, s, 0.5f, 2.0f);
      const float want = reference.process_sample(s.data());
      shared_ok &= same(out[0], want) && same(out[1], want);
    }
    EXPECT_TRUE(counter.clean()) << counter.describe();
    EXPECT_TRUE(shared_ok);
    EXPECT_TRUE(r.legacy().fresh);
    // The first differing frame: the right stage starts from the left's state.
    filter::Oversampler right_reference = reference;
    testing::AudioPathCounter parted_counter;
    bool parted_ok = true;
    // The reference was copied after 32 shared frames, so both references begin with the same
    // history and then take their own channel. A right stage that started empty would differ from
    // the first parted frame.
    for (std::size_t f = 32; f < 64; ++f) {
      const std::span<const float> l(mono.data() + f * k, k), rr(other.data() + f * k, k);
      const auto out = r.render(l, rr, 1.0f, 1.0f);
      parted_ok &= same(out[0], reference.process_sample(l.data())) &&
                   same(out[1], right_reference.process_sample(rr.data()));
    }
    EXPECT_TRUE(parted_counter.clean()) << parted_counter.describe();
    EXPECT_TRUE(parted_ok);
    EXPECT_FALSE(r.legacy().fresh);
    // Identical channels again do not share until the reset.
    const std::span<const float> s(mono.data(), k);
    // This frame replays the start of the mono signal, so its output is not compared; only the
    // flag matters. Equal inputs do not prove equal histories, which is why sharing cannot simply
    // resume.
    r.render(s, s, 1.0f, 1.0f);
    EXPECT_FALSE(r.legacy().fresh);
    r.legacy().reset();
    EXPECT_TRUE(r.legacy().fresh);
  }
}

// The source first runs 100 frames of two different tones, so both stages carry their own history
// before the copy. The target has rendered nothing, so state the copy left out would show up in
// the next 100 frames.
TEST(GraphReturnLegacy, CheckpointCopyRendersIdentically) {
  GraphReturn a = GraphReturn::make(GraphReturnLaw::Legacy, OversamplingFactor::X4, nullptr);
  GraphReturn b = GraphReturn::make(GraphReturnLaw::Legacy, OversamplingFactor::X4, nullptr);
  const std::vector<float> l = tone(4 * 200, 0.03f), rr = tone(4 * 200, 0.07f);
  for (std::size_t f = 0; f < 100; ++f) a.render({l.data() + 4 * f, 4}, {rr.data() + 4 * f, 4}, 1.0f, 1.0f);
  testing::AudioPathCounter counter;
  // The destination comes first and the source second.
  GraphReturn::copy_from(b, a);
  bool identical = true;
  for (std::size_t f = 100; f < 200; ++f) {
    const auto x = a.render({l.data() + 4 * f, 4}, {rr.data() + 4 * f, 4}, 1.0f, 1.0f);
    const auto y = b.render({l.data() + 4 * f, 4}, {rr.data() + 4 * f, 4}, 1.0f, 1.0f);
    identical &= same(x[0], y[0]) && same(x[1], y[1]);
  }
  EXPECT_TRUE(counter.clean()) << counter.describe();
  EXPECT_TRUE(identical);
}

// The coefficients are built on the first call and kept for the rest of the process. That one
// lasting reference is part of the count checked in the copy test. Tests call this before they
// start a counter, so the construction is not counted.
const ReturnCoefficientsBacking& companion() {
  static const ReturnCoefficientsBacking backing = new_kernel_companion(std::nullopt);
  return backing;
}

using Quad = __float128;

// The reconstructed return recomputed in binary128 from whole histories:
// gains delayed by `ring` sub-samples, products of binary32 operands (exact
// in binary64), then both FIR stages as direct sums over every past input.
struct QuadReturn {
  // `k` is the number of sub-samples per frame, and `ring` is the gain delay in sub-samples, which
  // need not be a multiple of `k`.
  std::size_t k, ring;
  std::vector<float> gains;  // one per sub-sample
  std::vector<Quad> halfband_in, lowpass_in;

  // `t` is the sub-sample index since the start of the run. With a ring of 3, sub-sample 5 takes
  // gains[2], while sub-samples 0 to 2 have no gain yet and come out as 0.
  Quad gained(float x, std::size_t t) const {
    const float g = t >= ring ? gains[t - ring] : 0.0f;
    return static_cast<Quad>(static_cast<double>(x) * static_cast<double>(g));
  }
  // Inputs from before the start of the run read as 0, like a filter with a cleared history.
  static Quad at(const std::vector<Quad>& v, std::ptrdiff_t i) { return i < 0 ? 0 : v[static_cast<std::size_t>(i)]; }
  // Coefficient 0 weighs the newest input and coefficient 78 the oldest one in reach.
  Quad lowpass(const ReturnCoefficients& c) const {
    const std::ptrdiff_t newest = static_cast<std::ptrdiff_t>(lowpass_in.size()) - 1;
    Quad y = 0;
    for (std::ptrdiff_t a = 0; a < 79; ++a) y += static_cast<Quad>(c.lowpass[a]) * at(lowpass_in, newest - a);
    return y;
  }
  // Only even distances have stored coefficients: j = 0 to 23 reaches back 0, 2, ... 46 inputs.
  // The centre tap at distance 23 is the fixed 0.5, and the other odd distances contribute
  // nothing.
  Quad halfband(const ReturnCoefficients& c) const {
    const std::ptrdiff_t newest = static_cast<std::ptrdiff_t>(halfband_in.size()) - 1;
    Quad y = Quad(0.5) * at(halfband_in, newest - 23);
    for (std::ptrdiff_t j = 0; j < 24; ++j) y += static_cast<Quad>(c.halfband[j]) * at(halfband_in, newest - 2 * j);
    return y;
  }
  // One frame of one channel; `gains` already holds this frame's entries.
  Quad frame(const ReturnCoefficients& c, const float* x, std::size_t first) {
    if (k == 1) return gained(x[0], first);
    // Both sub-samples enter the history before the filter is evaluated once, which is the step
    // from two samples down to one.
    if (k == 2) {
      for (std::size_t j = 0; j < 2; ++j) lowpass_in.push_back(gained(x[j], first + j));
      return lowpass(c);
    }
    // Four sub-samples become two halfband outputs, one after each pair, and those two feed a
    // single lowpass output. Evaluating the halfband only after all four were pushed would give
    // the first pair the wrong newest sample.
    for (std::size_t pair = 0; pair < 2; ++pair) {
      for (std::size_t j = 0; j < 2; ++j) halfband_in.push_back(gained(x[2 * pair + j], first + 2 * pair + j));
      lowpass_in.push_back(halfband(c));
    }
    return lowpass(c);
  }
};

std::size_t factor_of(OversamplingFactor index) {
  return index == OversamplingFactor::X1 ? 1 : index == OversamplingFactor::X2 ? 2 : 4;
}

TEST(GraphReturnReconstructed, FollowsABinary128CascadeThroughSharedAndPartedChannels) {
  const ReturnCoefficients& c = companion().payload();
  struct Case {
    OversamplingFactor index;
    std::uint64_t ring;
  };
  // The rings of 3 at factor 2 and 6 at factor 4 are each one and a half frames, so a gain change
  // takes effect in the middle of a frame.
  for (const Case& tc : {Case{OversamplingFactor::X1, 0}, Case{OversamplingFactor::X2, 0},
                         Case{OversamplingFactor::X4, 0}, Case{OversamplingFactor::X2, 3},
                         Case{OversamplingFactor::X4, 6}}) {
    const std::size_t k = factor_of(tc.index);
    SCOPED_TRACE(::testing::Message() << "factor " << k << " ring " << tc.ring);
    GraphReturn r = GraphReturn::make(GraphReturnLaw::Reconstructed, tc.index, &companion(), tc.ring);
    QuadReturn left{k, tc.ring, {}, {}, {}}, right{k, tc.ring, {}, {}, {}};
    for (QuadReturn* q : {&left, &right}) {
      // 600 frames of at most 4 sub-samples need 2400 entries, so the push_backs inside the
      // counted loop never reallocate.
      q->gains.reserve(2400);
      q->halfband_in.reserve(2400);
      q->lowpass_in.reserve(2400);
    }
    std::mt19937 random(7);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f), gain(0.0f, 1.5f);
    const float level = 0.75f;
    std::size_t mismatches = 0;
    double worst = 0.0;
    testing::AudioPathCounter counter;
    for (std::size_t f = 0; f < 600; ++f) {
      std::array<float, 4> l{}, rr{};
      for (std::size_t j = 0; j < k; ++j) l[j] = sample(random);
      // Identical channels for the first 200 frames, then two signals.
      for (std::size_t j = 0; j < k; ++j) rr[j] = f < 200 ? l[j] : sample(random);
      // Each block of 50 frames has 40 with random gains and 10 with gain 0, so the tail fades and
      // starts again several times during the run.
      const float g = f % 50 < 40 ? gain(random) : 0.0f;
      // The gains go in before the reference renders the frame: with a ring of 0 it reads the
      // entry of the very sub-sample it is working on.
      for (std::size_t j = 0; j < k; ++j) left.gains.push_back(g), right.gains.push_back(g);
      const auto out = r.render({l.data(), k}, {rr.data(), k}, g, level);
      const Quad want_l = left.frame(c, l.data(), f * k), want_r = right.frame(c, rr.data(), f * k);
      // The reference narrows to binary32 before it applies the level, so the last multiplication
      // is a binary32 one. Scaling in binary128 first would round differently.
      const float ref[2] = {static_cast<float>(static_cast<double>(want_l)) * level,
                            static_cast<float>(static_cast<double>(want_r)) * level};
      for (int ch = 0; ch < 2; ++ch) {
        const double error = std::abs(static_cast<double>(out[ch]) - ref[ch]);
        worst = std::max(worst, error);
        // The binary64 sums may round across a binary32 boundary: one ulp.
        if (error > std::abs(std::nextafter(ref[ch], 2.0f * ref[ch] + 1.0f) - ref[ch])) ++mismatches;
      }
      // Frame 199 is the last with identical channels, so the shared path must still be in use
      // here and be gone by the end of the run.
      if (f == 199) {
        EXPECT_TRUE(r.reconstructed()->shared_channels);
      }
    }
    EXPECT_TRUE(counter.clean()) << counter.describe();
    EXPECT_EQ(mismatches, 0u) << "largest difference " << worst;
    EXPECT_FALSE(r.reconstructed()->shared_channels);
  }
}

TEST(GraphReturnReconstructed, TheTailCountsDownItsLatencyAndThenTheOutputIsSilent) {
  struct Case {
    OversamplingFactor index;
    // Latency counts whole frames: filter reach plus ring, divided by the factor and rounded down.
    // At 4x, 202 / 4 gives 50, and a ring of 2 makes it 204 / 4 = 51. Rounding down is enough
    // because the last audible sub-sample ends its frame, so f frames later it lies exactly 4f
    // sub-samples back.
    std::uint64_t ring, latency;
  };
  // 78: the lowpass's last tap; 2 × 78 + 46 at 4x; the ring adds its length.
  for (const Case& tc : {Case{OversamplingFactor::X1, 0, 0}, Case{OversamplingFactor::X2, 0, 39},
                         Case{OversamplingFactor::X4, 0, 50}, Case{OversamplingFactor::X2, 6, 42},
                         Case{OversamplingFactor::X4, 2, 51}}) {
    const std::size_t k = factor_of(tc.index);
    SCOPED_TRACE(::testing::Message() << "factor " << k << " ring " << tc.ring);
    GraphReturn r = GraphReturn::make(GraphReturnLaw::Reconstructed, tc.index, &companion(), tc.ring);
    EXPECT_EQ(r.reconstructed()->latency, tc.latency);
    EXPECT_EQ(r.pending_output(), 0u);
    const float x[4] = {0.5f, -0.25f, 0.75f, 1.0f};
    // Frames with a non-zero gain keep the countdown at its full length; it only starts to run
    // once the gain is 0.
    for (int f = 0; f < 20; ++f) r.render({x, k}, {x, k}, 1.0f, 1.0f);
    EXPECT_EQ(r.pending_output(), tc.latency);
    std::array<float, 2> last{};
    // The input stays non-zero, so only the gain silences it. Each frame takes one off the
    // countdown: from 39, the first silent frame leaves 38 and the last leaves 0.
    for (std::uint64_t f = 0; f < tc.latency; ++f) {
      last = r.render({x, k}, {x, k}, 0.0f, 1.0f);
      EXPECT_EQ(r.pending_output(), tc.latency - f - 1);
    }
    // With no latency the loop above did not run, and `last` still holds its initial zeros.
    if (tc.latency != 0) {
      EXPECT_NE(last[0], 0.0f);  // the last pending frame still carries the tail
    }
    // Once the countdown is over the output has to be exactly 0, not merely small, and the count
    // stays at 0 instead of wrapping around.
    for (int f = 0; f < 5; ++f) {
      const auto out = r.render({x, k}, {x, k}, 0.0f, 1.0f);
      EXPECT_EQ(out[0], 0.0f);
      EXPECT_EQ(r.pending_output(), 0u);
    }
  }
}

TEST(GraphReturnReconstructed, CopyContinuesAsTheSourceAndResetStartsAfresh) {
  const std::vector<float> l = tone(4 * 300, 0.03f), rr = tone(4 * 300, 0.07f);
  GraphReturn a = GraphReturn::make(GraphReturnLaw::Reconstructed, OversamplingFactor::X4, &companion(), 5);
  GraphReturn b = GraphReturn::make(GraphReturnLaw::Reconstructed, OversamplingFactor::X4, &companion(), 5);
  GraphReturn fresh = GraphReturn::make(GraphReturnLaw::Reconstructed, OversamplingFactor::X4, &companion(), 5);
  // This also relies on the returns of earlier tests having released their references.
  EXPECT_EQ(companion().strong_count(), 4u);  // the test's own and one per return
  // The rising gain gives the ring distinct values to copy. With 5 sub-samples of delay, frame 100
  // starts with the gain of frame 98 and then uses that of frame 99, so a lost ring or position
  // changes the output despite the constant 0.5 that follows.
  for (std::size_t f = 0; f < 100; ++f)
    a.render({l.data() + 4 * f, 4}, {rr.data() + 4 * f, 4}, 0.001f * static_cast<float>(f), 1.0f);
  testing::AudioPathCounter counter;
  GraphReturn::copy_from(b, a);
  bool identical = true;
  for (std::size_t f = 100; f < 200; ++f) {
    const auto x = a.render({l.data() + 4 * f, 4}, {rr.data() + 4 * f, 4}, 0.5f, 1.0f);
    const auto y = b.render({l.data() + 4 * f, 4}, {rr.data() + 4 * f, 4}, 0.5f, 1.0f);
    identical &= same(x[0], y[0]) && same(x[1], y[1]);
  }
  EXPECT_TRUE(identical);
  // The reset comes after 200 frames with parted channels, so it has to clear filter histories and
  // gain ring and also bring back channel sharing.
  a.reset();
  EXPECT_EQ(a.pending_output(), 0u);
  EXPECT_TRUE(a.reconstructed()->shared_channels);
  bool as_new = true;
  // `fresh` has not rendered before, so both returns start on the same input at frame 200.
  // Anything left over in `a` would break the match.
  for (std::size_t f = 200; f < 300; ++f) {
    const auto x = a.render({l.data() + 4 * f, 4}, {rr.data() + 4 * f, 4}, 0.5f, 1.0f);
    const auto y = fresh.render({l.data() + 4 * f, 4}, {rr.data() + 4 * f, 4}, 0.5f, 1.0f);
    as_new &= same(x[0], y[0]) && same(x[1], y[1]);
  }
  EXPECT_TRUE(counter.clean()) << counter.describe();
  EXPECT_TRUE(as_new);
}

TEST(GraphReturnDeathTest, LayoutAndResourcesMustAgree) {
  // The law and the coefficients must fit together: the legacy law takes none and the
  // reconstructed law requires them. Either mismatch aborts in `make`, before there is a return to
  // render with.
  EXPECT_DEATH((void)GraphReturn::make(GraphReturnLaw::Legacy, OversamplingFactor::X2, &companion()),
               "internal error: entered unreachable code: resources and output layout share one program");
  EXPECT_DEATH((void)GraphReturn::make(GraphReturnLaw::Reconstructed, OversamplingFactor::X2, nullptr),
               "internal error: entered unreachable code: resources and output layout share one program");
  GraphReturn a = GraphReturn::make(GraphReturnLaw::Legacy, OversamplingFactor::X2, nullptr);
  GraphReturn b = GraphReturn::make(GraphReturnLaw::Legacy, OversamplingFactor::X4, nullptr);
  // A copy needs the same factor as well as the same law; the two checks here break one and then
  // the other.
  EXPECT_DEATH(GraphReturn::copy_from(a, b),
               "internal error: entered unreachable code: same program and resources bind return law");
  GraphReturn r = GraphReturn::make(GraphReturnLaw::Reconstructed, OversamplingFactor::X2, &companion());
  EXPECT_DEATH(GraphReturn::copy_from(a, r),
               "internal error: entered unreachable code: same program and resources bind return law");
  GraphReturn ringed = GraphReturn::make(GraphReturnLaw::Reconstructed, OversamplingFactor::X2, &companion(), 4);
  // Law and factor agree here, and only the ring length differs, which has its own message.
  EXPECT_DEATH(GraphReturn::copy_from(ringed, r), "checkpoint graph return gain ring");
  const float one[] = {0.0f};
  // A frame must bring as many sub-samples as the factor: one is too few for the 4x legacy return
  // and for the 2x reconstructed one.
  EXPECT_DEATH((void)b.render(one, one, 1.0f, 1.0f), "graph return sub-sample index");
  EXPECT_DEATH((void)r.render(one, one, 1.0f, 1.0f), "graph return sub-sample");
}

}  // namespace
}  // namespace corvina::synth
