// Release, resonance and pedal noises of the streamed piano.
#include <gtest/gtest.h>

#include <cmath>

#include "corvina_testing/audio_path_counter.hpp"
#include "streamed_fixture.hpp"
#include "synth/instruments/piano/piano_instrument.hpp"

namespace corvina::synth {
namespace {

using testing::FixtureDir;
using testing::make_bank;
using testing::make_tone;
using testing::write_ogg;

// Every expected gain is worked out by hand from decibels, so the table pins down the order of the
// terms: volume and held decay add up in dB, the sum is clamped to -144..+6 dB, and the velocity
// factor multiplies the result.
TEST(PianoAuxLayerGain, FollowsVolumeHeldDecayAndVelocity) {
  auto layer = [](float volume, float rt_decay, float amp_veltrack) {
    PianoAuxLayer l;
    l.volume = volume;
    l.rt_decay = rt_decay;
    l.amp_veltrack = amp_veltrack;
    return l;
  };
  struct Case {
    const char* name;
    PianoAuxLayer layer;
    float u;
    double held;
    float gain;
  } cases[] = {
      {"2 s held at 10 dB/s from -6 dB", layer(-6.0f, 10.0f, 100.0f), 1.0f, 2.0, std::pow(10.0f, -26.0f / 20.0f)},
      {"full velocity", layer(0.0f, 0.0f, 100.0f), 1.0f, 0.0, 1.0f},
      {"velocity byte 1", layer(0.0f, 0.0f, 100.0f), 1.0f / 127.0f, 0.0, 1.0f / (127.0f * 127.0f)},
      {"no velocity tracking", layer(0.0f, 0.0f, 0.0f), 0.1f, 0.0, 1.0f},
      {"inverted tracking", layer(0.0f, 0.0f, -100.0f), 1.0f, 0.0, 0.0f},
      {"above +6 dB", layer(20.0f, 0.0f, 100.0f), 1.0f, 0.0, 1.9952624f},
      {"decayed below the floor", layer(0.0f, 200.0f, 100.0f), 1.0f, 10.0, std::pow(10.0f, -144.0f / 20.0f)},
  };
  // The first row gives -6 dB minus 2 s times 10 dB/s, which is -26 dB. The decayed row would
  // reach -2000 dB and stops at -144 dB instead. The absolute 1e-12 in the tolerance serves the
  // inverted-tracking row, whose expected gain of 0 would otherwise allow no error at all.
  for (const Case& c : cases) {
    // 1 - (1 - u^2) loses digits in single precision for small u.
    EXPECT_NEAR(aux_layer_gain(c.layer, c.u, c.held), c.gain, c.gain * 1e-3f + 1e-12f) << c.name;
  }
}

// The sample files are written once for the whole suite and shared through one static pointer,
// while each test builds its own piano, so voices and rotation counters never carry over from one
// test to the next.
class AuxPianoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new FixtureDir("aux");
    write_ogg(*dir / "a.ogg", make_tone(48000, 2, 30000, 200.0), 48000);
    write_ogg(*dir / "b.ogg", make_tone(48000, 2, 30000, 300.0), 48000);
    write_ogg(*dir / "c.ogg", make_tone(48000, 2, 30000, 400.0), 48000);
  }
  // Setting the pointer to null after the delete lets a later set-up of the suite start from the
  // same state as the first one.
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static FixtureDir* dir;

  // Main layer on asset 0; release layers on keys 60..68 (key 68 plays asset
  // 2, the others asset 1); one resonance layer on key 60; pedal-down
  // samples on assets 1 and 2, one pedal-up sample on asset 0.
  static std::unique_ptr<PianoInstrument> piano(std::uint64_t release_voices = 8) {
    std::vector<PianoAuxLayer> release;
    for (int k = 60; k <= 68; ++k) {
      PianoAuxLayer l;
      // Key 68 gets a different asset so that a test can tell from the asset number alone which
      // voice slot its noise landed in.
      l.asset = k == 68 ? 2 : 1;
      l.key_low = l.key_high = static_cast<std::uint8_t>(k);
      // With the root equal to the key, each release noise plays at its recorded pitch.
      l.root = static_cast<std::uint8_t>(k);
      release.push_back(l);
    }
    PianoAuxLayer resonance;
    resonance.asset = 2;
    resonance.key_low = resonance.key_high = 60;
    // The arguments run release, resonance, pedal-down, pedal-up, then the voice counts in the
    // order release, resonance, pedal. Both pedal banks share the two pedal voices.
    auto aux = PianoAuxiliaries::build(release, {resonance}, {{1, 0.0f}, {2, -6.0f}}, {{0, 0.0f}},
                                       {release_voices, 4, 2});
    // These checks are EXPECT because gtest's ASSERT macros return without a value and so do not
    // compile in a function that returns one.
    EXPECT_TRUE(aux.has_value()) << (aux ? "" : aux.error());
    auto bank = make_bank({{*dir / "a.ogg", 48000, 2, 30000}, {*dir / "b.ogg", 48000, 2, 30000}, {*dir / "c.ogg", 48000, 2, 30000}},
                          {}, *aux);
    auto built = PianoInstrument::create(16, PianoSource::from_streamed(std::make_shared<const StreamedPianoBank>(bank)),
                                         PianoSettings{}, 48000.0f);
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
    return std::move(*built);
  }
};
FixtureDir* AuxPianoTest::dir = nullptr;

TEST_F(AuxPianoTest, NoteOffStartsReleaseAndResonanceOfTheKeysCell) {
  auto p = piano();
  const PianoAuxSection& aux = *p->auxiliaries();
  p->note_on(60, 0.0f, 1.0f);
  EXPECT_EQ(p->active_voice_count(), 1u);
  // The main voice stays active while it fades, so one note-off takes the total from 1 to 3: main,
  // release and resonance.
  p->note_off(60);
  EXPECT_EQ(aux.release_pool().active_count(), 1u);
  EXPECT_EQ(aux.resonance_pool().active_count(), 1u);
  EXPECT_EQ(aux.resonance_pool().voices()[0].asset(), 2u);
  EXPECT_EQ(p->active_voice_count(), 3u);

  // A key whose cell names no layer starts nothing; neither does a note-off
  // for a key that is not down.
  p->note_on(40, 0.0f, 1.0f);
  p->note_off(40);
  // Key 61 does have a release layer, so this call tests the key-down condition, whereas key 40
  // above tests an empty cell.
  p->note_off(61);
  EXPECT_EQ(aux.release_pool().active_count(), 1u);
  EXPECT_EQ(aux.resonance_pool().active_count(), 1u);
}

// Nothing is rendered here, so no voice can run out and free its slot before the ninth release
// noise needs one.
TEST_F(AuxPianoTest, FullPoolReplacesTheVoiceAtTheRoundRobinIndex) {
  auto p = piano();
  const PianoAuxSection& aux = *p->auxiliaries();
  for (int k = 60; k < 68; ++k) {
    p->note_on(static_cast<std::uint8_t>(k), 0.0f, 1.0f);
    p->note_off(static_cast<std::uint8_t>(k));
  }
  EXPECT_EQ(aux.release_pool().active_count(), 8u);
  // Eight starts in eight slots leave the index at 0. The ninth noise therefore takes slot 0, seen
  // as asset 2, leaves slot 1 on asset 1 and moves the index to 1.
  EXPECT_EQ(aux.release_pool().round_robin(), 0u);
  p->note_on(68, 0.0f, 1.0f);
  p->note_off(68);
  EXPECT_EQ(aux.release_pool().active_count(), 8u);
  EXPECT_EQ(aux.release_pool().voices()[0].asset(), 2u);
  EXPECT_EQ(aux.release_pool().voices()[1].asset(), 1u);
  EXPECT_EQ(aux.release_pool().round_robin(), 1u);
}

TEST_F(AuxPianoTest, PedalNoisesRotateAndPedalUpStopsThePedalVoices) {
  auto p = piano();
  const PianoAuxSection& aux = *p->auxiliaries();
  p->set_sustain(true);
  // The repeated pedal-down is no change of state, so it must neither start a second noise nor
  // advance the rotation.
  p->set_sustain(true);
  EXPECT_EQ(aux.pedal_pool().active_count(), 1u);
  EXPECT_EQ(aux.pedal_pool().voices()[0].asset(), 1u);
  EXPECT_NEAR(aux.pedal_pool().voices()[0].gain(), 1.0f, 1e-6f);
  p->set_sustain(false);
  // Up: the down noise is cut, the up noise plays.
  EXPECT_EQ(aux.pedal_pool().active_count(), 1u);
  // The up noise reuses slot 0, which the cut down noise has just freed.
  EXPECT_EQ(aux.pedal_pool().voices()[0].asset(), 0u);
  p->set_sustain(true);
  // Pressing the pedal does not cut the up noise, so both sound. The rotation has reached the
  // second down sample, asset 2 at -6 dB, a gain of about 0.501.
  EXPECT_EQ(aux.pedal_pool().active_count(), 2u);
  EXPECT_EQ(aux.pedal_pool().voices()[1].asset(), 2u);
  EXPECT_NEAR(aux.pedal_pool().voices()[1].gain(), std::pow(10.0f, -6.0f / 20.0f), 1e-6f);
  // Two presses over two down samples wrap that rotation to 0, and one lift over a single up
  // sample does the same for the other.
  EXPECT_EQ(aux.pedal_down_rotation(), 0u);
  EXPECT_EQ(aux.pedal_up_rotation(), 0u);
}

// The noise follows the key, while the release of the main voice follows key and pedal together.
// Key 60 is let go under the pedal and key 61 stays down, which separates the two conditions when
// the pedal comes up.
TEST_F(AuxPianoTest, PedalHoldsReleasedKeysButTheirNoisesStillStart) {
  auto p = piano();
  const PianoAuxSection& aux = *p->auxiliaries();
  p->set_sustain(true);
  p->note_on(60, 0.0f, 1.0f);
  p->note_on(61, 0.0f, 1.0f);
  p->note_off(60);
  EXPECT_EQ(aux.release_pool().active_count(), 1u);
  EXPECT_TRUE(p->key_sounding(60));
  EXPECT_FALSE(p->pool().voices()[0].released());
  p->set_sustain(false);
  // Key 60 was let go: released now. Key 61 is still held: it keeps sounding.
  std::size_t released = 0, held = 0;
  for (const auto& v : p->pool().voices()) {
    // Idle slots are skipped, since they would otherwise be counted as held or released.
    if (!v.sounding()) continue;
    (v.released() ? released : held) += 1;
  }
  EXPECT_EQ(released, 1u);
  EXPECT_EQ(held, 1u);
}

TEST_F(AuxPianoTest, SilenceAndResetStopEveryAuxiliaryVoice) {
  // Both ways of stopping run on a fresh piano and must also drop the pedal state. Only reset is
  // checked for a fully idle instrument.
  for (bool reset : {false, true}) {
    auto p = piano();
    p->set_sustain(true);
    p->note_on(60, 0.0f, 1.0f);
    p->note_off(60);
    // Without sounding voices beforehand, the zero counts below would pass even if nothing had
    // been stopped.
    ASSERT_GT(p->auxiliaries()->active_count(), 0u);
    if (reset) {
      p->reset();
      EXPECT_TRUE(p->is_idle());
    } else {
      p->silence_all();
    }
    EXPECT_EQ(p->auxiliaries()->active_count(), 0u);
    EXPECT_EQ(p->auxiliaries()->release_pool().round_robin(), 0u);
    EXPECT_FALSE(p->sustain_down());
  }
}

TEST_F(AuxPianoTest, AuxiliaryVoicesPlayTheirSampleAtAFixedGainAndPitch) {
  auto p = piano();
  const StreamedAsset& asset = p->source().streamed->assets()[1];
  PianoAuxVoice voice(p->source().streamed, p->streaming_runtime()->endpoint(16), 48000.0f);
  struct Case {
    std::uint8_t key;
    std::uint8_t root;
    float keytrack;
    float cents;
    double increment;
  } cases[] = {
      {60, 60, 100.0f, 0.0f, 1.0},
      {72, 60, 100.0f, 0.0f, 2.0},
      {72, 60, 0.0f, 1200.0f, 2.0},
      {72, 60, NAN, -1200.0f, 1.0},
      {127, 0, 1200.0f, 0.0f, 256.0},
  };
  // The pitch offset in cents is (key - root) * keytrack + cents, and the increment is 2^(offset /
  // 1200), as sample and output both run at 48000 Hz. The NaN keytrack counts as 100, so 1200 -
  // 1200 gives 1.0. The last row asks for 127 octaves and is held at 256.
  for (const Case& c : cases) {
    voice.start(1, c.key, c.root, c.keytrack, c.cents, 0.5f);
    EXPECT_NEAR(voice.increment(), c.increment, 1e-9);
  }
  // The gain is capped at 4.
  voice.start(1, 60, 60, 100.0f, 0.0f, 9.0f);
  EXPECT_EQ(voice.gain(), 4.0f);
  // Starting again puts the voice back at the first frame, so the output can be compared with the
  // prefix from index 0. At increment 1 and gain 0.5 the products are exact, which allows equality
  // instead of a tolerance.
  voice.start(1, 60, 60, 100.0f, 0.0f, 0.5f);
  std::vector<float> left(512, 0.0f), right(512, 0.0f);
  {
    corvina::testing::AudioPathCounter counter;
    voice.render(left.data(), right.data(), 512);
    EXPECT_TRUE(counter.clean()) << counter.describe();
  }
  for (std::size_t i = 0; i < 512; ++i) {
    ASSERT_EQ(left[i], asset.prefix->left()[i] * 0.5f) << i;
    ASSERT_EQ(right[i], asset.prefix->right()[i] * 0.5f) << i;
  }
  // The bank has three assets, so index 99 is refused, and the voice ends up inactive rather than
  // continuing with asset 1.
  voice.start(99, 60, 60, 100.0f, 0.0f, 0.5f);
  EXPECT_FALSE(voice.active());
}

// Buffers and settings are prepared before the counter exists, so the test's own allocations are
// not counted.
TEST_F(AuxPianoTest, NothingOnTheAudioSideAllocatesOrLocks) {
  auto p = piano();
  std::vector<float> left(600, 0.0f), right(600, 0.0f);
  PianoSettings changed;
  changed.tune_cents = 20.0f;
  const InstrumentSettings settings = InstrumentSettings::of(SettingsKind::Piano, changed);
  corvina::testing::AudioPathCounter counter;
  // Nine keys against eight release voices make the note-offs below also go through the
  // replacement of a sounding voice.
  for (int k = 60; k < 69; ++k) p->note_on(static_cast<std::uint8_t>(k), 0.0f, 0.7f);
  p->render(left, right);
  // With the pedal down first, the note-offs start noises but leave the main voices held, so
  // lifting it later releases them all in one call.
  p->set_sustain(true);
  for (int k = 60; k < 69; ++k) p->note_off(static_cast<std::uint8_t>(k));
  p->render(left, right);
  p->apply_settings(settings);
  p->set_sustain(false);
  p->render(left, right);
  p->release_all();
  p->silence_all();
  p->render(left, right);
  p->reset();
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

}  // namespace
}  // namespace corvina::synth
