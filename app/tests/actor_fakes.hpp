#pragma once
// Fakes of the device seams for the actor's tests: a manual clock, outputs
// that record what the engine would receive, a scripted starter, a lister
// that can be held, and a scripted MIDI backend.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "input/actor.hpp"
#include "input/actor_devices.hpp"

namespace corvina::app::testing {

using namespace std::chrono_literals;

class ManualClock final : public MonotonicClock {
 public:
  Instant now() const noexcept override { return base_ + std::chrono::nanoseconds(offset_.load()); }
  void advance(Duration d) { offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
  Instant base() const { return base_; }

 private:
  Instant base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_{0};
};

// Waits up to `limit` of real time for `ready`.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return ready();
}

// A gate a fake blocks on until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What an output saw, kept after the output itself is gone.
struct OutputRecord {
  std::mutex mutex;
  std::vector<EngineRecord> received;
  std::optional<std::string> failure;
  std::atomic<bool> refuse{false};
  std::atomic<bool> stopped{false};
  std::thread::id stopped_on;
  std::atomic<std::uint64_t> blocks{0};
  std::atomic<std::uint64_t> underruns{0};
  std::optional<std::string> piano_substitute;  // set before the output exists

  std::vector<EngineRecord> snapshot() {
    std::lock_guard lock(mutex);
    return received;
  }
  void fail(std::string text) {
    std::lock_guard lock(mutex);
    failure = std::move(text);
  }
};

class FakeOutput final : public RunningOutput {
 public:
  FakeOutput(std::shared_ptr<OutputRecord> record, OutputStreamInfo info) : record_(std::move(record)), info_(info) {}
  ~FakeOutput() override {
    record_->stopped_on = std::this_thread::get_id();
    record_->stopped = true;
  }
  bool try_send(const EngineRecord& r) noexcept override {
    if (record_->refuse) return false;
    std::lock_guard lock(record_->mutex);
    record_->received.push_back(r);
    return true;
  }
  std::optional<std::string> failure_text() override {
    std::lock_guard lock(record_->mutex);
    return record_->failure;
  }
  std::optional<std::string> stream_detail() override { return std::nullopt; }
  OutputStreamInfo info() const override { return info_; }
  EngineFigures telemetry() const override { return {0, record_->blocks.load(), 0, 0}; }
  std::uint64_t device_underruns() const override { return record_->underruns.load(); }
  std::optional<std::string> piano_substitute() const override { return record_->piano_substitute; }

 private:
  std::shared_ptr<OutputRecord> record_;
  OutputStreamInfo info_;
};

// The device holds two periods of 480 frames, not the 512 that were chosen.
inline OutputStreamInfo fake_info(std::string name = "fake:0") { return {std::move(name), 48000, 512, 2, 480, 960}; }

// Each start takes the next scripted step; with none left it succeeds.
class FakeStarter final : public OutputStarter {
 public:
  struct Step {
    std::optional<OutputError> error;
    std::shared_ptr<Gate> hold;  // blocks the start until opened (or 10 s)
    bool panic = false;
  };

  OpenResult start(const OpenRequest& request) override {
    Step step;
    std::shared_ptr<OutputRecord> record = std::make_shared<OutputRecord>();
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (!script_.empty()) {
        step = script_.front();
        script_.pop_front();
      }
      outputs_.push_back(record);
    }
    if (step.hold) step.hold->wait_for(10s);
    if (step.panic) throw std::runtime_error("starter broke");
    if (step.error) return std::unexpected(*step.error);
    record->piano_substitute = piano_substitute;
    return std::make_unique<FakeOutput>(record, fake_info());
  }

  // Every output it starts plays the built-in piano on its piano tracks, for this reason.
  std::optional<std::string> piano_substitute;

  void script(Step step) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(step));
  }
  std::size_t starts() {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  OpenRequest request(std::size_t i) {
    std::lock_guard lock(mutex_);
    return requests_.at(i);
  }
  std::shared_ptr<OutputRecord> output(std::size_t i) {
    std::lock_guard lock(mutex_);
    return outputs_.at(i);
  }

 private:
  std::mutex mutex_;
  std::deque<Step> script_;
  std::vector<OpenRequest> requests_;
  std::vector<std::shared_ptr<OutputRecord>> outputs_;
};

class FakeLister final : public AudioDeviceLister {
 public:
  std::expected<std::vector<OutputDeviceEntry>, AudioOutputError> list_outputs() override {
    std::shared_ptr<Gate> hold;
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex_);
      n = ++calls_;
      hold = hold_;
    }
    if (hold) hold->wait_for(10s);
    if (panic_) throw std::runtime_error("lister broke");
    return std::vector<OutputDeviceEntry>{{"default", true}, {"scan-" + std::to_string(n), false}};
  }
  void hold(std::shared_ptr<Gate> gate) {
    std::lock_guard lock(mutex_);
    hold_ = std::move(gate);
  }
  std::size_t calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::atomic<bool> panic_{false};

 private:
  std::mutex mutex_;
  std::shared_ptr<Gate> hold_;
  std::size_t calls_ = 0;
};

// The MIDI world the fake backend sees: ports that come and go.
struct MidiWorld {
  std::mutex mutex;
  MidiPortList ports;
  std::vector<Instant> connect_times;
  std::vector<std::uint32_t> connect_generations;
  std::size_t disconnects = 0;
  std::size_t listings = 0;
  std::shared_ptr<Gate> hold_listing;
  std::shared_ptr<Gate> hold_connect;
  std::shared_ptr<const MonotonicClock> clock;
  MidiSharedHandles handles;
  std::uint32_t generation = 0;
  bool connected = false;
  std::optional<std::string> listing_error;  // every listing fails with it while set

  std::size_t connects() {
    std::lock_guard lock(mutex);
    return connect_times.size();
  }
  // Plays one message through the live connection's callback, if any.
  void play(std::vector<std::uint8_t> bytes, std::uint64_t timestamp = 1) {
    std::lock_guard lock(mutex);
    if (!connected) return;
    midi::MidiCallbackContext context{handles.ring, handles.counters, generation};
    midi::midi_input_callback(context, timestamp, bytes);
  }
  // The sequencer dropping input before the callback saw it.
  void lose_input() {
    std::lock_guard lock(mutex);
    if (!connected) return;
    midi::midi_input_lost({handles.ring, handles.counters, generation});
  }
  // The sequencer announcing that the connected source left. The stand-in
  // keeps delivering, as a port back at the same address would look.
  void announce_gone() {
    std::lock_guard lock(mutex);
    if (connected) handles.source_gone->store(generation);
  }
};

class FakeMidiBackend final : public MidiBackend {
 public:
  explicit FakeMidiBackend(std::shared_ptr<MidiWorld> world) : world_(std::move(world)) {}
  std::expected<MidiPortList, std::string> list_ports() override {
    std::shared_ptr<Gate> hold;
    {
      std::lock_guard lock(world_->mutex);
      ++world_->listings;
      hold = world_->hold_listing;
    }
    if (hold) hold->wait_for(10s);
    std::lock_guard lock(world_->mutex);
    if (world_->listing_error) return std::unexpected(*world_->listing_error);
    return world_->ports;
  }
  std::expected<std::pair<std::string, std::string>, std::string> connect(const std::string& selector,
                                                                          std::uint32_t generation,
                                                                          const MidiSharedHandles& shared) override {
    std::shared_ptr<Gate> hold;
    {
      std::lock_guard lock(world_->mutex);
      world_->connect_times.push_back(world_->clock->now());
      hold = world_->hold_connect;
    }
    if (hold) hold->wait_for(10s);
    std::lock_guard lock(world_->mutex);
    world_->connect_generations.push_back(generation);
    for (const auto& port : world_->ports) {
      if (port.first == selector || port.second == selector) {
        world_->handles = shared;
        world_->generation = generation;
        world_->connected = true;
        return port;
      }
    }
    return std::unexpected("selected MIDI device is unavailable: " + selector);
  }
  void disconnect() override {
    std::lock_guard lock(world_->mutex);
    if (world_->connected) ++world_->disconnects;
    world_->connected = false;
  }

 private:
  std::shared_ptr<MidiWorld> world_;
};

class FakeMidiFactory final : public MidiBackendFactory {
 public:
  explicit FakeMidiFactory(std::shared_ptr<MidiWorld> world) : world_(std::move(world)) {}
  std::unique_ptr<MidiBackend> create() const override { return std::make_unique<FakeMidiBackend>(world_); }

 private:
  std::shared_ptr<MidiWorld> world_;
};

}  // namespace corvina::app::testing
