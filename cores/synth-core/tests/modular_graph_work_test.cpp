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
