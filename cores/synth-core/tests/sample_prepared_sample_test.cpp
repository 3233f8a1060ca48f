/*
 * Builds prepared samples from a left and a right channel and checks what is refused, what is
 * stored and what storage is charged. Both ways of building return either a shared sample or an
 * error with a fixed text. Samples made inside a budget reserve their storage there and give it
 * back when the last owner drops them, so the budget test depends on the scopes in which its
 * samples live.
 */
#include "synth/sample/prepared_sample.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"

namespace corvina::synth {
namespace {

// One refused input with the exact error text it must produce; the whole text is compared, so
// rewording a message breaks its case.
struct RefusalCase {
  std::string name;
  std::vector<float> left, right;
  std::uint32_t rate;
  std::string text;
  // GoogleTest finds this function by argument-dependent lookup and prints the case name instead
  // of the raw bytes of the struct.
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class PreparedSampleRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PreparedSampleRefusal, NamesTheFault) {
  const auto& c = GetParam();
  auto sample = PreparedSample::from_stereo(c.left, c.right, c.rate);
  ASSERT_FALSE(sample);
  EXPECT_EQ(sample.error().text(), c.text);
}

// The lambda at the end turns each name into the test's suffix, so a new name must be unique and
// use letters, digits and underscores. Several inputs hold more than one fault: no_left_frames
// also has unequal lengths, yet the missing frames are reported.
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
  // The first dereference opens the result, the second the shared pointer inside it.
  const auto& s = **sample;
  EXPECT_EQ(s.frame_count(), 3u);
  EXPECT_EQ(s.sample_rate(), 44100u);
  EXPECT_FALSE(s.budget_identity());
  EXPECT_EQ(s.left()[0], 0.5f);
  EXPECT_EQ(s.left()[1], 0.0f);
  // Comparing with 0.0f would accept -0 as well, so the sign bit is tested separately: the -inf
  // must not leave its sign behind.
  EXPECT_FALSE(std::signbit(s.left()[2])) << "non-finite values become +0";
  EXPECT_EQ(s.left()[2], 0.0f);
  EXPECT_EQ(s.right()[0], 0.0f);
  EXPECT_EQ(s.right()[1], -0.25f);
  EXPECT_EQ(s.right()[2], 1.0f);
  // The caller is the sole owner; nothing else has kept a reference to the new sample.
  EXPECT_EQ(sample->use_count(), 1);
}

TEST(PreparedSample, ZeroesEveryNonFiniteValueOfALongChannel) {
  // Bad values alone and in runs, at and across the edges of the blocks a
  // channel is scanned in.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::size_t> bad = {0, 1, 63, 64, 65, 127, 200, 201, 202, 299};
  std::vector<float> left(300), right(300);
  // Each good value is at least 0.5, so a 0 in the result can come only from a replaced frame. The
  // values are exact in a float, which allows plain equality below.
  for (std::size_t i = 0; i < 300; ++i) left[i] = right[i] = 0.5f + static_cast<float>(i);
  for (const std::size_t i : bad) left[i] = i % 2 ? nan : -std::numeric_limits<float>::infinity();
  // A single bad frame at a place where the left channel is good shows that the channels are
  // treated independently.
  right[150] = nan;
  auto sample = PreparedSample::from_stereo(left, right, 48000);
  ASSERT_TRUE(sample) << sample.error().text();
  for (std::size_t i = 0; i < 300; ++i) {
    const bool was_bad = std::find(bad.begin(), bad.end(), i) != bad.end();
    EXPECT_EQ((*sample)->left()[i], was_bad ? 0.0f : 0.5f + static_cast<float>(i)) << i;
    EXPECT_FALSE(std::signbit((*sample)->left()[i])) << i;
    EXPECT_EQ((*sample)->right()[i], i == 150 ? 0.0f : 0.5f + static_cast<float>(i)) << i;
  }
}

TEST(PreparedSample, PreparedInsideABudgetNamesItAndHoldsItsStorage) {
  const dsp::SynthesisMemoryBudget budget({1u << 20, 16});
  // Computed from the frame count alone; the block below measures a real sample against it.
  const dsp::StorageSize size = PreparedSample::storage_size(3);
  {
    // The figure is what a sample of three frames holds.
    testing::AudioPathCounts counts;
    {
      testing::AudioPathCounter counter;
      auto plain = PreparedSample::from_stereo({0.5f, 1.0f, -1.0f}, {0.0f, 0.25f, 0.5f}, 44100);
      // Taken while the sample is still alive, so allocations minus frees is what it holds, and
      // temporaries released during the build cancel out.
      counts = counter.counts();
      ASSERT_TRUE(plain);
    }
    // A free that does not state its size would be missing from freed_bytes and make the
    // difference below too large.
    ASSERT_EQ(counts.unsized_frees, 0u);
    EXPECT_EQ(counts.allocated_bytes - counts.freed_bytes, size.bytes);
    EXPECT_EQ(counts.allocations - counts.frees, size.allocations);
  }
  {
    auto sample = PreparedSample::from_stereo_in({0.5f, 1.0f, -1.0f}, {0.0f, 0.25f, 0.5f}, 44100, budget);
    ASSERT_TRUE(sample) << sample.error().text();
    EXPECT_EQ((*sample)->budget_identity(), reinterpret_cast<std::uintptr_t>(budget.identity()));
    EXPECT_EQ(budget.reserved(), size);
    // The copy has storage of its own and is charged to the budget a second time, so the reserved
    // bytes double while both samples live.
    auto copy = PreparedSample::admitted_copy(**sample, budget);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->get(), sample->get());
    EXPECT_EQ(std::vector<float>((*copy)->left().begin(), (*copy)->left().end()),
              (std::vector<float>{0.5f, 1.0f, -1.0f}));
    EXPECT_EQ((*copy)->sample_rate(), 44100u);
    EXPECT_EQ(budget.reserved().bytes, 2 * size.bytes);
  }
  EXPECT_EQ(budget.reserved(), dsp::StorageSize{}) << "dropping the samples gives their storage back";

  // Checked before anything is reserved; a budget too small refuses.
  const auto empty = PreparedSample::from_stereo_in({}, {}, 48000, budget);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "sample data has zero frames");
  // One byte short of the need, with ample room in the allocation count, so the byte limit is what
  // refuses.
  const dsp::SynthesisMemoryBudget small({size.bytes - 1, 16});
  const auto refused = PreparedSample::from_stereo_in({0.5f, 1.0f, -1.0f}, {0.0f, 0.25f, 0.5f}, 44100, small);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PreparedSampleError::Kind::Storage);
  EXPECT_EQ(refused.error().text(), "synthesis memory budget exceeded");
  // A refused build leaves no part of its reservation behind.
  EXPECT_EQ(small.reserved(), dsp::StorageSize{});
}

}  // namespace
}  // namespace corvina::synth
