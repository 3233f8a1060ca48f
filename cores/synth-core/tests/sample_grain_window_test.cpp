/*
 * Checks the gain curve of a grain by age and the cache that saves recomputing it. A lookup turns
 * length, shape parameters and launch gap into a GrainWindow with a stamp; value_at then uses
 * stamp and age to find a table entry, or works the value out directly. Most comparisons are
 * exact, since a cached or pinned value has to equal the direct one. Stamps and cursor carry over
 * from one lookup to the next within a test, so the order of the calls is part of what is
 * expected.
 */
#include "synth/sample/grain_window.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "corvina_testing/audio_path_counter.hpp"

namespace corvina::synth {
namespace {

// The floor is the Gaussian's height at distance 1 from its peak, where the window ends; the cases
// below expect exactly 0 there. Stamp, masked and pinned keep their defaults, so the result suits
// value() rather than cache reads.
GrainWindow window(GrainWindowKind kind, std::uint64_t n, double width, double peak) {
  GrainWindow w;
  w.kind = kind;
  w.length = n;
  w.width = width;
  w.peak = peak;
  w.floor = std::exp(-0.5 / (width * width));
  return w;
}

TEST(GrainWindowValue, ShapesAndPeakWarp) {
  using K = GrainWindowKind;
  // Age runs over length - 1, so age 50 of 101 is position 0.5. The peak warp maps [0, peak] to
  // the first half and the rest to the second: with peak 0.25, position 0.5 becomes 0.5 + 0.5 *
  // 0.25 / 0.75 = 2/3, where the Hann curve is 0.75. Tukey of width 0.05 tapers over 0.025 at each
  // end, so position 0.03 is already flat.
  const struct {
    const char* name;
    GrainWindow w;
    std::uint64_t age;
    double value;
  } cases[] = {
      {"hann middle", window(K::Hann, 101, 0.5, 0.5), 50, 1.0},
      {"hann quarter", window(K::Hann, 101, 0.5, 0.5), 25, 0.5},
      {"hann warped peak", window(K::Hann, 101, 0.5, 0.25), 25, 1.0},
      {"hann after warped peak", window(K::Hann, 101, 0.5, 0.25), 50, 0.75},
      {"triangle quarter", window(K::Triangle, 101, 0.5, 0.5), 25, 0.5},
      {"gaussian peak", window(K::Gaussian, 101, 1.0, 0.5), 50, 1.0},
      {"gaussian first end", window(K::Gaussian, 101, 1.0, 0.5), 0, 0.0},
      {"gaussian last end", window(K::Gaussian, 101, 1.0, 0.5), 100, 0.0},
      {"tukey narrow flat top", window(K::Tukey, 101, 0.05, 0.5), 3, 1.0},
      {"tukey narrow taper", window(K::Tukey, 1001, 0.05, 0.5), 10, 0.5 - 0.5 * std::cos(2 * M_PI * 0.01 / 0.05)},
      {"length two", window(K::Hann, 2, 0.5, 0.5), 1, 0.0},
      {"beyond the end", window(K::Hann, 101, 0.5, 0.5), 500, 0.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(GrainWindow::value(c.w, c.age), c.value, 1e-12) << c.name;
  EXPECT_NEAR(window(K::Gaussian, 101, 1.0, 0.5).floor, 0.6065306597126334, 1e-15);
  // Tukey of width 1 is the Hann window.
  for (std::uint64_t age = 0; age <= 100; ++age)
    EXPECT_NEAR(GrainWindow::value(window(K::Tukey, 101, 1.0, 0.3), age),
                GrainWindow::value(window(K::Hann, 101, 1.0, 0.3), age), 1e-12)
        << age;
  // The pinned-table form is the same law.
  const auto table = GrainWindow::values(60, 50, K::Gaussian, 0.3f, 0.4f, std::exp(-0.5 / (0.3 * 0.3)));
  const GrainWindow g = window(K::Gaussian, 50, static_cast<double>(0.3f), static_cast<double>(0.4f));
  // The table was built with a floor from the double 0.3, while window() squares the widened 0.3f.
  // The two floors differ in their last bits, so the floor is replaced before the exact
  // comparison.
  GrainWindow same = g;
  same.floor = std::exp(-0.5 / (0.3 * 0.3));
  for (std::uint64_t age = 0; age < table.size(); ++age) EXPECT_EQ(table[age], GrainWindow::value(same, age)) << age;
}

// Below four grains there is no cache. From there it has one key per grain and 128 values per
// grain, rounded up to a power of two so that an age can be masked into an index: 5 * 128 = 640
// becomes 1024.
TEST(GrainWindowCache, PlanDimensions) {
  const struct {
    std::uint64_t capacity, keys, values;
  } cases[] = {{1, 0, 0}, {3, 0, 0}, {4, 4, 512}, {16, 16, 2048}, {64, 64, 8192}, {5, 5, 1024}};
  for (const auto& c : cases) {
    const GrainCacheDimensions d = grain_cache_dimensions(c.capacity);
    EXPECT_EQ(d.key_entries, c.keys) << c.capacity;
    EXPECT_EQ(d.value_entries, c.values) << c.capacity;
  }
}

// The floor is computed from a product taken in double, so it carries no float rounding beyond
// that of width itself.
GrainWindowParams params(GrainWindowKind kind, float width = 0.5f, float peak = 0.5f) {
  return {width, peak, std::exp(-0.5 / (double(width) * width)), width, peak, kind};
}

TEST(GrainWindowCache, StampsAreSharedByEqualKeysAndRecycledInCursorOrder) {
  GrainWindowCache cache = GrainWindowCache::make(std::nullopt, grain_cache_dimensions(4));
  const GrainWindow a = GrainWindowCache::lookup(cache, 4800, params(GrainWindowKind::Hann), 1200.0);
  const GrainWindow b = GrainWindowCache::lookup(cache, 4800, params(GrainWindowKind::Hann), 1200.0);
  EXPECT_EQ(a.stamp, 1u);
  EXPECT_EQ(b.stamp, 1u);
  // Stamp 0 means not registered. The triangle takes no entry, so the three lengths below fill
  // entries 1 to 3 and bring the cursor back to 0.
  EXPECT_EQ(GrainWindowCache::lookup(cache, 4800, params(GrainWindowKind::Triangle), 1200.0).stamp, 0u);
  for (std::uint64_t length : {100, 200, 300}) GrainWindowCache::lookup(cache, length, params(GrainWindowKind::Hann), 1.0);
  EXPECT_EQ(cache.cursor, 0u);
  // A fifth key overwrites entry 0 (the first key), which then needs a new stamp.
  EXPECT_EQ(GrainWindowCache::lookup(cache, 400, params(GrainWindowKind::Hann), 1.0).stamp, 5u);
  EXPECT_EQ(cache.keys[0].length, 400u);
  // Length 4800 lost entry 0 to length 400, so it registers again as a new key and moves on to
  // entry 1.
  EXPECT_EQ(GrainWindowCache::lookup(cache, 4800, params(GrainWindowKind::Hann), 1.0).stamp, 6u);
  // Raw bit patterns key the entry: -0 and +0 peaks differ.
  EXPECT_NE(GrainWindowCache::lookup(cache, 400, params(GrainWindowKind::Hann, 0.5f, -0.0f), 1.0).stamp,
            GrainWindowCache::lookup(cache, 400, params(GrainWindowKind::Hann, 0.5f, 0.0f), 1.0).stamp);
  // The last stamp stops registration.
  cache.counter = 0xffffffffu;
  EXPECT_EQ(GrainWindowCache::lookup(cache, 7, params(GrainWindowKind::Gaussian), 1.0).stamp, 0xffffffffu);
  // The counter holds the next stamp to give out. Having wrapped to 0 it stays there, because
  // restarting at 1 would let new keys match values stored under old stamps.
  EXPECT_EQ(cache.counter, 0u);
  EXPECT_EQ(GrainWindowCache::lookup(cache, 8, params(GrainWindowKind::Gaussian), 1.0).stamp, 0u);
}

// A window is masked when launch gap times capacity fits in the value table, here 2048 entries. An
// infinite gap, as with density 0, never fits. The two lookups that are read below get stamps 1
// and 2.
TEST(GrainWindowCache, MaskedIndexingByLaunchGap) {
  GrainWindowCache cache = GrainWindowCache::make(std::nullopt, grain_cache_dimensions(16));
  // Density 40 at 48 kHz: a gap of 1200 frames, 1200 x 16 > 2048.
  const GrainWindow sparse = GrainWindowCache::lookup(cache, 9600, params(GrainWindowKind::Hann), 1200.0);
  EXPECT_FALSE(sparse.masked);
  // Density 1000: 48 x 16 = 768 <= 2048.
  const GrainWindow dense = GrainWindowCache::lookup(cache, 9600, params(GrainWindowKind::Gaussian), 48.0);
  EXPECT_TRUE(dense.masked);
  EXPECT_FALSE(GrainWindowCache::lookup(cache, 9600, params(GrainWindowKind::Tukey),
                                        std::numeric_limits<double>::infinity())
                   .masked);

  // Created after the lookups, so the count covers the reads alone.
  corvina::testing::AudioPathCounter counter;
  for (std::uint64_t age : {5, 2047, 2048, 5000}) {
    EXPECT_EQ(GrainWindowCache::value_at(cache, sparse, age, 8), GrainWindow::value(sparse, age));
    EXPECT_EQ(GrainWindowCache::value_at(cache, dense, age, 8), GrainWindow::value(dense, age));
  }
  EXPECT_TRUE(counter.clean()) << counter.describe();
  // A value's key is the stamp in the high 32 bits plus the age. The four ages mask to entries 5,
  // 2047, 0 and 904, so none evicts another.
  EXPECT_EQ(cache.values[5].key, (std::uint64_t{2} << 32) + 5);   // dense wrote last at index 5
  EXPECT_EQ(cache.values[2047].key, (std::uint64_t{2} << 32) + 2047);
  EXPECT_EQ(cache.values[5000 & 2047].key, (std::uint64_t{2} << 32) + 5000);
  EXPECT_EQ(cache.values[2048 & 2047].key, (std::uint64_t{2} << 32) + 2048);
  // An entry of another key is replaced, and its value is the direct one.
  cache.values[5] = {(std::uint64_t{2} << 32) + 5, 42.0};
  EXPECT_EQ(GrainWindowCache::value_at(cache, dense, 5, 8), 42.0);  // a hit uses the stored value
  // Both windows use entry 5 for age 5. The stamp in the key tells them apart, so the planted 42.0
  // is not taken for the sparse window and gets overwritten.
  EXPECT_EQ(GrainWindowCache::value_at(cache, sparse, 5, 8), GrainWindow::value(sparse, 5));
  EXPECT_EQ(cache.values[5].key, (std::uint64_t{1} << 32) + 5);
}

TEST(GrainWindowCache, FewGrainsAndTrianglesNeverTouchTheTable) {
  GrainWindowCache cache = GrainWindowCache::make(std::nullopt, grain_cache_dimensions(4));
  const GrainWindow hann = GrainWindowCache::lookup(cache, 400, params(GrainWindowKind::Hann), 10.0);
  const GrainWindow tri = GrainWindowCache::lookup(cache, 400, params(GrainWindowKind::Triangle), 10.0);
  for (std::uint64_t age = 0; age < 400; ++age) {
    EXPECT_EQ(GrainWindowCache::value_at(cache, hann, age, 3), GrainWindow::value(hann, age));
    EXPECT_EQ(GrainWindowCache::value_at(cache, tri, age, 9), GrainWindow::value(tri, age));
  }
  // Stamps start at 1, so key 0 marks an entry that was never written. Three active grains are too
  // few for the table, and a triangle has stamp 0 whatever the count.
  for (const auto& entry : cache.values) EXPECT_EQ(entry.key, 0u);
}

TEST(GrainWindowCache, PinnedWindowEqualsTheDirectValues) {
  const float width = 0.3f, peak = 0.7f;
  // The same floor goes into the table and into the lookup parameters, which the exact comparison
  // below needs.
  const double floor = std::exp(-0.5 / (double(width) * width));
  GrainWindowKey key{4800, std::bit_cast<std::uint32_t>(width), std::bit_cast<std::uint32_t>(peak),
                     static_cast<std::uint8_t>(GrainWindowKind::Gaussian)};
  // The table is asked for 1000 values of a 4800-frame window, so ages 999 and 1000 lie on either
  // side of its end and later ages must fall back to the direct value.
  auto backing = dsp::GrainWindowBacking::new_grain_windows(
      std::nullopt, dsp::GrainWindowValues{GrainWindow::values(1000, 4800, GrainWindowKind::Gaussian, width, peak, floor),
                                           std::nullopt});
  GrainWindowCache cache = GrainWindowCache::make(PinnedGrainWindow{key, backing}, grain_cache_dimensions(4));
  const GrainWindowParams p{width, peak, floor, width, peak, GrainWindowKind::Gaussian};
  const GrainWindow pinned = GrainWindowCache::lookup(cache, 4800, p, 1200.0);
  EXPECT_TRUE(pinned.pinned);
  EXPECT_EQ(pinned.stamp, 0u);
  EXPECT_EQ(cache.counter, 1u);  // the cache was not touched
  // One frame more in length no longer matches the pinned key, so this window registers in the
  // cache as usual.
  const GrainWindow other = GrainWindowCache::lookup(cache, 4801, p, 1200.0);
  EXPECT_FALSE(other.pinned);
  EXPECT_EQ(other.stamp, 1u);
  for (std::uint64_t age : {0, 1, 500, 999, 1000, 3000, 4799}) {
    const double direct = GrainWindow::value(pinned, age);
    EXPECT_EQ(GrainWindowCache::value_at(cache, pinned, age, 1), direct) << age;   // pinned, any count
    // The first read computes and stores the value, the second finds it stored; both must equal
    // the direct one.
    EXPECT_EQ(GrainWindowCache::value_at(cache, other, age, 16), GrainWindow::value(other, age)) << age;
    EXPECT_EQ(GrainWindowCache::value_at(cache, other, age, 16), GrainWindow::value(other, age)) << age;  // cached
  }
}

// Setting the flag by hand breaks the rule that a pinned window exists only with a bound table,
// and the read must abort rather than go on.
TEST(GrainWindowCacheDeath, PinnedGrainWithoutATable) {
  GrainWindowCache cache = GrainWindowCache::make(std::nullopt, grain_cache_dimensions(4));
  GrainWindow w;
  w.length = 100;
  w.pinned = true;
  EXPECT_DEATH(GrainWindowCache::value_at(cache, w, 10, 1), "birth bound table");
}

}  // namespace
}  // namespace corvina::synth
