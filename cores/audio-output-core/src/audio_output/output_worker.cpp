/*
 * Opens an output stream on a worker thread and hands the caller an OutputStream once it plays, or
 * an error. The two sides talk through OutputStream::Shared: startup messages go from worker to
 * caller, stop requests the other way, while OutputHealth carries the status and the underruns. A
 * normal start sends EngineBuildStarted, EngineBuildFinished and Ready in that order; Failed can
 * come before the build or after it. The stream object stays a local of the worker, so playback
 * ends with the worker's scope, and the handle has to stop and join that thread.
 */
#include "audio_output/output_worker.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "audio_output/devices.hpp"
#include "sync/text.hpp"

namespace corvina::audio {

namespace {

struct Failed {
  OutputError error;
};
struct Ready {
  OutputStreamInfo info;
};
struct EngineBuildStarted {};
struct EngineBuildFinished {};
using StartupMessage = std::variant<Failed, Ready, EngineBuildStarted, EngineBuildFinished>;

// Disconnected means that the worker ended and left no message to take, so waiting longer is
// pointless.
enum class Received { Message, TimedOut, Disconnected };

// A channel of capacity 0: a send waits until the receiver takes the message,
// and fails once the receiver has gone.
class StartupChannel {
 public:
  // Delivered means that the receiver has emptied the slot. There is one slot, so one sender at a
  // time.
  bool send(StartupMessage message) {
    std::unique_lock lock(mutex_);
    if (!receiver_alive_) return false;
    slot_ = std::move(message);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !slot_ || !receiver_alive_; });
    // A message still in the slot means that the receiver left before taking it: it is withdrawn
    // and reported as undelivered. If the slot was emptied first, the send succeeded, even when
    // the receiver has gone since.
    if (slot_) {
      slot_.reset();
      return false;
    }
    return true;
  }

  // Without a timeout it waits until a message comes or the sender ends. `out` is written only
  // when Message is returned.
  Received receive(std::optional<std::chrono::nanoseconds> timeout, StartupMessage& out) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return slot_.has_value() || !sender_alive_; };
    if (timeout) {
      if (!changed_.wait_for(lock, *timeout, ready)) return Received::TimedOut;
    } else {
      changed_.wait(lock, ready);
    }
    // The slot decides, not the sender's absence: a message that is still waiting is delivered
    // even if the sender has gone.
    if (!slot_) return Received::Disconnected;
    out = std::move(*slot_);
    slot_.reset();
    changed_.notify_all();
    return Received::Message;
  }

  void drop_receiver() {
    std::lock_guard lock(mutex_);
    receiver_alive_ = false;
    changed_.notify_all();
  }

  void drop_sender() {
    std::lock_guard lock(mutex_);
    sender_alive_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<StartupMessage> slot_;
  bool receiver_alive_ = true;
  bool sender_alive_ = true;
};

// Unbounded channel of empty messages; disconnected once the handle is gone.
class StopChannel final : public StopSignal {
 public:
  void send() {
    std::lock_guard lock(mutex_);
    ++messages_;
    changed_.notify_all();
  }
  void drop_sender() {
    std::lock_guard lock(mutex_);
    sender_alive_ = false;
    changed_.notify_all();
  }
  // True once a stop was sent or the sender has gone, false on a timeout. The count is never taken
  // down, so a stop sent before anyone waits is not lost, and later waits return true at once.
  bool wait(std::optional<std::chrono::milliseconds> timeout) override {
    std::unique_lock lock(mutex_);
    auto done = [&] { return messages_ > 0 || !sender_alive_; };
    if (timeout) return changed_.wait_for(lock, *timeout, done);
    changed_.wait(lock, done);
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int messages_ = 0;
  bool sender_alive_ = true;
};

}  // namespace

struct OutputStream::Shared {
  StartupChannel startup;
  StopChannel stop;
};

namespace {

OutputError stream_error(std::string text) { return OutputError::output(AudioOutputError::stream(std::move(text))); }

// The worker thread's body; `shared` and `health` are co-owned, so a caller
// that gave up waiting leaves nothing dangling.
void open_output_stream(std::shared_ptr<OutputStream::Shared> shared, std::shared_ptr<OutputHealth> health,
                        OutputRequest request, PrepareAudioSide prepare, WorkerEnvironment environment) {
  StartupChannel& startup = shared->startup;
  // Runs on every return. Declared ahead of the stream, it is destroyed after it, so the caller
  // sees the disconnection when the stream is already gone.
  struct SenderGuard {
    StartupChannel& channel;
    ~SenderGuard() { channel.drop_sender(); }
  } guard{startup};
  auto fail = [&](OutputError error) { startup.send(Failed{std::move(error)}); };
  const OutputLayer& layer = environment.layer ? *environment.layer : alsa_layer();

  auto device = find_output_device(layer, request.device);
  if (!device) return fail(OutputError::output(device.error()));
  std::string device_name;
  // A device that cannot tell its name is still opened; the requested name stands in for it, or
  // "default" when none was requested.
  if (auto name = (*device)->name()) {
    device_name = *name;
  } else {
    device_name = request.device ? *request.device : std::string("default");
  }
  auto format = default_output_format(**device, request.sample_rate);
  if (!format) return fail(OutputError::output(format.error()));
  const std::uint32_t chosen = choose_buffer_frames(request.buffer_frames, format->buffer_size);
  OutputStreamInfo info{device_name, format->sample_rate, chosen, std::max<std::uint16_t>(format->channels, 1)};

  // The two messages bracket the engine build, during which the caller waits without a limit. If
  // nobody takes the first, prepare is not run at all. The second is sent whether or not prepare
  // succeeded, so a build error follows it as Failed.
  const bool started = startup.send(EngineBuildStarted{});
  auto prepared = started ? prepare(info) : std::expected<AudioSide, OutputError>(std::unexpected(stream_error("")));
  const bool finished = started && startup.send(EngineBuildFinished{});
  if (!started || !finished) return;  // "output startup is no longer being awaited": nobody to tell
  if (!prepared) return fail(prepared.error());

  // The tracker goes to the callback, the supervision stays on this thread for
  // promote_audio_thread; both come from the same buffer size and rate.
  auto supervision = prepare_supervision(request.realtime, info.buffer_frames, info.sample_rate);
  auto handoff = std::make_shared<CallbackHandoff>();
  CallbackState state;
  state.feed = std::move(prepared->feed);
  state.capture = std::move(prepared->capture);
  state.sample_rate = info.sample_rate;
  state.cadence = std::move(supervision.tracker);
  // Sized here because the callback may not allocate; chunk_frames below matches their length.
  state.left.assign(chosen, 0.0f);
  state.right.assign(chosen, 0.0f);
  state.channels = info.channels;
  state.chunk_frames = chosen;
  // Kept in the handoff rather than in a callback, since two callbacks may be made: if the
  // fixed-size build fails, the second attempt gets a new one on the same handoff.
  handoff->state = std::move(state);

  auto make_data_callback = [&] {
    // std::function copies what it holds; through the shared_ptr the copies lead to one callback
    // object.
    auto callback = std::make_shared<OutputDataCallback>(handoff, info.sample_rate);
    return DataCallback([callback](DeviceBuffer buffer, CallbackTimes times) { (*callback)(buffer, times); });
  };
  // callback thread; no alloc, no lock
  auto on_stream_error = [health](StreamErrorKind kind, const std::string&) {
    if (kind == StreamErrorKind::Underrun) {
      // A lone counter that orders no other data, so relaxed is enough. The status stays
      // untouched, as the stream goes on.
      health->underruns.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    health->status.store(kind == StreamErrorKind::DeviceNotAvailable ? kDeviceGone : kStreamError,
                         std::memory_order_release);
  };
  StreamConfig config{format->channels, format->sample_rate, chosen, format->sample_format};
  auto stream = (*device)->build_output_stream(config, make_data_callback(), on_stream_error);
  // A device may refuse the fixed size, so the second attempt leaves the size to the layer. The
  // first error is turned into text before `stream` is overwritten, so that a double failure can
  // report both. info.buffer_frames keeps the chosen size either way; what the device holds is
  // read from layout() after the start.
  if (!stream) {
    const std::string first = AudioOutputError::stream(stream.error()).display();
    config.fixed_buffer_frames.reset();
    stream = (*device)->build_output_stream(config, make_data_callback(), on_stream_error);
    if (!stream) {
      return fail(stream_error(sync::fill("output stream failed with fixed buffer ({}); default buffer also failed: {}", first,
                                          AudioOutputError::stream(stream.error()).display())));
    }
  }
  if (auto played = (*stream)->play(); !played) {
    // Stops and joins the callback thread before the caller hears of the failure.
    stream->reset();
    return fail(stream_error(sync::fill("could not start the output stream: {}", played.error())));
  }
  const StreamLayout layout = (*stream)->layout();
  info.device_period_frames = layout.period_frames;
  info.device_buffer_frames = layout.buffer_frames;
  info.direct_hardware = probe_alsa_pcm_type(info.device_name);
  if (!startup.send(Ready{info})) return;  // the stream goes with this scope

  std::unique_ptr<RealtimeKitClient> client =
      environment.realtime_client ? environment.realtime_client() : std::make_unique<RealtimeKitClient>();
  // The stream is a local of this function, so it lives for as long as this call runs and is
  // destroyed right after it.
  promote_audio_thread(shared->stop, supervision.supervision, *health, client.get());
}

}  // namespace

std::string OutputError::display() const {
  if (const auto* output = std::get_if<AudioOutputError>(&error)) return output->display();
  return std::get<std::string>(error);
}

// 0 asks for the default of 512; other requests are held to 16..16384. The device's range is
// applied last and wins: a request of 8 becomes 16, and with a range of 64..4096 it becomes 64. A
// range given the wrong way round is put in order first, as std::clamp requires lo <= hi.
std::uint32_t choose_buffer_frames(std::uint32_t requested, std::optional<BufferSizeRange> range) {
  std::uint32_t value = requested == 0 ? 512 : std::clamp<std::uint32_t>(requested, 16, 16384);
  if (range) {
    const std::uint32_t lo = std::min(range->min, range->max);
    const std::uint32_t hi = std::max(range->min, range->max);
    value = std::clamp(value, lo, hi);
  }
  return value;
}

std::expected<OutputStream, OutputError> spawn_output_worker(const OutputRequest& request, PrepareAudioSide prepare,
                                                             const WorkerEnvironment& environment) {
  auto shared = std::make_shared<OutputStream::Shared>();
  auto health = std::make_shared<OutputHealth>();
  // Set before the thread exists, so that the worker and the callback find the starting value in
  // place.
  health->status = request.realtime ? kCadencePending : kHealthy;
  // Captures copies, because after a time-out the worker outlives this call. The layer is copied
  // as a bare pointer, so it must outlive the worker.
  auto worker = sync::NamedThread::spawn("velmora output worker", [shared, health, request, prepare, environment] {
    open_output_stream(shared, health, request, prepare, environment);
  });
  if (!worker) return std::unexpected(stream_error(sync::fill("could not spawn output worker: {}", worker.error())));

  // The budget counts down only outside the engine build.
  auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(environment.start_budget);
  for (;;) {
    StartupMessage message;
    const auto before = std::chrono::steady_clock::now();
    Received received = shared->startup.receive(remaining, message);
    // Charges this one wait only; the unlimited wait below is left out. With a budget of 5000 ms
    // and 300 ms until the build starts, 4700 ms remain for the steps after the build, however
    // long the build took.
    remaining -= std::chrono::steady_clock::now() - before;
    // With zero left, receive still takes a message that is already waiting.
    if (remaining < std::chrono::nanoseconds::zero()) remaining = std::chrono::nanoseconds::zero();
    while (received == Received::Message && std::holds_alternative<EngineBuildStarted>(message)) {
      received = shared->startup.receive(std::nullopt, message);
    }
    if (received == Received::Message && std::holds_alternative<EngineBuildFinished>(message)) continue;

    if (received == Received::TimedOut) {
      // Left to end on its own: its next startup message fails.
      shared->startup.drop_receiver();
      shared->stop.drop_sender();
      // A join could block for as long as the step that used up the budget. The thread's own
      // shared_ptr copies keep the channels and the health alive.
      worker->detach();
      return std::unexpected(OutputError::output(AudioOutputError::start_timed_out(
          static_cast<std::uint64_t>(environment.start_budget.count()))));
    }
    if (received == Received::Disconnected) {
      worker->join();
      return std::unexpected(stream_error("output worker exited before the stream became ready"));
    }
    if (auto* failed = std::get_if<Failed>(&message)) {
      // The worker returns once its Failed has been taken, so this waits just for its cleanup.
      worker->join();
      return std::unexpected(failed->error);
    }
    OutputStream stream;
    stream.shared_ = shared;
    stream.info_ = std::get<Ready>(message).info;
    stream.health_ = health;
    stream.worker_ = std::move(*worker);
    return stream;
  }
}

// The present stream is stopped first, as its worker must be joined before worker_ is replaced.
// Moving shared_ out leaves `other` empty, so its destructor has nothing to stop.
OutputStream& OutputStream::operator=(OutputStream&& other) noexcept {
  if (this != &other) {
    stop();
    shared_ = std::move(other.shared_);
    info_ = std::move(other.info_);
    health_ = std::move(other.health_);
    worker_ = std::move(other.worker_);
  }
  return *this;
}

OutputStream::~OutputStream() { stop(); }

void OutputStream::stop() {
  // Empty in a default-constructed or moved-from handle, which has no worker to join.
  if (!shared_) return;
  // Sent before the join, which would otherwise wait for a worker that nobody told to end. When
  // the join returns, the worker has destroyed the stream and its callback thread is gone. Must
  // not run on the worker itself.
  shared_->stop.send();
  worker_.join();
}

std::optional<std::string> OutputStream::health_message() const {
  // The qualifier reaches the free function, which the member of the same name would hide.
  return health_ ? audio::health_message(health_->status.load(std::memory_order_acquire)) : std::nullopt;
}

std::optional<std::string> OutputStream::detail() const {
  if (!health_) return std::nullopt;
  // The text is copied under the lock, so the caller's string is independent of later changes.
  std::lock_guard lock(health_->detail_lock);
  return health_->detail;
}

// Acquire pairs with the release store in the stream's error callback.
std::uint8_t OutputStream::status() const { return health_ ? health_->status.load(std::memory_order_acquire) : 0; }

std::uint64_t OutputStream::underruns() const {
  return health_ ? health_->underruns.load(std::memory_order_relaxed) : 0;
}

}  // namespace corvina::audio
