// Every steal and every re-strike fades, whatever plays: what the notes that
// take a sounding voice change in the engine's output clicks no more than
// twice the same keys struck at full velocity on a silent engine. The change
// is the output less that of the same play without those notes; its click
// is read twice, high-passed at 4 kHz and as its largest second difference
// (a level step shows in the one, a corner in the other), each against the
// same reading of the fresh attack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "instruments_render_helpers.hpp"
#include "streamed_fixture.hpp"
#include "synth/engine/engine.hpp"
#include "synth/engine/factory.hpp"
#include "synth/instruments/models/additive.hpp"
#include "synth/instruments/models/fm.hpp"
#include "synth/instruments/models/sampler.hpp"
#include "synth/instruments/piano/piano_instrument.hpp"

namespace corvina::synth {
namespace {

using testing::AssetSpec;
using testing::clean_tone;
using testing::FixtureDir;
using testing::write_ogg;

constexpr float kRate = 48000.0f;
// No partial of the fixture tones above this: the high-pass hears the click,
// not the tone, even with the tone played a few semitones up.
constexpr double kHighestPartialHz = 1200.0;

SharedPreparedSample prepared(const std::vector<std::vector<float>>& tone) {
  return *PreparedSample::from_stereo(tone[0], tone[1], 48000);
}

// A fourth-order Butterworth high-pass at 4 kHz (two second-order
// sections): where a click is heard above a piano's own tone, steep enough
// that the tone a steal takes away does not leak into the reading.
std::vector<float> high_passed(std::vector<float> x) {
  const double k = std::tan(std::numbers::pi * 4000.0 / 48000.0);
  for (const double q : {0.54119610, 1.30656296}) {
    const double norm = 1.0 / (1.0 + k / q + k * k);
    const double b0 = norm, b1 = -2.0 * norm, b2 = norm;
    const double a1 = 2.0 * (k * k - 1.0) * norm, a2 = (1.0 - k / q + k * k) * norm;
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    for (float& v : x) {
      const double out = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = out;
      v = static_cast<float>(out);
    }
  }
  return x;
}

struct Click {
  float high_passed = 0.0f;
  float second_difference = 0.0f;
};

Click click_of(const std::vector<float>& v, std::size_t from) {
  return {test_render::peak(high_passed(v), from), test_render::largest_second_difference(v, from, v.size())};
}

struct Note {
  std::size_t at;  // frames after the start of its part
  std::uint8_t key;
  float velocity;
  float cents = 0.0f;
};

// What is played before the new notes, and the new notes, for a gap of
// `before` frames: the new notes start `before` frames after the last note
// played before them.
struct Timeline {
  std::vector<Note> played;
  std::vector<Note> next;
};
using Scenario = std::function<Timeline(std::size_t before)>;

std::vector<Note> at_once(const std::vector<std::uint8_t>& keys, float velocity, std::size_t apart = 0) {
  std::vector<Note> notes;
  for (std::size_t i = 0; i < keys.size(); ++i) notes.push_back({i * apart, keys[i], velocity});
  return notes;
}

const std::vector<std::uint8_t> kFourKeys = {57, 60, 64, 67};
const std::vector<std::uint8_t> kEightKeys = {48, 52, 55, 59, 62, 65, 69, 72};
constexpr float kLoud = 1.0f;
constexpr float kSoft = 0.25f;

// A loud key, then soft re-strikes of it every `before` frames; the new
// note is re-strike `n`.
Scenario soft_restrike(std::size_t n) {
  return [n](std::size_t before) {
    Timeline t;
    t.played.push_back({0, 60, kLoud});
    for (std::size_t i = 1; i < n; ++i) t.played.push_back({i * before, 60, kSoft});
    t.next = {{0, 60, kSoft}};
    return t;
  };
}

struct Setting {
  const char* name;
  Scenario scenario;
  std::uint64_t voices;
  bool pedal = false;
};

std::vector<Setting> settings() {
  return {
      {"a steal of the oldest of four voices", [](std::size_t) { return Timeline{at_once(kFourKeys, kLoud), {{0, 71, kLoud}}}; }, 4},
      {"more notes at once than the pool holds",
       [](std::size_t) { return Timeline{at_once(kFourKeys, kLoud), at_once(kEightKeys, kLoud)}; }, 4},
      {"notes 0.5 ms apart over a full pool",
       [](std::size_t) { return Timeline{at_once(kFourKeys, kLoud), at_once(kEightKeys, kLoud, 24)}; }, 4},
      {"a voice taken again 1 ms into its fade, keys far apart",
       [](std::size_t) { return Timeline{{{0, 60, kLoud}}, {{0, 81, kLoud}, {48, 38, kLoud}}}; }, 1},
      {"a soft note after a loud one on the same voice",
       [](std::size_t) { return Timeline{{{0, 60, kLoud}}, {{0, 64, kSoft}}}; }, 1},
      {"the same key softer on the same voice", [](std::size_t) { return Timeline{{{0, 60, kLoud}}, {{0, 60, kSoft}}}; },
       1},
      {"the first soft re-strike under the pedal", soft_restrike(1), 4, true},
      {"the fifth soft re-strike under the pedal", soft_restrike(5), 4, true},
  };
}

// One instrument as the program's patches build it (or as a test builds the
// other sources), with `voices` voices.
struct Patch {
  const char* name;
  std::function<InstrumentDescription(std::uint64_t voices)> describe;
  bool streams = false;
};

// Before a render of n frames: waits until every streamed voice that reads
// its tail in those frames has the records it needs, so that no frame is an
// underrun (its silence would click too, and the plays would differ).
void pace(SynthEngine& engine, std::size_t n) {
  const auto* piano = dynamic_cast<const PianoInstrument*>(engine.tracks()[0].instrument.get());
  if (!piano || !piano->streaming_runtime()) return;
  const PianoStreamingRuntime& runtime = *piano->streaming_runtime();
  for (const auto& pool_voice : piano->pool().voices()) {
    const auto& voice = std::get<StreamedPianoVoice>(pool_voice.kind());
    if (!voice.sounding() || !voice.requested()) continue;
    if (voice.position() + static_cast<double>(n) * voice.increment() + 2.0 < 12001.0) continue;
    const TailRing& tail = runtime.tail_ring(voice.endpoint().slot());
    const auto needed = static_cast<std::uint64_t>(static_cast<double>(n) * voice.increment()) + 3;
    ASSERT_TRUE(testing::eventually([&] { return tail.size() + voice.endpoint().batched() >= needed; }));
  }
}

SynthEngine engine_of(InstrumentDescription description) {
  auto track = instrument_factory::track(std::move(description));
  EXPECT_TRUE(track) << track.error().text();
  TrackSetSpec spec;
  spec.tracks.push_back(std::move(*track));
  // Below the soft clipper's knee, so that the output adds as the voices do.
  spec.master_gain = 0.25f;
  return SynthEngine::ordinary(spec, kRate);
}

EngineCommand note_on(const Note& n) {
  return EngineCommand::track_event(0, TrackEvent::note_on(n.key, n.cents, n.velocity));
}

// The engine's left output over `frames` frames of `notes` (absolute
// frames), in calls of `block` frames; every call off the heap and off locks.
std::vector<float> play(const InstrumentDescription& description, bool pedal, std::vector<Note> notes,
                        std::size_t frames, std::size_t block) {
  SynthEngine engine = engine_of(description);
  std::stable_sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) { return a.at < b.at; });
  std::vector<ScheduledEvent> events;
  if (pedal) events.push_back({EngineCommand::track_event(0, TrackEvent::sustain(true)), 0});
  for (const Note& n : notes) events.push_back({note_on(n), n.at});
  std::vector<float> left(frames, 0.0f), right(frames, 0.0f);
  std::vector<ScheduledEvent> due;
  due.reserve(events.size());
  std::size_t next = 0;
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(block, frames - done);
    due.clear();
    for (; next < events.size() && events[next].offset < done + n; ++next)
      due.push_back({events[next].command, events[next].offset - done});
    pace(engine, n);
    corvina::testing::AudioPathCounter counter;
    engine.render_block(std::span<float>(left).subspan(done, n), std::span<float>(right).subspan(done, n), due);
    EXPECT_TRUE(counter.clean()) << counter.describe();
    done += n;
  }
  return left;
}

struct Worst {
  Click click;
  Click fresh;  // the new notes struck at full velocity on a silent engine
  std::size_t before_high_passed = 0;
  std::size_t before_second_difference = 0;
};

// The new notes of `scenario` after gaps of `shortest` to `longest` frames,
// half as long again each time; each change against the same keys struck
// at full velocity on a silent engine.
Worst worst_click(const InstrumentDescription& description, const Setting& s, std::size_t shortest,
                  std::size_t longest, std::size_t block) {
  Worst worst;
  for (std::size_t before = shortest; before < longest; before = std::max(before * 3 / 2, before + 1)) {
    const Timeline t = s.scenario(before);
    std::size_t last = 0;
    for (const Note& n : t.played) last = std::max(last, n.at);
    const std::size_t event = last + before;
    std::size_t span = 0;
    for (const Note& n : t.next) span = std::max(span, n.at);
    const std::size_t frames = event + span + test_render::kClickWindow;
    std::vector<Note> with = t.played;
    for (Note n : t.next) {
      n.at += event;
      with.push_back(n);
    }
    std::vector<float> change = play(description, s.pedal, with, frames, block);
    const std::vector<float> without = play(description, s.pedal, t.played, frames, block);
    for (std::size_t i = 0; i < frames; ++i) change[i] -= without[i];
    const Click c = click_of(change, event - 8);
    if (c.high_passed > worst.click.high_passed) {
      worst.click.high_passed = c.high_passed;
      worst.before_high_passed = before;
    }
    if (c.second_difference > worst.click.second_difference) {
      worst.click.second_difference = c.second_difference;
      worst.before_second_difference = before;
    }
    if (worst.fresh.high_passed == 0.0f) {
      std::vector<Note> fresh = t.next;
      for (Note& n : fresh) {
        n.at += 8;
        n.velocity = 1.0f;
      }
      worst.fresh = click_of(play(description, s.pedal, fresh, 8 + span + test_render::kClickWindow, block), 0);
    }
  }
  return worst;
}

void expect_within_twice(const Worst& w, const std::string& what) {
  ASSERT_GT(w.fresh.high_passed, 0.0f) << what;
  ASSERT_GT(w.fresh.second_difference, 0.0f) << what;
  EXPECT_LE(w.click.high_passed, 2.0f * w.fresh.high_passed)
      << what << ": " << w.click.high_passed / w.fresh.high_passed << " x a fresh attack (4 kHz high-pass) after "
      << w.before_high_passed << " frames";
  EXPECT_LE(w.click.second_difference, 2.0f * w.fresh.second_difference)
      << what << ": " << w.click.second_difference / w.fresh.second_difference
      << " x a fresh attack (second difference) after " << w.before_second_difference << " frames";
}

class StealClicks : public ::testing::Test {
 protected:
  // Longer than the longest play: a stream that ends would end its note.
  static constexpr std::uint64_t kToneFrames = 3 * 48000;
  static void SetUpTestSuite() {
    dir = new FixtureDir("steal-clicks");
    for (int i = 0; i < 8; ++i) {
      tones.push_back(clean_tone(kToneFrames, 110.0 * (i + 2), kHighestPartialHz));
      write_ogg(*dir / ("clean" + std::to_string(i) + ".ogg"), tones.back(), 48000);
    }
    // Long enough to sound for 30 ms at 256 times its own speed.
    write_ogg(*dir / "long.ogg", clean_tone(8 * 48000, 220.0, kHighestPartialHz), 48000);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
    tones.clear();
  }
  static std::shared_ptr<const StreamedPianoBank> bank(std::vector<StreamedLayer> layers) {
    std::vector<AssetSpec> specs;
    for (int i = 0; i < 8; ++i) specs.push_back({*dir / ("clean" + std::to_string(i) + ".ogg"), 48000, 2, kToneFrames});
    return std::make_shared<const StreamedPianoBank>(testing::make_bank(specs, {}, std::nullopt, std::move(layers)));
  }
  static inline FixtureDir* dir = nullptr;
  static inline std::vector<std::vector<std::vector<float>>> tones;
};

TEST_F(StealClicks, EveryStealAndRestrikeFadesInEveryPatch) {
  const auto grand = bank(testing::six_key_layers(8));
  std::vector<ResidentLayer> zones;
  for (const StreamedLayer& l : grand->layers()) {
    zones.push_back({prepared(tones[l.asset]), 0.0f, 1.0f, l.root, l.key_low, l.key_high, 0, 127});
  }
  const auto resident = *ResidentPianoTables::from_zones(std::move(zones));
  SamplerSettings sampler;
  sampler.root_key = 57;
  const SharedPreparedSample sample = prepared(clean_tone(96000, 220.0, kHighestPartialHz));
  const std::vector<Patch> patches = {
      {"studio-grand",
       [&](std::uint64_t v) {
         return PianoDescription{PianoSource::from_streamed(grand), v, PianoSettings::studio_grand()};
       },
       true},
      {"felt-room",
       [&](std::uint64_t v) { return PianoDescription{PianoSource::from_streamed(grand), v, PianoSettings::felt_room()}; },
       true},
      {"classic-ep", [](std::uint64_t v) { return FmDescription{v, FmSettings::classic_ep()}; }},
      {"glass-piano", [](std::uint64_t v) { return AdditiveDescription{AdditiveSettings::glass_piano(), v}; }},
      {"studio-modal",
       [](std::uint64_t v) { return PianoDescription{PianoSource::modal(), v, PianoSettings::studio_grand()}; }},
      {"resident piano",
       [&](std::uint64_t v) {
         return PianoDescription{PianoSource::from_resident(resident), v, PianoSettings::studio_grand()};
       }},
      {"sampler", [&](std::uint64_t v) { return SamplerDescription{sample, v, sampler}; }},
  };
  for (const Patch& instrument : patches) {
    for (const Setting& s : settings()) {
      const std::string what = std::string(instrument.name) + ", " + s.name;
      SCOPED_TRACE(what);
      expect_within_twice(worst_click(instrument.describe(s.voices), s, 48, 24000, 256), what);
    }
  }
}

// A verified bank may route a key far from its sample's pitch: the copy a
// steal keeps still outlasts the fade. Middle C's regions rooted at key 36
// (as a bank that verifies can have them), and key 127 on a sample rooted
// at key 0, which the pitch law holds at 8 octaves up, the most it reads.
TEST_F(StealClicks, TailsAtTheHighestPitchesABankCanPlayFadeOutInFull) {
  std::vector<StreamedLayer> low_roots = testing::six_key_layers(8);
  for (StreamedLayer& l : low_roots) l.root = 36;
  StreamedLayer one;
  one.asset = 0;
  one.root = 0;
  std::vector<AssetSpec> long_spec = {{*dir / "long.ogg", 48000, 2, 8 * 48000}};
  const auto highest = std::make_shared<const StreamedPianoBank>(testing::make_bank(long_spec, {}, std::nullopt, {one}));
  struct Case {
    const char* name;
    std::shared_ptr<const StreamedPianoBank> bank;
    std::uint8_t key;
    std::size_t shortest, longest;  // the gaps; at 8 octaves up the note lasts 1500 frames, past every play
    std::size_t block;              // a tail ring holds what 256 frames read at the lower pitch
  } cases[] = {
      {"middle C rooted at key 36", bank(low_roots), 60, 48, 24000, 256},
      {"key 127 rooted at key 0", highest, 127, 8, 1000, 32},
  };
  for (const Case& c : cases) {
    for (const PianoSettings& settings : {PianoSettings::studio_grand(), PianoSettings::felt_room()}) {
      const std::string what = std::string(c.name) + (settings.tone == PianoSettings::studio_grand().tone
                                                           ? ", studio-grand"
                                                           : ", felt-room");
      SCOPED_TRACE(what);
      const Setting s{"a steal", [&c](std::size_t) { return Timeline{{{0, c.key, kLoud}}, {{0, c.key, kLoud}}}; }, 1};
      const PianoDescription description{PianoSource::from_streamed(c.bank), 1, settings};
      expect_within_twice(worst_click(description, s, c.shortest, c.longest, c.block), what);
    }
  }
}

}  // namespace
}  // namespace corvina::synth
