#pragma once
// What the sound-server tests share: the server each test starts, the actor
// on ALSA's default device, a busy machine beside it, and the held note read
// back from the server's sink.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvina_testing/needs.hpp"
#include "corvina_testing/private_bus.hpp"
#include "corvina_testing/thread_cpu_meter.hpp"
#include "handle_support.hpp"
#include "input/handle.hpp"
#include "input/output_start.hpp"
#include "sync/text.hpp"
#include "tuner/fft.hpp"

namespace corvina::app::server_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::poll_until;

constexpr std::uint32_t kRate = 48000;

// A server of `Server`'s kind that each test starts for itself on a private
// root, run from `dir`, and makes ALSA's default device in this process.
// What it lacks here, `missing_needs(dir)` names.
template <class Server>
class OwnServerTest : public ::testing::Test {
 protected:
  using MissingNeeds = std::string (*)(const std::filesystem::path&);
  OwnServerTest(MissingNeeds missing_needs, std::filesystem::path dir, std::string name)
      : missing_needs_(missing_needs), dir_(std::move(dir)), name_(std::move(name)) {}

  void SetUp() override {
    const std::string missing = missing_needs_(dir_);
    CORVINA_NEEDS(missing.empty(), missing);
    server_ = std::make_unique<Server>(
        std::filesystem::temp_directory_path() / (name_ + "-" + std::to_string(::getpid())), dir_);
    const auto failed = server_->start();
    ASSERT_FALSE(failed.has_value()) << *failed;
    server_->use_in_this_process();
  }
  void TearDown() override { server_.reset(); }

  std::unique_ptr<Server> server_;

 private:
  MissingNeeds missing_needs_;
  std::filesystem::path dir_;
  std::string name_;
};

// The actor on ALSA's default device, which the server is, asking for
// `buffer_frames`, with RealtimeKit on the bus at `realtime_bus` (none: no
// service to ask, the callback thread stays at ordinary priority).
inline PerformanceHandle start_actor(std::uint32_t buffer_frames = 512,
                                     std::string realtime_bus = "unix:path=/nonexistent/corvina") {
  StartEnvironment environment;
  environment.worker.realtime_client = [realtime_bus] {
    return std::make_unique<audio::RealtimeKitClient>(realtime_bus);
  };
  ActorServices services;
  services.starter = std::make_shared<PerformanceOutputStarter>(std::move(environment));
  services.lister = std::make_shared<AlsaDeviceLister>();
  services.midi = std::make_shared<SequencerMidiBackendFactory>();
  services.discover_bank = [](const BankProgress&, const CancelToken&) {
    return std::optional<BankOutcome>(testing::built_in_piano());
  };
  services.environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  AudioSettings settings;
  settings.buffer_frames = buffer_frames;
  return PerformanceHandle::start_for_smoke(settings, PatchId::StudioGrand, MasterGain{}, std::move(services));
}

inline bool ready(const PerformanceStatus& s) { return s.audio.ready() != nullptr; }

// Busy threads until destroyed: `threads` of them (0: one per core) at
// `nice`. With `own_session` they run in a child process of a session of its
// own, as a build started from another terminal does: the scheduler then
// weighs that session against the player's as a whole, whatever its nice.
class CpuLoad {
 public:
  CpuLoad(unsigned threads, int nice, bool own_session = false) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    if (own_session) {
      const pid_t parent = getpid();
      child_ = fork();
      if (child_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        setsid();
        spin(threads, nice, nullptr);
        _exit(0);
      }
      return;
    }
    spin(threads, nice, this);
  }
  ~CpuLoad() {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
      return;
    }
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  // Runs the loops on threads of `owner`, or, without one, on this thread
  // and threads that never end (a child process ended by a signal).
  void spin(unsigned threads, int nice, CpuLoad* owner) {
    auto loop = [nice](const std::atomic<bool>* stop) {
      // Linux takes a thread's own id here: only this thread is lowered.
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
      volatile std::uint64_t spin = 0;
      while (!stop || !stop->load(std::memory_order_relaxed)) spin = spin + 1;
    };
    if (owner) {
      for (unsigned i = 0; i < threads; ++i) threads_.emplace_back(loop, &stop_);
      return;
    }
    for (unsigned i = 1; i < threads; ++i) std::thread(loop, nullptr).detach();
    loop(nullptr);
  }

  pid_t child_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// How late the machine wakes a sleeping thread meanwhile, on each of its
// cores (a virtual machine's core can stall on its own). Each probe thread
// runs at the priority the server's data threads take (FIFO 88) where the
// process may: a real-time thread woken more than a period late means the
// server itself may miss its cycle and play silence, whatever the player
// does. Where it may not, an ordinary thread stands in, and only a stall
// longer than what the device buffer leaves to refill in (three periods)
// starves the writer for certain. Either way the test cannot judge the
// stream then.
class StallProbe {
 public:
  explicit StallProbe(std::chrono::microseconds period) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      threads_.emplace_back([this, cpu, period] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        const sched_param fifo{.sched_priority = 88};
        const bool realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;
        if (!realtime) ordinary_ = true;
        const auto threshold = realtime ? period : 3 * period;
        while (!stop_.load(std::memory_order_relaxed)) {
          const auto before = Clock::now();
          std::this_thread::sleep_for(5ms);
          const auto late = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before - 5ms);
          if (late > threshold) ++stalls_;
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
  // What counted as a stall, for the messages; read once the probe ends.
  std::string rule() const {
    return ordinary_ ? "an ordinary thread three periods late" : "a real-time thread a period late";
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> ordinary_{false};
  std::atomic<int> stalls_{0};
  std::atomic<std::chrono::microseconds> worst_{std::chrono::microseconds::zero()};
  std::vector<std::thread> threads_;
};

inline std::size_t onset(const std::vector<float>& left, std::size_t from = 0) {
  std::size_t at = from;
  while (at < left.size() && std::abs(left[at]) < 0.01f) ++at;
  return at;
}

struct Gap {
  std::size_t at;  // first silent frame
  std::size_t frames;
};

// Runs of silent frames of at least `shortest` inside [from, to): where the
// server found nothing of ours to play.
inline std::vector<Gap> gaps(const std::vector<float>& left, std::size_t from, std::size_t to, std::size_t shortest) {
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

// The load beside a held note.
struct Load {
  unsigned threads;  // 0: one per core
  int nice;
  bool own_session = false;
};

// What one held note gave.
struct HeldNote {
  bool heard = false;           // the note's onset is in the recording
  bool recorded_whole = false;  // and 3 s after it
  std::vector<Gap> gaps;     // after the onset, in the 3 s held
  std::uint64_t underruns;   // the device's, while the note was held
  std::uint32_t overruns;    // render calls over their period, in all
  int stalls;                // wake-ups the probe took for stalls meanwhile
  std::chrono::microseconds worst_stall;
  std::string stall_rule;
  std::string text() const {
    std::string where;
    for (const Gap& g : gaps) where += sync::fill(" {} frames at {} ms;", g.frames, g.at * 1000 / kRate);
    return sync::fill("{} gaps after the onset:", gaps.size()) + where +
           sync::fill(" {} underruns, {} render calls over their period, {} stalls ({}; the latest wake {} us late)",
                      underruns, overruns, stalls, stall_rule, worst_stall.count());
  }
};

// Holds C4 for 3.3 s under `load` while `recorder` records the sink into
// `file`, and reads the gaps of its first 3 s back. `period` is the
// device's.
template <class Recorder>
HeldNote hold_note(PerformanceHandle& handle, Recorder& recorder, const std::filesystem::path& file, Load load,
                   std::chrono::microseconds period) {
  HeldNote out{};
  const auto source = CommandSource::named("server-test");
  const auto recording = recorder.start(file);
  EXPECT_FALSE(recording.has_value()) << *recording;
  if (recording) return out;
  handle.poll_status();
  const std::uint64_t underruns_before = handle.status().figures.device_underruns;
  {
    CpuLoad busy(load.threads, load.nice, load.own_session);
    StallProbe probe(period);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(handle.send(PerformanceCommand::note_on(60, 0.8f, source)));
    std::this_thread::sleep_for(3300ms);
    out.stalls = probe.stalls();
    out.worst_stall = probe.worst();
    out.stall_rule = probe.rule();
  }
  handle.poll_status();
  out.underruns = handle.status().figures.device_underruns - underruns_before;
  out.overruns = handle.status().figures.overrun_blocks;
  EXPECT_TRUE(handle.send(PerformanceCommand::note_off(60, source)));
  std::this_thread::sleep_for(400ms);
  recorder.stop();
  const std::vector<float> left = recorder.left();
  const std::size_t start = onset(left);
  const std::size_t length = kRate * 3;
  out.heard = start < left.size();
  out.recorded_whole = start + length < left.size();
  if (!out.recorded_whole) return out;
  out.gaps = gaps(left, start, start + length, 16);
  for (Gap& g : out.gaps) g.at -= start;
  return out;
}

}  // namespace corvina::app::server_test

namespace corvina::app::server_test {

// Holds C4 under `load` until an attempt is clean (no gap, no underrun), at
// most three times. An attempt in which the machine itself stalled a thread
// (StallProbe) proves nothing either way, nor one whose recorder fell behind
// under the load (the note heard, but less than 3 s of it kept); one without
// either that is not clean fails the test, as does a note never heard. Gives
// whether one was clean and what the others showed.
struct HeldVerdict {
  bool clean = false;
  int attempts = 0;
  std::string machine;
};
template <class Recorder, class Server>
HeldVerdict hold_until_clean(Server& server, PerformanceHandle& handle, Load load, std::chrono::microseconds period) {
  HeldVerdict verdict;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    verdict.attempts = attempt;
    Recorder recorder(server);
    const HeldNote held = hold_note(handle, recorder, server.root() / sync::fill("held-{}.rec", attempt), load, period);
    EXPECT_TRUE(held.heard) << "the note was never heard at the sink";
    if (!held.heard) return verdict;
    if (!held.recorded_whole) {
      verdict.machine += sync::fill("attempt {}: the recorder kept less than 3 s of the note. ", attempt);
      continue;
    }
    if (held.gaps.empty() && held.underruns == 0) {
      verdict.clean = true;
      return verdict;
    }
    EXPECT_GT(held.stalls, 0) << held.text() << "; the machine never stalled a thread meanwhile";
    if (held.stalls == 0) return verdict;
    verdict.machine += sync::fill("attempt {}: ", attempt) + held.text() + ". ";
  }
  return verdict;
}

// The server stopped while a note sounds: the output is reported unavailable
// within 3 s without the audio thread spinning, the actor keeps reopening with
// its back-off, and once the server is back a new key sounds with no action.
template <class Recorder, class Server>
void server_gone_and_back(Server& server, PerformanceHandle& handle) {
  ASSERT_TRUE(poll_until(handle, 15s, [](const PerformanceStatus& s) { return ready(s) || s.audio.failed(); }));
  ASSERT_TRUE(ready(handle.status())) << handle.status().audio.failed()->message;
  const auto source = CommandSource::named("server-test");
  ASSERT_TRUE(handle.send(PerformanceCommand::note_on(60, 0.8f, source)));
  std::this_thread::sleep_for(300ms);

  corvina::testing::ThreadCpuMeter audio_thread("corvina audio c");
  audio_thread.sample();
  const auto stopped_at = Clock::now();
  server.stop();
  std::optional<Clock::duration> unavailable_after;
  std::string reason;
  while (Clock::now() - stopped_at < 3500ms) {
    audio_thread.sample();
    handle.poll_status();
    if (!unavailable_after && handle.status().audio.failed()) {
      unavailable_after = Clock::now() - stopped_at;
      reason = handle.status().audio.failed()->message;
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(unavailable_after.has_value()) << "the output never became unavailable";
  EXPECT_LT(*unavailable_after, 3s);
  EXPECT_EQ(reason, "audio output device is no longer available");
  // Before, the audio thread recovered in a loop at a whole core.
  EXPECT_LT(audio_thread.used(), 200ms) << "the audio threads' CPU time while the server was gone";
  ::testing::Test::RecordProperty("audio_thread_cpu_ms", static_cast<int>(audio_thread.used().count()));
  ::testing::Test::RecordProperty(
      "unavailable_after_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*unavailable_after).count()));
  ASSERT_TRUE(handle.send(PerformanceCommand::note_off(60, source)));

  const auto failed = server.start();
  ASSERT_FALSE(failed.has_value()) << *failed;
  const auto back_at = Clock::now();
  Recorder recorder(server);
  const auto recording = recorder.start(server.root() / "back.rec");
  ASSERT_FALSE(recording.has_value()) << *recording;
  // The back-off waits at most 8 s between attempts.
  ASSERT_TRUE(poll_until(handle, 12s, ready)) << "no output after the server's return";
  ::testing::Test::RecordProperty(
      "ready_after_return_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back_at).count()));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(handle.send(PerformanceCommand::note_on(69, 0.8f, source)));
  std::this_thread::sleep_for(900ms);
  ASSERT_TRUE(handle.send(PerformanceCommand::note_off(69, source)));
  recorder.stop();
  ASSERT_TRUE(handle.shutdown(5s));

  const std::vector<float> left = recorder.left();
  const std::size_t start = onset(left);
  const std::size_t length = kRate / 3;
  ASSERT_LT(start + length, left.size()) << "the new key was not heard";
  const std::span<const float> tone(left.data() + start, length);
  auto estimate = pitch::estimate_pitch(tone, kRate, pitch::PitchConfig{300.0, 600.0, 0.0005, 0.0, 65536});
  ASSERT_TRUE(estimate.has_value());
  EXPECT_EQ(estimate->note, "A4") << estimate->frequency_hz << " Hz";
}

// Raises the actor's callback thread as a desktop's RealtimeKit would.
class Realtime {
 public:
  bool start() { return bus_.start() && service_.start(bus_.address()); }
  const std::string& address() const { return bus_.address(); }
  // Waits until the callback thread was raised, or the raise was asked for
  // and this process may not carry it out.
  bool raised_within(std::chrono::milliseconds limit) const {
    const auto end = Clock::now() + limit;
    while (service_.raised() == 0 && service_.denied() == 0 && Clock::now() < end) std::this_thread::sleep_for(10ms);
    return service_.raised() > 0;
  }
  bool denied() const { return service_.denied() > 0; }

 private:
  corvina::testing::PrivateBus bus_;
  corvina::testing::RealtimeKitStandIn service_;
};

}  // namespace corvina::app::server_test
