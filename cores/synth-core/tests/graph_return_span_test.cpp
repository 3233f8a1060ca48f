// The graph return over a span against its one-frame law, as bits, where
// the output columns are apart, shared by both channels, or overlap inputs.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/modular/nodes/graph_return.hpp"

namespace corvina::synth {
namespace {

// Offsets into one shared buffer of the six columns.
struct Layout {
  std::string name;
  std::size_t left, right, gains, levels, out_left, out_right;
};

float value_at(std::size_t i) {
  switch (i % 11) {
    case 2: return std::numeric_limits<float>::quiet_NaN();
    case 5: return -0.0f;
    case 7: return 1e-40f;
    case 9: return std::numeric_limits<float>::infinity();
    default: return 0.37f * static_cast<float>(i % 13) - 1.1f;
  }
}

TEST(GraphReturnSpan, LegacyProductsKeepTheFrameLawsBitsWhereverTheColumnsLie) {
  constexpr std::size_t kGap = 32;
  const std::vector<Layout> layouts = {
      {"apart", 0, kGap, 2 * kGap, 3 * kGap, 4 * kGap, 5 * kGap},
      {"one pair for both channels", 0, kGap, 2 * kGap, 3 * kGap, 4 * kGap, 4 * kGap},
      {"output over the left input", 0, kGap, 2 * kGap, 3 * kGap, 0, 5 * kGap},
      {"right output one frame past the left", 0, kGap, 2 * kGap, 3 * kGap, 4 * kGap, 4 * kGap + 1},
      {"left output over the gains, shifted", 0, kGap, 2 * kGap, 3 * kGap, 2 * kGap + 2, 5 * kGap},
  };
  for (const Layout& layout : layouts) {
    for (const std::size_t frames : {0u, 1u, 3u, 4u, 5u, 8u, 13u}) {
      SCOPED_TRACE(layout.name + ", " + std::to_string(frames) + " frames");
      std::vector<float> spans(6 * kGap), frame_by_frame(6 * kGap);
      for (std::size_t i = 0; i < spans.size(); ++i) spans[i] = frame_by_frame[i] = value_at(i);
      const auto column = [&](std::vector<float>& b, std::size_t at) { return std::span<float>(b.data() + at, frames); };

      GraphReturn a = GraphReturn::make(GraphReturnLaw::Legacy, OversamplingFactor::X1, nullptr);
      GraphReturn b = GraphReturn::make(GraphReturnLaw::Legacy, OversamplingFactor::X1, nullptr);
      {
        corvina::testing::AudioPathCounter counter;
        a.add_span(column(spans, layout.left), column(spans, layout.right), column(spans, layout.gains),
                   column(spans, layout.levels), column(spans, layout.out_left), column(spans, layout.out_right));
        EXPECT_TRUE(counter.clean()) << counter.describe();
      }
      float* m = frame_by_frame.data();
      for (std::size_t k = 0; k < frames; ++k) {
        const std::array<float, 2> out = b.render(std::span<const float>(m + layout.left + k, 1),
                                                  std::span<const float>(m + layout.right + k, 1),
                                                  m[layout.gains + k], m[layout.levels + k]);
        m[layout.out_left + k] = out[0] + m[layout.out_left + k];
        m[layout.out_right + k] = out[1] + m[layout.out_right + k];
      }
      for (std::size_t i = 0; i < spans.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(spans[i]), std::bit_cast<std::uint32_t>(frame_by_frame[i])) << i;
    }
  }
}

}  // namespace
}  // namespace corvina::synth
