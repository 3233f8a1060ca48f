/*
 * Strikes notes on an AdditiveInstrument and checks both the voice's per-partial state and the
 * rendered sound. Settings are repaired, a note-on turns them into normalised amplitudes and phase
 * increments, and rendering then advances phases and partial levels under an envelope. Many tests
 * use a pool of one voice, so slot 0 must hold the struck note and a second note must take over
 * the same voice. That voice is read by reference, so its arrays change with later notes and
 * renders.
 */
#include "synth/instruments/models/additive.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <limits>
#include <memory>

#include "corvina_testing/audio_path_counter.hpp"
#include "instruments_render_helpers.hpp"

namespace corvina::synth {
namespace {

AdditiveSettings partials(std::uint8_t count) {
  AdditiveSettings s;
  s.partials = count;
  return s;
}

// The reference points into the instrument's pool, so it follows later renders and is valid only
// while the instrument lives. Slot 0 is the struck voice because the callers pass a pool of one
// voice.
const AdditiveVoice& struck(AdditiveInstrument& additive, std::uint8_t key = 60) {
  additive.note_on(key, 0.0f, 1.0f);
  return additive.pool().voice(0);
}

TEST(AdditiveSettings, RepairsEveryField) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  AdditiveSettings s{nan, nan, nan, nan, nan, nan, nan, nan, nan, 0};
  AdditiveSettings out = s.sanitized();
  EXPECT_EQ(out.attack_ms, 5.0f);
  EXPECT_EQ(out.decay_ms, 150.0f);
  EXPECT_EQ(out.sustain, 0.7f);
  EXPECT_EQ(out.release_ms, 250.0f);
  EXPECT_EQ(out.tilt, -9.0f);
  EXPECT_EQ(out.even_balance, 0.0f);
  EXPECT_EQ(out.inharmonicity, 0.0006f);
  EXPECT_EQ(out.partial_damping, 0.5f);
  EXPECT_EQ(out.gain, 1.0f);
  EXPECT_EQ(out.partials, 1);
  // Finite values go to the nearest bound, where NaN above took the default: an attack of 0 ms
  // becomes 0.5, not 5, and 200 partials become 32.
  AdditiveSettings big{0.0f, 0.0f, 5.0f, 0.0f, 10.0f, -3.0f, 1.0f, 2.0f, 5.0f, 200};
  out = big.sanitized();
  EXPECT_EQ(out.attack_ms, 0.5f);
  EXPECT_EQ(out.tilt, 0.0f);
  EXPECT_EQ(out.even_balance, -1.0f);
  EXPECT_EQ(out.inharmonicity, 0.02f);
  EXPECT_EQ(out.partial_damping, 1.0f);
  EXPECT_EQ(out.gain, 4.0f);
  EXPECT_EQ(out.partials, 32);
}

TEST(AdditiveSpectrum, OnePartialIsAUnitSineWhateverTheTilt) {
  // Tilt counts in decibels per octave above partial 1, so that partial stays at 0 dB and
  // normalising leaves exactly 1.
  for (float tilt : {0.0f, -9.0f, -24.0f}) {
    AdditiveSettings s = partials(1);
    s.tilt = tilt;
    AdditiveInstrument additive(1, s, 48000.0f);
    const auto& v = struck(additive);
    EXPECT_EQ(v.amplitudes()[0], 1.0f);
    EXPECT_EQ(v.amplitudes()[1], 0.0f);
  }
}

struct SpectrumCase {
  std::string name;
  float even_balance;
  std::uint8_t count;
  std::vector<float> raw;  // before normalisation
  friend void PrintTo(const SpectrumCase& c, std::ostream* os) { *os << c.name; }
};

class AdditiveBalance : public ::testing::TestWithParam<SpectrumCase> {};

TEST_P(AdditiveBalance, AmplitudesAreTheWeightedTiltNormalised) {
  const auto& c = GetParam();
  AdditiveSettings s = partials(c.count);
  s.even_balance = c.even_balance;
  AdditiveInstrument additive(1, s, 48000.0f);
  const auto& v = struck(additive, 40);
  float sum = 0.0f;
  for (float r : c.raw) sum += r;
  for (std::size_t k = 0; k < c.raw.size(); ++k) EXPECT_NEAR(v.amplitudes()[k], c.raw[k] / sum, 1e-6f) << k;
}

const float kTilt2 = std::pow(10.0f, -9.0f / 20.0f);  // partial 2 at −9 dB
// Partial 3 lies log2(3) = 1.585 octaves up, so -9 dB per octave gives -14.26 dB, a factor of
// about 0.194.
const float kTilt3 = std::pow(10.0f, -9.0f * std::log2(3.0f) / 20.0f);

// The balance is not symmetric: +1 doubles the even partials and halves the odd ones, while -1
// silences the even ones and leaves the odd ones alone. In the second case the raw values are 0.5,
// 0.710 and 0.097 with sum 1.306, which normalises to about 0.383, 0.543 and 0.074.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdditiveBalance,
    ::testing::Values(SpectrumCase{"defaults_two_partials", 0.0f, 2, {1.0f, kTilt2}},
                      SpectrumCase{"even_doubled_odd_halved", 1.0f, 3, {0.5f, 2.0f * kTilt2, 0.5f * kTilt3}},
                      SpectrumCase{"even_silenced", -1.0f, 3, {1.0f, 0.0f, kTilt3}}),
    [](const auto& info) { return info.param.name; });

TEST(AdditiveSpectrum, DefaultTwoPartialsSplitAbout738To262) {
  AdditiveInstrument additive(1, partials(2), 48000.0f);
  const auto& v = struck(additive);
  EXPECT_NEAR(v.amplitudes()[0], 0.738f, 0.001f);
  EXPECT_NEAR(v.amplitudes()[1], 0.262f, 0.001f);
}

TEST(AdditiveSpectrum, PartialsAtOrAboveTheLimitAreSilent) {
  AdditiveInstrument high(1, partials(32), 48000.0f);
  EXPECT_EQ(struck(high, 108).amplitudes()[31], 0.0f);
  EXPECT_EQ(struck(high, 108).increments()[31], 0.0f);

  // Every partial above the limit: silence while the envelope runs.
  AdditiveInstrument all_silent(1, partials(4), 8000.0f);
  // Key 127 is about 12544 Hz, above half the 8000 Hz rate already at partial 1. The raw sum is
  // then zero, and normalising must still give zeros, not NaN.
  const auto& v = struck(all_silent, 127);
  for (float a : v.amplitudes()) EXPECT_EQ(a, 0.0f);
  auto out = test_render::render(all_silent, 800);
  EXPECT_EQ(test_render::peak(out.left), 0.0f);
  EXPECT_FALSE(all_silent.is_idle());
}

TEST(AdditiveSpectrum, InharmonicityStretchesThePartials) {
  AdditiveSettings s = partials(10);
  s.inharmonicity = 0.02f;
  AdditiveInstrument additive(1, s, 48000.0f);
  const auto& v = struck(additive, 30);
  // Partial k sounds at k * sqrt(1 + b * k * k) times a base, which is the fundamental divided by
  // sqrt(1 + b). With b = 0.02 and k = 10 the root is sqrt(1 + 2), so dividing by ten times the
  // base leaves sqrt(3).
  EXPECT_NEAR(v.increments()[9] / (10.0f * v.increments()[0] / std::sqrt(1.02f)), std::sqrt(3.0f), 1e-4f);
}

TEST(AdditiveSpectrum, PartialDampingDecaysHigherPartialsFaster) {
  for (float damping : {0.0f, 1.0f}) {
    AdditiveSettings s = partials(3);
    s.partial_damping = damping;
    s.sustain = 1.0f;
    AdditiveInstrument additive(1, s, 8000.0f);
    const auto& v = struck(additive, 48);
    // This is one second at 8000 Hz. At full damping partial 2 falls to e^-3 and partial 3 to e^-6
    // in that time, so the rate grows with the distance from partial 1, which keeps its level.
    test_render::render(additive, 8000);
    EXPECT_EQ(v.partial_levels()[0], 1.0f);
    if (damping == 0.0f) {
      EXPECT_EQ(v.partial_levels()[1], 1.0f);
      EXPECT_EQ(v.partial_levels()[2], 1.0f);
    } else {
      EXPECT_NEAR(v.partial_levels()[1], std::exp(-3.0f), 1e-3f);
      EXPECT_NEAR(v.partial_levels()[2], std::exp(-6.0f), 1e-3f);
    }
  }
}

TEST(AdditiveVoice, RestrikeResetsPartialLevelsButKeepsPhases) {
  AdditiveInstrument additive(1, partials(4), 48000.0f);
  const auto& v = struck(additive);
  test_render::render(additive, 1001);
  // A copy is needed because v keeps showing the live voice. No frame is rendered after the second
  // note-on, so the phases must match exactly.
  const auto phases = v.phases();
  ASSERT_LT(v.partial_levels()[3], 1.0f);
  additive.note_on(60, 0.0f, 1.0f);
  EXPECT_EQ(v.phases(), phases);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(v.partial_levels()[k], 1.0f);
}

// The glass-piano patch stretches its partials relative to the fundamental,
// which sounds at the key's own frequency.
TEST(AdditiveGlassPiano, FundamentalSoundsAtTheKeysFrequency) {
  const AdditiveSettings glass = AdditiveSettings::glass_piano();
  const float b = glass.inharmonicity;
  for (std::uint8_t key : {33, 60, 69, 96}) {
    SCOPED_TRACE(static_cast<int>(key));
    AdditiveInstrument additive(1, glass, 48000.0f);
    const auto& v = struck(additive, key);
    const auto out = test_render::render(additive, 3 * 8192);
    const double nominal = 440.0 * std::exp2((key - 69) / 12.0);
    // Long windows for the low keys, whose second partial lies close by.
    const std::size_t length = nominal < 300.0 ? 8192 : 2048;
    const double hz = test_render::measured_frequency(out.left, 48000.0, nominal, 4096, length);
    EXPECT_NEAR(1200.0 * std::log2(hz / nominal), 0.0, 0.2);
    for (std::size_t k = 2; k <= glass.partials; ++k) {
      if (v.increments()[k - 1] == 0.0f) continue;  // above the limit
      // Dividing by sqrt(1 + b) ties partial 1 to the key's own pitch; without it the fundamental
      // would sound sharp too.
      const double spread = k * std::sqrt(1.0 + b * k * k) / std::sqrt(1.0 + b);
      EXPECT_NEAR(v.increments()[k - 1] / v.increments()[0], spread, 1e-5 * spread) << "partial " << k;
    }
  }
}

// A restart of a sounding voice clicks no more than a fresh attack of the
// same note: the partials it replaces fade out over the voice fade while the
// new ones rise. Restarts are tried from 1 ms to 2 s into the first note,
// since how far the old partials had decayed decides the size of a jump.
TEST(AdditiveGlassPiano, RestartsClickNoMoreThanAFreshAttack) {
  // Each trial needs an untouched instrument, so a factory is passed. With one voice, a different
  // second key has to take over the voice of the first.
  const auto make = [] { return std::make_unique<AdditiveInstrument>(1, AdditiveSettings::glass_piano(), 48000.0f); };
  struct Case {
    const char* name;
    std::uint8_t first, second;
    bool fading;
  } cases[] = {
      {"the same low key", 48, 48, false},
      {"the same middle key", 60, 60, false},
      {"another key in a full pool", 60, 67, false},
      {"a voice still fading out", 72, 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const float attack = test_render::fresh_attack_click(make, c.second);
    ASSERT_GT(attack, 0.0f);
    const test_render::WorstClick worst = test_render::worst_restart_click(make, {c.first}, c.second, {.fading = c.fading});
    EXPECT_LE(worst.click, 2.0f * attack) << "restarted after " << worst.before << " frames";
  }
}

TEST(AdditiveInstrument, OnePartialAt440IsASteadySineOfPeak0448) {
  AdditiveInstrument additive(8, partials(1), 48000.0f);
  additive.note_on(69, 0.0f, 0.8f);
  auto out = test_render::render(additive, 48000);
  std::vector<float> tail(out.left.begin() + 24000, out.left.end());
  EXPECT_NEAR(test_render::peak(tail), 0.448f, 0.001f);
  EXPECT_NEAR(test_render::dft_peak(tail, 48000.0, 430.0, 450.0, 0.25), 440.0, 0.5);
}

TEST(AdditiveInstrument, TwoResetsThenTheSameNotesRenderIdentically) {
  AdditiveInstrument additive(4, partials(12), 48000.0f);
  auto play = [&] {
    additive.reset();
    additive.note_on(72, 0.0f, 0.9f);
    additive.note_on(76, -20.0f, 0.5f);
    return test_render::render(additive, 5000, 200).left;
  };
  const auto first = play();
  // The first run starts from a new instrument and the second from one that has been playing, so
  // equal frames show that reset() leaves nothing behind that alters the sound. The peak check
  // rules out two silent runs.
  EXPECT_EQ(first, play());
  EXPECT_GT(test_render::peak(first), 0.01f);
}

TEST(AdditiveInstrument, SilenceAllFadesEveryVoiceToIdle) {
  AdditiveInstrument additive(4, partials(3), 48000.0f);
  additive.note_on(60, 0.0f, 1.0f);
  additive.note_on(67, 0.0f, 1.0f);
  test_render::render(additive, 2400);
  additive.silence_all();
  // The fade lasts 3 ms, which is 144 frames at 48 kHz, and two more frames leave room for its
  // last step and a silent end.
  auto out = test_render::render(additive, 144 + 2);
  EXPECT_TRUE(additive.is_idle());
  EXPECT_EQ(out.left.back(), 0.0f);
}

TEST(AdditiveInstrument, PlayingDoesNotAllocate) {
  AdditiveInstrument additive(8, partials(32), 48000.0f);
  std::vector<float> left(700), right(700);
  // The counter starts after the instrument and buffers are built, so their allocations are not
  // counted.
  testing::AudioPathCounter counter;
  // Ten notes on eight voices force the pool to reuse sounding voices, which must not allocate
  // either.
  for (int k = 0; k < 10; ++k) additive.note_on(static_cast<std::uint8_t>(40 + 3 * k), 0.0f, 0.6f);
  additive.render(left, right);
  additive.apply_settings(InstrumentSettings::of(SettingsKind::Additive, partials(5)));
  additive.note_off(43);
  additive.render(left, right);
  additive.silence_all();
  additive.render(left, right);
  additive.reset();
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

}  // namespace
}  // namespace corvina::synth
