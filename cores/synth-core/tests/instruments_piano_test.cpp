/*
 * Plays the modal piano through its public calls and checks the sound, the key and pedal
 * bookkeeping, and the state of single voices. The instrument tests take a fresh piano from
 * modal_piano, send it notes and usually render through the shared helpers; modal_state reaches
 * past the pool to one voice's internals. A strike changes that state at once, so some tests read
 * it without rendering. Expected pitches, amplitudes and gain are worked out from formulas beside
 * the checks, not taken from stored audio.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvina_testing/audio_path_counter.hpp"
#include "instruments_render_helpers.hpp"
#include "synth/instruments/piano/modal_voice.hpp"
#include "synth/instruments/piano/piano_instrument.hpp"

namespace corvina::synth {
namespace {

// The factory gives back either an instrument or an error; the error text is read only when the
// check fails.
std::unique_ptr<PianoInstrument> modal_piano(std::uint64_t voices = 8, float rate = 48000.0f,
                                             PianoSettings settings = {}) {
  auto piano = PianoInstrument::create(voices, PianoSource::modal(), settings, rate);
  EXPECT_TRUE(piano) << piano.error();
  return std::move(*piano);
}

// Returns a reference into the live pool, so later strikes show through it; it must not outlive
// the piano. std::get throws if the voice holds another kind.
const ModalPianoState& modal_state(const PianoInstrument& piano, std::size_t voice) {
  return std::get<ModalPianoVoice>(piano.pool().voice(voice).kind()).state();
}

TEST(PianoSettings, RepairsEveryField) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN needs its own handling: comparisons with it are false, so a plain clamp could let it
  // through. Each field falls back to its default. The values are positional, so reordering the
  // struct's fields changes what these lines test.
  const PianoSettings defaults = PianoSettings{nan, nan, nan, nan, nan, nan, nan}.sanitized();
  EXPECT_EQ(defaults.tone, 0.62f);
  EXPECT_EQ(defaults.hammer, 0.52f);
  EXPECT_EQ(defaults.decay, 0.68f);
  EXPECT_EQ(defaults.width, 0.72f);
  EXPECT_EQ(defaults.release_ms, 650.0f);
  EXPECT_EQ(defaults.tune_cents, 0.0f);
  EXPECT_EQ(defaults.gain, 0.9f);
  // Numbers outside a range go to the nearest limit, not to the default: 500 cents becomes 100,
  // and -500 below becomes -100.
  const PianoSettings high = PianoSettings{2, 2, 2, 2, 1e6f, 500, 10}.sanitized();
  EXPECT_EQ(high.tone, 1.0f);
  EXPECT_EQ(high.release_ms, 5000.0f);
  EXPECT_EQ(high.tune_cents, 100.0f);
  EXPECT_EQ(high.gain, 4.0f);
  const PianoSettings low = PianoSettings{-1, -1, -1, -1, 0, -500, -1}.sanitized();
  EXPECT_EQ(low.width, 0.0f);
  EXPECT_EQ(low.release_ms, 20.0f);
  EXPECT_EQ(low.tune_cents, -100.0f);
  EXPECT_EQ(low.gain, 0.0f);
}

TEST(PianoInstrument, VoiceCountAndSourcesThatAreNotBuilt) {
  // Voice counts are brought into 1 to 64 rather than refused.
  EXPECT_EQ(modal_piano(0)->pool().size(), 1u);
  EXPECT_EQ(modal_piano(65)->pool().size(), 64u);
  EXPECT_EQ(modal_piano(48)->pool().size(), 48u);
  auto resident = PianoInstrument::create(8, PianoSource::from_resident(nullptr), {}, 48000.0f);
  ASSERT_FALSE(resident);
  EXPECT_EQ(resident.error(), "the resident piano source is not available in this build");
  auto streamed = PianoInstrument::create(8, PianoSource::from_streamed(nullptr), {}, 48000.0f);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error(), "the streamed piano source is not available in this build");
  // create reports an unusable source as an error, while from_description ends the process.
  // EXPECT_DEATH runs the call in a child process and matches the text against its error output.
  EXPECT_DEATH(PianoInstrument::from_description(8, PianoSource::from_streamed(nullptr), {}, 48000.0f),
               "validated piano bank and streaming runtime");
}

TEST(ModalPiano, Key69SoundsItsStretchedFundamental) {
  auto piano = modal_piano(1);
  piano->note_on(69, 0.0f, 0.8f);
  auto out = test_render::render(*piano, 48000);
  const double kn = 69.0 / 127.0;
  // For key 69 b is about 0.000159, which lifts the fundamental by only 0.035 Hz, well inside the
  // 0.5 Hz tolerance. The sixth partial further down is what really shows the stretch.
  const double b = 0.00042 * kn * kn + 0.000035;
  const double expected = 440.0 * std::sqrt(1.0 + b);
  const double found = test_render::dft_peak(out.left, 48000.0, 435.0, 445.0, 0.05);
  EXPECT_NEAR(found, expected, 0.5);
  // The stretch grows with n³: partial 6 sits about 7.5 Hz above 6 × 440.
  // Width 0 keeps its two phasors together (at width 0.72 they are 1 Hz
  // apart and beat within the one-second window).
  const double sixth = 6.0 * 440.0 * std::sqrt(1.0 + 36.0 * b);
  // Guards the check itself: unless the stretch is far larger than the 0.5 Hz tolerance, an
  // unstretched partial at 2640 Hz would pass too.
  ASSERT_GT(sixth - 2640.0, 7.0);
  PianoSettings narrow;
  narrow.width = 0.0f;
  auto mono = modal_piano(1, 48000.0f, narrow);
  mono->note_on(69, 0.0f, 0.8f);
  auto mono_out = test_render::render(*mono, 48000);
  EXPECT_NEAR(test_render::dft_peak(mono_out.left, 48000.0, 2630.0, 2660.0, 0.05), sixth, 0.5);
}

TEST(ModalPiano, PartialsAtOrAboveTheLimitAreSilent) {
  auto piano = modal_piano(1, 8000.0f);
  piano->note_on(108, 0.0f, 1.0f);  // 4186 Hz ≥ 0.47 × 8000
  const auto& s = modal_state(*piano, 0);
  for (float a : s.amplitude) EXPECT_EQ(a, 0.0f);
  EXPECT_TRUE(piano->key_sounding(108));
  // 800 frames are 0.1 s at this rate, long enough for the hammer burst to start and finish, so
  // the voice can end within this one render.
  auto out = test_render::render(*piano, 800);
  EXPECT_GT(test_render::peak(out.left), 0.0f) << "the hammer noise still plays";
  EXPECT_TRUE(piano->is_idle()) << "once the burst is over nothing is left";
}

TEST(ModalPiano, StrikeSetsNoiseLevelAndCapsTheAddedAmplitudes) {
  auto piano = modal_piano(1);
  piano->note_on(60, 0.0f, 0.5f);
  const auto& s = modal_state(*piano, 0);
  EXPECT_EQ(s.noise_level, 0.25f);
  // A copy, whereas s follows the voice; that is what lets the two be compared after the strikes.
  const std::uint32_t first_seed = s.noise_state;
  // Nothing is rendered between strikes, so no decay hides the build-up and the amplitudes must
  // stop at the cap: 1.35 for partial 1, about 0.652 for partial 2.
  for (int strike = 0; strike < 40; ++strike) piano->note_on(60, 0.0f, 1.0f);
  EXPECT_EQ(piano->active_voice_count(), 1u) << "the modal piano restarts the key's own voice";
  for (std::size_t i = 0; i < kModalPartials; ++i) {
    const float n = static_cast<float>(i + 1);
    EXPECT_NEAR(s.amplitude[i], 1.35f / std::pow(n, 1.05f), 1e-6f) << i;
  }
  EXPECT_NE(s.noise_state, first_seed) << "every strike seeds a new burst";
  // The opening strike plus the forty in the loop.
  EXPECT_EQ(s.strike_counter, 41u);
}

TEST(ModalPiano, VoiceEndsByItselfWhileTheKeyIsHeld) {
  PianoSettings short_decay;
  short_decay.decay = 0.0f;
  auto piano = modal_piano(1, 16000.0f, short_decay);
  piano->note_on(100, 0.0f, 1.0f);
  test_render::render(*piano, 16000 * 3);
  // The key stays down though its voice has gone: held keys and sounding voices are tracked apart.
  EXPECT_TRUE(piano->key_down(100));
  EXPECT_TRUE(piano->is_idle());
  EXPECT_FALSE(piano->key_sounding(100));
}

TEST(ModalPiano, WidthZeroHasNoDetuneAndNoPanning) {
  PianoSettings narrow;
  narrow.width = 0.0f;
  auto piano = modal_piano(1, 48000.0f, narrow);
  piano->note_on(100, 0.0f, 1.0f);
  const auto& s = modal_state(*piano, 0);
  EXPECT_EQ(s.pan_left, 1.0f);
  EXPECT_EQ(s.pan_right, 1.0f);
  // Equal sines mean that the two phasors of a partial turn at the same rate and cannot beat.
  for (std::size_t i = 0; i < kModalPartials; ++i) EXPECT_EQ(s.a_sin[i], s.b_sin[i]);
  auto out = test_render::render(*piano, 2000);
  EXPECT_EQ(out.left, out.right);

  auto wide = modal_piano(1);
  wide->note_on(100, 0.0f, 1.0f);
  EXPECT_LT(modal_state(*wide, 0).pan_left, 1.0f) << "a high key leans right";
  EXPECT_GT(modal_state(*wide, 0).pan_right, 1.0f);
}

TEST(ModalPiano, SilenceAllReachesMinus60DbIn3MsAndGoesIdle) {
  auto piano = modal_piano(4);
  piano->note_on(60, 0.0f, 1.0f);
  piano->note_on(64, 0.0f, 1.0f);
  auto before = test_render::render(*piano, 4800);
  const float level = test_render::peak(before.left, 4000);
  piano->silence_all();
  auto fade = test_render::render(*piano, 145);  // 3 ms at 48 kHz is 144 frames
  // -60 dB is an amplitude ratio of 0.001; the limit leaves a tenth more for rounding.
  EXPECT_LT(test_render::peak(fade.left, 140), level * 0.0011f);
  EXPECT_TRUE(piano->is_idle());
  // Silencing also forgets held keys, so no note_off is needed afterwards.
  EXPECT_FALSE(piano->key_down(60));
  auto after = test_render::render(*piano, 256);
  EXPECT_EQ(test_render::peak(after.left), 0.0f);
}

TEST(PianoInstrument, QuietVelocitiesReleaseLikeNoteOff) {
  struct Case {
    float velocity;
    bool plays;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The border is 0.5 / 127, about 0.00394, as if velocity were rounded to 127 steps: 0.49 steps
  // gives 0 and releases, 0.5 gives 1 and plays. NaN counts as a release.
  for (Case c : {Case{0.0f, false}, Case{nan, false}, Case{0.003f, false}, Case{0.49f / 127.0f, false},
                 Case{0.5f / 127.0f, true}, Case{0.004f, true}}) {
    auto piano = modal_piano(2);
    piano->note_on(60, 0.0f, 1.0f);
    piano->note_on(60, 0.0f, c.velocity);
    EXPECT_EQ(piano->key_down(60), c.plays) << c.velocity;
    const bool released = piano->pool().voice(0).released();
    EXPECT_EQ(released, !c.plays) << c.velocity;
  }
}

TEST(PianoInstrument, KeysAboveTheRangePlayAndReleaseKey127) {
  auto piano = modal_piano(2);
  piano->note_on(200, 0.0f, 1.0f);
  EXPECT_TRUE(piano->key_sounding(127));
  EXPECT_TRUE(piano->key_down(127));
  // 255 and 200 both land on key 127, so a note_off with a different out-of-range number still
  // ends the note.
  piano->note_off(255);
  EXPECT_FALSE(piano->key_down(127));
  EXPECT_TRUE(piano->pool().voice(0).released());
}

TEST(PianoInstrument, PedalKeepsReleasedKeysUntilItComesUp) {
  auto piano = modal_piano(4);
  piano->set_sustain(true);
  piano->note_on(60, 0.0f, 1.0f);
  piano->note_on(64, 0.0f, 1.0f);
  piano->note_off(60);
  EXPECT_FALSE(piano->pool().voice(0).released()) << "held by the pedal";
  EXPECT_FALSE(piano->pool().sustain_down()) << "the piano keeps the pedal itself";
  // Raising the pedal releases only voices whose keys are already up: key 60 goes, key 64 stays.
  piano->set_sustain(false);
  EXPECT_TRUE(piano->pool().voice(0).released());
  EXPECT_FALSE(piano->pool().voice(1).released()) << "key 64 is still down";
  piano->note_off(64);
  EXPECT_TRUE(piano->pool().voice(1).released());
}

TEST(PianoInstrument, RenderLeavesBuffersAloneWhenSilentAndChunksAreInvisible) {
  auto piano = modal_piano(2);
  // Non-zero fill, different on each side, shows up a render that clears the buffers or swaps the
  // channels while idle.
  std::vector<float> left(300, 0.5f), right(300, -0.5f);
  piano->render(left, right);
  EXPECT_EQ(left, std::vector<float>(300, 0.5f));
  EXPECT_EQ(right, std::vector<float>(300, -0.5f));

  auto a = modal_piano(2), b = modal_piano(2);
  a->note_on(67, 0.0f, 0.9f);
  b->note_on(67, 0.0f, 0.9f);
  auto whole = test_render::render(*a, 600, 600);
  // 600 frames in blocks of 88 make six full blocks and one of 72.
  auto pieces = test_render::render(*b, 600, 88);
  EXPECT_EQ(whole.left, pieces.left);
  EXPECT_EQ(whole.right, pieces.right);
}

TEST(PianoInstrument, HeldFramesCountWhileTheKeyIsDown) {
  auto piano = modal_piano(2);
  piano->note_on(60, 0.0f, 1.0f);
  test_render::render(*piano, 1000, 100);
  EXPECT_EQ(piano->held_frames(60), 1000u);
  piano->note_off(60);
  EXPECT_EQ(piano->held_frames(60), 0u);
}

TEST(PianoInstrument, SettingsRampTheGainAndOtherKindsAreIgnored) {
  auto piano = modal_piano(2);
  PianoSettings loud;
  loud.gain = 4.0f;
  // Piano values under the Fm tag: the instrument must go by the kind and leave its gain alone.
  piano->apply_settings(InstrumentSettings::of(SettingsKind::Fm, loud));
  EXPECT_EQ(piano->output_gain().target, 0.9f);
  piano->apply_settings(InstrumentSettings::of(SettingsKind::Piano, loud));
  EXPECT_EQ(piano->output_gain().target, 4.0f);
  EXPECT_EQ(piano->output_gain().current, 0.9f);
  test_render::render(*piano, 720);
  // 720 frames are 15 ms, one time constant of the ramp: the remaining gap of 3.1 shrinks to 3.1 /
  // e, giving about 2.86.
  EXPECT_NEAR(piano->output_gain().current, 4.0f - 3.1f * std::exp(-1.0f), 0.01f);
  EXPECT_EQ(piano->settings().gain, 4.0f);
  // Reset jumps straight to the target instead of finishing the ramp.
  piano->reset();
  EXPECT_EQ(piano->output_gain().current, 4.0f);
}

TEST(PianoInstrument, TwoResetsThenTheSameNotesRenderIdentically) {
  auto piano = modal_piano(8);
  auto play = [&] {
    // The second run starts from a used piano, so the results agree only if reset also restores
    // what the strikes advance, such as the noise seeds.
    piano->reset();
    piano->note_on(48, 0.0f, 0.7f);
    piano->note_on(55, 12.0f, 1.0f);
    auto a = test_render::render(*piano, 2000, 130);
    piano->note_off(48);
    piano->note_on(55, 0.0f, 0.4f);
    auto b = test_render::render(*piano, 2000);
    a.left.insert(a.left.end(), b.left.begin(), b.left.end());
    return a.left;
  };
  const auto first = play();
  EXPECT_EQ(first, play());
}

TEST(PianoInstrument, PlayingDoesNotAllocate) {
  auto piano = modal_piano(48);
  std::vector<float> left(600), right(600);
  testing::AudioPathCounter counter;
  // Sixty different keys on 48 voices: the last twelve find the pool full, so that case is watched
  // as well.
  for (int k = 0; k < 60; ++k) piano->note_on(static_cast<std::uint8_t>(30 + k), 0.0f, 0.8f);
  piano->render(left, right);
  piano->set_sustain(true);
  piano->note_off(40);
  piano->set_sustain(false);
  piano->apply_settings(InstrumentSettings::of(SettingsKind::Piano, PianoSettings::felt_room()));
  piano->render(left, right);
  piano->release_all();
  piano->silence_all();
  piano->render(left, right);
  piano->reset();
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

}  // namespace
}  // namespace corvina::synth
