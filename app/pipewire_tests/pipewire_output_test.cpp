// The performance actor's output on a real PipeWire server that each test
// starts for itself (a null sink recorded through its monitor), reached as a
// desktop user reaches it: ALSA's default device through the "pipewire"
// plugin. Their own executable, as ALSA reads its configuration once per
// process; the configuration is the same for every test of the process.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

#include "corvina_testing/needs.hpp"
#include "corvina_testing/pipewire_server.hpp"
#include "handle_support.hpp"
#include "input/handle.hpp"
#include "input/output_start.hpp"
#include "sync/text.hpp"
#include "tuner/fft.hpp"

namespace corvina::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvina::testing::PipeWireServer;
using corvina::testing::SinkRecorder;

const std::filesystem::path kPluginDir = CORVINA_PIPEWIRE_ALSA_PLUGIN_DIR;

class OutputOnPipeWire : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = corvina::testing::missing_pipewire_needs(kPluginDir);
    CORVINA_NEEDS(missing.empty(), missing);
    server_ = std::make_unique<PipeWireServer>(std::filesystem::temp_directory_path() /
                                               ("corvina-pipewire-" + std::to_string(::getpid())));
    const auto failed = server_->start();
    ASSERT_FALSE(failed.has_value()) << *failed;
    server_->use_in_this_process(kPluginDir);
  }
  void TearDown() override { server_.reset(); }

  std::unique_ptr<PipeWireServer> server_;
};

using testing::poll_until;

// The actor on ALSA's default device, which the server is.
PerformanceHandle start_actor() {
  StartEnvironment environment;
  environment.worker.realtime_client = [] {
    return std::make_unique<audio::RealtimeKitClient>(std::string("unix:path=/nonexistent/corvina"));
  };
  return testing::start_actor(std::nullopt, std::move(environment));
}

bool ready(const PerformanceStatus& s) { return s.audio.ready() != nullptr; }

// Busy threads on half the cores, until destroyed: a busy desktop, not a
// machine with no core left for anyone.
class CpuLoad {
 public:
  CpuLoad() {
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency() / 2); ++i) {
      threads_.emplace_back([this] {
        volatile std::uint64_t spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
      });
    }
  }
  ~CpuLoad() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// How late the machine wakes a sleeping thread meanwhile, on each of its
// cores (a virtual machine's core can stall on its own). A stall longer than
// what four periods leave to refill in (three periods) starves any writer,
// whatever its buffer: the test cannot judge the stream then.
class StallProbe {
 public:
  explicit StallProbe(std::chrono::microseconds threshold) : threshold_(threshold) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      threads_.emplace_back([this, cpu] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        while (!stop_.load(std::memory_order_relaxed)) {
          const auto before = Clock::now();
          std::this_thread::sleep_for(5ms);
          const auto late = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before - 5ms);
          if (late > threshold_) ++stalls_;
          auto worst = worst_.load();
          while (late > worst && !worst_.compare_exchange_weak(worst, late)) {
          }
        }
      });
    }
  }
  ~StallProbe() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  int stalls() const { return stalls_.load(); }
  std::chrono::microseconds worst() const { return worst_.load(); }

 private:
  std::chrono::microseconds threshold_;
  std::atomic<bool> stop_{false};
  std::atomic<int> stalls_{0};
  std::atomic<std::chrono::microseconds> worst_{std::chrono::microseconds::zero()};
  std::vector<std::thread> threads_;
};

std::size_t onset(const std::vector<float>& left, std::size_t from = 0) {
  std::size_t at = from;
  while (at < left.size() && std::abs(left[at]) < 0.01f) ++at;
  return at;
}

struct Gap {
  std::size_t at;      // first silent frame
  std::size_t frames;
};

// Runs of silent frames of at least `shortest` inside [from, to): where the
// server found nothing of ours to play.
std::vector<Gap> gaps(const std::vector<float>& left, std::size_t from, std::size_t to, std::size_t shortest) {
  std::vector<Gap> found;
  std::size_t run = 0;
  const std::size_t end = std::min(to, left.size());
  for (std::size_t i = from; i < end; ++i) {
    if (left[i] == 0.0f) {
      ++run;
      continue;
    }
    if (run >= shortest) found.push_back({i - run, run});
    run = 0;
  }
  if (run >= shortest) found.push_back({end - run, run});
  return found;
}

// A held C4 at the default buffer, with half the cores kept busy beside it,
// plays without a gap, and the device reports no underrun. An attempt in
// which the machine itself stalled a thread for longer than the buffer's
// slack proves nothing either way and is made again, up to three times.
TEST_F(OutputOnPipeWire, HeldNoteUnderLoadHasNoGap) {
  PerformanceHandle handle = start_actor();
  ASSERT_TRUE(poll_until(handle, 15s, [](const PerformanceStatus& s) { return ready(s) || s.audio.failed(); }));
  ASSERT_TRUE(ready(handle.status())) << handle.status().audio.failed()->message;
  const AudioState::Ready shown = *handle.status().audio.ready();
  EXPECT_EQ(shown.buffer_frames, 512u);
  EXPECT_EQ(shown.device_period_frames, 512u);
  EXPECT_GE(shown.device_buffer_frames, 4 * shown.device_period_frames) << "four periods through the server";
  // Three periods of 512 frames.
  constexpr auto kSlack = std::chrono::microseconds(3 * 512 * 1'000'000 / PipeWireServer::kRate);
  const auto source = CommandSource::named("pipewire-test");
  std::string machine;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SinkRecorder recorder(*server_);
    const auto recording = recorder.start(server_->root() / sync::fill("held-{}.wav", attempt));
    ASSERT_FALSE(recording.has_value()) << *recording;
    handle.poll_status();
    const std::uint64_t underruns_before = handle.status().figures.device_underruns;
    int stalls = 0;
    std::chrono::microseconds worst{};
    {
      CpuLoad load;
      StallProbe probe(kSlack);
      std::this_thread::sleep_for(300ms);
      ASSERT_TRUE(handle.send(PerformanceCommand::note_on(60, 0.8f, source)));
      std::this_thread::sleep_for(3300ms);
      stalls = probe.stalls();
      worst = probe.worst();
    }
    handle.poll_status();
    const std::uint64_t underruns = handle.status().figures.device_underruns - underruns_before;
    const std::uint32_t overruns = handle.status().figures.overrun_blocks;
    ASSERT_TRUE(handle.send(PerformanceCommand::note_off(60, source)));
    std::this_thread::sleep_for(400ms);
    recorder.stop();

    const std::vector<float> left = recorder.left();
    const std::size_t start = onset(left);
    // 3 s of the held note from its onset.
    const std::size_t length = PipeWireServer::kRate * 3;
    ASSERT_LT(start + length, left.size()) << "the note was not recorded whole";
    const std::vector<Gap> found = gaps(left, start, start + length, 16);
    std::string where;
    for (const Gap& g : found) {
      where += sync::fill(" {} frames at {} ms;", g.frames, (g.at - start) * 1000 / PipeWireServer::kRate);
    }
    if (found.empty() && underruns == 0) {
      RecordProperty("attempts", attempt);
      ASSERT_TRUE(handle.shutdown(5s));
      return;
    }
    const std::string what = sync::fill("{} gaps after the onset:", found.size()) + where +
                             sync::fill(" {} underruns, {} render calls over their period", underruns, overruns);
    ASSERT_GT(stalls, 0) << what << "; the machine never stalled a thread for " << kSlack.count() << " us";
    machine += sync::fill("attempt {}: ", attempt) + what +
               sync::fill(", {} stalls over the slack (the worst {} us). ", stalls, worst.count());
  }
  ASSERT_TRUE(handle.shutdown(5s));
  CORVINA_NEEDS(false, "a machine that wakes a thread within three periods while half its cores are busy; " + machine);
}

// The server stopped while a note sounds: the output is reported unavailable
// within 2 s without the audio thread spinning, the actor keeps reopening with
// its back-off, and once the server is back a new key sounds with no action.
TEST_F(OutputOnPipeWire, ServerGoneAndBackReopensByItself) {
  PerformanceHandle handle = start_actor();
  ASSERT_TRUE(poll_until(handle, 15s, [](const PerformanceStatus& s) { return ready(s) || s.audio.failed(); }));
  ASSERT_TRUE(ready(handle.status())) << handle.status().audio.failed()->message;
  const auto source = CommandSource::named("pipewire-test");
  ASSERT_TRUE(handle.send(PerformanceCommand::note_on(60, 0.8f, source)));
  std::this_thread::sleep_for(300ms);

  corvina::testing::ThreadCpuMeter audio_thread("corvina audio c");
  audio_thread.sample();
  const auto stopped_at = Clock::now();
  server_->stop();
  std::optional<Clock::duration> unavailable_after;
  std::string reason;
  while (Clock::now() - stopped_at < 2500ms) {
    audio_thread.sample();
    handle.poll_status();
    if (!unavailable_after && handle.status().audio.failed()) {
      unavailable_after = Clock::now() - stopped_at;
      reason = handle.status().audio.failed()->message;
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(unavailable_after.has_value()) << "the output never became unavailable";
  EXPECT_LT(*unavailable_after, 2s);
  EXPECT_EQ(reason, "audio output device is no longer available");
  // Before, the audio thread recovered in a loop at a whole core.
  EXPECT_LT(audio_thread.used(), 150ms) << "the audio threads' CPU time while the server was gone";
  RecordProperty("audio_thread_cpu_ms", static_cast<int>(audio_thread.used().count()));
  RecordProperty("unavailable_after_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*unavailable_after).count()));
  ASSERT_TRUE(handle.send(PerformanceCommand::note_off(60, source)));

  const auto failed = server_->start();
  ASSERT_FALSE(failed.has_value()) << *failed;
  const auto back_at = Clock::now();
  SinkRecorder recorder(*server_);
  const auto recording = recorder.start(server_->root() / "back.wav");
  ASSERT_FALSE(recording.has_value()) << *recording;
  // The back-off waits at most 8 s between attempts.
  ASSERT_TRUE(poll_until(handle, 12s, ready)) << "no output after the server's return";
  RecordProperty("ready_after_return_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              Clock::now() - back_at).count()));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(handle.send(PerformanceCommand::note_on(69, 0.8f, source)));
  std::this_thread::sleep_for(900ms);
  ASSERT_TRUE(handle.send(PerformanceCommand::note_off(69, source)));
  recorder.stop();
  ASSERT_TRUE(handle.shutdown(5s));

  const std::vector<float> left = recorder.left();
  const std::size_t start = onset(left);
  const std::size_t length = PipeWireServer::kRate / 3;
  ASSERT_LT(start + length, left.size()) << "the new key was not heard";
  const std::span<const float> tone(left.data() + start, length);
  auto estimate = pitch::estimate_pitch(tone, PipeWireServer::kRate, pitch::PitchConfig{300.0, 600.0, 0.0005, 0.0, 65536});
  ASSERT_TRUE(estimate.has_value());
  EXPECT_EQ(estimate->note, "A4") << estimate->frequency_hz << " Hz";
}

}  // namespace
}  // namespace corvina::app
