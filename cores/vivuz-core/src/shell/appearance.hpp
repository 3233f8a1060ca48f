#pragma once
// The desktop's light or dark preference: the XDG desktop portal's
// org.freedesktop.appearance "color-scheme" (0 no preference, 1 dark,
// 2 light), read once over the session bus and then watched for
// SettingChanged on a thread of its own. Dark when the desktop says
// nothing: no bus, no portal, no preference.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sync/thread.hpp"

namespace corvina::kit {

// Dark unless the desktop prefers light.
inline bool dark_for_color_scheme(std::optional<std::uint32_t> scheme) { return scheme != 2u; }

class DesktopAppearance {
 public:
  // control thread; may allocate. `address` names the bus; none: the
  // session bus from DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus
  // (never an autolaunched one). `changed` runs on the watcher thread after
  // each change the desktop announces.
  static std::unique_ptr<DesktopAppearance> start(std::optional<std::string> address, std::function<void()> changed);
  ~DesktopAppearance();  // stops the watcher within its 100-ms poll and joins it

  // any thread; wait-free
  bool dark() const { return dark_.load(std::memory_order_relaxed); }
  // any thread: waits up to `seconds` for the first answer (or for the
  // watcher to give up); true when it came.
  bool wait_first(double seconds);

  struct Shared;

 private:
  DesktopAppearance() = default;
  std::shared_ptr<Shared> shared_;
  std::atomic<bool> dark_{true};
  sync::NamedThread thread_;
};

}  // namespace corvina::kit
