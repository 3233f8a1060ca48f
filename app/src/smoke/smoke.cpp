/*
 * Renders the streamed piano block by block without an audio device and judges the sound. Each
 * mode runs bank discovery, builds a piano through the installed factory, plays notes with a short
 * wait after each block, and gathers energy, peak and stream counters into a report. The audio
 * mode follows one middle C through resident prefix, streamed tail and release and measures its
 * pitch; the polyphony mode stacks 24 notes under the pedal. Factory and wait are parameters, so
 * both checks can run with substitutes.
 */
#include "smoke/smoke.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>
#include <vector>

#include "sync/float_rules.hpp"
#include "sync/saturating.hpp"
#include "synth/api/instruments.hpp"
#include "synth/api/streaming.hpp"
#include "tuner/fft.hpp"

namespace corvina::smoke {

const char* decode_error_name(std::uint8_t kind) {
  static const char* names[] = {"None", "Open", "Probe", "Decode", "MetadataMismatch", "Packet", "Truncated"};
  return kind < 7 ? names[kind] : names[0];
}

namespace {

// The smoke modes' view of the streamed piano instrument.
class StreamedPiano final : public SmokePiano {
 public:
  StreamedPiano(std::unique_ptr<synth::PianoInstrument> piano, std::shared_ptr<synth::PianoStreamStats> stats)
      : piano_(std::move(piano)), stats_(std::move(stats)) {}
  void note_on(std::uint8_t key, float offset, float velocity) override { piano_->note_on(key, offset, velocity); }
  void note_off(std::uint8_t key) override { piano_->note_off(key); }
  void set_sustain(bool down) override { piano_->set_sustain(down); }
  void render(std::span<float> left, std::span<float> right) override { piano_->render(left, right); }
  void silence_all() override { piano_->silence_all(); }
  std::uint32_t active_voice_count() const override {
    return sync::sat_cast<std::uint32_t>(piano_->active_voice_count());
  }
  StreamStats stats() const override {
    StreamStats s;
    // Without a stats object the snapshot is all zeros, which stats_healthy turns down because it
    // needs at least one worker packet.
    if (!stats_) return s;
    s.worker_decode_packets = stats_->worker_decode_packets();
    s.non_worker_decode_attempts = stats_->non_worker_decode_attempts();
    s.decode_errors = stats_->decode_errors();
    s.underrun_frames = stats_->underrun_frames();
    s.dropped_starts = stats_->dropped_starts();
    s.dropped_cancels = stats_->dropped_cancels();
    s.last_decode_error = static_cast<std::uint8_t>(stats_->last_decode_error());
    return s;
  }

 private:
  std::unique_ptr<synth::PianoInstrument> piano_;
  std::shared_ptr<synth::PianoStreamStats> stats_;
};

}  // namespace

// The default is built on the first call and handed out by reference, so assigning through it
// replaces the factory for later callers.
PianoFactory& installed_piano_factory() {
  static PianoFactory factory = [](const app::StreamedBank& bank, std::uint32_t polyphony, const ToneSettings& tone,
                                   std::uint32_t sample_rate) -> std::expected<std::unique_ptr<SmokePiano>, std::string> {
    if (!bank.piano) return std::unexpected(std::string("the streamed bank holds no piano"));
    synth::PianoSettings settings{tone.levels[0], tone.levels[1], tone.levels[2], tone.levels[3],
                                  tone.frequency_hz,  tone.offset,    tone.gain};
    auto piano = synth::PianoInstrument::create(polyphony, synth::PianoSource::from_streamed(bank.piano), settings,
                                                static_cast<float>(sample_rate));
    if (!piano) return std::unexpected(piano.error());
    return std::make_unique<StreamedPiano>(std::move(*piano), bank.piano->stats());
  };
  return factory;
}

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 256;
constexpr std::uint32_t kPolyphony = 48;
constexpr const char* kNotReady = "the formal streamed Salamander bank is not ready";

// A ready bank alone isn't enough: it must come from an external manifest. For another source this
// is false, and finish then reports unhealthy however well the piano plays.
bool source_ready(const app::BankOutcome& outcome) {
  const auto* ready = std::get_if<app::BankReady>(&outcome.status);
  return ready && std::holds_alternative<app::ExternalManifestSource>(ready->source);
}

void sleep_for(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

// Sum of |right| + |left| per frame, widened to double, in frame order.
double block_energy(std::span<const float> left, std::span<const float> right) {
  double energy = 0.0;
  for (std::size_t i = 0; i < left.size(); ++i)
    energy += static_cast<double>(std::fabs(right[i])) + static_cast<double>(std::fabs(left[i]));
  return energy;
}

float block_peak(float peak, std::span<const float> left, std::span<const float> right) {
  for (std::size_t i = 0; i < left.size(); ++i) {
    peak = sync::max_num(peak, std::fabs(left[i]));
    peak = sync::max_num(peak, std::fabs(right[i]));
  }
  return peak;
}

void add_stats(app::DiagnosticReport& smoke, const StreamStats& s) {
  smoke["workerDecodePackets"] = s.worker_decode_packets;
  smoke["nonWorkerDecodeAttempts"] = s.non_worker_decode_attempts;
  smoke["decodeErrors"] = s.decode_errors;
  smoke["underrunFrames"] = s.underrun_frames;
  smoke["droppedStarts"] = s.dropped_starts;
  smoke["droppedCancels"] = s.dropped_cancels;
  smoke["lastDecodeError"] = decode_error_name(s.last_decode_error);
}

// The packet count is the one figure that must not be zero: without it, error counters at zero
// could simply mean that nothing was streamed.
bool stats_healthy(const StreamStats& s) {
  return s.worker_decode_packets != 0 && s.decode_errors == 0 && s.non_worker_decode_attempts == 0 &&
         s.underrun_frames == 0 && s.dropped_starts == 0 && s.dropped_cancels == 0;
}

// healthy is set first because the report below copies it, so the caller and the JSON carry the
// same verdict.
app::DiagnosticReport finish(const char* schema, bool ready, bool check, app::DiagnosticReport smoke, bool& healthy) {
  healthy = ready && check;
  return {{"schema", schema}, {"healthy", healthy}, {"sourceReady", ready}, {"smoke", std::move(smoke)}};
}

}  // namespace

app::DiagnosticReport audio_smoke_report(const app::BankOutcome& outcome, const PianoFactory& factory, const Wait& wait,
                                         bool& healthy) {
  constexpr const char* schema = "corvina.audio-smoke.v1";
  const bool ready = source_ready(outcome);
  // Tested apart from ready, since the bank is dereferenced just below. A streamed bank that isn't
  // ready is still played and measured, though the verdict is then unhealthy.
  if (outcome.bank.kind != app::PianoSource::Kind::Streamed || !outcome.bank.streamed)
    return finish(schema, ready, false, {{"error", kNotReady}}, healthy);
  const app::StreamedBank& bank = *outcome.bank.streamed;

  // The first region that holds key 60 and velocity 99 wins, and both ranges include their ends.
  // The pointer refers into bank, which outlives its use here.
  const app::SustainRegionView* region = nullptr;
  for (const auto& r : bank.sustain_regions) {
    if (r.key_low <= 60 && 60 <= r.key_high && r.velocity_low <= 99 && 99 <= r.velocity_high) {
      region = &r;
      break;
    }
  }
  if (!region) return finish(schema, ready, false, {{"error", "no C4 layer covers the default velocity 99"}}, healthy);

  const float offset = static_cast<float>((60 - static_cast<int>(region->root)) * 100) + region->tune;
  // With root 60 the offset is just the tune, which has to be -6 cents. Floats next to 6 lie about
  // 4.8e-7 away, more than the tolerance, so only -6 itself passes; a root of 59 would add 100
  // cents. The negated test also rejects NaN.
  if (region->root != 60 || !(std::fabs(offset + 6.0f) <= 1.1920929e-07f)) {
    return finish(schema, ready, false,
                  {{"error", "C4 sample mapping does not preserve the recorded middle-C pitch"},
                   {"note", 60},
                   {"rootPitch", region->root},
                   {"layerTuneCents", region->tune},
                   {"pitchOffsetCents", offset}},
                  healthy);
  }

  const std::uint64_t attack = region->asset < bank.prefix_frames.size() ? bank.prefix_frames[region->asset] : 0;
  // The 1024 frames after the prefix are counted in neither sum, which keeps the hand-over out of
  // both. Saturating keeps a huge prefix from wrapping round to a small probe that would pass the
  // next test.
  const std::uint64_t probe = sync::sat_add<std::uint64_t>(attack, 1024);
  // The main loop is only sure to reach frame 59999, so the probe must not lie past it: a prefix
  // of 58975 gives exactly 59999 and passes, 58976 doesn't.
  if (probe > 59999) {
    return finish(schema, ready, false,
                  {{"error", "resident attack prefix leaves no streamed-tail probe window"},
                   {"attackFrames", attack},
                   {"mainRenderFrames", 60000}},
                  healthy);
  }

  auto built = factory(bank, kPolyphony, ToneSettings{}, kRate);
  if (!built) return finish(schema, ready, false, {{"error", "cannot construct streamed piano: " + built.error()}}, healthy);
  std::unique_ptr<SmokePiano> piano = std::move(*built);

  std::vector<float> capture;
  capture.reserve(48000);
  piano->note_on(60, 0.0f, 99.0f / 127.0f);
  piano->set_sustain(true);
  // Gives the streaming worker a head start before the first block is pulled; one underrun frame
  // would fail stats_healthy.
  wait(std::chrono::milliseconds(80));

  std::vector<float> left(kBlock), right(kBlock);
  std::uint64_t f = 0;
  double prefix = 0.0, tail = 0.0, release = 0.0;
  float peak = 0.0f;
  // Renders whole blocks only, so it overshoots: 235 blocks of 256 end at frame 60160, the value
  // main_frames takes.
  while (f <= 59999) {
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    piano->render(left, right);
    for (std::size_t i = 0; i < kBlock; ++i, ++f) {
      const double e = static_cast<double>(std::fabs(right[i])) + static_cast<double>(std::fabs(left[i]));
      if (f < attack) prefix += e;
      else if (f >= probe) tail += e;
      // Keeps 48000 left samples, one second from 0.2 s on, for the pitch estimate; this leaves
      // out the strike and just fits the reserve.
      if (f >= 9600 && f < 57600) capture.push_back(left[i]);
    }
    peak = block_peak(peak, left, right);
    // A block holds 5.33 ms of audio at 48 kHz; the 4 ms pause keeps the loop near that pace, so
    // the worker gets time to decode ahead.
    wait(std::chrono::milliseconds(4));
  }
  const std::uint64_t main_frames = f;
  piano->note_off(60);
  for (int b = 0; b < 93; ++b) {
    // The key is already up, so for 20 blocks, about 107 ms, the pedal alone holds the note; the
    // other 73 blocks follow its release. The release sum takes in both stretches.
    if (b == 20) piano->set_sustain(false);
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    piano->render(left, right);
    release += block_energy(left, right);
    wait(std::chrono::milliseconds(4));
  }
  piano->silence_all();

  const pitch::PitchConfig config{240.0, 285.0, 0.001, 0.0, 65536};
  const auto estimate = pitch::estimate_pitch(capture, kRate, config);
  constexpr double kExpectedHz = 261.62554931640625;
  // The band of about 256.6 to 266.6 Hz excludes the neighbouring semitones, near 246.9 and 277.2
  // Hz. A missing estimate makes this false.
  const bool pitch_ok = estimate && estimate->note == "C4" && std::fabs(estimate->frequency_hz - kExpectedHz) <= 5.0;
  // Read before the reset below, which destroys the piano that hands out the counters.
  const StreamStats stats = piano->stats();
  piano.reset();

  app::DiagnosticReport smoke = {{"note", 60},
                                 {"velocity", 99},
                                 {"rootPitch", region->root},
                                 {"layerTuneCents", region->tune},
                                 {"pitchOffsetCents", offset},
                                 {"attackFrames", attack},
                                 {"tailProbeFrame", probe},
                                 {"mainRenderedFrames", main_frames},
                                 {"releaseRenderedFrames", 24000},
                                 {"prefixAbsoluteEnergy", prefix},
                                 {"streamedTailAbsoluteEnergy", tail},
                                 {"releaseAbsoluteEnergy", release},
                                 {"peak", peak}};
  if (estimate) {
    smoke["estimatedPitch"] = {{"note", estimate->note},
                               {"frequencyHz", estimate->frequency_hz},
                               {"cents", estimate->cents},
                               {"confidence", estimate->confidence},
                               {"expectedFrequencyHz", kExpectedHz}};
  } else {
    smoke["estimatedPitch"] = nullptr;
  }
  add_stats(smoke, stats);
  // Prefix, tail and release each have their own floor, so a loud prefix can't hide a silent tail
  // or a missing release.
  const bool check = pitch_ok && prefix > 1.0 && tail > 1.0 && peak > 0.001f && stats_healthy(stats) && release > 0.1;
  return finish(schema, ready, check, std::move(smoke), healthy);
}

app::DiagnosticReport polyphony_smoke_report(const app::BankOutcome& outcome, const PianoFactory& factory,
                                             const Wait& wait, bool& healthy) {
  constexpr const char* schema = "corvina.polyphony-smoke.v1";
  constexpr std::uint8_t kChord[24] = {36, 40, 43, 48, 52, 55, 60, 64, 67, 72, 76, 79,
                                       84, 86, 88, 89, 91, 93, 95, 96, 98, 100, 103, 106};
  const bool ready = source_ready(outcome);
  if (outcome.bank.kind != app::PianoSource::Kind::Streamed || !outcome.bank.streamed)
    return finish(schema, ready, false, {{"error", kNotReady}}, healthy);
  auto built = factory(*outcome.bank.streamed, kPolyphony, ToneSettings{}, kRate);
  if (!built) return finish(schema, ready, false, {{"error", "cannot construct streamed piano: " + built.error()}}, healthy);
  std::unique_ptr<SmokePiano> piano = std::move(*built);

  // The pedal goes down before the first note, so the notes can ring on after their note-offs
  // until it rises at block 260.
  piano->set_sustain(true);
  std::vector<float> left(kBlock), right(kBlock);
  double absolute = 0.0, post_prefix = 0.0;
  float peak = 0.0f;
  std::uint32_t most_voices = 0;
  for (int b = 0; b < 390; ++b) {
    if (b == 0) {
      for (int i = 0; i < 8; ++i) piano->note_on(kChord[i], 0.0f, 0.48f + static_cast<float>(i) * 0.055f);
    }
    // Odd blocks 3 to 33 add the other 16 notes one at a time: b = 3 gives k = 0 and index 8, b =
    // 33 gives k = 15 and index 23. The velocity ramp starts again at k = 8, so it stays at about
    // 0.935 or below.
    if (b >= 3 && b <= 33 && b % 2 == 1) {
      const int k = (b - 3) / 2;
      piano->note_on(kChord[8 + k], 0.0f, 0.55f + static_cast<float>(k % 8) * 0.055f);
    }
    // Even blocks 120 to 166 release the 24 keys in the order they began, index 0 at 120 and index
    // 23 at 166, all while the pedal is down.
    if (b >= 120 && b <= 166 && b % 2 == 0) piano->note_off(kChord[(b - 120) / 2]);
    if (b == 260) piano->set_sustain(false);
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    piano->render(left, right);
    most_voices = std::max(most_voices, piano->active_voice_count());
    const double energy = block_energy(left, right);
    peak = block_peak(peak, left, right);
    // Block 70 begins at frame 17920, well after the last note starts at block 33 (frame 8448), so
    // this sum opens once that note has been rendered for 9472 frames.
    if (b >= 70) post_prefix += energy;
    absolute += energy;
    wait(std::chrono::milliseconds(5));
  }
  piano->silence_all();
  const StreamStats stats = piano->stats();
  piano.reset();

  app::DiagnosticReport smoke = {{"notes", 24},
                                 {"renderedBlocks", 390},
                                 {"renderedFrames", 99840},
                                 {"pedalUpBlock", 260},
                                 {"maxActiveVoices", most_voices},
                                 {"absoluteEnergy", absolute},
                                 {"postPrefixEnergy", post_prefix},
                                 {"peak", peak}};
  add_stats(smoke, stats);
  const bool check = peak > 0.001f && absolute > 10.0 && post_prefix > 1.0 && most_voices >= 24 && stats_healthy(stats);
  return finish(schema, ready, check, std::move(smoke), healthy);
}

// The report is printed for good and bad outcomes alike; the return value repeats its verdict for
// the caller.
bool smoke_audio() {
  const app::BankOutcome outcome = app::run_discovery_for_mode("corvina audio smoke: ");
  bool healthy = false;
  const auto report = audio_smoke_report(outcome, installed_piano_factory(), &sleep_for, healthy);
  app::print_report(report, "audio smoke report is serializable");
  return healthy;
}

bool smoke_polyphony() {
  const app::BankOutcome outcome = app::run_discovery_for_mode("corvina polyphony smoke: ");
  bool healthy = false;
  const auto report = polyphony_smoke_report(outcome, installed_piano_factory(), &sleep_for, healthy);
  app::print_report(report, "polyphony smoke report is serializable");
  return healthy;
}

// These two drive the performance actor, which is not part of this build:
// they say so and fail rather than print a report they cannot fill.
bool smoke_runtime() {
  std::fputs("corvina: --smoke-runtime needs the performance actor, which is not part of this build\n", stderr);
  return false;
}

bool smoke_startup_cancel() {
  std::fputs("corvina: --smoke-startup-cancel needs the performance actor, which is not part of this build\n", stderr);
  return false;
}

}  // namespace corvina::smoke
