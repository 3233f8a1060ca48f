// Filter bank: tuning, shift and spacing, retune caching, gains.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "filter/filter_bank.hpp"

namespace corvina::filter {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Compares bytes rather than values, so even a changed sign of zero in a section counts as a
// difference.
bool same_bits(const FilterBankSection& a, const FilterBankSection& b) {
  return std::memcmp(&a, &b, sizeof(FilterBankSection)) == 0;
}

TEST(FilterBank, NewBankTakesTheDefaultCutoffs) {
  const FilterBank bank = FilterBank::make(48000.0f);
  const std::array<float, 14> expected{100, 125, 175, 250, 350, 500, 700, 1000, 1400, 2000, 2800, 4000, 5600, 7500};
  EXPECT_EQ(bank.section_cutoffs(), expected);
  EXPECT_EQ(bank.sections()[0].kind, FilterBankKind::Lowpass);
  EXPECT_EQ(bank.sections()[13].kind, FilterBankKind::Highpass);
  EXPECT_EQ(bank.sections()[0].gain, 1.0f);
  EXPECT_FLOAT_EQ(bank.sections()[5].gain, 1.0f / (0.64359426f * 7.0f));
  EXPECT_EQ(FilterBank::make(kNaN).rate(), 48000.0f);
  EXPECT_EQ(FilterBank::make(10.0f).rate(), 8000.0f);
}

TEST(FilterBank, ShiftAndSpacingMoveTheCutoffs) {
  struct Case {
    float rate;
    float shift;
    float spacing;
    std::size_t section;
    float expected;
  };
  // A shift of 12 doubles the cutoffs: 125 becomes 250, and at rate 8000 section 9 would reach
  // 4000 but stops at 0.45 · 8000 = 3600. Spacing 2 squares a cutoff's ratio to 1000, so 500 goes
  // to 1000 · 0.5² = 250 and 2000 to 4000, while section 7 stays put. A shift of −192 is sixteen
  // octaves down, about 0.015 Hz, and is held at 20; NaN for both leaves section 7 at 1000.
  for (const Case c : {Case{48000, 12, 1, 1, 250}, Case{8000, 12, 1, 8, 2800}, Case{8000, 12, 1, 9, 3600},
                       Case{8000, 12, 1, 13, 3600}, Case{48000, 0, 2, 5, 250}, Case{48000, 0, 2, 9, 4000},
                       Case{48000, 0, 2, 7, 1000}, Case{48000, -192, 1, 7, 20}, Case{48000, kNaN, kNaN, 7, 1000}}) {
    FilterBank bank = FilterBank::make(c.rate);
    FilterBankParams p;
    p.shift = c.shift;
    p.spacing = c.spacing;
    bank.update(p);
    EXPECT_NEAR(bank.section_cutoffs()[c.section], c.expected, 1e-3f * c.expected)
        << c.rate << " " << c.shift << " " << c.spacing << " " << c.section;
  }
}

TEST(FilterBank, QAloneRetunesOnlyTheBandpassSections) {
  FilterBank bank = FilterBank::make(48000.0f);
  const FilterBank before = bank;
  FilterBankParams p;
  p.q = 3.0f;
  bank.update(p);
  EXPECT_TRUE(same_bits(bank.sections()[0], before.sections()[0]));
  EXPECT_TRUE(same_bits(bank.sections()[13], before.sections()[13]));
  for (std::size_t i = 1; i < 13; ++i) EXPECT_FALSE(same_bits(bank.sections()[i], before.sections()[i])) << i;
  EXPECT_EQ(bank.params().q, 3.0f);
  const FilterBank again = bank;
  // Repeating the same parameters must leave the sections bit for bit as they were.
  bank.update(p);
  for (std::size_t i = 0; i < 14; ++i) EXPECT_TRUE(same_bits(bank.sections()[i], again.sections()[i]));
}

TEST(FilterBank, BandpassPassesItsCentreAtUnitAmplitude) {
  FilterBank bank = FilterBank::make(48000.0f);
  float peak = 0.0f;
  for (int i = 0; i < 48000; ++i) {
    const float x = std::sin(2.0f * std::numbers::pi_v<float> * 1000.0f * static_cast<float>(i) / 48000.0f);
    const auto out = bank.process(x);
    // Section 7 is centred on 1000 Hz. The first half second is left out so that the start-up
    // transient cannot set the peak; at 48 samples per period the sine's crest falls on a sample.
    if (i > 24000) peak = std::fmax(peak, std::fabs(out[7]));
  }
  EXPECT_NEAR(peak, 1.0f, 0.05f);
  bank.reset();
  for (const auto& s : bank.sections()) EXPECT_EQ(s.first.ic1 + s.second.ic2, 0.0f);
}

TEST(FilterBank, GainsAreClampedAndNonFiniteInputIsSilence) {
  FilterBankOutputs out{};
  // With the outputs at 1 the weighted values are the gains actually applied: 10 becomes 4, −10
  // becomes −4 and NaN becomes 0.
  out.fill(1.0f);
  std::array<float, 14> gains{};
  gains.fill(0.5f);
  gains[0] = 10.0f;
  gains[1] = -10.0f;
  gains[2] = kNaN;
  const auto weighted = FilterBank::apply_gains(out, gains);
  EXPECT_EQ(weighted[0], 4.0f);
  EXPECT_EQ(weighted[1], -4.0f);
  EXPECT_EQ(weighted[2], 0.0f);
  EXPECT_EQ(weighted[3], 0.5f);
  EXPECT_EQ(FilterBank::sum(FilterBankOutputs{}), 0.0f);
  FilterBank bank = FilterBank::make(48000.0f);
  for (float v : bank.process(kNaN)) EXPECT_EQ(v, 0.0f);
  FilterBank copy = FilterBank::make(8000.0f);
  // The 8000 Hz bank must take over the source's rate along with its state, otherwise the same 0.5
  // would give different outputs.
  copy.copy_state_from(bank);
  EXPECT_EQ(copy.rate(), 48000.0f);
  EXPECT_EQ(copy.process(0.5f), bank.process(0.5f));
}

}  // namespace
}  // namespace corvina::filter
