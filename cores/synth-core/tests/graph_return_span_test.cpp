// The graph return over a span against its one-frame law, as bits, where
// the output columns are apart, shared by both channels, or overlap inputs,
// at one sub-sample a frame and through the oversampling stages.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/modular/nodes/graph_return.hpp"
#include "synth/modular/nodes/resources.hpp"

namespace corvina::synth {
namespace {

// Offsets into one shared buffer of the six columns.
struct Layout {
  std::string name;
  // Equal or near offsets make columns overlap. The left and right inputs hold one value per
  // sub-sample, the other four one per frame.
  std::size_t left, right, gains, levels, out_left, out_right;
};

// The periods 11 and 13 share no factor, so the pattern repeats only after 143 values and columns
// at different offsets differ.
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
  // Wider than the longest span of 13 frames plus the largest shift of 2, so columns overlap only
  // where a layout says so.
  constexpr std::size_t kGap = 32;
  // In the shifted layouts a frame's write is a later frame's input. With the right output one
  // past the left, frame k's right sum is the value frame k + 1 adds its left to; with the left
  // output two into the gains, frame k replaces the gain of frame k + 2. Reading several frames
  // ahead of the writes would use stale values there.
  const std::vector<Layout> layouts = {
      {"apart", 0, kGap, 2 * kGap, 3 * kGap, 4 * kGap, 5 * kGap},
      {"one pair for both channels", 0, kGap, 2 * kGap, 3 * kGap, 4 * kGap, 4 * kGap},
      {"output over the left input", 0, kGap, 2 * kGap, 3 * kGap, 0, 5 * kGap},
      {"right output one frame past the left", 0, kGap, 2 * kGap, 3 * kGap, 4 * kGap, 4 * kGap + 1},
      {"left output over the gains, shifted", 0, kGap, 2 * kGap, 3 * kGap, 2 * kGap + 2, 5 * kGap},
  };
  for (const Layout& layout : layouts) {
    // Zero frames must leave the buffer untouched; the other counts include lengths on both sides
    // of four and one past a multiple of four.
    for (const std::size_t frames : {0u, 1u, 3u, 4u, 5u, 8u, 13u}) {
      SCOPED_TRACE(layout.name + ", " + std::to_string(frames) + " frames");
      std::vector<float> spans(6 * kGap), frame_by_frame(6 * kGap);
      for (std::size_t i = 0; i < spans.size(); ++i) spans[i] = frame_by_frame[i] = value_at(i);
      const auto column = [&](std::vector<float>& b, std::size_t at) { return std::span<float>(b.data() + at, frames); };

      GraphReturn a = GraphReturn::make(GraphReturnLaw::Legacy, OversamplingFactor::X1, nullptr);
      GraphReturn b = GraphReturn::make(GraphReturnLaw::Legacy, OversamplingFactor::X1, nullptr);
      {
        // The counter lives only around the span call, which keeps the buffers' setup and the
        // frame loop outside its scope.
        corvina::testing::AudioPathCounter counter;
        a.add_span(column(spans, layout.left), column(spans, layout.right), column(spans, layout.gains),
                   column(spans, layout.levels), column(spans, layout.out_left), column(spans, layout.out_right));
        EXPECT_TRUE(counter.clean()) << counter.describe();
      }
      float* m = frame_by_frame.data();
      // This loop sets the order the span has to reproduce: a frame reads all its inputs, then
      // adds left, then right, before the next frame reads anything.
      for (std::size_t k = 0; k < frames; ++k) {
        const std::array<float, 2> out = b.render(std::span<const float>(m + layout.left + k, 1),
                                                  std::span<const float>(m + layout.right + k, 1),
                                                  m[layout.gains + k], m[layout.levels + k]);
        m[layout.out_left + k] = out[0] + m[layout.out_left + k];
        // When both channels share one pair, this adds to the sum just stored for the left, so the
        // result is out[1] + (out[0] + old), and the rounding depends on that order.
        m[layout.out_right + k] = out[1] + m[layout.out_right + k];
      }
      // The whole buffer is compared, so a stray write between columns shows too. Bits are needed
      // because a NaN never equals itself and -0 equals 0 as floats.
      for (std::size_t i = 0; i < spans.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(spans[i]), std::bit_cast<std::uint32_t>(frame_by_frame[i])) << i;
    }
  }
}

// Finite samples: a NaN or infinity would fill the stages' history and hide
// every later tap.
float finite_at(std::size_t i) {
  switch (i % 11) {
    case 5: return -0.0f;
    case 7: return 1e-40f;
    default: return 0.37f * static_cast<float>(i % 13) - 1.1f;
  }
}

TEST(GraphReturnSpan, OversampledLegacyStagesKeepTheFrameLawsBits) {
  // Spans across the stages' pass and chunk sizes; the channels alike for
  // `alike` frames, so the right stage parts from the left inside a span.
  constexpr std::size_t kGap = 320;
  // At factor 4, 70 frames take 280 input values, which fit the gap of 320. The output over the
  // left input starts at 3: at factor 2, frame 0 writes index 3, which frame 1 reads, and frame 1
  // writes index 4, which frame 2 reads. From frame 2 on, each write lands on a value already
  // read.
  const std::vector<Layout> layouts = {
      {"apart", 0, kGap, 2 * kGap, 3 * kGap, 4 * kGap, 5 * kGap},
      {"one pair for both channels", 0, kGap, 2 * kGap, 3 * kGap, 4 * kGap, 4 * kGap},
      {"output over the left input", 0, kGap, 2 * kGap, 3 * kGap, 3, 5 * kGap},
      {"right output one frame past the left", 0, kGap, 2 * kGap, 3 * kGap, 4 * kGap, 4 * kGap + 1},
      {"left output over the gains, shifted", 0, kGap, 2 * kGap, 3 * kGap, 2 * kGap + 2, 5 * kGap},
  };
  for (const OversamplingFactor index : {OversamplingFactor::X2, OversamplingFactor::X4}) {
    const std::size_t factor = rate_factor(index);
    for (const Layout& layout : layouts) {
      for (const std::size_t frames : {1u, 5u, 33u, 70u}) {
        // A count above the span's length is cut to it below, so 20 alike frames in a span of 5
        // means all 5.
        for (const std::size_t alike : {std::size_t{0}, std::size_t{1}, std::size_t{20}, frames}) {
          SCOPED_TRACE(layout.name + ", factor " + std::to_string(factor) + ", " + std::to_string(frames) +
                       " frames, alike " + std::to_string(alike));
          std::vector<float> spans(6 * kGap), frame_by_frame(6 * kGap);
          for (std::size_t i = 0; i < spans.size(); ++i) spans[i] = finite_at(i);
          // Copies whole frames of sub-samples: 20 alike frames at factor 2 are 40 values, and the
          // channels' inputs differ from frame 20 on.
          for (std::size_t i = 0; i < std::min(alike, frames) * factor; ++i) spans[layout.right + i] = spans[layout.left + i];
          // Taken after the channels were made alike, so both runs start from the same bits.
          frame_by_frame = spans;

          GraphReturn a = GraphReturn::make(GraphReturnLaw::Legacy, index, nullptr);
          GraphReturn b = GraphReturn::make(GraphReturnLaw::Legacy, index, nullptr);
          // Both start part-way through the stages' rings.
          for (std::size_t k = 0; k < 3; ++k) {
            // Both channels get the same samples, so their histories still agree when the span
            // begins; unequal ones would part the stages before the first alike frame.
            const float sub[4] = {0.25f, -0.5f, 0.75f, 0.125f};
            a.render(std::span<const float>(sub, factor), std::span<const float>(sub, factor), 1.0f, 1.0f);
            b.render(std::span<const float>(sub, factor), std::span<const float>(sub, factor), 1.0f, 1.0f);
          }
          // The length is passed in because the inputs are factor times as long as the gains,
          // levels and outputs.
          const auto column = [&](std::size_t at, std::size_t length) {
            return std::span<float>(spans.data() + at, length);
          };
          {
            corvina::testing::AudioPathCounter counter;
            a.add_span(column(layout.left, frames * factor), column(layout.right, frames * factor),
                       column(layout.gains, frames), column(layout.levels, frames), column(layout.out_left, frames),
                       column(layout.out_right, frames));
            EXPECT_TRUE(counter.clean()) << counter.describe();
          }
          float* m = frame_by_frame.data();
          for (std::size_t k = 0; k < frames; ++k) {
            // Inputs advance by factor and outputs by one: at factor 4, frame 2 reads sub-samples
            // 8 to 11 and writes index 2 of each output column.
            const std::array<float, 2> out = b.render(std::span<const float>(m + layout.left + k * factor, factor),
                                                      std::span<const float>(m + layout.right + k * factor, factor),
                                                      m[layout.gains + k], m[layout.levels + k]);
            m[layout.out_left + k] = out[0] + m[layout.out_left + k];
            m[layout.out_right + k] = out[1] + m[layout.out_right + k];
          }
          for (std::size_t i = 0; i < spans.size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(spans[i]), std::bit_cast<std::uint32_t>(frame_by_frame[i])) << i;
          // Equal samples do not prove equal state, so what the return carries on to its next call
          // is compared as well.
          EXPECT_EQ(a.legacy().fresh, b.legacy().fresh);
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvina::synth
