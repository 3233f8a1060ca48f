/*
 * Tests the FM instrument from the repair of its settings up to its mixed output. Many tests play
 * notes on a pool of one voice, so that voice 0 can be read directly for its envelopes, phases,
 * frequency increments and amplitudes. Others judge the sound by its level, its spectrum or a
 * comparison of two renderings. Each voice has four operators, and the algorithm decides which of
 * them are heard as carriers and which modulate another. The last test compares voices rendered
 * together in vector lanes with the same voices rendered one after another.
 */
#include "synth/instruments/models/fm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "instruments_render_helpers.hpp"

namespace corvina::synth {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

FmSettings with_algorithm(std::uint8_t algorithm) {
  FmSettings s;
  s.algorithm = algorithm;
  return s;
}

TEST(FmSettings, NonFiniteFieldsTakeTheirDefaults) {
  FmSettings s;
  for (auto& op : s.operators) {
    // The eight values are attack, decay, sustain, release, ratio, detune, level and velocity
    // sensitivity, in that order.
    op = {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
  }
  s.feedback = kNaN;
  // Infinity is treated like NaN and gives the default 1, not the upper limit 4 that a large
  // finite gain gets.
  s.gain = std::numeric_limits<float>::infinity();
  const FmSettings out = s.sanitized();
  for (const auto& op : out.operators) {
    EXPECT_EQ(op.attack_ms, 5.0f);
    EXPECT_EQ(op.decay_ms, 150.0f);
    EXPECT_EQ(op.sustain, 0.7f);
    EXPECT_EQ(op.release_ms, 250.0f);
    EXPECT_EQ(op.ratio, 1.0f);
    EXPECT_EQ(op.detune_cents, 0.0f);
    EXPECT_EQ(op.level, 1.0f);
    EXPECT_EQ(op.velocity_sensitivity, 0.0f);
  }
  EXPECT_EQ(out.feedback, 0.0f);
  EXPECT_EQ(out.gain, 1.0f);
}

TEST(FmSettings, OutOfRangeValuesAreClampedAndUnknownAlgorithmsRepaired) {
  FmSettings s;
  s.operators[2] = {0.0f, 0.0f, 2.0f, 1e9f, 100.0f, -500.0f, 3.0f, -1.0f};
  s.feedback = 7.0f;
  s.gain = 9.0f;
  struct Case {
    std::uint8_t in, out;
  };
  // 5 is the last algorithm. Higher numbers fall back to 0 and are not held at 5, unlike the other
  // fields, which stop at their nearest limit.
  for (Case c : {Case{0, 0}, Case{5, 5}, Case{6, 0}, Case{200, 0}, Case{255, 0}}) {
    s.algorithm = c.in;
    const FmSettings out = s.sanitized();
    EXPECT_EQ(out.algorithm, c.out) << int(c.in);
    const auto& op = out.operators[2];
    EXPECT_EQ(op.attack_ms, 0.5f);
    EXPECT_EQ(op.decay_ms, 1.0f);
    EXPECT_EQ(op.sustain, 1.0f);
    EXPECT_EQ(op.release_ms, 30000.0f);
    EXPECT_EQ(op.ratio, 16.0f);
    EXPECT_EQ(op.detune_cents, -100.0f);
    EXPECT_EQ(op.level, 1.0f);
    EXPECT_EQ(op.velocity_sensitivity, 0.0f);
    EXPECT_EQ(out.feedback, 1.0f);
    EXPECT_EQ(out.gain, 4.0f);
  }
}

TEST(FmInstrument, UnknownAlgorithmFromASettingsMessagePlaysAsAlgorithmZero) {
  FmInstrument fm(1, {}, 48000.0f);
  // The note starts before the bad settings arrive, so a voice already in use takes the repaired
  // algorithm. Its weight of 1 fits algorithm 0 with its one carrier; algorithm 5 would give 0.25.
  fm.note_on(60, 0.0f, 1.0f);
  fm.apply_settings(InstrumentSettings::of(SettingsKind::Fm, with_algorithm(250)));
  EXPECT_EQ(fm.settings().algorithm, 0);
  EXPECT_EQ(fm.pool().voice(0).carrier_normalisation(), 1.0f);
  auto out = test_render::render(fm, 512);
  for (float v : out.left) ASSERT_TRUE(std::isfinite(v));
}

TEST(FmInstrument, CarrierWeightFollowsTheAlgorithm) {
  // The weight is one over the number of carriers: algorithm 2 has two and gives 0.5, algorithm 4
  // has three and gives a third. Carriers in phase therefore do not get louder as their number
  // grows.
  const float expected[kFmAlgorithmCount] = {1.0f, 1.0f, 0.5f, 1.0f, 1.0f / 3.0f, 0.25f};
  for (std::uint8_t a = 0; a < kFmAlgorithmCount; ++a) {
    FmInstrument fm(1, with_algorithm(a), 48000.0f);
    EXPECT_FLOAT_EQ(fm.pool().voice(0).carrier_normalisation(), expected[a]) << int(a);
  }
}

TEST(FmInstrument, AlgorithmFiveIsFourEqualSinesSummedAndScaled) {
  FmInstrument fm(4, with_algorithm(5), 48000.0f);
  fm.note_on(69, 0.0f, 0.8f);
  auto out = test_render::render(fm, 48000);
  // Sustain 0.7 × velocity² 0.64: the four unit sines in phase, divided by 4.
  EXPECT_NEAR(test_render::peak(out.left, 24000), 0.448f, 0.002f);
  EXPECT_EQ(out.left, out.right);
  EXPECT_NEAR(test_render::dft_peak(std::vector<float>(out.left.begin() + 24000, out.left.end()), 48000.0, 430.0,
                                    450.0, 0.25),
              440.0, 0.5);
}

TEST(FmInstrument, ModulationBrightensTheSpectrum) {
  // Algorithm 0 stacks 3→2→1→0; with all modulator levels 0 it is a pure sine.
  FmSettings plain = with_algorithm(0);
  for (int k = 1; k < 4; ++k) plain.operators[k].level = 0.0f;
  FmInstrument sine(1, plain, 48000.0f);
  FmInstrument stacked(1, with_algorithm(0), 48000.0f);
  sine.note_on(57, 0.0f, 1.0f);
  stacked.note_on(57, 0.0f, 1.0f);
  auto a = test_render::render(sine, 9600);
  auto b = test_render::render(stacked, 9600);
  std::vector<float> tail_a(a.left.begin() + 4800, a.left.end()), tail_b(b.left.begin() + 4800, b.left.end());
  // Key 57 is 220 Hz, so 660 Hz is its third harmonic. The tail of 4800 frames holds 22 periods of
  // the fundamental, a whole number, which keeps its leakage into the measured line small.
  const double harmonic_a = test_render::dft_magnitude(tail_a, 48000.0, 660.0);
  const double harmonic_b = test_render::dft_magnitude(tail_b, 48000.0, 660.0);
  EXPECT_LT(harmonic_a, 1.0);
  // The floor of 1e-3 keeps the comparison meaningful when the plain sine measures almost nothing:
  // the stacked sound must then still exceed 0.01.
  EXPECT_GT(harmonic_b, 10.0 * std::max(harmonic_a, 1e-3));
}

TEST(FmInstrument, NoteOnWhileFadingStartsFromSilence) {
  FmInstrument fm(1, {}, 48000.0f);
  fm.note_on(60, 0.0f, 1.0f);
  test_render::render(fm, 4800);
  fm.silence_all();
  test_render::render(fm, 32);  // part of the 3 ms fade
  ASSERT_TRUE(fm.pool().voice(0).fade().active);
  // The 3 ms fade lasts 144 frames, so after 32 it is still running. The new note cancels it and
  // starts each envelope from 0; if the old levels were kept, the sound would jump back up from
  // where the fade had brought it.
  fm.note_on(60, 0.0f, 1.0f);
  const FmVoice& v = fm.pool().voice(0);
  EXPECT_FALSE(v.fade().active);
  for (const auto& e : v.envelopes()) {
    EXPECT_EQ(e.level, 0.0f);
    EXPECT_EQ(e.stage, EnvelopeStage::Attack);
  }
}

TEST(FmInstrument, RetriggerInReleaseKeepsPhasesAndLevels) {
  FmInstrument fm(1, {}, 48000.0f);
  fm.note_on(60, 0.0f, 1.0f);
  test_render::render(fm, 4800);
  fm.note_off(60);
  test_render::render(fm, 2400);
  const FmVoice& v = fm.pool().voice(0);
  ASSERT_EQ(v.envelopes()[0].stage, EnvelopeStage::Release);
  // Level and phases are copied before the new note, while v goes on referring to the live voice.
  // Unlike the fading voice above, one in release carries on from where it stands, so the
  // retrigger makes no jump in the sound.
  const float level = v.envelopes()[0].level;
  const auto phases = v.phases();
  fm.note_on(60, 0.0f, 1.0f);
  EXPECT_EQ(v.envelopes()[0].stage, EnvelopeStage::Attack);
  EXPECT_EQ(v.envelopes()[0].level, level);
  EXPECT_EQ(v.phases(), phases);
}

TEST(FmInstrument, ReleasingModulatorDoesNotKeepTheVoice) {
  FmSettings s = with_algorithm(0);
  s.operators[0].release_ms = 2.0f;
  // The modulators may take 30 s to release while the carrier takes 2 ms. A voice ends with its
  // carriers, so 100 ms later it is idle although envelope 1 still says Release. Waiting for the
  // modulators would tie up voices that nobody hears.
  for (int k = 1; k < 4; ++k) s.operators[k].release_ms = 30000.0f;
  FmInstrument fm(1, s, 48000.0f);
  fm.note_on(60, 0.0f, 1.0f);
  test_render::render(fm, 2400);
  fm.note_off(60);
  test_render::render(fm, 4800);
  EXPECT_EQ(fm.pool().voice(0).envelopes()[1].stage, EnvelopeStage::Release);
  EXPECT_TRUE(fm.is_idle());
  EXPECT_EQ(fm.active_voice_count(), 0u);
  auto out = test_render::render(fm, 256);
  EXPECT_EQ(test_render::peak(out.left), 0.0f) << "a voice without sounding carriers adds nothing";
}

// Every routing, heard: an operator at level 0 gives 0 and so neither
// sounds nor modulates. One operator alone is heard exactly when it is a
// carrier; adding operator j to operator k and k's path down to a carrier
// gives more than the sum of the two exactly when j modulates that path.
TEST(FmInstrument, EveryAlgorithmRoutesAndMixesItsOperators) {
  struct Row {
    std::uint8_t algorithm;
    int target[4];  // the operator each one modulates, -1 for none
    bool carrier[4];
  } rows[] = {
      {0, {-1, 0, 1, 2}, {true, false, false, false}},
      {1, {-1, 0, 0, 2}, {true, false, false, false}},
      {2, {-1, 0, -1, 2}, {true, false, true, false}},
      {3, {-1, 0, 0, 0}, {true, false, false, false}},
      {4, {-1, -1, -1, 2}, {true, true, true, false}},
      {5, {-1, -1, -1, -1}, {true, true, true, true}},
  };
  auto play = [](std::uint8_t algorithm, std::array<bool, 4> on) {
    FmSettings s = with_algorithm(algorithm);
    for (std::size_t k = 0; k < 4; ++k) {
      s.operators[k].level = on[k] ? 1.0f : 0.0f;
      s.operators[k].ratio = 1.0f + static_cast<float>(k);
    }
    FmInstrument fm(1, s, 48000.0f);
    fm.note_on(57, 0.0f, 1.0f);
    return test_render::render(fm, 2048).left;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.algorithm));
    for (int k = 0; k < 4; ++k) {
      std::array<bool, 4> only{};
      only[k] = true;
      EXPECT_EQ(test_render::peak(play(row.algorithm, only)) > 0.01f, row.carrier[k]) << "operator " << k << " heard";
      std::array<bool, 4> path{};
      // Follows the targets down from k and stops at the first carrier. In algorithm 1, operator 3
      // leads to 2 and then to 0; in algorithm 4 it leads to 2, which is a carrier, and the walk
      // ends there.
      for (int m = k; m >= 0; m = row.carrier[m] ? -1 : row.target[m]) path[m] = true;
      const std::vector<float> alone = play(row.algorithm, path);
      for (int j = k + 1; j < 4; ++j) {
        if (path[j]) continue;
        std::array<bool, 4> with = path;
        with[j] = true;
        const std::vector<float> both = play(row.algorithm, with);
        std::array<bool, 4> only_j{};
        only_j[j] = true;
        const std::vector<float> solo = play(row.algorithm, only_j);  // silent unless j is a carrier
        bool modulates = false;
        // Operator j counts as modulating when its target lies on the path. In algorithm 3 with k
        // = 1 the path is 1 and 0, so operator 2, which aims at 0, counts.
        for (int m = 0; m < 4; ++m) modulates = modulates || (path[m] && row.target[j] == m);
        // Carriers mix by plain addition; modulation is what breaks the sum.
        float change = 0.0f;
        // The subtraction is fair because the carrier weight belongs to the algorithm and is the
        // same in the three renderings, however many operators are turned on.
        for (std::size_t i = 0; i < both.size(); ++i) change = std::max(change, std::abs(both[i] - alone[i] - solo[i]));
        EXPECT_EQ(change > 0.01f, modulates) << "operator " << j << " into the path of " << k;
      }
    }
  }
}

TEST(FmInstrument, SustainZeroEndsTheHeldVoiceOnceItIsSilent) {
  FmSettings s;
  for (auto& op : s.operators) {
    op.decay_ms = 5.0f;
    op.sustain = 0.0f;
    op.release_ms = 5.0f;
  }
  FmInstrument fm(1, s, 48000.0f);
  fm.note_on(60, 0.0f, 1.0f);
  auto out = test_render::render(fm, 48000);
  EXPECT_GT(test_render::peak(out.left), 0.1f);
  // Frame 1000 is about 21 ms, well past the short attack and the 5 ms decay. The output from
  // there on must be exactly zero, which a voice that was merely quiet would not give.
  EXPECT_EQ(test_render::peak(out.left, 1000), 0.0f);
  EXPECT_TRUE(fm.is_idle()) << "the key is still down, but nothing is left to hear";
  EXPECT_FALSE(fm.key_sounding(60));
  fm.note_off(60);
  EXPECT_TRUE(fm.is_idle());
}

TEST(FmInstrument, OperatorFrequencyIsLimitedBelowNyquist) {
  FmSettings s;
  s.operators[3].ratio = 16.0f;
  FmInstrument fm(1, s, 8000.0f);
  fm.note_on(127, 0.0f, 1.0f);
  // The limit is 0.45 of the sample rate, 3600 Hz at 8000, and an increment counts cycles per
  // frame, so it stops at 0.45. Key 127 at ratio 16 lies far above that.
  EXPECT_DOUBLE_EQ(fm.pool().voice(0).increments()[3], 3600.0 / 8000.0);
  fm.note_on(60, 0.0f, 1.0f);  // 16 × 261.6 Hz is still above the limit, the carrier is not
  EXPECT_DOUBLE_EQ(fm.pool().voice(0).increments()[3], 3600.0 / 8000.0);
  EXPECT_NEAR(fm.pool().voice(0).increments()[0] * 8000.0, 261.6256, 1e-3);
}

TEST(FmInstrument, VelocitySensitivityScalesOperatorLevels) {
  FmSettings s;
  s.operators[1].level = 0.5f;
  s.operators[1].velocity_sensitivity = 1.0f;
  s.operators[2].velocity_sensitivity = 0.5f;
  FmInstrument fm(1, s, 48000.0f);
  fm.note_on(60, 0.0f, 0.5f);
  const auto& amp = fm.pool().voice(0).amplitudes();
  EXPECT_FLOAT_EQ(amp[0], 1.0f);
  // The figures fit level × (1 − s + s × velocity), with s the sensitivity: operator 1 gives 0.5 ×
  // 0.5 = 0.25 and operator 2 gives 1 × (0.5 + 0.25) = 0.75. Operator 0 has no sensitivity and
  // stays at 1, so the velocity² of the whole note is not part of these values.
  EXPECT_FLOAT_EQ(amp[1], 0.25f);
  EXPECT_FLOAT_EQ(amp[2], 0.75f);
}

TEST(FmInstrument, TwoResetsThenTheSameNotesRenderIdentically) {
  FmInstrument fm(4, with_algorithm(1), 48000.0f);
  auto play = [&] {
    fm.reset();
    fm.note_on(60, 0.0f, 0.9f);
    fm.note_on(64, 13.0f, 0.7f);
    auto a = test_render::render(fm, 3000, 173);
    fm.note_off(60);
    auto b = test_render::render(fm, 3000, 256);
    a.left.insert(a.left.end(), b.left.begin(), b.left.end());
    return a.left;
  };
  const auto first = play();
  const auto second = play();
  EXPECT_EQ(first, second);
  EXPECT_GT(test_render::peak(first), 0.01f);
}

TEST(FmInstrument, OutputGainGlidesAndResetRestoresIt) {
  FmInstrument fm(1, {}, 48000.0f);
  FmSettings half;
  half.gain = 0.5f;
  fm.apply_settings(InstrumentSettings::of(SettingsKind::Fm, half));
  EXPECT_EQ(fm.output_gain().current, 1.0f);
  EXPECT_EQ(fm.output_gain().target, 0.5f);
  test_render::render(fm, 720);  // 15 ms, silent: closed-form advance
  // 720 frames are one time constant, after which 1/e of the distance remains: 0.5 + 0.5 × 0.368 =
  // 0.684.
  EXPECT_NEAR(fm.output_gain().current, 0.5f + 0.5f * std::exp(-1.0f), 1e-3f);
  // Reset jumps to the target, the gain last asked for, and not back to the 1.0 the instrument was
  // built with.
  fm.reset();
  EXPECT_EQ(fm.output_gain().current, 0.5f);
  EXPECT_EQ(fm.output_gain().target, 0.5f);
}

TEST(FmInstrument, OtherKindsOfSettingsChangeNothing) {
  FmInstrument fm(1, {}, 48000.0f);
  FmSettings loud;
  loud.gain = 3.0f;
  loud.algorithm = 5;
  // The payload is a valid FM one, but its tag says additive. The tag decides, so neither the
  // algorithm nor the gain target moves.
  fm.apply_settings(InstrumentSettings::of(SettingsKind::Additive, loud));
  EXPECT_EQ(fm.settings().algorithm, 0);
  EXPECT_EQ(fm.output_gain().target, 1.0f);
}

TEST(FmInstrument, RenderAddsTheShorterLengthAndChunksDoNotShowInTheOutput) {
  FmInstrument a(2, {}, 48000.0f), b(2, {}, 48000.0f);
  a.note_on(62, 0.0f, 0.8f);
  b.note_on(62, 0.0f, 0.8f);
  std::vector<float> left(600, 0.25f), right(500, 0.25f);
  // The spans have 600 and 500 frames, so 500 are rendered and added to the 0.25 already there.
  // The second instrument renders the same 500 in chunks of 88 with a last one of 60, to show that
  // the block size leaves no trace.
  a.render(left, right);
  EXPECT_EQ(left[550], 0.25f) << "frames beyond the shorter span are untouched";
  auto chunks = test_render::render(b, 500, 88);
  for (std::size_t i = 0; i < 500; ++i) {
    ASSERT_FLOAT_EQ(left[i], 0.25f + chunks.left[i]) << i;
    ASSERT_FLOAT_EQ(right[i], 0.25f + chunks.right[i]) << i;
  }
}

TEST(FmInstrument, PlayingDoesNotAllocate) {
  FmInstrument fm(8, with_algorithm(2), 48000.0f);
  std::vector<float> left(600), right(600);
  testing::AudioPathCounter counter;
  // Twelve notes on eight voices force voices to be taken over while the counter runs. The buffers
  // were allocated before it was created, so they do not count.
  for (int k = 0; k < 12; ++k) fm.note_on(static_cast<std::uint8_t>(48 + k), 0.0f, 0.7f);
  fm.render(left, right);
  fm.note_off(50);
  fm.note_on(50, 0.0f, 0.0f);
  fm.apply_settings(InstrumentSettings::of(SettingsKind::Fm, with_algorithm(4)));
  fm.release_all();
  fm.render(left, right);
  fm.silence_all();
  fm.render(left, right);
  fm.reset();
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

// Voices whose operator 3 feeds back share vector lanes (on every kernel path
// this host runs); the mix must keep the bits of voice after voice through notes starting, releasing and being
// stolen on different frames, batches of every size, and feedback turned off
// and on again, which takes the voices out of the lanes and back.
TEST(FmInstrument, FeedbackVoicesInLanesRenderTheBitsOfVoiceAfterVoice) {
  struct Case {
    std::uint8_t algorithm;
    float feedback;
    std::uint64_t polyphony;
  };
  const Case cases[] = {{2, 0.2f, 40}, {0, 0.45f, 17}, {5, 1.0f, 3}, {3, 0.05f, 64}, {4, 0.7f, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "algorithm " << int(c.algorithm) << " polyphony " << c.polyphony);
    auto play = [&](bool lanes, KernelPath path) {
      FmSettings s = FmSettings::classic_ep();
      s.algorithm = c.algorithm;
      s.feedback = c.feedback;
      for (auto& op : s.operators) op.release_ms = 30.0f;
      FmSettings plain = s;
      plain.feedback = 0.0f;
      FmInstrument fm(c.polyphony, s, 48000.0f);
      fm.use_voice_lanes(lanes);
      for (FmVoice& voice : fm.pool().voices()) EXPECT_TRUE(voice.use_kernel_path(path));
      const std::size_t calls[] = {1, 37, 256, 300, 64, 513, 7};
      std::vector<float> left(513), right(513), out;
      // Room for 80 calls of the longest size keeps the inserts below from allocating while the
      // counter is watching.
      out.reserve(80 * 513);
      testing::AudioPathCounter counter;
      for (std::size_t step = 0; step < 80; ++step) {
        if (step % 3 == 0) {
          fm.note_on(static_cast<std::uint8_t>(30 + (step * 7) % 70), static_cast<float>(step % 5), 0.9f);
          fm.note_on(static_cast<std::uint8_t>(31 + (step * 11) % 60), 0.0f, 0.4f + 0.005f * step);
        }
        // This is the key that step − 2 would have started: at step 14 it is 30 + 84 % 70 = 44,
        // begun at step 12. The first step to get here is 4, where 28 − 14 = 14, so the unsigned
        // subtraction does not wrap.
        if (step % 5 == 4) fm.note_off(static_cast<std::uint8_t>(30 + (step * 7 - 14) % 70));
        if (step == 40) fm.apply_settings(InstrumentSettings::of(SettingsKind::Fm, plain));
        if (step == 50) fm.apply_settings(InstrumentSettings::of(SettingsKind::Fm, s));
        const std::size_t n = calls[step % 7];
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        fm.render(std::span(left).first(n), std::span(right).first(n));
        out.insert(out.end(), left.begin(), left.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(std::memcmp(left.data(), right.data(), n * sizeof(float)), 0);
      }
      EXPECT_TRUE(counter.clean()) << counter.describe();
      return out;
    };
    const std::vector<float> serial = play(false, KernelPath::Sse2);
    EXPECT_GT(test_render::peak(serial), 0.01f);
    for (KernelPath path : {KernelPath::Sse2, KernelPath::Avx2, KernelPath::Avx512}) {
      if (!kernel_path_supported(path)) continue;
      const std::vector<float> lanes = play(true, path);
      ASSERT_EQ(serial.size(), lanes.size());
      // Comparing bytes is stricter than comparing floats: 0 and −0 count as different here,
      // though == calls them equal.
      EXPECT_EQ(std::memcmp(serial.data(), lanes.data(), serial.size() * sizeof(float)), 0)
          << "kernel path " << static_cast<int>(path);
    }
  }
}

}  // namespace
}  // namespace corvina::synth
