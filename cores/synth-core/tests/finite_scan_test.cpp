// The first value that is not finite, wherever it lies against the blocks
// the scan tests at once: none, inside the first block, on either side of
// a block's edge, in the tail past the last whole block.
#include "synth/finite_scan.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvina::synth {
namespace {

TEST(FirstNonfinite, FindsTheFirstNanOrInfinityAnywhere) {
  using L = std::numeric_limits<float>;
  const float bad[] = {L::quiet_NaN(), L::signaling_NaN(), L::infinity(), -L::infinity(),
                       std::bit_cast<float>(std::uint32_t{0xffc00001u})};
  struct Case {
    std::size_t size;
    std::vector<std::size_t> at;  // where values that are not finite lie
    std::size_t first;
  };
  const Case cases[] = {
      {0, {}, 0},          {5, {}, 5},          {5, {4}, 4},          {64, {63}, 63},
      {65, {64}, 64},      {200, {64, 150}, 64}, {200, {190, 70}, 70}, {200, {199}, 199},
      {4096, {}, 4096},    {4096, {4095}, 4095}, {129, {128}, 128},    {128, {0, 1}, 0},
  };
  for (const float b : bad)
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.size << " values, first bad at " << c.first);
      // Finite values at the edges of the range, which must not count.
      std::vector<float> v(c.size);
      for (std::size_t i = 0; i < c.size; ++i) {
        const float edge[] = {L::max(), -L::max(), L::denorm_min(), -0.0f, 1.0f};
        v[i] = edge[i % 5];
      }
      for (const std::size_t i : c.at) v[i] = b;
      EXPECT_EQ(first_nonfinite(v), c.first);
    }
}

}  // namespace
}  // namespace corvina::synth
