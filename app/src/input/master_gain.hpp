#pragma once
// The master gain the window, the settings and the actor keep. It is cleaned
// once where it enters (settings load, a window edit); everything that takes
// a MasterGain trusts it. The engine still clamps what it is sent to its own,
// wider range.
#include <cmath>

namespace corvina::app {

inline constexpr float kDefaultMasterGain = 0.72f;
inline constexpr float kMaxMasterGain = 1.25f;

class MasterGain {
 public:
  constexpr MasterGain() noexcept = default;

  // Not finite gives the default; otherwise clamped to 0..kMaxMasterGain.
  static MasterGain clean(float raw) noexcept {
    if (!std::isfinite(raw)) return MasterGain(kDefaultMasterGain);
    if (raw < 0.0f) return MasterGain(0.0f);
    if (raw > kMaxMasterGain) return MasterGain(kMaxMasterGain);
    return MasterGain(raw);
  }

  constexpr float value() const noexcept { return value_; }
  friend constexpr bool operator==(MasterGain, MasterGain) = default;

 private:
  constexpr explicit MasterGain(float value) noexcept : value_(value) {}
  float value_ = kDefaultMasterGain;
};

}  // namespace corvina::app
