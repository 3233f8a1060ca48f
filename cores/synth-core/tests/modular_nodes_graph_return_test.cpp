// The legacy graph return: one stage while the channels agree, the state
// handed to the right stage when they part, and the checkpoint copy.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/modular/nodes/graph_return.hpp"

namespace corvina::synth {
namespace {

std::vector<float> tone(std::size_t n, float f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(f * static_cast<float>(i));
  return v;
}

bool same(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

TEST(GraphReturnLegacy, FactorOneScalesOnly) {
  GraphReturn r = GraphReturn::make(GraphReturnLaw::Legacy, OversamplingFactor::X1, false);
  const float l[] = {0.5f}, rr[] = {-0.25f};
  const auto out = r.render(l, rr, 2.0f, 0.5f);
  EXPECT_EQ(out[0], 0.5f * (2.0f * 0.5f));
  EXPECT_EQ(out[1], -0.25f);
}

TEST(GraphReturnLegacy, SharedChannelsRunOneStageThenPart) {
  for (const OversamplingFactor index : {OversamplingFactor::X2, OversamplingFactor::X4}) {
    GraphReturn r = GraphReturn::make(GraphReturnLaw::Legacy, index, false);
    const std::size_t k = index == OversamplingFactor::X2 ? 2 : 4;
    filter::Oversampler reference(static_cast<std::uint8_t>(index), 79);
    const std::vector<float> mono = tone(64 * k, 0.05f), other = tone(64 * k, 0.09f);
    testing::AudioPathCounter counter;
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
    r.render(s, s, 1.0f, 1.0f);
    EXPECT_FALSE(r.legacy().fresh);
    r.legacy().reset();
    EXPECT_TRUE(r.legacy().fresh);
  }
}

TEST(GraphReturnLegacy, CheckpointCopyRendersIdentically) {
  GraphReturn a = GraphReturn::make(GraphReturnLaw::Legacy, OversamplingFactor::X4, false);
  GraphReturn b = GraphReturn::make(GraphReturnLaw::Legacy, OversamplingFactor::X4, false);
  const std::vector<float> l = tone(4 * 200, 0.03f), rr = tone(4 * 200, 0.07f);
  for (std::size_t f = 0; f < 100; ++f) a.render({l.data() + 4 * f, 4}, {rr.data() + 4 * f, 4}, 1.0f, 1.0f);
  testing::AudioPathCounter counter;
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

TEST(GraphReturnDeathTest, LayoutAndResourcesMustAgree) {
  EXPECT_DEATH((void)GraphReturn::make(GraphReturnLaw::Legacy, OversamplingFactor::X2, true),
               "internal error: entered unreachable code: resources and output layout share one program");
  EXPECT_DEATH((void)GraphReturn::make(GraphReturnLaw::Reconstructed, OversamplingFactor::X2, false),
               "internal error: entered unreachable code: resources and output layout share one program");
  EXPECT_DEATH((void)GraphReturn::make(GraphReturnLaw::Reconstructed, OversamplingFactor::X2, true),
               "reconstructed graph return is not part of this build");
  GraphReturn a = GraphReturn::make(GraphReturnLaw::Legacy, OversamplingFactor::X2, false);
  GraphReturn b = GraphReturn::make(GraphReturnLaw::Legacy, OversamplingFactor::X4, false);
  EXPECT_DEATH(GraphReturn::copy_from(a, b),
               "internal error: entered unreachable code: same program and resources bind return law");
  const float one[] = {0.0f};
  EXPECT_DEATH((void)b.render(one, one, 1.0f, 1.0f), "graph return sub-sample index");
}

}  // namespace
}  // namespace corvina::synth
