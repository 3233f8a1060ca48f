// Render cost of an ordinary engine, as render time over audio time:
// four idle tracks, and four sounding test tracks (16 voices each, 64 in
// all). The sounding case also renders the same instruments directly, in the
// same process, so the engine's own share (the spine overhead) is reported
// apart from the instruments' cost. Two more cases measure a facility against
// a twin engine without it, call by call: a replacement commit while older
// replaced pianos still sound from their old-tail slots, and a render call
// that takes a timeline-driven source event block.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "../cores/synth-core/tests/support/test_instrument.hpp"
#include "synth/engine/engine.hpp"
#include "synth/instruments/piano/piano_instrument.hpp"
#include "synth/output/engine_output.hpp"

namespace {

using corvina::synth::Instrument;
using corvina::synth::SynthEngine;
using corvina::synth::TrackDescription;
using corvina::synth::TrackInstrumentResult;
using corvina::synth::TrackSetSpec;
using corvina::synth::testing_support::TestInstrument;

constexpr float kRate = 48000.0f;
constexpr int kTracks = 4;
constexpr int kVoicesPerTrack = 16;

// The engine under test and its twin both get their tracks from this spec, each build call making
// a fresh TestInstrument. The four levels of 0.25 add up to 1.
TrackSetSpec four_tracks() {
  TrackSetSpec spec;
  for (int t = 0; t < kTracks; ++t) {
    TrackDescription d;
    d.kind = 6;
    d.level = 0.25f;
    d.build = [](float rate, const corvina::dsp::SynthesisMemoryBudget*) -> TrackInstrumentResult {
      return std::unique_ptr<Instrument>(std::make_unique<TestInstrument>(rate));
    };
    spec.tracks.push_back(std::move(d));
  }
  return spec;
}

// Each track gets its own run of 16 keys: track 0 plays 36 to 51 and track 3 plays 84 to 99,
// within the MIDI key range. The engine's instruments and the direct ones are both started here,
// so they hold the same notes.
void start_voices(Instrument& instrument, int track) {
  for (int v = 0; v < kVoicesPerTrack; ++v)
    instrument.note_on(static_cast<std::uint8_t>(36 + track * kVoicesPerTrack + v), 0.0f, 0.05f);
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Turns summed wall time into a percentage of the audio rendered. 1000 iterations of 256 frames
// are 5.33 s of audio, so 0.0533 s of rendering reads as 1 %. Call it after the loop, when the
// iteration count is final. A reference of 0 means there is none, and the instrument and spine
// counters are then left out.
void report(benchmark::State& state, double engine_seconds, double reference_seconds, std::size_t frames) {
  const double audio = static_cast<double>(state.iterations()) * static_cast<double>(frames) / kRate;
  state.counters["render_over_audio_pct"] = 100.0 * engine_seconds / audio;
  if (reference_seconds > 0.0) {
    state.counters["instruments_over_audio_pct"] = 100.0 * reference_seconds / audio;
    state.counters["spine_over_audio_pct"] = 100.0 * (engine_seconds - reference_seconds) / audio;
  }
}

// No note is ever started, so this is the engine's cost with silent instruments. The clock is read
// right around render_block, which keeps the loop's own work out of the counters.
void BM_IdleTracks(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  auto engine = SynthEngine::ordinary(four_tracks(), kRate);
  std::vector<float> left(frames), right(frames);
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    engine.render_block(left, right, {});
    spent += std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(left.data());
  }
  report(state, seconds(spent), 0.0, frames);
}

void BM_SoundingTracks(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  auto engine = SynthEngine::ordinary(four_tracks(), kRate);
  // The notes go straight to the instruments rather than through engine commands, before any
  // timing, so no measured call includes a note start from here.
  for (int t = 0; t < kTracks; ++t) start_voices(*engine.tracks()[t].instrument, t);

  // The reference: the same instruments rendered straight into one mix, in
  // the engine's 256-frame segments.
  std::vector<std::unique_ptr<TestInstrument>> direct;
  for (int t = 0; t < kTracks; ++t) {
    direct.push_back(std::make_unique<TestInstrument>(kRate));
    start_voices(*direct.back(), t);
  }
  std::vector<float> left(frames), right(frames), scratch_l(256), scratch_r(256);
  std::chrono::steady_clock::duration spent{}, reference{};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    engine.render_block(left, right, {});
    spent += std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(left.data());

    start = std::chrono::steady_clock::now();
    // A 512-frame call takes two passes of 256, and min() shortens the last pass when the length
    // is no multiple of 256.
    for (std::size_t pos = 0; pos < frames; pos += 256) {
      const std::size_t n = std::min<std::size_t>(256, frames - pos);
      for (auto& instrument : direct) {
        // The scratch is cleared before each instrument so that nothing of the previous one can
        // reach the mix. This clearing and the adding below are timed too, so they count towards
        // the instruments' share and not the spine's.
        std::fill_n(scratch_l.begin(), n, 0.0f);
        std::fill_n(scratch_r.begin(), n, 0.0f);
        instrument->render(std::span(scratch_l).first(n), std::span(scratch_r).first(n));
        // The sum goes on top of the engine's output still in these buffers. Only the time of this
        // mix is used, not its samples.
        for (std::size_t i = 0; i < n; ++i) {
          left[pos + i] += scratch_l[i];
          right[pos + i] += scratch_r[i];
        }
      }
    }
    reference += std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(left.data());
    // Both sets of instruments are cleared alike, after the clock has stopped, so this shows up in
    // neither figure. The cast below relies on four_tracks() building a TestInstrument for each
    // track.
    for (auto& instrument : direct) instrument->clear_calls();
    for (int t = 0; t < kTracks; ++t)
      static_cast<TestInstrument&>(*engine.tracks()[t].instrument).clear_calls();
  }
  report(state, seconds(spent), seconds(reference), frames);
}

// With sounding set, the piano already holds four notes when it is handed over, so a replacement
// is audible from its first block. The keys are those of play_track: 48 to 51 on track 0, up to 84
// to 87 on track 3.
std::unique_ptr<Instrument> piano(int track, bool sounding) {
  auto piano = corvina::synth::PianoInstrument::create(8, corvina::synth::PianoSource::modal(),
                                                       corvina::synth::PianoSettings{}, kRate);
  if (sounding) {
    for (int v = 0; v < 4; ++v) (*piano)->note_on(static_cast<std::uint8_t>(48 + 12 * track + v), 0.0f, 0.3f);
  }
  return std::move(*piano);
}

TrackSetSpec four_pianos() {
  TrackSetSpec spec;
  for (int t = 0; t < kTracks; ++t) {
    TrackDescription d;
    d.kind = 7;
    d.level = 0.25f;
    // The rate passed in is ignored because piano() uses kRate, the rate these engines are created
    // with. The track index is captured by value, since the callback outlives the loop variable.
    d.build = [t](float, const corvina::dsp::SynthesisMemoryBudget*) -> TrackInstrumentResult {
      return piano(t, false);
    };
    spec.tracks.push_back(std::move(d));
  }
  return spec;
}

// Starts the notes through engine commands, as a player would, unlike start_voices, which reaches
// into the instruments.
void play_track(SynthEngine& engine, int t) {
  for (int v = 0; v < 4; ++v) {
    engine.apply_command(corvina::synth::EngineCommand::track_event(
        static_cast<std::uint8_t>(t),
        corvina::synth::TrackEvent::note_on(static_cast<std::uint8_t>(48 + 12 * t + v), 0.0f, 0.3f)));
  }
}

// Replacement is enabled on silent tracks; the notes start afterwards.
SynthEngine sounding_pianos_with_replacement() {
  auto engine = corvina::synth::TrackReplacement::setup(SynthEngine::ordinary(four_pianos(), kRate), 64, 0.0f);
  // The function returns an engine and has no way to report a refused setup, so it ends the
  // process instead.
  if (!engine) std::abort();
  for (int t = 0; t < kTracks; ++t) play_track(*engine, t);
  return std::move(*engine);
}

// Every call commits one replaced piano on the next track while the one
// replaced before on each track sounds out; the twin engine renders the same
// pianos without replacements.
void BM_ReplacementCommitWithOldTails(benchmark::State& state) {
  constexpr std::size_t kFrames = 256;
  auto engine = sounding_pianos_with_replacement();
  // The twin has replacement set up as well but never receives a group. The difference between the
  // two is therefore the cost of replaced pianos, not of having the facility enabled.
  auto twin = sounding_pianos_with_replacement();
  auto handle = *engine.replacement_handle();
  std::vector<float> left(kFrames), right(kFrames);
  std::chrono::steady_clock::duration spent{}, reference{}, commit{};
  std::uint64_t tails = 0;
  int track = 0;
  for (auto _ : state) {
    // Building the piano, its alignment delay and the group happens before the clock starts, so
    // the commit figure holds none of this allocation.
    auto group = std::make_unique<corvina::synth::ReplacementGroup>();
    corvina::synth::ReplacementMember m;
    m.instrument = piano(track, true);
    m.alignment = std::move(*corvina::synth::AlignmentDelay::make(0.0f, handle.setup->aligned_latency, nullptr));
    m.engine = handle.setup.get();
    m.track = static_cast<std::uint64_t>(track);
    group->members.push_back(std::move(m));
    handle.publish(std::move(group));
    // From here on, track is the one to be replaced in the next iteration. The silence and the new
    // notes at the end of the loop depend on this step coming first.
    track = (track + 1) % kTracks;

    // The commit alone, then the call it starts (with the old tails).
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(engine.commit_replacements(nullptr, kFrames));
    commit += std::chrono::steady_clock::now() - start;
    // This sits between the two timed spans, after the commit and before the block that renders
    // its result, and is counted in neither.
    engine.mark_replacements_committed();
    start = std::chrono::steady_clock::now();
    engine.render_block(left, right, {});
    spent += std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(left.data());
    start = std::chrono::steady_clock::now();
    twin.render_block(left, right, {});
    reference += std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(left.data());
    // Counts the occupied old-tail slots after each call. Divided by the iterations, this gives
    // the average number held at once over the whole engine, so 4 would mean one per track.
    for (const auto& t : engine.tracks()) {
      for (const auto& tail : t.old_tails) tails += tail ? 1 : 0;
    }
    // Older tails on the next track end now, so that about one per track
    // sounds; its current piano plays again.
    engine.apply_command(corvina::synth::EngineCommand::track_event(static_cast<std::uint8_t>(track),
                                                                    corvina::synth::TrackEvent::silence()));
    play_track(engine, track);
    // Done after the last clock reading, so its cost appears in no counter.
    handle.reclaim();
  }
  // One call covers 256 frames, or 5.33 ms, so each percentage is also the average share of one
  // call's period: a commit of 53 us reads as 1 %. The render figure leaves the commit out, and
  // the tails figure is what the engine needs beyond its twin.
  const double audio = static_cast<double>(state.iterations()) * kFrames / kRate;
  state.counters["render_over_audio_pct"] = 100.0 * seconds(spent) / audio;
  state.counters["twin_over_audio_pct"] = 100.0 * seconds(reference) / audio;
  state.counters["commit_over_period_pct"] = 100.0 * seconds(commit) / audio;
  state.counters["tails_over_period_pct"] = 100.0 * (seconds(spent) - seconds(reference)) / audio;
  state.counters["old_tails_sounding"] = static_cast<double>(tails) / static_cast<double>(state.iterations());
}

// A source program playing a note pattern on one of four tracks, through the
// output renderer, against a twin renderer without source programs.
void BM_TimelineSourceBlock(benchmark::State& state) {
  namespace sy = corvina::synth;
  constexpr std::size_t kFrames = 256;
  auto parts = sy::build_engine_output(SynthEngine::ordinary(four_tracks(), kRate), {});
  auto twin = sy::build_engine_output(SynthEngine::ordinary(four_tracks(), kRate), {});
  // Both references point into parts and twin, which have to stay alive until the loop ends.
  // Source programs are enabled on the first renderer only.
  sy::OutputRenderer& renderer = *parts->feed.renderer();
  sy::OutputRenderer& plain = *twin->feed.renderer();
  auto port = std::make_shared<sy::SourceProgramPort>();
  renderer.enable_source_programs(port, 1);

  auto program = std::make_unique<sy::SourceProgram>();
  program->tracks = {1};
  program->track_generations = {0};
  // Sixteen notes on keys 48 to 63, one every 300 frames and each 200 long; the last ends at 4700,
  // inside the 4800-frame cycle. Events lie 200 and 100 frames apart in turn, so a 256-frame call
  // meets one or two of them and never none.
  for (std::uint64_t f = 0; f < 4800; f += 300) {
    const auto key = static_cast<std::uint8_t>(48 + f / 300);
    program->timeline.cycle_events.push_back(
        {sy::EngineCommand::track_event(1, sy::TrackEvent::note_on(key, 0.0f, 0.2f)), f});
    program->timeline.cycle_events.push_back(
        {sy::EngineCommand::track_event(1, sy::TrackEvent::note_off(key)), f + 200});
  }
  // The first pass plays the same events as the repeated cycle. The assignment has to follow the
  // loop that fills cycle_events, or the opening would be empty.
  program->timeline.opening_events = program->timeline.cycle_events;
  program->timeline.cycle_length = 4800;
  program->timeline.looping = true;
  program->owner = {256, 4096, 8, 0, 1, 0, {}};
  sy::SourcePublication pub;
  pub.identity = 1;
  // The publication holds a plain pointer, while the shared pointer above keeps the port alive for
  // the whole run.
  pub.port = port.get();
  pub.program = std::move(program);
  const std::vector<sy::SourceMember> members = {{1, true, true, 1}};
  sy::SourceProgramOutput& sources = *renderer.source_programs();
  // commit is tried only if preflight accepts. A refusal skips the case, since the loop would
  // otherwise time a renderer without its program.
  if (!sources.preflight(pub, members, kFrames, renderer.engine()) ||
      !sources.commit(pub, members, renderer.engine())) {
    state.SkipWithError("publication refused");
    return;
  }
  std::vector<float> left(kFrames), right(kFrames);
  std::chrono::steady_clock::duration spent{}, reference{};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    renderer.render(left, right);
    spent += std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(left.data());
    start = std::chrono::steady_clock::now();
    plain.render(left, right);
    reference += std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(left.data());
    // Only track 1 is addressed by the program, so only its instrument is cleared, outside the
    // timed spans. Changing the program's track means changing this index and the member list too.
    static_cast<TestInstrument&>(*renderer.engine().tracks()[1].instrument).clear_calls();
  }
  const double audio = static_cast<double>(state.iterations()) * kFrames / kRate;
  state.counters["render_over_audio_pct"] = 100.0 * seconds(spent) / audio;
  // The twin's tracks stay silent, so this difference holds the sounding notes on track 1 as well
  // as the handling of the event block.
  state.counters["source_block_over_period_pct"] = 100.0 * (seconds(spent) - seconds(reference)) / audio;
}

// 256 frames fill one engine segment and 512 fill two, which shows how much of the cost is per
// call and how much per segment.
BENCHMARK(BM_IdleTracks)->Arg(256)->Arg(512);
BENCHMARK(BM_SoundingTracks)->Arg(256)->Arg(512);
BENCHMARK(BM_ReplacementCommitWithOldTails);
BENCHMARK(BM_TimelineSourceBlock);

}  // namespace

BENCHMARK_MAIN();
