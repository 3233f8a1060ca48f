// The streamed piano end to end: the instrument, its voices and its own
// streaming worker over generated sample files.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "corvina_testing/audio_path_counter.hpp"
#include "instruments_render_helpers.hpp"
#include "reference_decode.hpp"
#include "streamed_fixture.hpp"
#include "synth/engine/factory.hpp"
#include "synth/instruments/piano/piano_instrument.hpp"

namespace corvina::synth {
namespace {

using namespace std::chrono_literals;
using testing::AssetSpec;
using testing::clean_tone;
using testing::eventually;
using testing::FixtureDir;
using testing::make_bank;
using testing::make_tone;
using testing::reference_decode;
using testing::write_ogg;

class StreamedPianoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new FixtureDir("piano");
    write_ogg(*dir / "long.ogg", make_tone(48000, 2, 8 * 48000, 261.63), 48000);
    write_ogg(*dir / "cd.ogg", make_tone(44100, 2, 30000), 44100);
    for (int i = 0; i < 8; ++i) {
      write_ogg(*dir / ("chord" + std::to_string(i) + ".ogg"), make_tone(48000, 2, 72000, 110.0 * (i + 2), 11 + i), 48000);
    }
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static FixtureDir* dir;

  static std::unique_ptr<PianoInstrument> piano(const StreamedPianoBank& bank, std::uint64_t voices,
                                                PianoSettings settings = {}) {
    auto built = PianoInstrument::create(voices, PianoSource::from_streamed(std::make_shared<const StreamedPianoBank>(bank)),
                                         settings, 48000.0f);
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
    return built ? std::move(*built) : nullptr;
  }
};
FixtureDir* StreamedPianoTest::dir = nullptr;

// The offline reference of one note: the whole file decoded, read at the
// voice's positions with linear interpolation, through the same low-pass,
// envelope and pan, times the piano's output gain.
std::pair<std::vector<float>, std::vector<float>> offline_note(const testing::StereoFrames& whole, double increment,
                                                               std::uint8_t key, const PianoSettings& s,
                                                               std::size_t frames) {
  std::vector<float> left(frames), right(frames);
  ModelEnvelope env;
  env.configure(48000.0f, 0.5f, 1.0f, 1.0f, s.release_ms);
  env.trigger();
  const float o = std::min(1.0f, (0.72f + 0.28f * 1.0f) * s.tone);
  const float step = 1.0f - std::exp(-2.0f * static_cast<float>(M_PI) * (1200.0f + 18000.0f * o) / 48000.0f);
  const float p = (static_cast<float>(key) - 64.0f) / 64.0f * 0.28f * s.width;
  const float pan_l = std::sqrt(1.0f - p), pan_r = std::sqrt(1.0f + p);
  float fl = 0.0f, fr = 0.0f;
  double position = 0.0;
  for (std::size_t j = 0; j < frames; ++j) {
    const auto i = static_cast<std::size_t>(std::floor(position));
    const double frac = position - static_cast<double>(i);
    float xl = whole.left[i], xr = whole.right[i];
    if (frac > 1.192093e-7) {
      const float f = static_cast<float>(frac);
      xl = whole.left[i] + f * (whole.left[i + 1] - whole.left[i]);
      xr = whole.right[i] + f * (whole.right[i + 1] - whole.right[i]);
    }
    position += increment;
    fl += step * (xl - fl);
    fr += step * (xr - fr);
    const float g = env.next_level();
    const float m = (fl + fr) * 0.5f, side = (fl - fr) * 0.5f * s.width;
    left[j] = g * (m + side) * pan_l * s.gain;
    right[j] = g * (m - side) * pan_r * s.gain;
  }
  return {left, right};
}

TEST_F(StreamedPianoTest, FiveSecondNoteMatchesTheOfflineReferenceAcrossTheSeam) {
  const auto whole = reference_decode(*dir / "long.ogg");
  struct Case {
    const char* name;
    std::uint8_t key;
    double increment;
  } cases[] = {
      {"own pitch", 60, 1.0},
      {"a fifth up, interpolated", 67, std::exp2(700.0 / 1200.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bank = make_bank({{*dir / "long.ogg", 48000, 2, whole.size()}});
    const PianoSettings settings{};
    auto instrument = piano(bank, 1, settings);
    ASSERT_TRUE(instrument);
    PianoStreamingRuntime& runtime = *instrument->streaming_runtime();
    const PianoStreamStats& stats = *bank.stats();

    // Pace like a device would, but by the worker's progress rather than
    // the clock: before each block, wait until the tail holds more than the
    // block needs, or the stream has closed after having been open.
    bool seen_open = false;
    auto pace = [&] {
      return eventually([&] {
        seen_open = seen_open || stats.open_streams() > 0;
        return runtime.tail_ring(0).size() >= 1024 || (seen_open && stats.open_streams() == 0);
      });
    };
    const std::size_t frames = 5 * 48000;
    std::vector<float> left(frames, 0.0f), right(frames, 0.0f);
    instrument->note_on(c.key, 0.0f, 1.0f);
    for (std::size_t done = 0; done < frames; done += 256) {
      ASSERT_TRUE(pace());
      const std::size_t n = std::min<std::size_t>(256, frames - done);
      corvina::testing::AudioPathCounter counter;
      instrument->render(std::span(left.data() + done, n), std::span(right.data() + done, n));
      ASSERT_TRUE(counter.clean()) << counter.describe();
    }
    EXPECT_EQ(stats.underrun_frames(), 0u);
    EXPECT_EQ(stats.decode_errors(), 0u);

    auto [ref_left, ref_right] = offline_note(whole, c.increment, c.key, settings, frames);
    for (std::size_t i = 0; i < frames; ++i) {
      ASSERT_NEAR(left[i], ref_left[i], 1e-5) << "frame " << i;
      ASSERT_NEAR(right[i], ref_right[i], 1e-5) << "frame " << i;
    }

    instrument->note_off(c.key);
    std::vector<float> scratch(256);
    for (int i = 0; i < 2000 && !instrument->is_idle(); ++i) {
      ASSERT_TRUE(pace());
      instrument->render(scratch, scratch);
    }
    EXPECT_TRUE(instrument->is_idle());
    const std::uint64_t pass = runtime.worker_passes();
    ASSERT_TRUE(eventually([&] { return runtime.worker_passes() >= pass + 2; }));
    EXPECT_EQ(stats.open_streams(), 0u);
    EXPECT_EQ(stats.underrun_frames(), 0u);

    instrument.reset();
    EXPECT_EQ(stats.open_streams(), 0u);
    EXPECT_EQ(bank.allocated_ring_bytes(), 0u);
  }
}

TEST_F(StreamedPianoTest, FortyEightNoteChordStreamsEveryTailInTime) {
  std::vector<AssetSpec> specs;
  for (int i = 0; i < 8; ++i) specs.push_back({*dir / ("chord" + std::to_string(i) + ".ogg"), 48000, 2, 72000});
  auto bank = make_bank(specs, {}, std::nullopt, testing::six_key_layers(8));
  auto instrument = piano(bank, 48);
  ASSERT_TRUE(instrument);
  std::vector<float> left(256), right(256);
  {
    corvina::testing::AudioPathCounter counter;
    for (int key = 36; key < 84; ++key) instrument->note_on(static_cast<std::uint8_t>(key), 0.0f, 0.9f);
    EXPECT_TRUE(counter.clean()) << counter.describe();
  }
  EXPECT_EQ(instrument->active_voice_count(), 48u);
  PianoStreamingRuntime& runtime = *instrument->streaming_runtime();
  // Render at a device's pace of 256 frames (5.3 ms). Before each block the
  // test waits until every voice that will read its tail in that block has
  // the records it needs, so that a loaded machine slows the test down
  // instead of failing it: what is asserted is what the worker did, and how
  // fast it does it is the benchmarks' business.
  const auto block = std::chrono::microseconds(256 * 1000000 / 48000);
  auto deadline = std::chrono::steady_clock::now();
  for (int b = 0; b < 48000 / 256; ++b) {
    deadline += block;
    std::this_thread::sleep_until(deadline);
    for (const auto& pool_voice : instrument->pool().voices()) {
      const auto& voice = std::get<StreamedPianoVoice>(pool_voice.kind());
      if (!voice.sounding() || voice.position() + 256 * voice.increment() + 2 < 12001) continue;
      const TailRing& tail = runtime.tail_ring(voice.endpoint().slot());
      const auto needed = static_cast<std::uint64_t>(256 * voice.increment()) + 3;
      ASSERT_TRUE(eventually([&] { return tail.size() >= needed; }));
    }
    corvina::testing::AudioPathCounter counter;
    instrument->render(left, right);
    ASSERT_TRUE(counter.clean()) << counter.describe();
  }
  EXPECT_EQ(bank.stats()->underrun_frames(), 0u);
  EXPECT_EQ(bank.stats()->decode_errors(), 0u);
  EXPECT_EQ(bank.stats()->dropped_starts(), 0u);
}

// A note whose stream fails plays what it has and then stops at once, and
// the failure is counted with its kind.
// Before a render of n frames: waits until every voice that reads its tail
// in those frames has the records it needs, so that no frame is an underrun
// (an underrun's silence would click too).
void pace_streams(const PianoInstrument& piano, std::size_t n) {
  const PianoStreamingRuntime& runtime = *piano.streaming_runtime();
  for (const auto& pool_voice : piano.pool().voices()) {
    const auto& voice = std::get<StreamedPianoVoice>(pool_voice.kind());
    if (!voice.sounding() || !voice.requested()) continue;
    if (voice.position() + static_cast<double>(n) * voice.increment() + 2.0 < 12001.0) continue;
    const TailRing& tail = runtime.tail_ring(voice.endpoint().slot());
    const auto needed = static_cast<std::uint64_t>(static_cast<double>(n) * voice.increment()) + 3;
    ASSERT_TRUE(eventually([&] { return tail.size() + voice.endpoint().batched() >= needed; }));
  }
}

// A steal hands what the stolen voice still sounds to a tail that fades out
// while the new note starts, so it clicks no more than twice a fresh attack
// of the new note: in a small pool and in the program's 48 voices with the
// pedal down, whether the stolen note plays its resident prefix or its
// streamed tail (held from 1 ms to 0.5 s), and on a voice still fading out.
// The click is that of what the steal changes, as 48 voices together move
// faster than one attack.
TEST_F(StreamedPianoTest, StealsClickNoMoreThanTwiceAFreshAttack) {
  const FixtureDir clean("piano-steal");
  std::vector<AssetSpec> specs;
  for (int i = 0; i < 8; ++i) {
    const auto path = clean / ("clean" + std::to_string(i) + ".ogg");
    write_ogg(path, clean_tone(48000, 110.0 * (i + 2)), 48000);
    specs.push_back({path, 48000, 2, 48000});
  }
  const auto bank = make_bank(specs, {}, std::nullopt, testing::six_key_layers(8));
  std::vector<std::uint8_t> every_key;
  for (int key = 36; key < 84; ++key) every_key.push_back(static_cast<std::uint8_t>(key));
  struct Case {
    const char* name;
    std::uint64_t voices;
    bool pedal;
    std::vector<std::uint8_t> held;  // struck first, in order
    std::uint8_t next;
    test_render::RestartPlay how;
  } cases[] = {
      {"the oldest of four voices", 4, false, {57, 60, 64, 67}, 71, {.isolated = true, .longest = 24000}},
      // Twice as long each time: 48 streaming voices are the costly case.
      {"the oldest of 48 voices, pedal down", 48, true, every_key, 84,
       {.isolated = true, .longest = 24000, .growth = 100}},
      {"a voice still fading out", 1, false, {57}, 62, {.fading = true, .isolated = true, .longest = 24000}},
  };
  const auto pace = [](const PianoInstrument& p, std::size_t n) { pace_streams(p, n); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto make = [&] {
      auto instrument = piano(bank, c.voices);
      if (c.pedal) instrument->set_sustain(true);
      return instrument;
    };
    const float attack = test_render::fresh_attack_click(make, c.next, pace);
    ASSERT_GT(attack, 0.0f);
    const test_render::WorstClick worst = test_render::worst_restart_click(make, c.held, c.next, c.how, pace);
    EXPECT_LE(worst.click, 2.0f * attack) << worst.click / attack << " x a fresh attack after " << worst.before
                                          << " frames";
    EXPECT_EQ(bank.stats()->underrun_frames(), 0u);

    // The steal and the fade on the audio path take no memory and no lock.
    auto instrument = make();
    for (std::uint8_t key : c.held) instrument->note_on(key, 0.0f, 1.0f);
    test_render::render(*instrument, 24000, 256, pace);
    if (c.how.fading) instrument->silence_all();
    std::vector<float> left(256), right(256);
    pace_streams(*instrument, 256);
    corvina::testing::AudioPathCounter counter;
    instrument->note_on(c.next, 0.0f, 1.0f);
    instrument->render(left, right);
    EXPECT_TRUE(counter.clean()) << counter.describe();
  }
}

TEST_F(StreamedPianoTest, BrokenStreamsEndTheNoteAfterWhatCouldBePlayed) {
  struct Case {
    const char* name;
    AssetSpec spec;
    StreamDecodeError kind;
    std::uint64_t frames;  // output frames before the voice is idle, at its own pitch
  } cases[] = {
      {"44.1 kHz declared as 48 kHz", {*dir / "cd.ogg", 48000, 2, 30000}, StreamDecodeError::MetadataMismatch, 12001},
      {"shorter than declared", {*dir / "chord0.ogg", 48000, 2, 90000}, StreamDecodeError::Truncated, 72000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mismatched file's prefix cannot be decoded either; the fixture
    // then gives the asset a silent prefix of the declared length.
    auto bank = make_bank({c.spec});
    auto instrument = piano(bank, 1);
    ASSERT_TRUE(instrument);
    instrument->note_on(60, 0.0f, 1.0f);
    std::vector<float> left(1), right(1);
    std::uint64_t frames = 0;
    while (!instrument->is_idle() && frames < 200000) {
      // One frame at a time, waiting out the worker so that no frame is an
      // underrun: until the voice holds a record or the ring does. The
      // failure too arrives as a record; the worker counts it before that
      // record is pushed, so the count is no sign that the voice can read on.
      const auto& voice = std::get<StreamedPianoVoice>(instrument->pool().voices()[0].kind());
      if (voice.position() + 2 >= 12001) {
        ASSERT_TRUE(eventually([&] {
          return voice.endpoint().batched() > 0 || instrument->streaming_runtime()->tail_ring(0).size() > 0;
        }));
      }
      instrument->render(left, right);
      if (!instrument->is_idle()) ++frames;
    }
    EXPECT_EQ(frames, c.frames) << "every real frame plays, and nothing after";
    EXPECT_EQ(bank.stats()->underrun_frames(), 0u);
    EXPECT_EQ(bank.stats()->decode_errors(), 1u);
    EXPECT_EQ(bank.stats()->last_decode_error(), c.kind);
  }
}

TEST_F(StreamedPianoTest, EachNoteOnTakesAFreshVoiceAndOneNoteOffReleasesThem) {
  auto bank = make_bank({{*dir / "chord0.ogg", 48000, 2, 72000}});
  auto instrument = piano(bank, 4);
  ASSERT_TRUE(instrument);
  EXPECT_FALSE(instrument->retrigger_reuses_voice());
  instrument->note_on(60, 0.0f, 0.8f);
  instrument->note_on(60, 0.0f, 0.8f);
  EXPECT_EQ(instrument->active_voice_count(), 2u);
  instrument->note_off(60);
  std::size_t released = 0;
  for (const auto& voice : instrument->pool().voices()) released += voice.released() ? 1 : 0;
  EXPECT_EQ(released, 2u);
}

TEST_F(StreamedPianoTest, FactoryBuildsTheStreamedPianoOrReportsWhyNot) {
  auto small = std::make_shared<const StreamedPianoBank>(
      make_bank({{*dir / "chord0.ogg", 48000, 2, 72000}}, {8, 1, 16384, 1024, 134217728}));
  PianoDescription description;
  description.source = PianoSource::from_streamed(small);
  // Polyphony 0 is the piano's default of 32 voices: more than this bank's 8.
  auto refused = instrument_factory::build(description, nullptr, 48000.0f);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, InstrumentBuildError::Kind::Construction);
  EXPECT_EQ(refused.error().text(),
            "streamed piano requested 32 main + 0 auxiliary voices but bank permits at most 8 total voices");

  description.polyphony = 6;
  auto built = instrument_factory::build(description, nullptr, 44100.0f);
  ASSERT_TRUE(built.has_value()) << built.error().text();
  auto* as_piano = dynamic_cast<PianoInstrument*>(built->get());
  ASSERT_NE(as_piano, nullptr);
  ASSERT_NE(as_piano->streaming_runtime(), nullptr);
  EXPECT_TRUE(as_piano->streaming_runtime()->worker_running());
  EXPECT_GT(small->allocated_ring_bytes(), 0u);
  built->reset();
  // Destroying the instrument joined its worker and freed its rings.
  EXPECT_EQ(small->allocated_ring_bytes(), 0u);
  EXPECT_EQ(small->stats()->open_streams(), 0u);
}

// An engine track whose streamed piano cannot start gets the modal piano
// instead of taking the process down.
TEST_F(StreamedPianoTest, EngineTrackFallsBackToTheModalPianoWhenStreamingCannotStart) {
  auto small = std::make_shared<const StreamedPianoBank>(
      make_bank({{*dir / "chord0.ogg", 48000, 2, 72000}}, {8, 1, 16384, 1024, 134217728}));
  PianoSettings felt = PianoSettings::felt_room();
  auto track = instrument_factory::track(PianoDescription{PianoSource::from_streamed(small), 48, felt});
  ASSERT_TRUE(track.has_value());
  auto built = track->build(48000.0f, nullptr);
  ASSERT_TRUE(built.has_value());
  auto* piano = dynamic_cast<PianoInstrument*>(built->get());
  ASSERT_NE(piano, nullptr);
  EXPECT_EQ(piano->source().kind, PianoSourceKind::Modal);
  EXPECT_EQ(piano->streaming_runtime(), nullptr);
  EXPECT_EQ(piano->settings().release_ms, felt.release_ms);

  auto fits = instrument_factory::track(PianoDescription{PianoSource::from_streamed(small), 6, felt});
  auto streamed = fits->build(48000.0f, nullptr);
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(dynamic_cast<PianoInstrument*>(streamed->get())->source().kind, PianoSourceKind::Streamed);

  // Each build says whether it built the stand-in, and why, so that the
  // engine and the status can name what really plays.
  ASSERT_TRUE(track->substitute && fits->substitute);
  EXPECT_EQ(*track->substitute,
            "streamed piano requested 48 main + 0 auxiliary voices but bank permits at most 8 total voices");
  EXPECT_FALSE(fits->substitute->has_value());
}

TEST_F(StreamedPianoTest, TwoInstrumentsRunTwoWorkersOverOneBank) {
  auto bank = make_bank({{*dir / "chord0.ogg", 48000, 2, 72000}});
  auto studio = piano(bank, 48, PianoSettings::studio_grand());
  auto felt = piano(bank, 48, PianoSettings::felt_room());
  ASSERT_TRUE(studio && felt);
  EXPECT_NE(studio->streaming_runtime(), felt->streaming_runtime());
  EXPECT_TRUE(studio->streaming_runtime()->worker_running());
  EXPECT_TRUE(felt->streaming_runtime()->worker_running());
  EXPECT_EQ(bank.resident_bytes(),
            bank.prefix_bytes() + studio->streaming_runtime()->ring_bytes() + felt->streaming_runtime()->ring_bytes());
  studio->note_on(60, 0.0f, 1.0f);
  felt->note_on(62, 0.0f, 1.0f);
  ASSERT_TRUE(eventually([&] { return bank.stats()->open_streams() == 2; }));
  studio.reset();
  EXPECT_EQ(bank.stats()->open_streams(), 1u);
  felt.reset();
  EXPECT_EQ(bank.stats()->open_streams(), 0u);
}

}  // namespace
}  // namespace corvina::synth
