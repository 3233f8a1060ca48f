// The streamed piano's costs over generated sample files:
//  - render time (the render thread's processor time) over audio time for 24
//    and 48 streamed voices at 48 kHz
//    (target: 48 voices below 3 % of one core), the worker kept ahead of the
//    voices so that every frame is a real one;
//  - the streaming worker's decode rate over vorbisfile decoding the same
//    tails in a plain loop, in the same process, each by the processor time
//    of its decoding thread (target >= 0.95), over the whole run and as the
//    median of the iterations' pairs;
//  - time from note-on to each slot's first tail record under a 48-note
//    chord (target < 100 ms);
//  - the idle worker's processor time over wall time, and over a bare thread
//    that only sleeps 1 ms in a loop (target: next to nothing above it).
#include <benchmark/benchmark.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <time.h>

#include "../cores/synth-core/tests/streamed_fixture.hpp"
#include "median.hpp"
#include "synth/instruments/piano/piano_instrument.hpp"

namespace {

using namespace corvina::synth;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 256;
constexpr std::uint64_t kFileFrames = 12 * 48000;
constexpr int kFiles = 8;

struct Fixtures {
  testing::FixtureDir dir{"bench-streamed"};
  std::vector<testing::AssetSpec> specs;
  std::shared_ptr<const StreamedPianoBank> bank;

  Fixtures() {
    for (int i = 0; i < kFiles; ++i) {
      auto path = dir / ("s" + std::to_string(i) + ".ogg");
      testing::write_ogg(path, testing::make_tone(48000, 2, kFileFrames, 110.0 * (i + 2), 3 + i), 48000);
      specs.push_back({path, 48000, 2, kFileFrames});
    }
    bank = std::make_shared<const StreamedPianoBank>(
        testing::make_bank(specs, {}, std::nullopt, testing::six_key_layers(kFiles)));
  }
  static Fixtures& get() {
    static Fixtures fixtures;
    return fixtures;
  }
};

std::unique_ptr<PianoInstrument> make_piano(std::uint64_t voices) {
  auto piano = PianoInstrument::create(voices, PianoSource::from_streamed(Fixtures::get().bank), PianoSettings{}, 48000.0f);
  if (!piano) throw std::runtime_error(piano.error());
  return std::move(*piano);
}

double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double process_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Waits until every voice about to read its tail has what the next block needs.
void keep_ahead(PianoInstrument& piano) {
  PianoStreamingRuntime& runtime = *piano.streaming_runtime();
  for (const auto& pool_voice : piano.pool().voices()) {
    const auto& voice = std::get<StreamedPianoVoice>(pool_voice.kind());
    if (!voice.sounding()) continue;
    const auto needed = static_cast<std::uint64_t>(kBlock * voice.increment()) + 3;
    const TailRing& tail = runtime.tail_ring(voice.endpoint().slot());
    while (tail.size() < needed) std::this_thread::yield();
  }
}

void BM_StreamedRender(benchmark::State& state) {
  const auto voices = static_cast<std::uint64_t>(state.range(0));
  auto piano = make_piano(48);
  std::vector<float> left(kBlock), right(kBlock);
  for (std::uint64_t k = 0; k < voices; ++k) piano->note_on(static_cast<std::uint8_t>(36 + k), 0.0f, 0.8f);
  double rendered = 0.0;
  std::uint64_t blocks = 0;
  std::vector<double> per_block;
  per_block.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    keep_ahead(*piano);
    // The render thread's own processor time: on a shared machine, time the
    // thread spends preempted is not render cost.
    const double t0 = thread_seconds();
    piano->render(left, right);
    const double seconds = thread_seconds() - t0;
    state.SetIterationTime(seconds);
    rendered += seconds;
    per_block.push_back(seconds);
    ++blocks;
    benchmark::DoNotOptimize(left.data());
  }
  const double audio = static_cast<double>(blocks * kBlock) / 48000.0;
  state.counters["render_over_audio"] = rendered / audio;
  // The median block: where a thread's processor clock jumps as it moves
  // between (virtual) processors, one block can read as seconds.
  state.counters["render_median_over_audio"] = corvina::bench::median(std::move(per_block)) / (static_cast<double>(kBlock) / 48000.0);
  state.counters["underrun_frames"] = static_cast<double>(Fixtures::get().bank->stats()->underrun_frames());
}
// 1500 blocks are 8 s of audio: the 12 s files never end inside a run.
BENCHMARK(BM_StreamedRender)->Arg(24)->Arg(48)->UseManualTime()->Iterations(1500)->Unit(benchmark::kMicrosecond);

// Decode rate: the tails of the same eight files (every frame after the
// resident prefix) through vorbisfile in a plain loop, then through one
// streaming worker into its tail rings while a thread drains them as the
// voices do. Each side is timed by the processor time of the thread doing
// the decoding: the plain loop's own thread, and the worker's (the process's
// time less the draining thread's, the two being the only threads running).
// Wall time would charge the worker with the drain's share of a shared core
// and with whatever else the machine runs; the wall figure is reported apart.
struct DecodeTimes {
  double cpu = 0.0;
  double wall = 0.0;
  std::uint64_t frames = 0;
};

std::uint64_t prefix_frames(const StreamedAsset& asset) { return asset.prefix ? asset.prefix->frame_count() : 0; }

DecodeTimes plain_vorbisfile_tails() {
  const auto& assets = Fixtures::get().bank->assets();
  const auto w0 = Clock::now();
  const double c0 = thread_seconds();
  DecodeTimes out;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    OggVorbis_File file;
    if (ov_fopen(Fixtures::get().specs[i].path.c_str(), &file) != 0) throw std::runtime_error("ov_fopen failed");
    if (ov_pcm_seek(&file, static_cast<ogg_int64_t>(prefix_frames(assets[i]))) != 0) {
      throw std::runtime_error("ov_pcm_seek failed");
    }
    float** pcm;
    int link;
    long got;
    while ((got = ov_read_float(&file, &pcm, 4096, &link)) > 0) {
      out.frames += static_cast<std::uint64_t>(got);
      benchmark::DoNotOptimize(pcm[0][0]);
    }
    ov_clear(&file);
  }
  out.cpu = thread_seconds() - c0;
  out.wall = std::chrono::duration<double>(Clock::now() - w0).count();
  return out;
}

DecodeTimes worker_tails() {
  const StreamedPianoBank& bank = *Fixtures::get().bank;
  auto runtime = PianoStreamingRuntime::start(bank, kFiles);
  if (!runtime) throw std::runtime_error(runtime.error());
  std::vector<StreamEndpoint> endpoints;
  for (int i = 0; i < kFiles; ++i) endpoints.push_back((*runtime)->endpoint(i));
  const std::uint64_t errors = bank.stats()->decode_errors();
  const auto w0 = Clock::now();
  const double p0 = process_seconds(), t0 = thread_seconds();
  for (int i = 0; i < kFiles; ++i) endpoints[i].start(static_cast<std::uint16_t>(i));
  DecodeTimes out;
  std::vector<bool> done(kFiles, false);
  int remaining = kFiles;
  StereoFrame frame;
  float left[StreamEndpoint::kBatch], right[StreamEndpoint::kBatch];
  while (remaining > 0) {
    // Sweep, then rest: the rings hold far more than the worker decodes in a
    // millisecond, and a spinning reader would only compete with it for the
    // processor.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < kFiles; ++i) {
      if (done[i]) continue;
      // Drain what is there as the voices read it, a batch of frames at a
      // time; an empty ring is simply looked at again later.
      for (;;) {
        if (const std::size_t n = endpoints[i].peek_frames(left, right, StreamEndpoint::kBatch); n > 0) {
          benchmark::DoNotOptimize(left[n - 1]);
          endpoints[i].skip_frames(n);
          out.frames += n;
          continue;
        }
        TailRead r = endpoints[i].next_frame(frame);
        if (r == TailRead::Frame) {
          ++out.frames;
          continue;
        }
        if (r == TailRead::Finished) {
          done[i] = true;
          --remaining;
        }
        break;
      }
    }
  }
  const double drain = thread_seconds() - t0;
  out.cpu = (process_seconds() - p0) - drain;
  out.wall = std::chrono::duration<double>(Clock::now() - w0).count();
  // A stream that failed would end early and look fast.
  if (bank.stats()->decode_errors() != errors) throw std::runtime_error("worker decode failed");
  return out;
}

void BM_WorkerDecodeRate(benchmark::State& state) {
  Fixtures::get();  // encode the files before anything is timed
  DecodeTimes plain, worker;
  std::vector<double> paired;
  for (auto _ : state) {
    const DecodeTimes p = plain_vorbisfile_tails();
    const DecodeTimes w = worker_tails();
    if (p.frames != w.frames) throw std::runtime_error("the two decodes delivered different frame counts");
    paired.push_back(p.cpu / w.cpu);
    plain.cpu += p.cpu;
    plain.wall += p.wall;
    worker.cpu += w.cpu;
    worker.wall += w.wall;
    plain.frames += p.frames;
  }
  // The same frames on both sides: the ratio of rates is the inverse ratio of times.
  state.counters["worker_over_vorbisfile"] = plain.cpu / worker.cpu;
  state.counters["wall_worker_over_vorbisfile"] = plain.wall / worker.wall;
  // Each iteration's pair is timed within a second: the median of their
  // ratios holds when the host slows one stretch of the run.
  state.counters["median_pair_worker_over_vorbisfile"] = corvina::bench::median(std::move(paired));
  state.counters["plain_frames_per_s"] = static_cast<double>(plain.frames) / plain.cpu;
}
BENCHMARK(BM_WorkerDecodeRate)->Iterations(16)->Unit(benchmark::kMillisecond);

void BM_FirstTailRecordUnderChord(benchmark::State& state) {
  auto piano = make_piano(48);
  PianoStreamingRuntime& runtime = *piano->streaming_runtime();
  double worst = 0.0, sum = 0.0;
  std::uint64_t count = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int k = 36; k < 84; ++k) piano->note_on(static_cast<std::uint8_t>(k), 0.0f, 0.8f);
    std::vector<bool> seen(48, false);
    int remaining = 48;
    while (remaining > 0) {
      for (std::uint64_t slot = 0; slot < 48; ++slot) {
        if (!seen[slot] && runtime.tail_ring(slot).size() > 0) {
          seen[slot] = true;
          --remaining;
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          worst = std::max(worst, ms);
          sum += ms;
          ++count;
        }
      }
    }
    state.PauseTiming();
    piano->reset();  // stops every stream; the next chord starts from scratch
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state.ResumeTiming();
  }
  state.counters["first_record_ms_worst"] = worst;
  state.counters["first_record_ms_mean"] = sum / static_cast<double>(count);
}
BENCHMARK(BM_FirstTailRecordUnderChord)->Iterations(5)->Unit(benchmark::kMillisecond);

// Processor time the other threads of the process spend while this one
// sleeps for `wall` seconds, over that wall time.
double others_share(double wall) {
  const double p0 = process_seconds(), t0 = thread_seconds();
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(wall));
  const double elapsed = std::chrono::duration<double>(Clock::now() - w0).count();
  return ((process_seconds() - p0) - (thread_seconds() - t0)) / elapsed;
}

// A 48-voice piano with nothing sounding: its worker finds nothing to do on
// every pass. The reference is a thread that does nothing but the same sleep.
void BM_WorkerIdle(benchmark::State& state) {
  double idle = 0.0, bare = 0.0;
  for (auto _ : state) {
    {
      auto piano = make_piano(48);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      idle += others_share(0.5);
    }
    std::atomic<bool> stop{false};
    std::thread sleeper([&] {
      while (!stop.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bare += others_share(0.5);
    stop.store(true, std::memory_order_release);
    sleeper.join();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["idle_cpu_over_wall"] = idle / n;
  state.counters["bare_sleep_cpu_over_wall"] = bare / n;
  state.counters["idle_over_bare_sleep"] = idle / bare;
}
BENCHMARK(BM_WorkerIdle)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
