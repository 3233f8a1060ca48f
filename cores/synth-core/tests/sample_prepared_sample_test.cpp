#include "synth/sample/prepared_sample.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <limits>
#include <string>

namespace corvina::synth {
namespace {

struct RefusalCase {
  std::string name;
  std::vector<float> left, right;
  std::uint32_t rate;
  std::string text;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class PreparedSampleRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PreparedSampleRefusal, NamesTheFault) {
  const auto& c = GetParam();
  auto sample = PreparedSample::from_stereo(c.left, c.right, c.rate);
  ASSERT_FALSE(sample);
  EXPECT_EQ(sample.error().text(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreparedSampleRefusal,
    ::testing::Values(
        // The rate is checked first, then the frames, then the lengths.
        RefusalCase{"zero_rate_before_empty", {}, {1.0f}, 0, "sample data has zero sample rate"},
        RefusalCase{"no_frames", {}, {}, 48000, "sample data has zero frames"},
        RefusalCase{"no_left_frames", {}, {1.0f}, 48000, "sample data has zero frames"},
        RefusalCase{"lengths_differ",
                    {1.0f, 2.0f, 3.0f},
                    {1.0f},
                    44100,
                    "stereo sample channel lengths differ: left=3, right=1"}),
    [](const auto& info) { return info.param.name; });

TEST(PreparedSample, KeepsFramesAndZeroesNonFiniteValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto sample = PreparedSample::from_stereo({0.5f, nan, -inf}, {inf, -0.25f, 1.0f}, 44100);
  ASSERT_TRUE(sample) << sample.error().text();
  const auto& s = **sample;
  EXPECT_EQ(s.frame_count(), 3u);
  EXPECT_EQ(s.sample_rate(), 44100u);
  EXPECT_FALSE(s.budget_identity());
  EXPECT_EQ(s.left()[0], 0.5f);
  EXPECT_EQ(s.left()[1], 0.0f);
  EXPECT_FALSE(std::signbit(s.left()[2])) << "non-finite values become +0";
  EXPECT_EQ(s.left()[2], 0.0f);
  EXPECT_EQ(s.right()[0], 0.0f);
  EXPECT_EQ(s.right()[1], -0.25f);
  EXPECT_EQ(s.right()[2], 1.0f);
  EXPECT_EQ(sample->use_count(), 1);
}

}  // namespace
}  // namespace corvina::synth
