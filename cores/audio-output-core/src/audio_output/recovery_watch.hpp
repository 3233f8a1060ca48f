#pragma once
// What a stream's recoveries deliver. A recovery from an underrun opens a
// stretch that ends once the device takes frames again: more frames were
// written since the last recovery than the buffer holds, so some were played.
// A sound server can be slow to play again after an xrun (PulseAudio's
// plugin answers every start with the next underrun for a while, PipeWire's
// holds the stream back), so only a stretch that outlasts `gone_after`, far
// longer than any server's restart, means the device is gone: a server that
// went away answers every recovery with the next underrun for good.
// Recoveries inside a stretch come at least `spacing` apart, so a dead device
// costs a few calls a second instead of a core.
//
// Some server plugins let their buffer run empty and play silence without
// reporting an underrun; `ran_dry` counts those too, once per emptying.
#include <chrono>
#include <cstdint>

namespace corvina::audio {

class RecoveryWatch {
 public:
  using Time = std::chrono::nanoseconds;  // on the monotonic clock

  RecoveryWatch(Time gone_after, Time spacing, std::uint64_t buffer_frames)
      : gone_after_(gone_after), spacing_(spacing), buffer_frames_(buffer_frames) {}

  // callback thread; no alloc, no lock. How long to wait before recovering at `now`.
  Time wait_before_recovery(Time now) const {
    if (!recovering_) return Time::zero();
    const Time due = last_recovery_ + spacing_;
    return due > now ? due - now : Time::zero();
  }

  // callback thread; no alloc, no lock. A recovery at `now` succeeded; false
  // when the stretch has lasted `gone_after` without the device taking a frame.
  bool recovered(Time now) {
    if (!recovering_) {
      recovering_ = true;
      stretch_start_ = now;
    }
    last_recovery_ = now;
    written_ = 0;
    filled_ = false;
    since_empty_ = 0;
    return now - stretch_start_ < gone_after_;
  }

  // callback thread; no alloc, no lock. `frames` were written; true once per
  // stretch, when they show that the device plays again.
  bool wrote(std::uint64_t frames) {
    since_empty_ += frames;
    if (since_empty_ > buffer_frames_) filled_ = true;
    if (!recovering_) return false;
    written_ += frames;
    if (written_ <= buffer_frames_) return false;
    recovering_ = false;
    return true;
  }

  // callback thread; no alloc, no lock. The device holds `queued` frames
  // while it plays; true when it was full once and is now empty, though it
  // said nothing: it played silence. Counted again only after a refill.
  bool ran_dry(std::uint64_t queued) {
    if (queued != 0 || !filled_ || recovering_) return false;
    filled_ = false;
    since_empty_ = 0;
    return true;
  }

  bool recovering() const { return recovering_; }

 private:
  Time gone_after_;
  Time spacing_;
  std::uint64_t buffer_frames_;
  bool recovering_ = false;
  Time stretch_start_{};
  Time last_recovery_{};
  std::uint64_t written_ = 0;  // since the last recovery
  bool filled_ = false;        // more than a buffer written since the last emptying
  std::uint64_t since_empty_ = 0;
};

}  // namespace corvina::audio
