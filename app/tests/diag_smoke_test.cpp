// The smoke modes' logic over a stand-in piano: what they play when, what
// they measure, and every failure form.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "smoke/smoke.hpp"

namespace corvina::smoke {
namespace {

// One call to the piano, in order of arrival. The key is 0 for the pedal and for silence; the
// value is the velocity of a note-on, and 1 or 0 for the pedal going down or up.
struct Event {
  std::string what;
  int key;
  float value;
  std::uint64_t frame;  // frames rendered before it
};

// A piano that sounds a sine per held (or pedal-held) key.
class FakePiano final : public SmokePiano {
 public:
  struct Config {
    double hz_offset = 0.0;  // added to every key's frequency
    bool silent = false;
    std::uint32_t voice_cap = 128;
    // The default counts as healthy: one worker packet and no error. The tables below fill the
    // seven numbers by position: the first is the worker's packets, the second decodes outside the
    // worker, the fourth underrun frames, the fifth and sixth dropped starts and cancels, the last
    // the code of the last decode error.
    StreamStats stats{1, 0, 0, 0, 0, 0, 0};
  };
  // The log is borrowed, not owned, and must outlive the piano.
  FakePiano(Config config, std::vector<Event>* log) : config_(config), log_(log) {}
  void note_on(std::uint8_t key, float, float velocity) override {
    log_->push_back({"on", key, velocity, frame_});
    held_.insert(key);
    sounding_.insert(key);
  }
  // With the pedal down a released key leaves held_ but stays in sounding_, so it goes on until
  // set_sustain(false) copies held_ over sounding_.
  void note_off(std::uint8_t key) override {
    log_->push_back({"off", key, 0, frame_});
    held_.erase(key);
    if (!pedal_) sounding_.erase(key);
  }
  void set_sustain(bool down) override {
    log_->push_back({"pedal", 0, down ? 1.0f : 0.0f, frame_});
    pedal_ = down;
    if (!down) sounding_ = held_;
  }
  // Adds to the buffers, so the caller has to clear them first. frame_ runs on from call to call,
  // which keeps the sine of a held key free of jumps at block borders.
  void render(std::span<float> left, std::span<float> right) override {
    for (std::size_t i = 0; i < left.size(); ++i, ++frame_) {
      double v = 0.0;
      if (!config_.silent) {
        for (int key : sounding_) {
          // Equal temperament around key 69 at 440 Hz: key 60 gives 440 * 2^(-9/12), about 261.63
          // Hz.
          const double hz = 440.0 * std::exp2((key - 69) / 12.0) + config_.hz_offset;
          v += 0.1 * std::sin(2.0 * M_PI * hz * static_cast<double>(frame_) / 48000.0);
        }
      }
      left[i] += static_cast<float>(v);
      right[i] += static_cast<float>(v);
    }
  }
  void silence_all() override {
    log_->push_back({"silence", 0, 0, frame_});
    sounding_.clear();
  }
  // The cap lowers only the reported count, not the sound, so a row can fail on voices alone.
  std::uint32_t active_voice_count() const override {
    return std::min<std::uint32_t>(static_cast<std::uint32_t>(sounding_.size()), config_.voice_cap);
  }
  StreamStats stats() const override { return config_.stats; }

 private:
  Config config_;
  std::vector<Event>* log_;
  std::set<int> held_, sounding_;
  bool pedal_ = false;
  std::uint64_t frame_ = 0;
};

// Both smoke modes go through these checks, so each must ask for 48 voices, 48 kHz and a tone of
// 650 Hz. The sine in render() is computed for 48000 frames a second, so another rate would shift
// the pitch.
PianoFactory fake_factory(FakePiano::Config config, std::vector<Event>* log) {
  return [config, log](const app::StreamedBank&, std::uint32_t polyphony, const ToneSettings& tone,
                       std::uint32_t rate) -> std::expected<std::unique_ptr<SmokePiano>, std::string> {
    EXPECT_EQ(polyphony, 48u);
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(tone.frequency_hz, 650.0f);
    return std::make_unique<FakePiano>(config, log);
  };
}

// Builds an outcome that is ready, over a bank with a single resident prefix. The default of 12001
// frames puts the tail probe at 12001 + 1024 = 13025, which the healthy run checks.
app::BankOutcome outcome_with(std::vector<app::SustainRegionView> regions, std::uint64_t prefix_frames = 12001) {
  auto bank = std::make_shared<app::StreamedBank>();
  bank->sustain_regions = std::move(regions);
  bank->prefix_frames = {prefix_frames};
  return app::BankOutcome{app::PianoSource{app::PianoSource::Kind::Streamed, bank}, "label",
                          app::BankReady{app::ExternalManifestSource{"/r", "/r/m"}}};
}

// Root 60, keys 59 to 61, velocities 96 to 103, tuned by -6 cents: it covers the test's note 60 at
// velocity 99.
const app::SustainRegionView kMiddleC{0, -6.0f, 60, 59, 61, 96, 103};

void no_wait(std::chrono::milliseconds) {}

TEST(SmokeAudio, HealthyRunAndWhatItPlays) {
  std::vector<Event> log;
  bool healthy = false;
  // The first region takes all velocities but only keys 47 to 49, so it must be passed over for
  // note 60.
  const auto report = audio_smoke_report(outcome_with({{0, 0.0f, 48, 47, 49, 0, 127}, kMiddleC}),
                                         fake_factory({}, &log), &no_wait, healthy);
  EXPECT_TRUE(healthy) << report.dump(2);
  EXPECT_EQ(report["schema"], "corvina.audio-smoke.v1");
  EXPECT_EQ(report["healthy"], true);
  EXPECT_EQ(report["sourceReady"], true);
  const auto& s = report["smoke"];
  EXPECT_EQ(s["note"], 60);
  EXPECT_EQ(s["velocity"], 99);
  EXPECT_EQ(s["rootPitch"], 60);
  EXPECT_EQ(s["layerTuneCents"], -6.0);
  // The distance from root to note counts 100 cents per key, and the tune is added: (60 - 60) *
  // 100 - 6 = -6. Root 59 with tune 0 in FailureForms gives 100.
  EXPECT_EQ(s["pitchOffsetCents"], -6.0);
  EXPECT_EQ(s["attackFrames"], 12001);
  EXPECT_EQ(s["tailProbeFrame"], 13025);
  // Whole blocks of 256 are rendered until at least 60000 frames are reached: 235 * 256 = 60160.
  EXPECT_EQ(s["mainRenderedFrames"], 60160);
  EXPECT_EQ(s["releaseRenderedFrames"], 24000);
  EXPECT_EQ(s["estimatedPitch"]["note"], "C4");
  EXPECT_NEAR(s["estimatedPitch"]["frequencyHz"].get<double>(), 261.6256, 1.0);
  EXPECT_EQ(s["estimatedPitch"]["expectedFrequencyHz"], 261.62554931640625);
  EXPECT_GT(s["prefixAbsoluteEnergy"].get<double>(), 1.0);
  EXPECT_GT(s["streamedTailAbsoluteEnergy"].get<double>(), 1.0);
  EXPECT_GT(s["releaseAbsoluteEnergy"].get<double>(), 0.1);
  EXPECT_EQ(s["lastDecodeError"], "None");
  EXPECT_EQ(s["workerDecodePackets"], 1);

  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].what, "on");
  EXPECT_EQ(log[0].key, 60);
  EXPECT_EQ(log[0].value, 99.0f / 127.0f);
  EXPECT_EQ(log[1].what, "pedal");
  EXPECT_EQ(log[1].value, 1.0f);
  EXPECT_EQ(log[2].what, "off");
  // The key is let go with the pedal down, so it goes on sounding for 20 blocks, 5120 frames,
  // until the pedal comes up.
  EXPECT_EQ(log[2].frame, 60160u);
  EXPECT_EQ(log[3].what, "pedal");
  EXPECT_EQ(log[3].value, 0.0f);
  EXPECT_EQ(log[3].frame, 60160u + 20u * 256u);
  EXPECT_EQ(log[4].what, "silence");
  // 24000 release frames are 93 whole blocks and 192 frames more; silence comes after the whole
  // ones.
  EXPECT_EQ(log[4].frame, 60160u + 93u * 256u);
}

TEST(SmokeAudio, UnhealthyRuns) {
  // At 5.1 Hz off the pitch is about 266.7 Hz, still nearest to C4, so the note name is right and
  // only the tolerance of 5 Hz fails the run. In silence no pitch is found and estimatedPitch is
  // null.
  struct Case {
    const char* name;
    FakePiano::Config config;
    bool pitch_found;
  } cases[] = {
      {"a dropped cancel", {0.0, false, 128, {1, 0, 0, 0, 0, 1, 0}}, true},
      {"an underrun frame", {0.0, false, 128, {1, 0, 0, 1, 0, 0, 6}}, true},
      {"no worker packets", {0.0, false, 128, {0, 0, 0, 0, 0, 0, 0}}, true},
      {"a decode outside the worker", {0.0, false, 128, {1, 1, 0, 0, 0, 0, 0}}, true},
      {"C4 but 5 Hz off", {5.1, false, 128, {1, 0, 0, 0, 0, 0, 0}}, true},
      {"silence", {0.0, true, 128, {1, 0, 0, 0, 0, 0, 0}}, false},
  };
  for (const auto& c : cases) {
    std::vector<Event> log;
    bool healthy = true;
    const auto report = audio_smoke_report(outcome_with({kMiddleC}), fake_factory(c.config, &log), &no_wait, healthy);
    EXPECT_FALSE(healthy) << c.name;
    EXPECT_EQ(report["healthy"], false) << c.name;
    EXPECT_EQ(report["smoke"]["estimatedPitch"].is_null(), !c.pitch_found) << c.name;
  }
  std::vector<Event> log;
  bool healthy = true;
  const auto report = audio_smoke_report(outcome_with({kMiddleC}), fake_factory({0.0, false, 128, {1, 0, 0, 0, 0, 0, 6}}, &log),
                                         &no_wait, healthy);
  EXPECT_TRUE(healthy) << "the last decode error is reported, not checked";
  EXPECT_EQ(report["smoke"]["lastDecodeError"], "Truncated");
}

TEST(SmokeAudio, FailureForms) {
  using json = app::DiagnosticReport;
  const app::BankOutcome fallback{app::PianoSource{}, "velmora modal piano fallback",
                                  app::BankDegraded{"not installed", app::BuiltInSource{}}};
  // The prefix rows sit on the limit: 58976 + 1024 = 60000 leaves no frame of the main part for
  // the probe, while 58975 passes this check and gets as far as building the piano. A null factory
  // marks a row that must fail before that; the loop puts `never` in its place.
  struct Case {
    const char* name;
    app::BankOutcome outcome;
    PianoFactory factory;
    json smoke;
    bool source_ready;
  } cases[] = {
      {"no streamed bank", fallback, nullptr, {{"error", "the formal streamed Salamander bank is not ready"}}, false},
      {"no layer at velocity 99", outcome_with({{0, -6.0f, 60, 59, 61, 100, 127}}), nullptr,
       {{"error", "no C4 layer covers the default velocity 99"}}, true},
      {"tune 0", outcome_with({{0, 0.0f, 60, 59, 61, 0, 127}}), nullptr,
       {{"error", "C4 sample mapping does not preserve the recorded middle-C pitch"}, {"note", 60}, {"rootPitch", 60},
        {"layerTuneCents", 0.0}, {"pitchOffsetCents", 0.0}},
       true},
      {"root 59", outcome_with({{0, 0.0f, 59, 58, 61, 0, 127}}), nullptr,
       {{"error", "C4 sample mapping does not preserve the recorded middle-C pitch"}, {"note", 60}, {"rootPitch", 59},
        {"layerTuneCents", 0.0}, {"pitchOffsetCents", 100.0}},
       true},
      {"prefix too long", outcome_with({kMiddleC}, 58976), nullptr,
       {{"error", "resident attack prefix leaves no streamed-tail probe window"}, {"attackFrames", 58976}, {"mainRenderFrames", 60000}},
       true},
      {"piano not built", outcome_with({kMiddleC}, 58975),
       [](const app::StreamedBank&, std::uint32_t, const ToneSettings&, std::uint32_t)
           -> std::expected<std::unique_ptr<SmokePiano>, std::string> { return std::unexpected(std::string("boom")); },
       {{"error", "cannot construct streamed piano: boom"}}, true},
  };
  for (const auto& c : cases) {
    bool healthy = true;
    PianoFactory never = [](const app::StreamedBank&, std::uint32_t, const ToneSettings&, std::uint32_t)
        -> std::expected<std::unique_ptr<SmokePiano>, std::string> {
      ADD_FAILURE() << "the piano is not built for this form";
      return std::unexpected(std::string("x"));
    };
    const auto report = audio_smoke_report(c.outcome, c.factory ? c.factory : never, &no_wait, healthy);
    EXPECT_FALSE(healthy) << c.name;
    EXPECT_EQ(report, (json{{"schema", "corvina.audio-smoke.v1"}, {"healthy", false}, {"sourceReady", c.source_ready},
                            {"smoke", c.smoke}}))
        << c.name;
  }
}

TEST(SmokePolyphony, HealthyRunAndItsSchedule) {
  std::vector<Event> log;
  bool healthy = false;
  const auto report = polyphony_smoke_report(outcome_with({kMiddleC}), fake_factory({}, &log), &no_wait, healthy);
  EXPECT_TRUE(healthy) << report.dump(2);
  const auto& s = report["smoke"];
  EXPECT_EQ(s["notes"], 24);
  EXPECT_EQ(s["renderedBlocks"], 390);
  EXPECT_EQ(s["renderedFrames"], 99840);
  EXPECT_EQ(s["pedalUpBlock"], 260);
  EXPECT_EQ(s["maxActiveVoices"], 24);
  EXPECT_GT(s["absoluteEnergy"].get<double>(), 10.0);
  EXPECT_GT(s["postPrefixEnergy"].get<double>(), 1.0);

  const int chord[24] = {36, 40, 43, 48, 52, 55, 60, 64, 67, 72, 76, 79, 84, 86, 88, 89, 91, 93, 95, 96, 98, 100, 103, 106};
  // Pedal down, 24 note-ons, 24 note-offs, pedal up, silence: 51 events. The last note-on is in
  // block 33 and the first note-off in block 120, so the groups do not mix and fixed indices work.
  ASSERT_EQ(log.size(), 1u + 24u + 24u + 1u + 1u);
  EXPECT_EQ(log[0].what, "pedal");
  for (int i = 0; i < 24; ++i) {
    const Event& on = log[1 + i];
    EXPECT_EQ(on.what, "on");
    EXPECT_EQ(on.key, chord[i]);
    // The first eight notes start together, the rest one by one every second block: i = 8 in block
    // 3, i = 23 in block 33.
    const std::uint64_t block = i < 8 ? 0 : 3 + 2 * (i - 8);
    EXPECT_EQ(on.frame, block * 256) << i;
    const float velocity = i < 8 ? 0.48f + static_cast<float>(i) * 0.055f : 0.55f + static_cast<float>((i - 8) % 8) * 0.055f;
    EXPECT_EQ(on.value, velocity) << i;
    const Event& off = log[25 + i];
    EXPECT_EQ(off.what, "off");
    EXPECT_EQ(off.key, chord[i]);
    // The releases run from block 120 to 166, but the pedal holds the notes until block 260.
    EXPECT_EQ(off.frame, (120u + 2u * static_cast<std::uint64_t>(i)) * 256u);
  }
  EXPECT_EQ(log[49].what, "pedal");
  EXPECT_EQ(log[49].frame, 260u * 256u);
  EXPECT_EQ(log[50].what, "silence");
  EXPECT_EQ(log[50].frame, 99840u);
}

TEST(SmokePolyphony, UnhealthyRunsAndFailureForms) {
  // A cap of 23 is one below the 24 notes of the chord, so that run fails although all of them
  // sound.
  struct Case {
    const char* name;
    FakePiano::Config config;
  } cases[] = {
      {"at most 23 voices", {0.0, false, 23, {1, 0, 0, 0, 0, 0, 0}}},
      {"one underrun frame", {0.0, false, 128, {1, 0, 0, 1, 0, 0, 0}}},
      {"a dropped start", {0.0, false, 128, {1, 0, 0, 0, 1, 0, 0}}},
      {"silence", {0.0, true, 128, {1, 0, 0, 0, 0, 0, 0}}},
  };
  for (const auto& c : cases) {
    std::vector<Event> log;
    bool healthy = true;
    const auto report = polyphony_smoke_report(outcome_with({kMiddleC}), fake_factory(c.config, &log), &no_wait, healthy);
    EXPECT_FALSE(healthy) << c.name;
    EXPECT_EQ(report["healthy"], false) << c.name;
  }
  const app::BankOutcome fallback{app::PianoSource{}, "velmora modal piano fallback",
                                  app::BankInvalid{"/r", "why"}};
  bool healthy = true;
  std::vector<Event> log;
  auto report = polyphony_smoke_report(fallback, fake_factory({}, &log), &no_wait, healthy);
  EXPECT_FALSE(healthy);
  // An empty log shows that nothing was played once the bank was found not ready.
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(report, (app::DiagnosticReport{{"schema", "corvina.polyphony-smoke.v1"}, {"healthy", false}, {"sourceReady", false},
                                           {"smoke", {{"error", "the formal streamed Salamander bank is not ready"}}}}));
  report = polyphony_smoke_report(
      outcome_with({kMiddleC}),
      [](const app::StreamedBank&, std::uint32_t, const ToneSettings&, std::uint32_t)
          -> std::expected<std::unique_ptr<SmokePiano>, std::string> { return std::unexpected(std::string("no worker")); },
      &no_wait, healthy);
  EXPECT_EQ(report["smoke"], (app::DiagnosticReport{{"error", "cannot construct streamed piano: no worker"}}));
}

}  // namespace
}  // namespace corvina::smoke
