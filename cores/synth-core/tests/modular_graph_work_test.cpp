// Saturating addition of graph work records.
#include <gtest/gtest.h>

#include <cstdint>

#include "synth/modular/runtime/graph_work.hpp"

namespace corvina::synth {
namespace {

constexpr std::uint64_t kMax = ~std::uint64_t{0};

GraphWork filled(std::uint64_t value, bool overflow = false) {
  GraphWork w;
  for (auto& c : w.counters) c = value;
  w.overflow = overflow;
  return w;
}

TEST(ModularGraphWork, SaturatingAdd) {
  GraphWork total{};
  saturating_add(total, filled(kMax));
  EXPECT_FALSE(total.overflow);
  for (auto c : total.counters) EXPECT_EQ(c, kMax);

  for (int i = 0; i < 33; ++i) {
    GraphWork t = filled(1000);
    t.counters[i] = kMax;
    GraphWork one{};
    for (int j = 0; j < 33; ++j) one.counters[j] = static_cast<std::uint64_t>(j) + 1;
    saturating_add(t, one);
    EXPECT_TRUE(t.overflow) << i;
    for (int j = 0; j < 33; ++j) EXPECT_EQ(t.counters[j], j == i ? kMax : 1001u + j) << i << " " << j;
  }
  // Adding exactly up to the maximum is no saturation; adding 0 to it neither.
  GraphWork edge = filled(kMax - 5);
  saturating_add(edge, filled(5));
  EXPECT_FALSE(edge.overflow);
  saturating_add(edge, GraphWork{});
  EXPECT_FALSE(edge.overflow);
  EXPECT_EQ(edge.counters[32], kMax);
}

// Every field of the largest work record, in declaration order.
PhaseMixtureWork full_work() {
  constexpr std::uint32_t m = ~std::uint32_t{0};
  PhaseMixtureWork w{m, m, m, m, m, m, m, m, m, m, kMax, m, m, m, m, m, m, m, m, m, m, m, m, m, m, m, m, m, m, m, m, m};
  return w;
}

TEST(ModularGraphWork, PhaseMixtureWorkFillsCountersOneToThirtyTwo) {
  PhaseMixtureWork w;
  w.candidate_panels = 7;
  w.zero_components = std::uint64_t{1} << 40;
  w.reader_moment_fallbacks = 9;
  GraphWork total = filled(1);
  add_phase_mixture_work(total, w);
  EXPECT_FALSE(total.overflow);
  EXPECT_EQ(total.counters[0], 1u);  // node steps are the step's own
  EXPECT_EQ(total.counters[1], 8u);
  EXPECT_EQ(total.counters[11], (std::uint64_t{1} << 40) + 1);
  EXPECT_EQ(total.counters[32], 10u);
  for (int j : {2, 10, 12, 31}) EXPECT_EQ(total.counters[j], 1u) << j;

  // Widened, not wrapped: two full records add up past 2^32 - 1; the 64-bit
  // counter reaches the top exactly, and only the next addition saturates.
  GraphWork twice{};
  add_phase_mixture_work(twice, full_work());
  PhaseMixtureWork narrow = full_work();
  narrow.zero_components = 0;
  add_phase_mixture_work(twice, narrow);
  EXPECT_FALSE(twice.overflow);
  EXPECT_EQ(twice.counters[0], 0u);
  for (int j = 1; j <= 32; ++j)
    EXPECT_EQ(twice.counters[j], j == 11 ? kMax : 2 * std::uint64_t{0xFFFFFFFFu}) << j;
  add_phase_mixture_work(twice, w);
  EXPECT_TRUE(twice.overflow);
  EXPECT_EQ(twice.counters[11], kMax);
  EXPECT_EQ(twice.counters[1], 2 * std::uint64_t{0xFFFFFFFFu} + 7);
}

TEST(ModularGraphWork, FlagsPropagate) {
  GraphWork clean = filled(3);
  saturating_add(clean, filled(4, true));
  EXPECT_TRUE(clean.overflow);
  EXPECT_EQ(clean.counters[7], 7u);
  // A flagged total stays flagged.
  GraphWork flagged = filled(0, true);
  saturating_add(flagged, filled(1));
  EXPECT_TRUE(flagged.overflow);
}

}  // namespace
}  // namespace corvina::synth
