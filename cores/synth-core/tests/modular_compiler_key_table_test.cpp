/*
 * Checks the table of 128 key weights and frequencies that build_key_table makes from a tuning.
 * The small builders at the top put together scales and key mappings, and the tests feed them in
 * along with the default tuning and explicit frequency lists. A sounding key has weight 1 and a
 * frequency; a key without a pitch has 0 for both. Tunings whose scale or reference cannot be used
 * must be refused with an exact message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "synth/modular/compiler/key_table.hpp"

namespace corvina::synth {
namespace {

// Cents and ratio intervals share one struct, and kind tells which fields count. The unused ones
// get neutral fillers: 1/1 here, 0 cents in ratio().
ScaleInterval cents(double value) { return ScaleInterval{ScaleInterval::Kind::Cents, value, 1, 1}; }
ScaleInterval ratio(std::uint64_t n, std::uint64_t d) { return ScaleInterval{ScaleInterval::Kind::Ratio, 0.0, n, d}; }

TuningDocument scale_of(std::vector<ScaleInterval> intervals, KeyMapping mapping) {
  TuningDocument tuning;
  tuning.kind = TuningDocument::Kind::Scale;
  tuning.scale.intervals = std::move(intervals);
  tuning.mapping = std::move(mapping);
  return tuning;
}

// An empty degree list means a linear mapping, and a nullopt entry is a key without a pitch. The
// octave is the number of scale degrees by which the list repeats. The first and last key keep
// their defaults unless the caller sets them.
KeyMapping mapping_of(std::uint8_t middle, std::uint8_t reference, double hz, std::int32_t octave,
                      std::vector<std::optional<std::int32_t>> degrees) {
  KeyMapping mapping;
  mapping.middle_key = middle;
  mapping.reference_key = reference;
  mapping.reference_hz = hz;
  mapping.formal_octave = octave;
  mapping.degrees = std::move(degrees);
  return mapping;
}

TEST(ModularCompilerKeyTable, EqualTemperamentFollowsTheNoteLaw) {
  auto table = build_key_table(TuningDocument{});
  ASSERT_TRUE(table.has_value());
  EXPECT_TRUE(table->note_law);
  EXPECT_EQ(table->default_reference_hz, 440.0);
  // Exact comparison is intended: key 69 is the reference itself, and twelve keys up or down must
  // double or halve it without rounding error.
  EXPECT_EQ(table->frequencies[69], 440.0);
  EXPECT_EQ(table->frequencies[81], 880.0);
  EXPECT_EQ(table->frequencies[57], 220.0);
  for (double weight : table->weights) EXPECT_EQ(weight, 1.0);
}

TEST(ModularCompilerKeyTable, TwelveStepScaleMatchesEqualTemperament) {
  std::vector<ScaleInterval> steps;
  // The last interval, 1200 cents, is the period, and degree 0 is the unlisted starting note.
  // Twelve listed steps therefore give degrees 0 to 11 plus the repeat.
  for (int i = 1; i <= 12; ++i) steps.push_back(cents(100.0 * i));
  std::vector<std::optional<std::int32_t>> degrees;
  for (int i = 0; i < 12; ++i) degrees.push_back(i);
  // Key 69 lies nine keys above the middle key 60, so at 900 cents. Key 81 is one full repeat
  // further, at 2100 cents, 1200 above the reference, and so gets 880 Hz.
  auto table = build_key_table(scale_of(steps, mapping_of(60, 69, 440.0, 12, degrees)));
  auto plain = build_key_table(TuningDocument{});
  ASSERT_TRUE(table.has_value() && plain.has_value());
  EXPECT_FALSE(table->note_law);
  for (int key = 0; key < 128; ++key) {
    SCOPED_TRACE(key);
    EXPECT_EQ(table->weights[key], 1.0);
    // The scale takes a different route to the same pitches, so a tiny relative error is allowed,
    // while note_law must still be false.
    EXPECT_NEAR(table->frequencies[key] / plain->frequencies[key], 1.0, 1e-12);
  }
}

struct KeyCase {
  int key;
  double weight;
  double hz;  // expected, relative error 1e-12
};

struct TableCase {
  const char* name;
  TuningDocument tuning;
  double reference_hz;
  std::vector<KeyCase> keys;
};

TEST(ModularCompilerKeyTable, ScalesMappingsAndExplicitFrequencies) {
  const double r = 300.0;
  // Only keys 58 to 62 are retuned; 57 and 63 lie just outside and must come out silent.
  KeyMapping ranged = mapping_of(60, 60, r, 0, {});
  ranged.first_key = 58;
  ranged.last_key = 62;
  TuningDocument explicit_keys;
  explicit_keys.kind = TuningDocument::Kind::KeyFrequencies;
  explicit_keys.reference_key = 2;
  // Not-a-number and negative entries are treated as holes like nullopt, and so are the keys past
  // the end of the list. The reference key 2 has a usable 250 Hz, so the tuning is accepted.
  explicit_keys.frequencies_hz = {100.0, std::nullopt, 250.0, std::nan(""), -5.0};
  // In the linear case key 59 is one degree below the middle: down a period, then up a fifth, 1.5
  // / 2 = 0.75. With the hole, key 59 falls on the last entry of the repeat below, so 700 - 1200 =
  // -500 cents, or -5/12 of an octave.
  const TableCase cases[] = {
      // No mapping list: every key one degree further; period 2:1 over two steps.
      {"linear mapping over a just fifth",
       scale_of({ratio(3, 2), ratio(2, 1)}, mapping_of(60, 60, r, 0, {})),
       r,
       {{60, 1, r}, {61, 1, 1.5 * r}, {62, 1, 2 * r}, {59, 1, 0.75 * r}, {58, 1, 0.5 * r}, {56, 1, 0.25 * r}}},
      // Mapping of three keys repeating by two degrees; its middle entry is a hole.
      {"mapping with an unmapped key and a formal octave",
       scale_of({cents(700.0), cents(1200.0)}, mapping_of(60, 60, r, 2, {0, std::nullopt, 1})),
       r,
       {{60, 1, r},
        {61, 0, 0.0},
        {62, 1, r * std::exp2(7.0 / 12.0)},
        {63, 1, 2 * r},
        {64, 0, 0.0},
        {59, 1, r * std::exp2(-5.0 / 12.0)},
        {57, 1, 0.5 * r}}},
      {"keys outside the retuned range",
       scale_of({cents(100.0)}, ranged),
       r,
       {{57, 0, 0.0}, {58, 1, r * std::exp2(-2.0 / 12.0)}, {62, 1, r * std::exp2(2.0 / 12.0)}, {63, 0, 0.0}}},
      // Reference key not at the middle: 0 cents at key 60, the reference 64 is four steps up.
      {"reference away from the middle key",
       scale_of({cents(100.0)}, mapping_of(60, 64, 440.0, 0, {})),
       440.0,
       {{64, 1, 440.0}, {60, 1, 440.0 * std::exp2(-4.0 / 12.0)}}},
      {"explicit frequencies with holes", explicit_keys, 250.0,
       {{0, 1, 100.0}, {1, 0, 0.0}, {2, 1, 250.0}, {3, 0, 0.0}, {4, 0, 0.0}, {5, 0, 0.0}, {127, 0, 0.0}}},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = build_key_table(c.tuning);
    ASSERT_TRUE(table.has_value()) << table.error().message;
    EXPECT_FALSE(table->note_law);
    EXPECT_EQ(table->default_reference_hz, c.reference_hz);
    for (const KeyCase& k : c.keys) {
      SCOPED_TRACE(k.key);
      EXPECT_EQ(table->weights[k.key], k.weight);
      // A silent key must be exactly 0; it is kept out of the ratio check, which would divide by
      // zero.
      if (k.hz == 0.0) EXPECT_EQ(table->frequencies[k.key], 0.0);
      else EXPECT_NEAR(table->frequencies[k.key] / k.hz, 1.0, 1e-12);
    }
  }
}

TEST(ModularCompilerKeyTable, RefusesTuningsWithoutAUsableReference) {
  TuningDocument no_reference;
  no_reference.kind = TuningDocument::Kind::KeyFrequencies;
  no_reference.reference_key = 1;
  no_reference.frequencies_hz = {100.0, std::nullopt};
  // The copy keeps the kind and reference key 1, so only the frequency list differs: key 1 now has
  // 2e6 Hz, above the 1e6 limit.
  TuningDocument huge = no_reference;
  huge.frequencies_hz = {100.0, 2e6};
  // The falling period is the last interval, -50 cents, even though the step before it rises.
  // Infinite cents would count as rising, so it needs a refusal of its own. In the hole case, key
  // 61 is one above the middle and lands on the nullopt entry.
  const struct {
    const char* name;
    TuningDocument tuning;
    std::string message;
  } cases[] = {
      {"empty scale", scale_of({}, mapping_of(60, 60, 440.0, 0, {})), "tuning scale has no intervals"},
      {"zero denominator", scale_of({ratio(3, 0)}, mapping_of(60, 60, 440.0, 0, {})),
       "tuning scale ratio must have a non-zero numerator and denominator"},
      {"falling period", scale_of({cents(100.0), cents(-50.0)}, mapping_of(60, 60, 440.0, 0, {})),
       "tuning scale period must rise"},
      {"infinite cents", scale_of({cents(INFINITY)}, mapping_of(60, 60, 440.0, 0, {})),
       "tuning scale interval is not finite"},
      {"reference key on a hole", scale_of({cents(1200.0)}, mapping_of(60, 61, 440.0, 1, {0, std::nullopt})),
       "tuning reference key 61 has no scale degree"},
      {"reference frequency zero", scale_of({cents(1200.0)}, mapping_of(60, 60, 0.0, 0, {})),
       "tuning reference frequency must lie within 1e-6..1e6 Hz"},
      {"explicit reference key without a frequency", no_reference, "tuning reference key 1 has no frequency"},
      {"explicit reference too high", huge, "tuning reference frequency must lie within 1e-6..1e6 Hz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = build_key_table(c.tuning);
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error().message, c.message);
  }
}

}  // namespace
}  // namespace corvina::synth
