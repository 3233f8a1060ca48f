// The resident sampled piano: samples held whole, the streamed voice's stages.
#include "synth/instruments/piano_streaming/resident_voice.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/engine/factory.hpp"
#include "synth/instruments/piano/piano_instrument.hpp"
#include "synth/instruments/piano_streaming/streamed_voice.hpp"

namespace corvina::synth {
namespace {

// The channels differ in level, phase and speed (a 0.4 sine against a 0.3 cosine), so a swap or a
// mono mix would change the output. The result of from_stereo is dereferenced unchecked, so frames
// and rate must be valid.
SharedPreparedSample ramp(std::size_t frames, std::uint32_t rate = 48000) {
  std::vector<float> left(frames), right(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    left[i] = 0.4f * std::sin(0.003f * i);
    right[i] = 0.3f * std::cos(0.005f * i);
  }
  return *PreparedSample::from_stereo(std::move(left), std::move(right), rate);
}

// Layer 0 everywhere except velocity byte 64, which plays layer 1.
std::shared_ptr<const ResidentPianoTables> tables(std::size_t frames = 4800) {
  // The table is indexed by key * 128 + velocity byte and starts zeroed, which sends each entry to
  // layer 0 until the loop below moves one velocity column to layer 1.
  std::array<std::uint16_t, 128 * 128> routing{};
  for (int k = 0; k < 128; ++k) routing[k * 128 + 64] = 1;
  // The second value is the tuning in cents and the last one the root key, so the two layers give
  // different increments for the same key.
  ResidentLayer quiet{ramp(frames), 0.0f, 1.0f, 60};
  ResidentLayer loud{ramp(frames), 10.0f, 0.5f, 72};
  return *ResidentPianoTables::build({quiet, loud}, routing);
}

TEST(ResidentPianoTables, RefuseMissingLayersAndEntries) {
  std::array<std::uint16_t, 128 * 128> routing{};
  auto none = ResidentPianoTables::build({}, routing);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "resident piano needs at least one layer");
  // Entry 5 is key 0 with velocity byte 5. Only layer 0 exists in the next call, so index 3 points
  // past the end, and the error must name the flat entry index.
  routing[5] = 3;
  auto missing = ResidentPianoTables::build({ResidentLayer{ramp(10)}}, routing);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "resident piano routing entry 5 names missing layer 3");
  // The zeroed routing names layer 0, which exists here, so the null sample is the one thing left
  // to refuse.
  auto no_sample = ResidentPianoTables::build({ResidentLayer{}}, {});
  ASSERT_FALSE(no_sample.has_value());
  EXPECT_EQ(no_sample.error(), "resident piano layer 0 has no sample");
}

TEST(ResidentPianoVoice, VelocityIsSquaredAndRoutesByItsByte) {
  struct Case {
    float velocity;
    float gain;
    std::uint64_t layer;
  } cases[] = {{0.5f, 0.25f, 1}, {1.0f, 1.0f, 0}, {0.3f, 0.09f, 0}};
  // The gain squares the raw velocity while the routing uses the byte. Velocity 0.5 gives exactly
  // 0.25, not (64/127)^2 = 0.254, and the tolerance of 1e-7 tells these apart; its byte is 64,
  // hence layer 1. Layer 1's own factor of 0.5 does not enter velocity_gain().
  for (const Case& c : cases) {
    ResidentPianoVoice voice(tables(), PianoSettings{}, 48000.0f);
    voice.start(60, 0.0f, c.velocity);
    EXPECT_NEAR(voice.velocity_gain(), c.gain, 1e-7) << c.velocity;
    EXPECT_EQ(voice.layer(), c.layer) << c.velocity;
  }
  ResidentPianoVoice voice(tables(), PianoSettings{}, 48000.0f);
  // Zero velocity starts nothing on an idle voice. On the sounding voice below, a NaN velocity
  // acts as a release instead of starting a note with a NaN gain.
  voice.start(60, 0.0f, 0.0f);
  EXPECT_FALSE(voice.sounding());
  voice.start(60, 0.0f, 1.0f);
  voice.start(60, 0.0f, NAN);
  EXPECT_TRUE(voice.released());
}

TEST(ResidentPianoVoice, KeysOutsideEveryRangePlayTheRoutedLayerTransposed) {
  ResidentPianoVoice voice(tables(), PianoSettings{}, 48000.0f);
  voice.start(0, 0.0f, 1.0f);
  // Key 0 on root 60 lies 60 semitones down, so the increment is 2^-5 = 0.03125.
  EXPECT_NEAR(voice.increment(), std::exp2(-60.0 / 12.0), 1e-12);
  voice.start(84, 0.0f, 0.5f);  // layer 1: root 72, tune +10 cents
  EXPECT_NEAR(voice.increment(), std::exp2(1210.0 / 1200.0), 1e-9);
}

TEST(ResidentPianoVoice, EndOfTheSampleEndsTheNoteAtOnce) {
  ResidentPianoVoice voice(tables(1000), PianoSettings{}, 48000.0f);
  voice.start(72, 0.0f, 1.0f);  // increment 2: 500 frames of output
  std::vector<float> left(1024, 0.0f), right(1024, 0.0f);
  VoiceFade fade;
  std::size_t frames = 0;
  // Rendering single frames finds the exact end. Output frames 0 to 499 read source frames 0, 2,
  // ... 998; the next call would need frame 1000, ends the note and is not counted, because
  // sounding() is asked again after the call.
  for (std::size_t i = 0; i < 1024 && voice.sounding(); ++i) {
    voice.render(left.data() + i, right.data() + i, 1, fade);
    if (voice.sounding()) ++frames;
  }
  EXPECT_EQ(frames, 500u);
  EXPECT_FALSE(voice.sounding());
}

// At a sample's own pitch the resident and the streamed voice read the same
// frames and share their stages: their outputs are identical.
TEST(ResidentPianoVoice, SharesTheStreamedVoicesStages) {
  const std::size_t frames = 12001;
  auto sample = ramp(frames);
  StreamedAsset asset;
  asset.path = std::make_shared<const std::filesystem::path>("/unused.ogg");
  asset.prefix = sample;
  // The file claims 48000 frames but only the 12001 of the prefix are rendered, so the tail ring
  // can stay empty and no worker is needed.
  asset.frames = 48000;
  asset.sample_rate = 48000;
  asset.channels = 2;
  auto bank = std::make_shared<const StreamedPianoBank>(*StreamedPianoBank::build({asset}, {StreamedLayer{}}, std::nullopt, {}));
  auto context = std::make_shared<StreamWorkerContext>(16, 1, 256, bank->stats(), bank->shared_assets());
  std::array<std::uint16_t, 128 * 128> routing{};
  auto resident_tables = *ResidentPianoTables::build({ResidentLayer{sample, 0.0f, 1.0f, 60}}, routing);
  PianoSettings settings;
  settings.width = 0.9f;
  StreamedPianoVoice streamed(bank, settings, StreamEndpoint(context, 0), 48000.0f);
  ResidentPianoVoice resident(resident_tables, settings, 48000.0f);
  // Key 70 compares the increments of a transposed note. Both voices are then restarted at key 60
  // for the sample comparison, in the same order, so whatever the restart leaves behind must match
  // too.
  streamed.start(70, 0.0f, 1.0f);
  resident.start(70, 0.0f, 1.0f);
  EXPECT_EQ(streamed.increment(), resident.increment());
  streamed.start(60, 0.0f, 1.0f);
  resident.start(60, 0.0f, 1.0f);
  std::vector<float> sl(frames, 0.0f), sr(frames, 0.0f), rl(frames, 0.0f), rr(frames, 0.0f);
  // Each voice gets its own fade object, so one voice cannot advance the state the other reads.
  VoiceFade f1, f2;
  for (std::size_t done = 0; done < frames; done += 256) {
    const std::size_t c = std::min<std::size_t>(256, frames - done);
    streamed.render(sl.data() + done, sr.data() + done, c, f1);
    resident.render(rl.data() + done, rr.data() + done, c, f2);
  }
  for (std::size_t i = 0; i < frames; ++i) {
    ASSERT_EQ(sl[i], rl[i]) << i;
    ASSERT_EQ(sr[i], rr[i]) << i;
  }
}

TEST(ResidentPiano, FactoryBuildsItAndItRendersWithoutAllocating) {
  PianoDescription description;
  description.source = PianoSource::from_resident(tables());
  description.polyphony = 8;
  auto built = instrument_factory::build(description, nullptr, 48000.0f);
  ASSERT_TRUE(built.has_value()) << built.error().text();
  Instrument& piano = **built;
  // Since a repeated key does not take over its old voice, the two note_on calls for key 60 below
  // must leave two active voices, one on each layer.
  EXPECT_FALSE(piano.retrigger_reuses_voice());
  std::vector<float> left(300, 0.0f), right(300, 0.0f);
  // The counter starts after the buffers exist, so what it sees is the note, render and silence
  // calls alone.
  corvina::testing::AudioPathCounter counter;
  piano.note_on(60, 0.0f, 1.0f);
  piano.note_on(60, 0.0f, 0.5f);
  EXPECT_EQ(piano.active_voice_count(), 2u);
  piano.render(left, right);
  piano.note_off(60);
  piano.render(left, right);
  piano.silence_all();
  piano.render(left, right);
  EXPECT_TRUE(counter.clean()) << counter.describe();
  // Without the energy check an instrument that stays silent would pass.
  float energy = 0.0f;
  for (float v : left) energy += v * v;
  EXPECT_GT(energy, 0.0f);
}

}  // namespace
}  // namespace corvina::synth
