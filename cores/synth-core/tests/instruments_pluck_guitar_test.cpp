// The string models: pluck, guitar and the guitar string.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "instruments_render_helpers.hpp"
#include "synth/instruments/guitar/guitar.hpp"
#include "synth/instruments/guitar_string/guitar_string.hpp"
#include "synth/instruments/models/pluck.hpp"

namespace corvina::synth {
namespace {

// Checks three plucked-string instruments by exact numbers, by rendering laws written out again in
// the tests, and by comparing whole plays. Settings tests read the state an instrument holds after
// note and settings calls. The law tests copy a struck loop, run it frame by frame beside the real
// voice and demand equal samples. The score test plays one list of timed events in calls of
// several sizes and expects the same output each time. Instruments are built fresh for each case,
// because noise state, ringing buffers and smoothers carry over from one note to the next.
constexpr float kRate = 48000.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Renders a bare voice into zeroed buffers and hands back the left side only, which is enough to
// compare two voices with each other.
template <typename Voice>
std::vector<float> render_voice(Voice& voice, std::size_t frames) {
  std::vector<float> l(frames, 0.0f), r(frames, 0.0f);
  voice.render(l.data(), r.data(), frames);
  return l;
}

// ---- pluck ----

TEST(Pluck, NonFiniteSettingsTakeTheirDefaults) {
  const PluckSettings bad{kNaN, kNaN, kNaN, kNaN, kNaN};
  PluckInstrument pluck(2, bad, kRate);
  EXPECT_EQ(pluck.settings().decay_seconds, 2.5f);
  EXPECT_EQ(pluck.settings().damping, 0.35f);
  EXPECT_EQ(pluck.settings().brightness, 0.8f);
  EXPECT_EQ(pluck.settings().pick_position, 0.2f);
  EXPECT_EQ(pluck.settings().gain, 1.0f);
  // The loop holds 0.6 of the damping setting: 0.6 * 0.35 = 0.21. The release test sees the same
  // factor, where 0.9 becomes 0.54.
  EXPECT_FLOAT_EQ(pluck.pool().voices()[0].loop().damping, 0.21f);
}

TEST(Pluck, VoicesShareOneSeedAndARingingStringIsStruckOnTop) {
  PluckInstrument pluck(2, {}, kRate);
  pluck.reset();
  auto& a = pluck.pool().voices()[0];
  auto& b = pluck.pool().voices()[1];
  a.start(57, 0.0f, 0.7f);
  b.start(57, 0.0f, 0.7f);
  // Bit equality holds only if both voices draw the same noise for their burst, so this fails as
  // soon as the seeds or the noise states differ.
  EXPECT_EQ(render_voice(a, 2000), render_voice(b, 2000));

  // b is struck again while it rings: the burst covers one period behind
  // the write index and the rest of the ring keeps what it held.
  const PluckVoice before = b;
  b.start(57, 0.0f, 0.7f);
  std::size_t kept = 0, changed = 0;
  for (std::size_t i = 0; i < b.loop().length(); ++i) {
    // Places that held zero are skipped: they would count as kept or changed without saying
    // whether a ringing sample survived.
    if (before.loop().buffer()[i] == 0.0f) continue;
    (b.loop().buffer()[i] == before.loop().buffer()[i] ? kept : changed) += 1;
  }
  EXPECT_GT(kept, 0u);
  EXPECT_GT(changed, 0u);
  // The burst may overwrite at most one period, so no more samples than the loop's delay can
  // differ. A strike that refilled the whole ring would break this bound.
  EXPECT_LE(changed, static_cast<std::size_t>(b.loop().delay()));
  // Striking on top may not lower the energy the loop reports, since the old string is still
  // sounding and the loop must not be taken for dead.
  EXPECT_GE(b.loop().energy(), before.loop().energy());
}

TEST(Pluck, ReleaseShortensTheDecayUntilTheNextNote) {
  PluckInstrument pluck(1, {}, kRate);
  pluck.note_on(60, 0.0f, 1.0f);
  test_render::render(pluck, 4800);
  pluck.note_off(60);
  auto& voice = pluck.pool().voices()[0];
  // The release swaps the 2.5 s default decay for 0.08 s. The next note_on has to put the long
  // decay back, which the end of this test checks.
  EXPECT_EQ(voice.loop().decay_seconds, 0.08f);
  // A settings change while released moves the damping, not the short decay.
  PluckSettings darker;
  darker.damping = 0.9f;
  pluck.apply_settings(InstrumentSettings::of(SettingsKind::Pluck, darker));
  EXPECT_FLOAT_EQ(voice.loop().damping, 0.54f);
  EXPECT_EQ(voice.loop().decay_seconds, 0.08f);
  const auto tail = test_render::render(pluck, 24000);
  // The tail is measured from frame 12000, which is 0.25 s at 48 kHz or about three times the
  // release decay.
  EXPECT_LT(test_render::peak(tail.left, 12000), 1e-4f) << "gone well within a quarter second";
  pluck.note_on(60, 0.0f, 1.0f);
  EXPECT_EQ(voice.loop().decay_seconds, 2.5f);
}

TEST(Pluck, SilenceFadesWithinThreeMillisecondsAndClearsTheLoop) {
  PluckInstrument pluck(2, {}, kRate);
  pluck.note_on(48, 0.0f, 1.0f);
  pluck.note_on(55, 0.0f, 1.0f);
  test_render::render(pluck, 1000);
  pluck.silence_all();
  // 150 frames are 3.125 ms at 48 kHz, just past the 144 frames that make 3 ms.
  test_render::render(pluck, 150);
  EXPECT_TRUE(pluck.is_idle());
  // A noise state equal to the seed shows that the loop was put back to its start, not merely
  // faded, so the next strike draws the same burst as a first one.
  for (const auto& v : pluck.pool().voices()) EXPECT_EQ(v.loop().noise_state(), v.loop().seed());
}

// ---- guitar ----

TEST(Guitar, PanSetsTheLevelsAndTheDefaultsAreUnity) {
  GuitarInstrument centre(1, {}, kRate);
  EXPECT_EQ(centre.output_gain().current, 0.75f);
  EXPECT_EQ(centre.left_level().current, 1.0f);
  EXPECT_EQ(centre.right_level().current, 1.0f);
  struct Case {
    float pan, left, right;
  };
  // At the three pans tested the squares of the two levels add up to 2: 1 + 1 in the centre, 0 + 2
  // at either end. The far side must be exactly 0, because its peak is compared with 0 below.
  for (const Case c : {Case{1.0f, 0.0f, std::sqrt(2.0f)}, Case{-1.0f, std::sqrt(2.0f), 0.0f}}) {
    GuitarSettings s;
    s.pan = c.pan;
    GuitarInstrument g(1, s, kRate);
    EXPECT_EQ(g.left_level().target, c.left);
    EXPECT_EQ(g.right_level().target, c.right);
    g.note_on(57, 0.0f, 0.9f);
    const auto out = test_render::render(g, 2000);
    EXPECT_EQ(test_render::peak(c.pan > 0 ? out.left : out.right), 0.0f);
    EXPECT_GT(test_render::peak(c.pan > 0 ? out.right : out.left), 0.01f);
    // The level glides to a new pan by its smoother.
    GuitarSettings centred = s;
    centred.pan = 0.0f;
    g.apply_settings(InstrumentSettings::of(SettingsKind::Guitar, centred));
    EXPECT_EQ(g.left_level().target, 1.0f);
    // Nothing has rendered since the change, so the current level still stands at the old pan
    // while the target has already moved. Setting both at once would make the level jump.
    EXPECT_EQ(g.left_level().current, c.left);
  }
}

TEST(Guitar, EveryVoiceHasItsOwnSeedAndTheSeedSettingReseedsThemAll) {
  GuitarInstrument g(3, {}, kRate);
  const auto& voices = g.pool().voices();
  EXPECT_EQ(voices[0].loop().seed(), guitar_voice_seed(0, kGuitarDefaultSeed));
  EXPECT_NE(voices[0].loop().seed(), voices[1].loop().seed());
  EXPECT_NE(voices[1].loop().seed(), voices[2].loop().seed());
  EXPECT_EQ(guitar_voice_seed(0, 2654435769u), 795749149u) << "a zero result takes the fixed seed";
  GuitarSettings s;
  s.seed = 12345;
  g.apply_settings(InstrumentSettings::of(SettingsKind::Guitar, s));
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(voices[i].loop().seed(), guitar_voice_seed(i, 12345));
    // Reseeding also restarts the noise, so the next burst depends on the new seed and not on how
    // much noise was drawn before.
    EXPECT_EQ(voices[i].loop().noise_state(), voices[i].loop().seed());
  }
}

TEST(Guitar, RepeatedKeyRingsOnAndAnotherKeyClearsTheString) {
  GuitarInstrument g(1, {}, kRate);
  auto& voice = g.pool().voices()[0];
  g.note_on(52, 0.0f, 0.8f);
  test_render::render(g, 2400);
  const float ramp = voice.attack_ramp();
  // 2400 frames are 50 ms, long enough for the attack to finish. Only a ramp that has reached 1
  // can show that the repeated key leaves it alone.
  EXPECT_EQ(ramp, 1.0f);
  const auto before = voice.loop().buffer();
  g.note_on(52, 0.0f, 0.8f);
  EXPECT_EQ(voice.attack_ramp(), ramp);
  std::size_t kept = 0;
  // Adds 1 for each place that held sound and still holds the same value. Zeros are left out, as
  // silence would match silence even if the string had been cleared.
  for (std::size_t i = 0; i < before.size(); ++i) kept += before[i] != 0.0f && voice.loop().buffer()[i] == before[i];
  EXPECT_GT(kept, 0u) << "samples outside the new burst still ring";
  test_render::render(g, 240);
  g.note_off(52);
  g.note_on(55, 0.0f, 0.8f);  // the same voice, another key
  // With one voice the new key has to take over the string that rang at 52, so the attack begins
  // again from 0.
  EXPECT_EQ(voice.attack_ramp(), 0.0f);
}

TEST(Guitar, ReleaseUsesItsOwnTimeAndAttackAndBodyFollowTheSettings) {
  struct Case {
    float release_ms, decay;
  };
  // The decay in seconds is release_ms / 1000 but not below 0.05: 110 ms gives 0.11 and 500 ms
  // gives 0.5, while 20 ms is held at 0.05 and not 0.02.
  for (const Case c : {Case{110.0f, 0.11f}, Case{20.0f, 0.05f}, Case{500.0f, 0.5f}}) {
    GuitarSettings s;
    s.release_ms = c.release_ms;
    GuitarInstrument g(1, s, kRate);
    g.note_on(60, 0.0f, 1.0f);
    g.note_off(60);
    EXPECT_FLOAT_EQ(g.pool().voices()[0].loop().decay_seconds, c.decay) << c.release_ms;
  }
  GuitarSettings slow;
  slow.attack_ms = 8.0f;
  GuitarInstrument g(1, slow, kRate);
  // The ramp rises by one step a frame: 8 ms at 48 kHz are 384 frames, so each step is 1/384.
  EXPECT_FLOAT_EQ(g.pool().voices()[0].attack_increment(), 1.0f / 384.0f);
  GuitarSettings big;
  big.body_size = 1.4f;
  g.apply_settings(InstrumentSettings::of(SettingsKind::Guitar, big));
  const auto& filters = g.pool().voices()[0].body().filters();
  // A larger body lowers its resonances in proportion. The expected values are 110, 205 and 435 Hz
  // divided by the size: 110 / 1.4 = 78.57, 205 / 1.4 = 146.43, 435 / 1.4 = 310.71.
  EXPECT_NEAR(filters[0].cutoff, 78.57f, 0.01f);
  EXPECT_NEAR(filters[1].cutoff, 146.43f, 0.01f);
  EXPECT_NEAR(filters[2].cutoff, 310.71f, 0.01f);
  // The voice stops only when string and body have both died away.
  g.note_on(60, 0.0f, 1.0f);
  test_render::render(g, 2400);
  g.note_off(60);
  test_render::render(g, 48000);
  EXPECT_TRUE(g.is_idle());
}

// The body's three resonances run side by side; each must tick as its own
// binary32 filter, and the weighted sum and the two cuts follow in order.
TEST(Guitar, BodyTicksAsItsFiveFilters) {
  // Declared outside the loops so that each size and mix meets a different stretch of noise. The
  // unsigned arithmetic wraps modulo 2^32, which is well defined.
  std::uint32_t noise = 12345;
  for (float size : {0.7f, 1.0f, 1.4f}) {
    for (float mix : {0.0f, 0.65f, 1.0f}) {
      GuitarBody body(kRate, size);
      // Taken by value before the first frame: the filters ticked here start from the same state
      // as the body's own and then advance separately.
      auto f = body.filters();
      for (int i = 0; i < 4000; ++i) {
        noise = noise * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly; dividing by 2^23 and subtracting 1 gives values
        // from -1 up to just below 1. The second 2000 frames are silent, so the ringing of the
        // filters is compared as well.
        const float x = i < 2000 ? static_cast<float>(noise >> 8) / 8388608.0f - 1.0f : 0.0f;
        const float b0 = f[0].tick(x).band, b1 = f[1].tick(x).band, b2 = f[2].tick(x).band;
        // The terms are added from left to right in this order. Float addition is not associative,
        // so another grouping could change the last bit and fail the exact comparison.
        const float bands = 0.0f + 0.54f / 6.5f * b0 + 0.3f / 8.5f * b1 + 0.18f / 7.0f * b2;
        const float y = mix * bands + 0.72f * x;
        const float expected = f[4].tick(f[3].tick(y).high).low;
        // Stops at the first differing frame, because the filter states have parted by then and
        // later frames would only repeat the failure.
        ASSERT_EQ(body.process(x, mix), expected) << size << " " << mix << " frame " << i;
      }
    }
  }
}

// A struck voice against its rendering law taken frame by frame, kept here:
// loop tap while the loop energy is above 1e-9, smoothstep attack, body,
// body energy, then the fade or the death test. The voice renders in one
// call and must give the same bits and stop on the same frame.
TEST(Guitar, VoiceRendersAsItsLawFrameByFrame) {
  struct Case {
    float rate;
    std::uint8_t key;
    float velocity, attack_ms, release_ms, body_mix, damping;
    std::size_t fade_at;  // 0: no fade
  };
  // The cases cover three sample rates and both ends of damping and body mix. Only the last one
  // fades, at frame 1000; the others must die by themselves.
  for (const Case c : {Case{48000.0f, 40, 0.8f, 0.6f, 110.0f, 0.65f, 0.3f, 0},
                       Case{48000.0f, 76, 1.0f, 8.0f, 20.0f, 1.0f, 0.0f, 0},
                       Case{44100.0f, 52, 0.3f, 0.1f, 500.0f, 0.0f, 1.0f, 0},
                       Case{96000.0f, 69, 0.6f, 3.0f, 110.0f, 0.65f, 0.3f, 1000}}) {
    GuitarSettings settings;
    settings.attack_ms = c.attack_ms;
    settings.release_ms = c.release_ms;
    settings.body_mix = c.body_mix;
    settings.damping = c.damping;
    GuitarVoice voice(2, settings, c.rate);
    voice.start(c.key, 0.0f, c.velocity);
    // Released before the first frame, so the string takes its short decay and the law below ends
    // well under its frame limit.
    voice.release();

    // Copied after the strike and the release, so the law starts with the very burst, delay and
    // decay of the voice and can then run on without touching it.
    StringLoop loop = voice.loop();
    GuitarBody body = voice.body();
    VoiceFade fade;
    fade.coefficient = VoiceFade::coefficient_for(c.rate);
    const float increment = voice.attack_increment(), coefficient = guitar_energy_coefficient(c.rate);
    float ramp = 0.0f, energy = 0.0f;
    std::vector<float> expected;
    for (bool died = false; !died;) {
      // The fade begins before this frame is computed, which matches the voice: it renders fade_at
      // frames first and is then told to fade.
      if (c.fade_at != 0 && expected.size() == c.fade_at) fade.begin();
      float s = 0.0f;
      if (loop.energy() > GuitarVoice::kEnergyFloor) s = generation::read_loop_tap(loop);
      // The frame uses the ramp as it stood before the step, so the first frame has gain 0.
      // Halfway, r = 0.5 gives (3 - 1) * 0.25 = 0.5.
      const float r = ramp;
      ramp = std::min(r + increment, 1.0f);
      // The attack factors are multiplied before the sample comes in. The guitar string starts
      // from the sample instead, and the two orders can round differently, so they must not be
      // merged.
      float o = body.process((3.0f - 2.0f * r) * r * r * s, c.body_mix);
      // A running mean of the squared output, taken before the fade touches the sample.
      energy += (o * o - energy) * coefficient;
      if (fade.active) {
        died = fade.apply(o);
      } else {
        // Both conditions are needed: the body's energy starts at 0 and would end the voice on its
        // first frame, while a spent string can leave the body still ringing.
        died = energy < GuitarVoice::kBodyFloor && loop.energy() <= GuitarVoice::kEnergyFloor;
      }
      expected.push_back(o);
      ASSERT_LT(expected.size(), 200000u) << "the law's voice never ends";
    }

    const std::size_t first = c.fade_at != 0 ? c.fade_at : 0;
    // The 500 extra frames let the voice die inside the block. The expected output is padded with
    // zeros to the same length, so a sample written after the end shows up.
    std::vector<float> left(expected.size() + 500, 0.0f), right(left.size(), 0.0f);
    // A fade can only begin between two render calls, so this case is split at the fade frame. All
    // other cases run in a single call.
    if (first != 0) {
      voice.render(left.data(), right.data(), first);
      voice.begin_fade();
    }
    voice.render(left.data() + first, right.data() + first, left.size() - first);
    EXPECT_FALSE(voice.sounding()) << c.key;
    expected.resize(left.size(), 0.0f);
    EXPECT_EQ(left, expected) << c.key;
    EXPECT_EQ(right, expected) << c.key;
  }
}

// The guitar string, struck and released at rest, against the same law with
// its own order of the attack's product and the output level and pan.
TEST(GuitarString, RendersAsItsLawFrameByFrame) {
  struct Case {
    float rate;
    std::uint8_t key;
    float velocity, attack_ms, pan;
  };
  for (const Case c : {Case{48000.0f, 40, 0.8f, 0.6f, 0.0f}, Case{48000.0f, 64, 1.0f, 8.0f, -0.4f},
                       Case{44100.0f, 47, 0.25f, 0.1f, 1.0f}}) {
    GuitarStringSettings settings;
    settings.guitar.attack_ms = c.attack_ms;
    settings.guitar.pan = c.pan;
    GuitarStringInstrument string(settings, c.rate);
    string.note_on(c.key, 0.0f, c.velocity);
    string.release_all();

    StringLoop loop = string.loop();
    // A new body is the right start here, since the string has not rendered yet and its own body
    // is still at rest.
    GuitarBody body(c.rate, settings.guitar.body_size);
    const float increment = string.attack_increment(), coefficient = guitar_energy_coefficient(c.rate);
    const float gain = settings.guitar.gain, l = guitar_left_level(c.pan), r = guitar_right_level(c.pan);
    float ramp = 0.0f, energy = 0.0f;
    std::vector<float> expected_left, expected_right;
    for (bool died = false; !died;) {
      const float a = ramp;
      ramp = std::min(a + increment, 1.0f);
      float s = 0.0f;
      // Below the energy floor the tap is no longer read and the body is fed silence, so it rings
      // out alone.
      if (loop.energy() > 1e-9f) s = generation::read_loop_tap(loop) * (3.0f - 2.0f * a) * a * a;
      const float o = body.process(s, settings.guitar.body_mix);
      energy += (o * o - energy) * coefficient;
      // The factor 1.0f takes the place of the output level, which stays at 1 as long as nothing
      // is silenced. Gain comes before pan, in the order the exact comparison depends on.
      const float g = o * 1.0f * gain;
      expected_left.push_back(l * g);
      expected_right.push_back(r * g);
      died = energy < 1e-10f && loop.energy() <= 1e-9f;
      ASSERT_LT(expected_left.size(), 200000u) << "the law's string never ends";
    }
    std::vector<float> left(expected_left.size() + 500, 0.0f), right(left.size(), 0.0f);
    string.render(left, right);
    EXPECT_TRUE(string.is_idle()) << c.key;
    expected_left.resize(left.size(), 0.0f);
    expected_right.resize(left.size(), 0.0f);
    EXPECT_EQ(left, expected_left) << c.key;
    EXPECT_EQ(right, expected_right) << c.key;
  }
}

// A score of events at frames, played with renders of at most `call`
// frames between them.
struct Cue {
  // Counted from the start of the play. A score must be in ascending order, since play_score looks
  // only at the next cue.
  std::size_t frame;
  std::function<void(Instrument&)> act;
};

test_render::Stereo play_score(Instrument& instrument, const std::vector<Cue>& score, std::size_t frames,
                               std::size_t call) {
  test_render::Stereo out{std::vector<float>(frames, 0.0f), std::vector<float>(frames, 0.0f)};
  std::size_t done = 0, next = 0;
  while (done < frames) {
    while (next < score.size() && score[next].frame <= done) score[next++].act(instrument);
    // Cues that are due have already run, so the next one lies ahead and each pass renders at
    // least one frame. With calls of 256, at frame 512 and a cue at 700, the call shrinks to 188
    // frames and the cue lands exactly on 700.
    const std::size_t until = next < score.size() ? std::min(frames, score[next].frame) : frames;
    const std::size_t n = std::min(call, until - done);
    instrument.render(std::span<float>(out.left).subspan(done, n), std::span<float>(out.right).subspan(done, n));
    done += n;
  }
  return out;
}

// Takes velocity before cents, the reverse of note_on, so that most cues can leave the cents out.
// The values are captured by copy because the cue outlives this call.
auto note(std::uint8_t key, float velocity, float cents = 0.0f) {
  return [=](Instrument& i) { i.note_on(key, cents, velocity); };
}
auto lift(std::uint8_t key) {
  return [=](Instrument& i) { i.note_off(key); };
}

// The string models render in passes of several frames; what they give must
// not depend on how a block is cut: a frame at a time is the plain form.
// The scores strike, repeat, release, change settings under way (moving
// gain, pan and body), silence, and let voices die inside a block.
TEST(StringModels, RenderTheSameBitsInCallsOfAnySize) {
  GuitarSettings moved;
  moved.body_size = 1.3f;
  moved.pan = 0.5f;
  moved.body_mix = 0.2f;
  moved.attack_ms = 8.0f;
  moved.gain = 1.5f;
  moved.damping = 0.8f;
  moved.seed = 99;
  GuitarSettings quick;
  quick.decay_seconds = 0.3f;
  quick.release_ms = 20.0f;
  quick.attack_ms = 0.1f;
  // Idle, the output smoothers advance in closed form, whose bits depend on
  // the call size: so the scores change settings only while they sound.
  const std::vector<Cue> guitar_score{
      {0, note(40, 0.3f)},
      {700, note(52, 0.8f, 3.0f)},
      {1500, note(64, 1.0f)},
      {2100, note(64, 0.9f)},  // a repeated key rings on
      {3000, lift(40)},
      {3001, lift(52)},
      {4000, [](Instrument& i) { i.silence_all(); }},
      {5000, note(62, 0.7f)},
      {6000, note(45, 0.6f)},
      {7000, [&](Instrument& i) { i.apply_settings(InstrumentSettings::of(SettingsKind::Guitar, moved)); }},
      {8000, note(60, 0.8f)},
      {8500, note(67, 0.8f)},
      {9000, lift(62)},
      {12000, [&](Instrument& i) { i.apply_settings(InstrumentSettings::of(SettingsKind::Guitar, quick)); }},
      {12100, note(69, 0.9f)},
      {14000, note(50, 1.0f)},
      {16000, [](Instrument& i) { i.release_all(); }},
  };
  GuitarStringSettings restrung;
  restrung.guitar = moved;
  restrung.capo = 2;
  const std::vector<Cue> string_score{
      {0, note(40, 0.3f)},
      {900, note(52, 0.8f, 2.0f)},   // hands over
      {2000, note(52, 0.5f, 2.0f)},  // the same note strikes again
      {3000, [](Instrument& i) { i.set_sustain(true); }},
      {3100, lift(52)},
      {5000, [](Instrument& i) { i.set_sustain(false); }},
      {7000, [](Instrument& i) { i.silence_all(); }},
      {7060, note(55, 0.5f)},  // during the fade: the level ramps back
      {9000, [](Instrument& i) { i.silence_all(); }},
      {11000, note(47, 0.9f)},
      {12000, [&](Instrument& i) { i.apply_settings(InstrumentSettings::of(SettingsKind::GuitarString, restrung)); }},
      {13000, note(50, 0.9f)},
      {15000, note(58, 0.6f)},
      {16000, [](Instrument& i) { i.release_all(); }},
  };
  const std::vector<Cue> pluck_score{
      {0, note(40, 0.5f)}, {800, note(57, 0.9f)}, {1600, note(45, 0.2f)}, {4000, [](Instrument& i) { i.release_all(); }},
      {9000, note(60, 0.7f)}, {9500, [](Instrument& i) { i.silence_all(); }},
  };
  struct Case {
    const char* name;
    // Builds a new instrument for each call size, so no ringing, noise state or smoother position
    // from one play can reach the next.
    std::function<std::unique_ptr<Instrument>()> make;
    const std::vector<Cue>* score;
  };
  const std::vector<Case> cases{
      {"guitar", [] { return std::make_unique<GuitarInstrument>(4, GuitarSettings{}, kRate); }, &guitar_score},
      {"guitar, one voice", [&] { return std::make_unique<GuitarInstrument>(1, quick, 44100.0f); }, &guitar_score},
      {"guitar string", [] { return std::make_unique<GuitarStringInstrument>(GuitarStringSettings{}, kRate); },
       &string_score},
      {"quick guitar string",
       [&] {
         GuitarStringSettings s;
         s.guitar = quick;
         return std::make_unique<GuitarStringInstrument>(s, 96000.0f);
       },
       &string_score},
      {"pluck", [] { return std::make_unique<PluckInstrument>(3, PluckSettings{}, kRate); }, &pluck_score},
  };
  // The last cue comes at frame 16000 at the latest. The 48000 frames after it are half a second
  // even at 96 kHz, time for the released tails to die before the idle check.
  constexpr std::size_t kFrames = 64000;
  for (const Case& c : cases) {
    auto one = c.make();
    const auto plain = play_score(*one, *c.score, kFrames, 1);
    EXPECT_TRUE(one->is_idle()) << c.name << ": the score ends in silence";
    // Without this, two silent plays would pass as equal.
    EXPECT_GT(test_render::peak(plain.left), 0.01f) << c.name;
    // 63 cuts blocks at uneven places, while 4096 is longer than most gaps between cues, so there
    // the cues themselves decide the cuts.
    for (std::size_t call : {63u, 256u, 1000u, 4096u}) {
      auto instrument = c.make();
      const auto cut = play_score(*instrument, *c.score, kFrames, call);
      EXPECT_EQ(cut.left, plain.left) << c.name << " in calls of " << call;
      EXPECT_EQ(cut.right, plain.right) << c.name << " in calls of " << call;
    }
  }
}

// ---- guitar string ----

GuitarStringInstrument string_of(std::uint8_t key, std::uint8_t capo, float rate = kRate) {
  GuitarStringSettings s;
  s.string_key = key;
  s.capo = capo;
  return GuitarStringInstrument(s, rate);
}

TEST(GuitarString, PlaysTwoOctavesAboveItsOpenKey) {
  struct Case {
    std::uint8_t string_key, capo, key;
    bool plays;
  };
  // The playable keys run from string_key + capo to string_key + 24: the capo raises the bottom
  // but not the top. With capo 13 key 60 would lie in that range, yet nothing plays. String keys
  // 24 and 96 are accepted, 23 and 97 are not.
  for (const Case c : {Case{40, 0, 40, true}, Case{40, 0, 64, true}, Case{40, 0, 39, false}, Case{40, 0, 65, false},
                       Case{40, 5, 45, true}, Case{40, 5, 44, false}, Case{40, 5, 64, true}, Case{40, 13, 60, false},
                       Case{23, 0, 30, false}, Case{97, 0, 100, false}, Case{24, 0, 24, true}, Case{96, 0, 96, true}}) {
    auto s = string_of(c.string_key, c.capo);
    s.note_on(c.key, 0.0f, 0.8f);
    EXPECT_EQ(s.active_voice_count(), c.plays ? 1u : 0u)
        << int(c.string_key) << " capo " << int(c.capo) << " key " << int(c.key);
    EXPECT_EQ(s.key_sounding(c.key), c.plays);
  }
  // Above rate / 8 nothing plays: 8000 Hz at 64 kHz.
  auto high = string_of(96, 0, 64000.0f);
  // Key 120 is exactly 24 above the open key 96, so the range allows it and only the frequency
  // limit refuses it.
  high.note_on(120, 0.0f, 0.8f);  // 8372 Hz
  EXPECT_TRUE(high.is_idle());
  high.note_on(107, 0.0f, 0.8f);
  EXPECT_FALSE(high.is_idle());
  auto bad = string_of(40, 0);
  bad.note_on(50, kNaN, 0.8f);
  bad.note_on(50, 0.0f, kNaN);
  EXPECT_TRUE(bad.is_idle());
}

TEST(GuitarString, FretPositionShapesDecayDampingAndAttack) {
  struct Case {
    FretPosition position;
    std::uint8_t fret, capo;
    FretShape expected;
  };
  // The last two cases must agree: fret 24 without a capo and fret 20 over a capo at 12 give the
  // same shape.
  for (const Case c : {Case{FretPosition::Open, 0, 0, {1.0f, 0.0f, 1.0f}},
                       Case{FretPosition::OpenAtCapo, 0, 3, {1.04f, 0.025f, 1.08f}},
                       Case{FretPosition::Fretted, 7, 0, {1.08f, -0.025f, 0.92f}},
                       Case{FretPosition::Fretted, 4, 0, {0.98f, 0.02f, 1.07f}},
                       Case{FretPosition::Fretted, 2, 10, {1.02f, 0.01f, 1.04f}},
                       Case{FretPosition::Fretted, 24, 0, {0.92f, 0.045f, 1.14f}},
                       Case{FretPosition::Fretted, 20, 12, {0.92f, 0.045f, 1.14f}}}) {
    const FretShape s = fret_shape(c.position, c.fret, c.capo);
    EXPECT_FLOAT_EQ(s.decay_factor, c.expected.decay_factor) << int(c.fret) << "+" << int(c.capo);
    EXPECT_NEAR(s.damping_offset, c.expected.damping_offset, 1e-7f) << int(c.fret) << "+" << int(c.capo);
    EXPECT_FLOAT_EQ(s.attack_factor, c.expected.attack_factor) << int(c.fret) << "+" << int(c.capo);
  }
  auto s = string_of(40, 0);
  s.note_on(47, 0.0f, 0.8f);
  EXPECT_EQ(s.position(), FretPosition::Fretted);
  EXPECT_EQ(s.fret(), 7);
  // Key 47 on a string open at 40 is fret 7, whose shape is 1.08, -0.025 and 0.92. The decay
  // becomes 1.08 * 4.2 = 4.536 s, the damping 0.6 * 0.275 = 0.165, and the attack 0.92 * 28.8,
  // about 26.5 frames.
  EXPECT_FLOAT_EQ(s.loop().decay_seconds, 1.08f * 4.2f);
  EXPECT_FLOAT_EQ(s.loop().damping, 0.6f * (0.3f - 0.025f));
  EXPECT_FLOAT_EQ(s.attack_increment(), 1.0f / (0.92f * 48000.0f * 0.6f / 1000.0f));
}

TEST(GuitarString, ANewNoteHandsTheRingingStringOverWithinFourMilliseconds) {
  auto played = string_of(40, 0);
  played.note_on(45, 0.0f, 0.9f);
  test_render::render(played, 4800);
  // The three strings are copies in the same state, so any difference between their outputs comes
  // from what is done to each one next.
  auto untouched = played;
  auto faded = played;  // the old string alone, handed over to nothing
  played.note_on(47, 0.0f, 0.9f);
  faded.hand_over();
  // 4 ms at 48 kHz are 192 frames. The loops below rely on this length, as they compare frames 0
  // to 31 with frames 160 to 191.
  ASSERT_EQ(played.handover_length(), 192u);
  EXPECT_EQ(played.handover_pending(), 192u);
  const auto a = test_render::render(played, 192, 1);
  const auto b = test_render::render(untouched, 192, 1);
  const auto c = test_render::render(faded, 192, 1);
  EXPECT_EQ(a.left[0], b.left[0]) << "the old string carries on at first, the new one rises from 0";
  EXPECT_EQ(played.handover_pending(), 0u);
  // The old string fades under the window: its deviation from the string
  // left alone grows over the 4 ms; the new pluck rises on top of it.
  float early = 0.0f, late = 0.0f, rising = 0.0f;
  for (std::size_t i = 0; i < 32; ++i) {
    early = std::fmax(early, std::fabs(c.left[i] - b.left[i]));
    late = std::fmax(late, std::fabs(c.left[160 + i] - b.left[160 + i]));
    // Both strings carry the same fading old sound, so their difference is the new pluck alone.
    rising = std::fmax(rising, std::fabs(a.left[160 + i] - c.left[160 + i]));
  }
  EXPECT_GT(late, 10.0f * early);
  EXPECT_GT(rising, 0.0f);
  // The same key with the same cents strikes again without a hand-over.
  played.note_on(47, 0.0f, 0.9f);
  EXPECT_EQ(played.handover_pending(), 0u);
}

TEST(GuitarString, PedalHoldsTheNoteOffAndSilenceRampsTheLevel) {
  auto s = string_of(40, 0);
  s.note_on(52, 0.0f, 0.8f);
  s.set_sustain(true);
  s.note_off(52);
  // While the pedal is down the note-off is only remembered; raising the pedal carries it out, and
  // the decay then drops to the 0.11 s release.
  EXPECT_FALSE(s.released());
  s.set_sustain(false);
  EXPECT_TRUE(s.released());
  EXPECT_FLOAT_EQ(s.loop().decay_seconds, 0.11f);

  s.note_on(52, 0.0f, 0.8f);
  test_render::render(s, 480);
  s.silence_all();
  test_render::render(s, 72);  // halfway through the 144-frame ramp
  EXPECT_NEAR(s.output_level(), 0.5f, 0.01f);
  // The level stands near 0.5 here, so it needs about half the ramp to return. Jumping straight to
  // 1 would click.
  s.note_on(55, 0.0f, 0.8f);   // ramps back up from where it stands
  test_render::render(s, 144);
  EXPECT_EQ(s.output_level(), 1.0f);
  s.silence_all();
  // One frame more than the 144-frame ramp, so the string has also had a frame in which to stop.
  test_render::render(s, 145);
  EXPECT_TRUE(s.is_idle());
  // Exactly 0, so the loop has been emptied and not just turned down; the next note cannot bring
  // the old sound back.
  EXPECT_EQ(s.loop().energy(), 0.0f);
}

TEST(GuitarString, RestringingHandsOverAndReseeds) {
  auto s = string_of(40, 0);
  s.note_on(50, 0.0f, 0.8f);
  test_render::render(s, 480);
  GuitarStringSettings next = s.settings();
  next.string_index = 3;
  s.apply_settings(InstrumentSettings::of(SettingsKind::GuitarString, next));
  // The new string has no fret held and reports no key, although the old sound is still passing
  // through the hand-over.
  EXPECT_EQ(s.position(), FretPosition::None);
  EXPECT_FALSE(s.key_sounding(50));
  EXPECT_EQ(s.handover_pending(), s.handover_length());
  // The seed follows the string index just as it follows the voice number in the guitar, so
  // strings with different indices can draw different noise.
  EXPECT_EQ(s.loop().seed(), guitar_voice_seed(3, kGuitarDefaultSeed));
  s.reset();
  // The reset comes while the whole hand-over is still pending, so it has to drop the old sound as
  // well as the new string's state.
  EXPECT_TRUE(s.is_idle());
  EXPECT_EQ(s.loop().noise_state(), guitar_voice_seed(3, kGuitarDefaultSeed));
}

}  // namespace
}  // namespace corvina::synth
