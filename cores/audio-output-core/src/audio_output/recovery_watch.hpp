#pragma once
// What a stream's recoveries deliver. A recovery from an underrun opens a
// stretch that ends once the device takes frames again: more frames were
// written since the last recovery than the buffer holds, so some were played.
// A stretch that outlasts `gone_after` means the device is gone: a sound
// server that went away answers every recovery with the next underrun.
// Recoveries inside a stretch come at least `spacing` apart, so a dead device
// costs a few calls a second instead of a core.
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
    return now - stretch_start_ < gone_after_;
  }

  // callback thread; no alloc, no lock. `frames` were written; true once per
  // stretch, when they show that the device plays again.
  bool wrote(std::uint64_t frames) {
    if (!recovering_) return false;
    written_ += frames;
    if (written_ <= buffer_frames_) return false;
    recovering_ = false;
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
};

}  // namespace corvina::audio
