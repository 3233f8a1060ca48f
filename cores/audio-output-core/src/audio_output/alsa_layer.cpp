// The audio output layer over libasound: devices from the "pcm" name hints,
// configurations from hardware parameters, and a stream whose own thread
// calls the data callback one period at a time.
#include <alsa/asoundlib.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "audio_output/devices.hpp"
#include "audio_output/layer.hpp"
#include "audio_output/recovery_watch.hpp"
#include "sync/text.hpp"
#include "sync/thread.hpp"

namespace corvina::audio {

namespace {

struct FormatMap {
  SampleFormat ours;
  snd_pcm_format_t alsa;
  std::size_t bytes;
};

// ALSA has no 64-bit integer sample formats.
constexpr FormatMap kFormats[] = {
    {SampleFormat::I8, SND_PCM_FORMAT_S8, 1},         {SampleFormat::I16, SND_PCM_FORMAT_S16_LE, 2},
    {SampleFormat::I32, SND_PCM_FORMAT_S32_LE, 4},    {SampleFormat::U8, SND_PCM_FORMAT_U8, 1},
    {SampleFormat::U16, SND_PCM_FORMAT_U16_LE, 2},    {SampleFormat::U32, SND_PCM_FORMAT_U32_LE, 4},
    {SampleFormat::F32, SND_PCM_FORMAT_FLOAT_LE, 4},  {SampleFormat::F64, SND_PCM_FORMAT_FLOAT64_LE, 8},
};

// The layer's pick for a default configuration, best first.
constexpr SampleFormat kPreferred[] = {SampleFormat::F32, SampleFormat::I16, SampleFormat::I32, SampleFormat::U16,
                                       SampleFormat::F64, SampleFormat::I8,  SampleFormat::U8,  SampleFormat::U32};

// Returns a pointer into the static table, valid for the whole run, or null for a format without
// an ALSA counterpart.
const FormatMap* find_format(SampleFormat format) {
  for (const auto& entry : kFormats) {
    if (entry.ours == format) return &entry;
  }
  return nullptr;
}

std::string alsa_text(int code) { return snd_strerror(code); }

// No frame taken this long after an underrun: the device is gone. Longer
// than any sound server takes to play again after an xrun (both servers
// measured well under a second, on a machine with every core busy), and
// short enough that the unavailable state shows within 3 s.
constexpr std::chrono::milliseconds kGoneAfter{2000};
constexpr std::chrono::milliseconds kShortestRecoverySpacing{5};
constexpr std::chrono::milliseconds kLongestRecoverySpacing{50};

// Passed with the reports that carry no text of ALSA's.
const std::string kUnderrunText = "underrun";
const std::string kRanDryText = "the device played silence: its buffer ran empty";
const std::string kGoneText = "the device takes no frame after its underruns";

// Errors after which the device is not there any more: unplugged, its
// driver gone, or (for a sound server's plugin) the connection to the server
// closed. -EIO is how the pulse plugin reports a context that failed.
bool means_gone(int code) {
  return code == -ENODEV || code == -EBADFD || code == -ENXIO || code == -EIO || code == -ENOTCONN ||
         code == -ECONNRESET || code == -ECONNREFUSED || code == -ESHUTDOWN;
}

std::chrono::nanoseconds monotonic_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// 480 frames at 48000 Hz give 10,000,000 ns. A rate of 0 counts as 1 to avoid dividing by zero.
std::chrono::nanoseconds frames_time(snd_pcm_uframes_t frames, std::uint32_t rate) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(frames * 1'000'000'000ull / (rate ? rate : 1)));
}

// Recoveries are spaced by one period within 5 to 50 ms: at 48000 Hz, 480 frames give 10 ms, 64
// frames (1.3 ms) are raised to 5 ms, and 4096 frames (85 ms) are cut to 50 ms.
RecoveryWatch watch_for(snd_pcm_uframes_t period, snd_pcm_uframes_t buffer, std::uint32_t rate) {
  const auto gone = std::chrono::nanoseconds(kGoneAfter);
  const auto spacing = std::clamp<std::chrono::nanoseconds>(frames_time(period, rate), kShortestRecoverySpacing,
                                                            kLongestRecoverySpacing);
  return RecoveryWatch(gone, spacing, buffer);
}

// Closes the device on every early return. Whoever passes the handle on must set it to null here,
// or it is closed twice.
struct Pcm {
  snd_pcm_t* handle = nullptr;
  ~Pcm() {
    if (handle) snd_pcm_close(handle);
  }
};

struct HwParams {
  snd_pcm_hw_params_t* params = nullptr;
  HwParams() { snd_pcm_hw_params_malloc(&params); }
  ~HwParams() { snd_pcm_hw_params_free(params); }
};

// Owns an already configured and prepared device and closes it at the end. No thread runs until
// play(); from then on the callback thread alone touches the device, the sample buffer and the
// recovery watch, so they need no lock.
class AlsaStream final : public OutputStreamHandle {
 public:
  AlsaStream(snd_pcm_t* pcm, StreamConfig config, snd_pcm_uframes_t period, snd_pcm_uframes_t buffer,
             std::size_t sample_bytes, DataCallback data, ErrorCallback error)
      : pcm_(pcm),
        config_(config),
        period_(period),
        buffer_frames_(buffer),
        data_(std::move(data)),
        error_(std::move(error)),
        watch_(watch_for(period, buffer, config.sample_rate)) {
    // Holds exactly one period in bytes: 480 frames of stereo F32 take 480 * 2 * 4 = 3840.
    buffer_.assign(period_ * config_.channels * sample_bytes, 0);
  }

  ~AlsaStream() override {
    stop_.store(true, std::memory_order_release);
    // The thread must be out of ALSA before the device is dropped and closed. Its device waits
    // last at most 50 ms, so it normally sees the flag soon, though a running data callback or a
    // recovery has to finish first.
    thread_.join();
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
  }

  std::expected<void, std::string> play() override {
    // A second call while the thread exists does nothing, so two threads never feed one device.
    if (thread_.joinable()) return {};
    auto spawned = sync::NamedThread::spawn("corvina audio callback", [this] { run(); });
    if (!spawned) return std::unexpected(spawned.error());
    thread_ = std::move(*spawned);
    return {};
  }

  StreamLayout layout() const override {
    // ALSA counts frames in an unsigned long; larger values are capped at the 32-bit maximum
    // instead of wrapping.
    auto clamp32 = [](snd_pcm_uframes_t v) { return static_cast<std::uint32_t>(std::min<snd_pcm_uframes_t>(v, UINT32_MAX)); };
    return {clamp32(period_), clamp32(buffer_frames_)};
  }

 private:
  // Each round waits until a whole period fits, asks the data callback for one period and writes
  // all of it. Errors from any of the ALSA steps go through recover(), which decides whether the
  // loop goes on or the thread ends.
  void run() {
    const std::size_t samples = period_ * config_.channels;
    while (!stop_.load(std::memory_order_acquire)) {
      snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
      if (avail < 0) {
        if (!recover(static_cast<int>(avail))) return;
        continue;
      }
      if (static_cast<snd_pcm_uframes_t>(avail) < period_) {
        // Wakes once a period is free, because that is the avail_min set when the stream was
        // built. A timeout returns 0 and only leads back to the stop check.
        int waited = snd_pcm_wait(pcm_, 50);
        if (waited < 0 && !recover(waited)) return;
        continue;
      }
      // Frames still waiting to be played: a buffer of 1920 with 480 free holds 1440. Some devices
      // report more free space than the buffer has once they ran past its end; that counts as 0
      // rather than wrapping below zero.
      const snd_pcm_uframes_t queued =
          static_cast<snd_pcm_uframes_t>(avail) >= buffer_frames_ ? 0 : buffer_frames_ - static_cast<snd_pcm_uframes_t>(avail);
      // The buffer is also empty before the first write, so only a running device can have run
      // dry. This has to be asked before the new period is written, which would hide the gap.
      if (snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING && watch_.ran_dry(queued)) {
        error_(StreamErrorKind::Underrun, kRanDryText);
      }
      CallbackTimes times;
      times.callback = monotonic_now();
      snd_pcm_sframes_t delay = 0;
      // A delay that cannot be read or is negative counts as none, so the playback time is never
      // earlier than the callback time.
      if (snd_pcm_delay(pcm_, &delay) < 0 || delay < 0) delay = 0;
      // Data written now is heard after what is already queued: a delay of 960 frames at 48000 Hz
      // puts playback 20 ms after the callback.
      times.playback = times.callback + std::chrono::nanoseconds(
                                            static_cast<std::int64_t>(delay) * 1'000'000'000 / config_.sample_rate);
      data_(DeviceBuffer{buffer_.data(), samples, config_.sample_format}, times);
      std::size_t written = 0;
      // A write may take only part of the period, so the rest is offered again from where it
      // stopped. Asking the callback anew for each part would lose samples.
      while (written < period_ && !stop_.load(std::memory_order_acquire)) {
        // The buffer is one period long, so this is the size of one frame over all channels: 3840
        // / 480 = 8 bytes for stereo F32.
        const std::size_t frame_bytes = buffer_.size() / period_;
        snd_pcm_sframes_t n = snd_pcm_writei(pcm_, buffer_.data() + written * frame_bytes, period_ - written);
        // The device was opened nonblocking, so a full buffer gives -EAGAIN instead of a wait. An
        // error from the wait needs no handling here, as the next write reports it.
        if (n == -EAGAIN) {
          snd_pcm_wait(pcm_, 50);
          continue;
        }
        if (n < 0) {
          if (!recover(static_cast<int>(n))) return;
          // After a recovery the rest of this period is dropped, and the outer loop asks the
          // callback for a fresh one with new times.
          break;
        }
        written += static_cast<std::size_t>(n);
        // An underrun is reported only when frames are accepted again, so a device that never
        // comes back leads to the unavailable error instead.
        if (watch_.wrote(static_cast<std::uint64_t>(n))) error_(StreamErrorKind::Underrun, kUnderrunText);
      }
    }
  }

  // Underruns and suspends are recovered and counted once the device plays
  // again. The device is gone when it says so (an error that means gone, a
  // recovery that fails, a disconnected state) or when it plays no more
  // after its underruns for longer than any server's restart. Anything else
  // is reported and ends the stream.
  bool recover(int code) {
    // Checked first, because a disconnected device can still answer with a code that looks
    // recoverable.
    if (means_gone(code) || snd_pcm_state(pcm_) == SND_PCM_STATE_DISCONNECTED) {
      error_(StreamErrorKind::DeviceNotAvailable, alsa_text(code));
      return false;
    }
    if (code == -EPIPE || code == -ESTRPIPE || code == -EINTR) {
      const auto wait = watch_.wait_before_recovery(monotonic_now());
      // Keeps a device that fails right after each restart from turning the loop into a busy one.
      // The stop flag is not read during this sleep, so a long wait would delay the destructor.
      if (wait > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(wait);
      // Handles just these three codes: it prepares the device after an underrun and resumes it
      // after a suspend. The last argument keeps ALSA from printing a message.
      if (const int failed = snd_pcm_recover(pcm_, code, 1); failed < 0) {
        error_(StreamErrorKind::DeviceNotAvailable, alsa_text(failed));
        return false;
      }
      if (watch_.recovered(monotonic_now())) return true;
      error_(StreamErrorKind::DeviceNotAvailable, kGoneText);
      return false;
    }
    error_(StreamErrorKind::Other, alsa_text(code));
    return false;
  }

  snd_pcm_t* pcm_;
  StreamConfig config_;
  snd_pcm_uframes_t period_;
  snd_pcm_uframes_t buffer_frames_;
  std::vector<unsigned char> buffer_;
  DataCallback data_;
  ErrorCallback error_;
  RecoveryWatch watch_;  // the callback thread's
  // Set by the destructor and read by the callback thread; the other fields that thread uses are
  // set before it starts or are its own.
  std::atomic<bool> stop_{false};
  sync::NamedThread thread_;
};

// What each device offered the last time it could be opened, so that a
// device held by a stream (ours or another program's) keeps its formats.
struct KnownFormats {
  std::optional<std::vector<SupportedOutputConfig>> configs;
  std::optional<OutputFormat> default_format;
};

// Shared by all device objects, since each listing makes new ones, and keyed by device name. Every
// access holds the lock and get() returns a copy, so no reference into the map leaves it.
class FormatMemory {
 public:
  KnownFormats get(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto found = known_.find(name);
    return found == known_.end() ? KnownFormats{} : found->second;
  }
  template <class T>
  void remember(const std::string& name, std::optional<T> KnownFormats::*field, T value) {
    std::lock_guard lock(mutex_);
    // Sets one field and leaves the other, so reading the default format does not erase the
    // remembered list.
    known_[name].*field = std::move(value);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, KnownFormats> known_;
};

FormatMemory& format_memory() {
  static FormatMemory memory;
  return memory;
}

// Holds just a name and the busy flag from the listing. Each query opens the device for itself and
// closes it again, so an AlsaDevice never blocks it for others between calls.
class AlsaDevice final : public OutputDevice {
 public:
  AlsaDevice(std::string name, bool in_use = false) : name_(std::move(name)), in_use_(in_use) {}

  std::expected<std::string, std::string> name() const override { return name_; }
  bool in_use() const override { return in_use_; }

  std::expected<std::vector<SupportedOutputConfig>, std::string> supported_output_configs() const override {
    return or_remembered(read_configs(), &KnownFormats::configs);
  }

  std::expected<OutputFormat, std::string> default_output_config() const override {
    return or_remembered(read_default(), &KnownFormats::default_format);
  }

 private:
  struct OpenFailure {
    int code = 0;  // ALSA's negative error code, 0 for a failure of our own
    std::string text;
  };

  // What was read is remembered; a busy device gives what it last showed.
  template <class T>
  std::expected<T, std::string> or_remembered(std::expected<T, OpenFailure> read, std::optional<T> KnownFormats::*field) const {
    if (read) {
      format_memory().remember(name_, field, *read);
      return *read;
    }
    // Only a busy device falls back to memory, since it still exists and has the same formats;
    // other errors are passed on. A busy device that was never read successfully gives the error
    // too.
    if (read.error().code == -EBUSY) {
      if (auto known = format_memory().get(name_).*field) return *known;
    }
    return std::unexpected(read.error().text);
  }
  static std::unexpected<OpenFailure> failure(int code) { return std::unexpected(OpenFailure{code, alsa_text(code)}); }

  // Builds one entry per supported format and channel count: two formats with one to two channels
  // give four entries. The rate and buffer ranges are those of the whole device, not narrowed for
  // each entry.
  std::expected<std::vector<SupportedOutputConfig>, OpenFailure> read_configs() const {
    Pcm pcm;
    int code = snd_pcm_open(&pcm.handle, name_.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (code < 0) return failure(code);
    HwParams hw;
    if ((code = snd_pcm_hw_params_any(pcm.handle, hw.params)) < 0) return failure(code);
    unsigned min_channels = 0, max_channels = 0, min_rate = 0, max_rate = 0;
    snd_pcm_hw_params_get_channels_min(hw.params, &min_channels);
    snd_pcm_hw_params_get_channels_max(hw.params, &max_channels);
    int dir = 0;
    snd_pcm_hw_params_get_rate_min(hw.params, &min_rate, &dir);
    snd_pcm_hw_params_get_rate_max(hw.params, &max_rate, &dir);
    std::optional<BufferSizeRange> range = buffer_range(hw.params);
    // Converting plugins can claim thousands of channels, which would flood the list. A device
    // that needs more than 32 gives an empty list.
    max_channels = std::min(max_channels, 32u);
    std::vector<SupportedOutputConfig> configs;
    for (const auto& format : kFormats) {
      if (snd_pcm_hw_params_test_format(pcm.handle, hw.params, format.alsa) < 0) continue;
      for (unsigned channels = std::max(min_channels, 1u); channels <= max_channels; ++channels) {
        configs.push_back({static_cast<std::uint16_t>(channels), format.ours, min_rate, max_rate, range});
      }
    }
    return configs;
  }

  // Tries the choices on a parameter set that is never installed on the device. Each choice
  // narrows the set, so the order is format, channels, rate: the rate is tested against the format
  // and channels already picked.
  std::expected<OutputFormat, OpenFailure> read_default() const {
    Pcm pcm;
    int code = snd_pcm_open(&pcm.handle, name_.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (code < 0) return failure(code);
    HwParams hw;
    if ((code = snd_pcm_hw_params_any(pcm.handle, hw.params)) < 0) return failure(code);
    const FormatMap* chosen = nullptr;
    for (SampleFormat preferred : kPreferred) {
      const FormatMap* format = find_format(preferred);
      if (format && snd_pcm_hw_params_test_format(pcm.handle, hw.params, format->alsa) == 0) {
        chosen = format;
        break;
      }
    }
    if (!chosen) return std::unexpected(OpenFailure{0, "no supported sample format"});
    snd_pcm_hw_params_set_format(pcm.handle, hw.params, chosen->alsa);
    unsigned channels = 2;
    // Stereo when the device takes it, otherwise its smallest channel count.
    if (snd_pcm_hw_params_test_channels(pcm.handle, hw.params, 2) < 0) {
      snd_pcm_hw_params_get_channels_min(hw.params, &channels);
    }
    snd_pcm_hw_params_set_channels(pcm.handle, hw.params, channels);
    unsigned rate = 0;
    if (snd_pcm_hw_params_test_rate(pcm.handle, hw.params, 48000, 0) == 0) {
      rate = 48000;
    } else if (snd_pcm_hw_params_test_rate(pcm.handle, hw.params, 44100, 0) == 0) {
      rate = 44100;
    } else {
      int dir = 0;
      // With neither common rate available the highest one is taken: a device for 8000 to 32000 Hz
      // gives 32000.
      snd_pcm_hw_params_get_rate_max(hw.params, &rate, &dir);
    }
    snd_pcm_hw_params_set_rate(pcm.handle, hw.params, rate, 0);
    return OutputFormat{static_cast<std::uint16_t>(channels), rate, buffer_range(hw.params), chosen->ours};
  }


 public:
  // Opens and configures the device but does not start a thread; play() does that. Until the
  // stream takes the handle, every failure closes the device through Pcm.
  std::expected<std::unique_ptr<OutputStreamHandle>, std::string> build_output_stream(
      const StreamConfig& config, DataCallback data, ErrorCallback error) const override {
    const FormatMap* format = find_format(config.sample_format);
    if (!format) return std::unexpected(std::string("sample format not supported by ALSA"));
    Pcm pcm;
    int code = snd_pcm_open(&pcm.handle, name_.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (code < 0) return std::unexpected(alsa_text(code));
    HwParams hw;
    auto fail = [](int c) { return std::unexpected(alsa_text(c)); };
    if ((code = snd_pcm_hw_params_any(pcm.handle, hw.params)) < 0) return fail(code);
    // Interleaved access matches snd_pcm_writei and the single buffer that the data callback
    // fills.
    if ((code = snd_pcm_hw_params_set_access(pcm.handle, hw.params, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) return fail(code);
    if ((code = snd_pcm_hw_params_set_format(pcm.handle, hw.params, format->alsa)) < 0) return fail(code);
    if ((code = snd_pcm_hw_params_set_channels(pcm.handle, hw.params, config.channels)) < 0) return fail(code);
    // The exact rate or an error: a nearby one would change the pitch, since the callback produces
    // samples for the rate it asked for.
    if ((code = snd_pcm_hw_params_set_rate(pcm.handle, hw.params, config.sample_rate, 0)) < 0) return fail(code);
    const bool direct = probe_alsa_pcm_type(name_);
    unsigned min_periods = kMinPeriods;
    int periods_dir = 0;
    // Set before the period and buffer sizes, so that ALSA only chooses sizes that keep this many
    // periods.
    if ((code = snd_pcm_hw_params_set_periods_min(pcm.handle, hw.params, &min_periods, &periods_dir)) < 0) return fail(code);
    snd_pcm_uframes_t period = 0;
    if (config.fixed_buffer_frames) {
      const StreamLayout planned = planned_layout(*config.fixed_buffer_frames, direct);
      period = planned.period_frames;
      // The period has to match exactly, because it is the number of frames per callback that was
      // asked for. The buffer below may be rounded to what the device can do.
      if ((code = snd_pcm_hw_params_set_period_size(pcm.handle, hw.params, period, 0)) < 0) return fail(code);
      snd_pcm_uframes_t buffer = planned.buffer_frames;
      if ((code = snd_pcm_hw_params_set_buffer_size_near(pcm.handle, hw.params, &buffer)) < 0) return fail(code);
    } else {
      // In microseconds: about 10 ms per period and 40 ms of buffer, which is 480 and 1920 frames
      // at 48000 Hz. ALSA takes the nearest it can.
      unsigned period_time = 10'000, buffer_time = 40'000;
      int dir = 0;
      snd_pcm_hw_params_set_period_time_near(pcm.handle, hw.params, &period_time, &dir);
      snd_pcm_hw_params_set_buffer_time_near(pcm.handle, hw.params, &buffer_time, &dir);
    }
    if ((code = snd_pcm_hw_params(pcm.handle, hw.params)) < 0) return fail(code);
    int dir = 0;
    // The sizes are read back after installing, since the nearest match may differ from the
    // request and the stream must work with the real ones.
    snd_pcm_hw_params_get_period_size(hw.params, &period, &dir);
    snd_pcm_uframes_t buffer_size = 0;
    snd_pcm_hw_params_get_buffer_size(hw.params, &buffer_size);
    if (period == 0) return std::unexpected(std::string("device reported a zero period"));
    // One period has to play while the next is written. With periods of 480 frames, a buffer of
    // 720 is refused.
    if (buffer_size < period * kMinPeriods) {
      return std::unexpected(sync::fill("device holds {} frames in periods of {}: fewer than two periods",
                                        static_cast<std::uint64_t>(buffer_size), static_cast<std::uint64_t>(period)));
    }

    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    if ((code = snd_pcm_sw_params_current(pcm.handle, sw)) < 0) return fail(code);
    // Makes snd_pcm_wait return when a whole period is free, which is just what the callback loop
    // needs to write next.
    snd_pcm_sw_params_set_avail_min(pcm.handle, sw, period);
    // Playback starts by itself once the first period is written. No code calls snd_pcm_start, so
    // a threshold above the buffer size would keep the device silent.
    snd_pcm_sw_params_set_start_threshold(pcm.handle, sw, period);
    if ((code = snd_pcm_sw_params(pcm.handle, sw)) < 0) return fail(code);
    if ((code = snd_pcm_prepare(pcm.handle)) < 0) return fail(code);

    auto stream = std::make_unique<AlsaStream>(pcm.handle, config, period, buffer_size, format->bytes, std::move(data),
                                               std::move(error));
    // Cleared only after the stream exists, so that a failed construction still closes the device.
    pcm.handle = nullptr;  // the stream owns it now
    return std::unique_ptr<OutputStreamHandle>(std::move(stream));
  }

 private:
  // In frames, for the parameter set as narrowed so far; none when either bound cannot be read.
  static std::optional<BufferSizeRange> buffer_range(snd_pcm_hw_params_t* params) {
    snd_pcm_uframes_t min = 0, max = 0;
    if (snd_pcm_hw_params_get_buffer_size_min(params, &min) < 0 || snd_pcm_hw_params_get_buffer_size_max(params, &max) < 0) {
      return std::nullopt;
    }
    auto clamp32 = [](snd_pcm_uframes_t v) { return static_cast<std::uint32_t>(std::min<snd_pcm_uframes_t>(v, UINT32_MAX)); };
    return BufferSizeRange{clamp32(min), clamp32(max)};
  }

  std::string name_;
  bool in_use_;
};

// 0 when the device opens, else ALSA's error code.
int open_code(const char* name, snd_pcm_stream_t direction) {
  snd_pcm_t* pcm = nullptr;
  // Nonblocking, so that a device in use answers -EBUSY at once instead of holding up the listing
  // until it is free.
  const int code = snd_pcm_open(&pcm, name, direction, SND_PCM_NONBLOCK);
  if (code < 0) return code;
  snd_pcm_close(pcm);
  return 0;
}

class AlsaLayer final : public OutputLayer {
 public:
  std::expected<std::vector<std::shared_ptr<OutputDevice>>, std::string> devices() const override {
    void** hints = nullptr;
    int code = snd_device_name_hint(-1, "pcm", &hints);
    if (code < 0) return std::unexpected(alsa_text(code));
    std::vector<std::shared_ptr<OutputDevice>> out;
    for (void** hint = hints; *hint; ++hint) {
      char* name = snd_device_name_get_hint(*hint, "NAME");
      if (!name) continue;
      std::string text(name);
      // The hint strings are allocated with malloc for the caller, so each is freed as soon as it
      // is copied or compared.
      std::free(name);
      if (text == "null") continue;
      // Whether the hint offers the device for playback: no IOID means both.
      char* direction = snd_device_name_get_hint(*hint, "IOID");
      const bool playback_hint = !direction || std::strcmp(direction, "Input") != 0;
      std::free(direction);
      const int playback = open_code(text.c_str(), SND_PCM_STREAM_PLAYBACK);
      // A device that another stream holds is busy, not gone: it stays
      // listed from its hint, without being opened.
      const bool busy = playback == -EBUSY && playback_hint;
      // A device stays listed when it opens for playback, is busy, or opens at least for capture.
      // The capture attempt comes last, so it is made only for devices that would otherwise be
      // dropped.
      if (playback != 0 && !busy && open_code(text.c_str(), SND_PCM_STREAM_CAPTURE) != 0) continue;
      out.push_back(std::make_shared<AlsaDevice>(std::move(text), busy));
    }
    snd_device_name_free_hint(hints);
    return out;
  }

  // Named without checking that it opens; a stream start tells.
  std::shared_ptr<OutputDevice> default_output_device() const override {
    return std::make_shared<AlsaDevice>("default");
  }
};

}  // namespace

const OutputLayer& alsa_layer() {
  // The layer has no state, so one constant object, made on first use, serves all callers until
  // the program ends.
  static const AlsaLayer layer;
  return layer;
}

}  // namespace corvina::audio
