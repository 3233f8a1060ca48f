// The subtractive and sampler models.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "instruments_render_helpers.hpp"
#include "synth/instruments/models/sampler.hpp"
#include "synth/instruments/models/subtractive.hpp"

namespace corvina::synth {
namespace {

// Checks the subtractive and sampler instruments by striking notes on small pools, rendering a
// chosen number of frames and reading the state of the voices as well as the sound. The
// subtractive tests cover pitch, vibrato, cutoff, noise and what a re-strike keeps; the sampler
// tests cover step, loop limits, the end of a sample and restarts. Many tests hold a reference to
// a pool voice and read it again after later calls, so the order of note, render and settings
// calls is part of what they check. Expected values are worked out for a 48 kHz engine.
constexpr float kRate = 48000.0f;

// Drives one voice directly, past its instrument, and returns the left channel only. Both buffers
// start at zero, so whatever comes back was put there by this voice.
template <typename Voice>
std::vector<float> render_voice(Voice& voice, std::size_t frames) {
  std::vector<float> l(frames, 0.0f), r(frames, 0.0f);
  voice.render(l.data(), r.data(), frames);
  return l;
}

// Equal temperament with note 69 at 440 Hz: note 57 gives 440 * 2^(-1) = 220 Hz, and note 24 gives
// 440 * 2^(-45/12), about 32.7 Hz.
float hz(float note) { return 440.0f * std::exp2((note - 69.0f) / 12.0f); }

// ---- subtractive ----

TEST(Subtractive, OctaveAndDetuneMoveEachOscillator) {
  SubtractiveSettings s;
  // Three octaves down from key 60 is note 24; the 100 cents on the second oscillator make it note
  // 61.
  s.osc1_octave = -3;
  s.osc2_detune_cents = 100.0f;
  SubtractiveInstrument synth(1, s, kRate);
  synth.note_on(60, 0.0f, 0.8f);
  test_render::render(synth, 1);
  const auto& voice = synth.pool().voices()[0];
  EXPECT_NEAR(voice.oscillator(0).increment, hz(24.0f) / kRate, 1e-9f);
  EXPECT_NEAR(voice.oscillator(1).increment, hz(61.0f) / kRate, 1e-8f);
  s.osc1_detune_cents = 100.0f;
  // The held note must take up the new detune without a new strike: the octave shift stays, so
  // note 24 becomes note 25.
  synth.apply_settings(InstrumentSettings::of(SettingsKind::Subtractive, s));
  test_render::render(synth, 1);
  EXPECT_NEAR(voice.oscillator(0).increment, hz(25.0f) / kRate, 1e-9f);
}

// The depth is left at its default, so this also relies on that default giving no vibrato. The
// first pass stores its output and compares it with itself; the other two rates must then match it
// sample for sample.
TEST(Subtractive, VibratoDepthZeroIgnoresTheRate) {
  std::vector<float> first;
  for (float lfo : {0.0f, 5.0f, 12.0f}) {
    SubtractiveSettings s;
    s.lfo_rate_hz = lfo;
    SubtractiveInstrument synth(1, s, kRate);
    synth.note_on(57, 0.0f, 0.9f);
    const auto out = test_render::render(synth, 4800).left;
    if (first.empty()) first = out;
    EXPECT_EQ(out, first) << lfo;
  }
}

TEST(Subtractive, CutoffFollowsKeyVelocityAndEnvelopeWithinItsBound) {
  struct Case {
    std::uint8_t key;
    float tracking, env_octaves, velocity_amount, cutoff;
  };
  // Key 60 is the pivot, where tracking changes nothing and the base of 1200 Hz shows. Key 72
  // doubles it at full tracking and multiplies it by sqrt(2) at half. Full velocity adds two
  // octaves (times 4). In the last case six envelope octaves plus those two would give 1200 * 2^8
  // = 307200 Hz, so the bound of 21600 Hz, 0.45 of the sample rate, holds instead.
  for (const Case c : {Case{72, 1.0f, 0.0f, 0.0f, 2400.0f}, Case{48, 1.0f, 0.0f, 0.0f, 600.0f},
                       Case{60, 1.0f, 0.0f, 0.0f, 1200.0f}, Case{72, 0.5f, 0.0f, 0.0f, 1200.0f * std::sqrt(2.0f)},
                       Case{60, 0.0f, 0.0f, 1.0f, 1200.0f * 4.0f}, Case{60, 0.0f, 6.0f, 1.0f, 21600.0f}}) {
    SubtractiveSettings s;
    s.key_tracking = c.tracking;
    s.filter_env_octaves = c.env_octaves;
    s.velocity_to_cutoff = c.velocity_amount;
    // Full sustain and a 0.5 ms attack (24 frames) put the filter envelope at its top well before
    // the 2400 rendered frames end, so the cutoff read is a settled one.
    s.filter_sustain = 1.0f;
    s.filter_attack_ms = 0.5f;
    SubtractiveInstrument synth(1, s, kRate);
    synth.note_on(c.key, 0.0f, 1.0f);
    test_render::render(synth, 2400);
    EXPECT_NEAR(synth.pool().voices()[0].filter().cutoff, c.cutoff, 1e-3f * c.cutoff) << int(c.key);
  }
}

TEST(Subtractive, EachVoiceHasItsOwnNoiseAndResetReturnsToIt) {
  SubtractiveSettings s;
  s.noise_level = 1.0f;
  s.osc1_level = 0.0f;
  s.osc2_level = 0.0f;
  SubtractiveInstrument synth(2, s, kRate);
  auto& a = synth.pool().voices()[0];
  auto& b = synth.pool().voices()[1];
  EXPECT_NE(a.noise_seed(), b.noise_seed());
  EXPECT_EQ(a.noise_seed() % 2, 1u);
  a.start(60, 0.0f, 1.0f);
  b.start(60, 0.0f, 1.0f);
  const auto na = render_voice(a, 480);
  EXPECT_NE(na, render_voice(b, 480));
  // Reset has to restore the noise state as well as silence the voices; otherwise the second
  // rendering of voice 0 would continue the noise sequence and differ from the first.
  synth.reset();
  EXPECT_EQ(a.noise_state(), a.noise_seed());
  EXPECT_EQ(b.noise_state(), b.noise_seed());
  a.start(60, 0.0f, 1.0f);
  EXPECT_EQ(render_voice(a, 480), na);
}

TEST(Subtractive, TriangleStartsAtThePhaseAndRestrikesKeepPhases) {
  SubtractiveInstrument synth(1, {}, kRate);
  synth.note_on(60, 0.0f, 0.8f);
  test_render::render(synth, 37);
  const auto& voice = synth.pool().voices()[0];
  const float phase = voice.oscillator(0).phase;
  SubtractiveSettings tri;
  tri.osc1_shape = 3;
  synth.apply_settings(InstrumentSettings::of(SettingsKind::Subtractive, tri));
  // The integrator is set to the triangle's value at the current phase: -1 at phase 0, 0 at 0.25,
  // 1 at 0.5. No frame is rendered in between, so applying the settings must do this itself.
  EXPECT_EQ(voice.oscillator(0).integrator, 1.0f - 4.0f * std::fabs(phase - 0.5f));
  EXPECT_EQ(voice.oscillator(1).integrator, -1.0f) << "the saw keeps its state";

  const float level = voice.amplitude_envelope().level;
  const float phase2 = voice.oscillator(1).phase;
  // With a single voice this strikes the sounding one again. The envelope returns to its attack
  // from the level it has reached, not from zero, and the phase runs on, so the waveform has no
  // jump.
  synth.note_on(60, 0.0f, 0.8f);
  EXPECT_EQ(voice.oscillator(1).phase, phase2);
  EXPECT_EQ(voice.amplitude_envelope().level, level);
  EXPECT_EQ(voice.amplitude_envelope().stage, EnvelopeStage::Attack);
}

// ---- sampler ----

SharedPreparedSample ramp_sample(std::size_t frames, std::uint32_t rate) {
  std::vector<float> l(frames), r(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    l[i] = static_cast<float>(i) / static_cast<float>(frames);
    // The mirrored right channel makes a mix-up of the two tables show as a wrong sign.
    r[i] = -l[i];
  }
  return *PreparedSample::from_stereo(l, r, rate);
}

TEST(Sampler, StepFollowsTheSampleRateTheKeyAndTheTune) {
  struct Case {
    std::uint8_t key;
    float tune;
    double step;
  };
  // 44100 / 48000 = 0.91875 frames of the sample per output frame at the root key; an octave
  // doubles or halves it, and 100 cents multiply it by 2^(1/12).
  for (const Case c : {Case{60, 0.0f, 0.91875}, Case{72, 0.0f, 1.8375}, Case{48, 0.0f, 0.459375},
                       Case{60, 100.0f, 0.91875 * std::exp2(1.0 / 12.0)}}) {
    SamplerSettings s;
    s.root_key = 60;
    s.tune_cents = c.tune;
    SamplerInstrument sampler(1, ramp_sample(1000, 44100), s, kRate);
    sampler.note_on(c.key, 0.0f, 1.0f);
    EXPECT_NEAR(sampler.pool().voices()[0].step(), c.step, 1e-12) << int(c.key) << " " << c.tune;
  }
}

TEST(Sampler, LoopsThatDoNotFitBecomeTheWholeSample) {
  struct Case {
    std::uint32_t start, end;
    std::uint32_t want_start, want_end;
  };
  // These cases fix the shortest accepted loop at nine frames: 10..19 stays, 10..18 does not. An
  // end past the 100 frames or before the start also gives the whole sample.
  for (const Case c : {Case{10, 19, 10, 19}, Case{10, 18, 0, 100}, Case{10, 101, 0, 100}, Case{50, 40, 0, 100},
                       Case{0, 100, 0, 100}}) {
    SamplerSettings s;
    s.loop_start = c.start;
    s.loop_end = c.end;
    const auto out = s.sanitized(100);
    EXPECT_EQ(out.loop_start, c.want_start) << c.start << ".." << c.end;
    EXPECT_EQ(out.loop_end, c.want_end) << c.start << ".." << c.end;
  }
  SamplerSettings bad;
  bad.root_key = 200;
  bad.tune_cents = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(bad.sanitized(10).root_key, 127);
  EXPECT_EQ(bad.sanitized(10).tune_cents, 0.0f);
}

TEST(Sampler, LoopingStaysInsideTheLoopAndAnEndedSampleReleases) {
  SamplerSettings looping;
  looping.looping = true;
  looping.loop_start = 20;
  looping.loop_end = 30;
  looping.root_key = 60;
  SamplerInstrument sampler(1, ramp_sample(100, 48000), looping, kRate);
  sampler.note_on(108, 0.0f, 1.0f);  // four octaves up: a step of 16, longer than the loop
  auto& voice = sampler.pool().voices()[0];
  for (int i = 0; i < 50; ++i) {
    test_render::render(sampler, 1);
    // The first frames lead into the loop: steps of 16 go from 0 to 16, still before it, then to
    // 32, which wraps to 22. A single subtraction of the length would not always do: 28 + 16 = 44,
    // less 10, is still past the end at 30.
    if (i > 2) {
      EXPECT_GE(voice.position(), 20.0);
      EXPECT_LT(voice.position(), 30.0);
    }
  }
  EXPECT_TRUE(voice.envelope().held());

  SamplerSettings once;
  once.root_key = 60;
  SamplerInstrument short_one(1, ramp_sample(100, 48000), once, kRate);
  // At the root key and equal rates the step is 1, so the 100 frames of the sample run out after
  // 100 of the 400 rendered.
  short_one.note_on(60, 0.0f, 1.0f);
  const auto out = test_render::render(short_one, 400);
  auto& v = short_one.pool().voices()[0];
  EXPECT_TRUE(v.finished());
  EXPECT_EQ(v.envelope().stage, EnvelopeStage::Release);
  EXPECT_GT(test_render::peak(out.left, 0, 100), 0.0f);
  EXPECT_EQ(test_render::peak(out.left, 100, 400), 0.0f) << "silence during the release";
  EXPECT_LT(out.right[50], 0.0f) << "each channel reads its own table";
  // Already released: note-off and release-all leave it alone.
  short_one.note_off(60);
  short_one.release_all();
  EXPECT_EQ(v.envelope().stage, EnvelopeStage::Release);
}

TEST(Sampler, ASecondNoteRestartsTheSampleWhileTheOldSoundFadesOut) {
  SamplerSettings s;
  s.root_key = 60;
  SamplerInstrument sampler(1, ramp_sample(48000, 48000), s, kRate);
  sampler.note_on(60, 0.0f, 1.0f);
  test_render::render(sampler, 2400);
  auto& voice = sampler.pool().voices()[0];
  EXPECT_GT(voice.position(), 2000.0);
  sampler.note_on(60, 0.0f, 1.0f);
  // Unlike the subtractive re-strike, the sampler starts again from position 0 and level 0; the
  // old sound lives on only in the tail.
  EXPECT_EQ(voice.position(), 0.0);
  EXPECT_EQ(voice.envelope().level, 0.0f);
  EXPECT_EQ(voice.envelope().stage, EnvelopeStage::Attack);
  EXPECT_TRUE(voice.tail_sounding());
  // 3 ms later (144 frames at 48 kHz) the tail is gone.
  test_render::render(sampler, 143);
  EXPECT_TRUE(voice.tail_sounding());
  test_render::render(sampler, 1);
  EXPECT_FALSE(voice.tail_sounding());
}

// A cosine that starts at its peak, so that a sample restarted under a
// running envelope jumps.
SharedPreparedSample cosine_sample(float hz, std::size_t frames) {
  std::vector<float> l(frames);
  for (std::size_t i = 0; i < frames; ++i)
    l[i] = static_cast<float>(std::cos(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0));
  return *PreparedSample::from_stereo(l, l, 48000);
}

// Restarts and steals click no more than a fresh attack of the same note.
TEST(Sampler, RestartsAndStealsClickNoMoreThanAFreshAttack) {
  // Two seconds at the root key, 57. Key 71, the highest struck, reads about 2.24 times as fast
  // and still has some 42,700 frames.
  const SharedPreparedSample sample = cosine_sample(220.0f, 96000);
  SamplerSettings s;
  s.root_key = 57;
  // Each call builds a new four-voice instrument, so no measurement inherits sound from an earlier
  // one.
  const auto make = [&] { return std::make_unique<SamplerInstrument>(4, sample, s, kRate); };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> held;  // struck first, in order
    std::uint8_t next;
    bool fading;
  } cases[] = {
      {"the same key", {57}, 57, false},
      {"a steal of the oldest of four voices", {57, 60, 64, 67}, 71, false},
      {"a voice still fading out", {57}, 62, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const float attack = test_render::fresh_attack_click(make, c.next);
    // A silent attack would make the limit below zero and the comparison meaningless, so the test
    // stops here.
    ASSERT_GT(attack, 0.0f);
    const test_render::WorstClick worst = test_render::worst_restart_click(make, c.held, c.next, {.fading = c.fading});
    EXPECT_LE(worst.click, 2.0f * attack) << "after " << worst.before << " frames";
  }
}

}  // namespace
}  // namespace corvina::synth
