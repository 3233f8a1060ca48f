// The shipped instruments played through the engine, as the program builds
// them: one track per description, commands applied before each block.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "instruments_render_helpers.hpp"
#include "synth/engine/engine.hpp"
#include "synth/engine/factory.hpp"
#include "synth/instruments/models/additive.hpp"
#include "synth/instruments/models/fm.hpp"

namespace corvina::synth {
namespace {

constexpr float kRate = 48000.0f;

// Tracks are built in list order, so a description's position in the list is the track number the
// commands use later. The vector is taken by value, which lets each description be moved into the
// factory without touching what the caller holds.
SynthEngine engine_of(std::vector<InstrumentDescription> descriptions) {
  TrackSetSpec spec;
  for (auto& d : descriptions) {
    auto track = instrument_factory::track(std::move(d));
    EXPECT_TRUE(track) << track.error().text();
    spec.tracks.push_back(std::move(*track));
  }
  spec.master_gain = 1.0f;
  return SynthEngine::ordinary(spec, kRate);
}

// Applies the commands, then renders `frames` in engine blocks of 256,
// checking every call stays off the heap and off locks.
std::vector<float> play(SynthEngine& engine, std::vector<EngineCommand> commands, std::size_t frames) {
  for (const auto& c : commands) engine.apply_command(c);
  std::vector<float> out(frames, 0.0f), right(frames, 0.0f);
  // The counter starts after the commands are applied and the two output vectors are allocated, so
  // what it measures is the run of render_block calls below.
  corvina::testing::AudioPathCounter counter;
  for (std::size_t done = 0; done < frames; done += 256) {
    // The last block takes what is left: 3000 frames make eleven blocks of 256 and one of 184.
    // Each block lands in its own slice, so the left channel comes back as one unbroken signal.
    const std::size_t n = std::min<std::size_t>(256, frames - done);
    engine.render_block(std::span<float>(out).subspan(done, n), std::span<float>(right).subspan(done, n), {});
  }
  EXPECT_TRUE(counter.clean()) << counter.describe();
  return out;
}

EngineCommand note_on(std::uint8_t track, std::uint8_t key, float velocity) {
  return EngineCommand::track_event(track, TrackEvent::note_on(key, 0.0f, velocity));
}

// Two routes to one sine: a single partial, and four operators that are all carriers, summed and
// scaled by a quarter. Both must agree in level and pitch once the attack and decay, which fall in
// the dropped first half second, are over.
TEST(InstrumentsThroughTheEngine, OnePartialAdditiveAndAlgorithmFiveFmGiveTheSameSteadySine) {
  AdditiveDescription additive;
  additive.settings.partials = 1;
  FmDescription fm;
  fm.settings.algorithm = 5;
  for (const InstrumentDescription& d : {InstrumentDescription{additive}, InstrumentDescription{fm}}) {
    SynthEngine engine = engine_of({d});
    auto out = play(engine, {note_on(0, 69, 0.8f)}, 48000);
    std::vector<float> tail(out.begin() + 24000, out.end());
    // Sustain 0.7 × velocity² 0.64 at unit gains; below the clipper's knee.
    EXPECT_NEAR(test_render::peak(tail), 0.448f, 0.002f) << instrument_kind(d);
    EXPECT_NEAR(test_render::dft_peak(tail, kRate, 430.0, 450.0, 0.25), 440.0, 0.5) << instrument_kind(d);
  }
}

TEST(InstrumentsThroughTheEngine, TwoResetsThenTheSameNotesRenderBitIdentically) {
  FmDescription fm;
  fm.settings.algorithm = 2;
  fm.settings.feedback = 0.4f;
  AdditiveDescription additive;
  additive.settings.partials = 12;
  SynthEngine engine = engine_of({PianoDescription{}, fm, additive});
  auto run = [&] {
    // The second run finds key 67 still down from the first, since it never got a note-off, and
    // must nevertheless start exactly as the first one did.
    for (auto& track : engine.tracks()) track.instrument->reset();
    std::vector<float> out;
    for (std::uint8_t track = 0; track < 3; ++track) {
      auto a = play(engine, {note_on(track, 60, 0.9f), note_on(track, 67, 0.6f)}, 3000);
      auto b = play(engine, {EngineCommand::track_event(track, TrackEvent::note_off(60))}, 3000);
      out.insert(out.end(), a.begin(), a.end());
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  };
  const auto first = run();
  const auto second = run();
  // Exact equality and no tolerance: a phase or envelope that survives the reset changes the
  // samples. The peak check after it rules out two equally silent runs.
  EXPECT_EQ(first, second);
  EXPECT_GT(test_render::peak(first), 0.05f);
}

TEST(InstrumentsThroughTheEngine, FourPatchTracksPlayAndFallSilent) {
  PianoDescription studio{PianoSource::modal(), 48, PianoSettings::studio_grand()};
  PianoDescription felt{PianoSource::modal(), 48, PianoSettings::felt_room()};
  SynthEngine engine = engine_of({studio, felt, FmDescription{32, FmSettings::classic_ep()},
                                  AdditiveDescription{AdditiveSettings::glass_piano(), 24}});
  for (std::uint8_t track = 0; track < 4; ++track) {
    // The order matters: the pedal goes down before the note-off, so key 60 sounds on after its
    // key is up.
    auto out = play(engine,
                    {note_on(track, 60, 0.8f), note_on(track, 64, 0.8f),
                     EngineCommand::track_event(track, TrackEvent::sustain(true)),
                     EngineCommand::track_event(track, TrackEvent::note_off(60))},
                    4800);
    EXPECT_GT(test_render::peak(out), 0.01f) << int(track);
    EXPECT_TRUE(engine.tracks()[track].instrument->key_sounding(60)) << "the pedal holds key 60 on " << int(track);
    // Key 64 is still down and the pedal still pressed, yet the silence event must bring the track
    // to idle within 512 frames, about 10.7 ms. It also keeps this track out of the next one's
    // peak check, since play returns the whole mix.
    play(engine, {EngineCommand::track_event(track, TrackEvent::silence())}, 512);
    EXPECT_TRUE(engine.tracks()[track].instrument->is_idle()) << int(track);
  }
}

SharedPreparedSample sine_sample(double hz, std::uint32_t rate, std::size_t frames) {
  std::vector<float> wave(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    wave[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return *PreparedSample::from_stereo(wave, wave, rate);
}

struct ModelCase {
  const char* name;
  InstrumentDescription description;
  double tolerance_hz;
};

std::vector<ModelCase> model_cases() {
  SubtractiveDescription subtractive;
  subtractive.settings.osc1_shape = 0;  // two sines: the filter leaves the fundamental alone
  subtractive.settings.osc2_shape = 0;
  GuitarStringDescription string;
  string.settings.string_key = 57;  // key 69 is fret 12
  // A 44.1 kHz recording of A4 with its root key 69: the sampler's step does the rest.
  SamplerDescription sampler{sine_sample(440.0, 44100, 88200), 0, {}};
  // At 48 kHz the recording must advance 44100 / 48000 = 0.91875 samples per frame to stay at 440
  // Hz. A step of 1 would sound near 479 Hz, outside the range searched below. Its two seconds
  // outlast the half second rendered.
  sampler.settings.root_key = 69;
  return {{"subtractive", subtractive, 0.5}, {"pluck", PluckDescription{}, 0.5}, {"guitar", GuitarDescription{}, 0.5},
          {"sampler", sampler, 0.5}, {"guitar_string", string, 0.5}};
}

TEST(InstrumentsThroughTheEngine, EveryModelPlaysKey69At440HzOffTheHeapAndOffLocks) {
  for (const auto& c : model_cases()) {
    SynthEngine engine = engine_of({c.description});
    const auto out = play(engine, {note_on(0, 69, 0.8f)}, 24000);
    // Frames 2400 to 12000, from 50 ms to 250 ms: past the onset, but early enough that plucked
    // notes have not died away.
    const std::vector<float> window(out.begin() + 2400, out.begin() + 2400 + 9600);
    EXPECT_GT(test_render::peak(window), 0.01f) << c.name;
    EXPECT_NEAR(test_render::dft_peak(window, kRate, 420.0, 460.0, 0.05), 440.0, c.tolerance_hz) << c.name;
    // Release, pedal, silence: all of it on the audio path too.
    play(engine,
         {EngineCommand::track_event(0, TrackEvent::sustain(true)), EngineCommand::track_event(0, TrackEvent::note_off(69)),
          EngineCommand::track_event(0, TrackEvent::sustain(false)), note_on(0, 64, 0.5f)},
         2048);
    play(engine, {EngineCommand::track_event(0, TrackEvent::silence())}, 1024);
    EXPECT_TRUE(engine.tracks()[0].instrument->is_idle()) << c.name;
  }
}

TEST(InstrumentsThroughTheEngine, EveryModelRendersTheSameAfterReset) {
  for (const auto& c : model_cases()) {
    SynthEngine engine = engine_of({c.description});
    // Both runs share one engine; with a fresh engine for the second, the test would pass even if
    // reset did nothing.
    auto run = [&] {
      engine.tracks()[0].instrument->reset();
      auto a = play(engine, {note_on(0, 64, 0.9f), note_on(0, 67, 0.6f)}, 3000);
      auto b = play(engine, {EngineCommand::track_event(0, TrackEvent::note_off(64))}, 3000);
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    const auto first = run();
    EXPECT_EQ(first, run()) << c.name;
    EXPECT_GT(test_render::peak(first), 0.01f) << c.name;
  }
}

// The two synthesized patches decay to a sustain of 0: a held note ends by
// itself once it is silent, and no envelope level on the way is subnormal.
TEST(InstrumentsThroughTheEngine, HeldSynthesizedPatchNotesEndOnceSilent) {
  // Both instruments are built directly, with no engine or pedal wrapper around them, so the test
  // can reach their voices. A single note in a fresh instrument is looked for in voice 0.
  FmInstrument ep(32, FmSettings::classic_ep(), kRate);
  AdditiveInstrument glass(24, AdditiveSettings::glass_piano(), kRate);
  struct Case {
    const char* name;
    Instrument& instrument;
    // An FM voice has several envelopes and an additive voice has one, so each case brings its own
    // reader and the loop below stays common.
    std::function<std::vector<float>()> levels;
    double decay_s;  // the longest carrier decay
  } cases[] = {
      {"classic-ep", ep,
       [&] {
         std::vector<float> v;
         for (const auto& e : ep.pool().voice(0).envelopes()) v.push_back(e.level);
         return v;
       },
       1.8},
      {"glass-piano", glass, [&] { return std::vector<float>{glass.pool().voice(0).envelope().level}; }, 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.instrument.note_on(60, 0.0f, 0.8f);
    std::vector<float> left(64), right(64);
    std::size_t frames = 0;
    float loudest = 0.0f;
    // The cap of 20 seconds, 960000 frames, turns a note that never ends into a failed idle check
    // instead of an endless loop.
    while (!c.instrument.is_idle() && frames < 20 * 48000) {
      std::fill(left.begin(), left.end(), 0.0f);
      c.instrument.render(left, right);
      frames += left.size();
      loudest = std::max(loudest, test_render::peak(left));
      for (float level : c.levels()) ASSERT_NE(std::fpclassify(level), FP_SUBNORMAL) << "frame " << frames;
    }
    EXPECT_GT(loudest, 0.05f);
    EXPECT_TRUE(c.instrument.is_idle()) << "the key is down, but the note has ended";
    // The margin is 0.1 s beyond the decay: about 91200 frames for the first case and 148800 for
    // the second, counted in steps of 64.
    EXPECT_LT(frames, static_cast<std::size_t>((c.decay_s + 0.1) * 48000.0));
  }
}

TEST(InstrumentsThroughTheEngine, UnbuiltKindsAreRefusedBeforeTheEngineIsBuilt) {
  auto track = instrument_factory::track(ModularDescription{});
  ASSERT_FALSE(track);
  EXPECT_EQ(track.error().text(), "the modular instrument is not available in this build");
  auto streamed = instrument_factory::track(PianoDescription{PianoSource::from_streamed(nullptr), 48, {}});
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().text(), "the streamed piano instrument is not available in this build");
}

}  // namespace
}  // namespace corvina::synth
