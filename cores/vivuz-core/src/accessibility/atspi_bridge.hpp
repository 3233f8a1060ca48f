#pragma once
// The screen-reader bridge: the window's accessibility records exported to
// the desktop's accessibility bus as AT-SPI2 objects (application → window
// → panels → widgets), answered on a thread of its own from the last frame
// the window published. What a tool asks (press, set a value) is queued
// for the window thread, which hands it to the next frame as input; the bus
// thread never touches a widget.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sync/thread.hpp"
#include "toolkit/frame_output.hpp"
#include "toolkit/input.hpp"

namespace corvina::kit {

// What the desktop says about assistive technologies.
struct AccessibilityStatus {
  bool bus_present = false;  // someone owns org.a11y.Bus on the session bus
  bool enabled = false;      // org.a11y.Status IsEnabled
  bool screen_reader = false;  // org.a11y.Status ScreenReaderEnabled
  bool wanted() const { return bus_present && (enabled || screen_reader); }
};

// The published tree: the records in frame order, each with the index of
// its panel (a group record whose rectangle holds it), -1 for the window.
// Where the window is: its top-left on the screen and the size of a point,
// both in the window system's units.
struct WindowPlace {
  Pos2 origin;
  float units_per_point = 1.0f;
};

struct AccessTree {
  std::string title;
  Vec2 size;  // points
  std::vector<AccessNode> nodes;
  std::vector<int> parent;
  WindowPlace place{};
  static AccessTree build(std::string title, Vec2 size, std::vector<AccessNode> nodes);
  std::vector<int> children_of(int parent_index) const;
  // A record's rectangle in window units: on the screen (`screen`), else
  // within the window.
  Rect extents(const Rect& points, bool screen) const;
};

class AtspiBridge {
 public:
  // control thread; may allocate. Null when the session bus has no
  // accessibility bus or the desktop has assistive technologies off: then
  // nothing is built. `wake` runs on the bridge thread after a request was
  // queued. `session` none: the usual session bus.
  static std::unique_ptr<AtspiBridge> start(std::optional<std::string> session, std::string app_name,
                                            std::function<void()> wake);
  ~AtspiBridge();  // stops the bus thread within its 100-ms poll and joins it

  // window thread: this frame's records.
  void publish(std::string title, Vec2 size, std::vector<AccessNode> nodes, WindowPlace place);
  // window thread: the requests queued since the last call, oldest first.
  std::vector<AccessAction> take_actions();
  // any thread: waits up to `seconds` until the registry took the
  // application; true when it did.
  bool wait_embedded(double seconds);

  struct Shared;

 private:
  AtspiBridge() = default;
  std::shared_ptr<Shared> shared_;
  sync::NamedThread thread_;
};

// control thread: asks the session bus at `session` without starting
// anything. Empty status when the bus cannot be reached.
AccessibilityStatus read_accessibility_status(const std::string& session);

}  // namespace corvina::kit
