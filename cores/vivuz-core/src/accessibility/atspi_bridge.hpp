#pragma once
// The screen-reader bridge: the window's accessibility records exported to
// the desktop's accessibility bus as AT-SPI2 objects (application → window
// and dialogs → panels → widgets), on a thread of its own.
//
// The thread watches the desktop's switch (org.a11y.Status on the session
// bus) and joins the accessibility bus while assistive technologies are on,
// also when they are switched on after the window opened; it leaves
// cleanly when they are switched off or the bus goes away. While it is
// there, the window publishes each frame's tree; the thread answers what a
// reader asks from the last tree and sends the events that lead from one
// published tree to the next. What a reader asks of a widget (press, set a
// value, take the focus) is queued for the window thread, which hands it to
// the next frame as input: the bus thread never touches a widget. The
// window waits for the bus only to let a reader see a key first (as the
// desktop's toolkits do), and then for a bounded time.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accessibility/access_tree.hpp"
#include "sync/thread.hpp"
#include "toolkit/input.hpp"

namespace corvina::kit {

// What the desktop says about assistive technologies.
struct AccessibilityStatus {
  bool bus_present = false;  // someone owns org.a11y.Bus on the session bus
  bool enabled = false;      // org.a11y.Status IsEnabled
  bool screen_reader = false;  // org.a11y.Status ScreenReaderEnabled
  bool wanted() const { return bus_present && (enabled || screen_reader); }
};

// A key as the registry's listeners (a screen reader) hear it: AT-SPI2's
// DeviceEvent, in the window system's terms.
struct KeyNotice {
  bool pressed = true;
  std::int32_t keysym = 0;     // X keysym
  std::uint16_t keycode = 0;   // the hardware code (X keycode), 0 when unknown
  std::uint16_t modifiers = 0; // X modifier mask
  std::int32_t time_ms = 0;    // the window system's stamp
  std::string text;            // what the key types, else its keysym name ("Return", "KP_Enter")
  bool is_text = false;        // `text` is typed text
};

// The longest a key waits for the registry's listeners before the window
// acts on it anyway. A reader answers in a few milliseconds when idle; busy
// with a command of its own (reading where the user is, which asks the
// window many questions) it answers after that, some tens of milliseconds.
// A key acted on after a late answer may do twice what the user meant (a
// reader's Enter also pressing the focused button), so the bound is kept
// well above those, yet short enough that a reader that hangs leaves the
// window playable.
inline constexpr int kKeyNoticeWaitMs = 200;

class AtspiBridge {
 public:
  // control thread; may allocate. Null only when the session bus cannot be
  // reached. `wake` runs on the bridge thread when the window has something
  // to do: a request was queued, or listening() changed. `session` none:
  // the usual session bus.
  static std::unique_ptr<AtspiBridge> start(std::optional<std::string> session, std::string app_name,
                                            std::function<void()> wake);
  ~AtspiBridge();  // wakes the bus thread, which leaves the bus, and joins it

  // any thread; wait-free. True while the application is on the
  // accessibility bus: only then are descriptions worth building.
  bool listening() const;
  // window thread: this frame's records. Never waits for the bus: the tree
  // joins a short queue (a full queue keeps the newest) that the bus thread
  // drains.
  void publish(std::string title, Vec2 size, std::vector<AccessNode> nodes, WindowPlace place);
  // window thread: the requests queued since the last call, oldest first.
  std::vector<AccessAction> take_actions();
  // any thread: waits up to `seconds` until the registry took the
  // application; true when it did. False at once after a failed attempt.
  bool wait_embedded(double seconds);
  // any thread: events sent so far, and those dropped because the bus did
  // not take them fast enough.
  std::uint64_t events_sent() const;
  std::uint64_t events_dropped() const;
  // window thread: hands a key to the registry's listeners before the
  // window acts on it, waiting kKeyNoticeWaitMs at most; true when one of
  // them consumed it. False at once until the registry took the
  // application (no reader knows the window yet). Once a notice went
  // unanswered, the listeners are still told of each key but not waited
  // for (false at once) until the registry answers again: a reader that
  // hangs makes no key late.
  bool key_consumed(const KeyNotice& key);
  // window thread: tells the registry's listeners of a key the window acts
  // on at once (a note it plays), without waiting for their verdict.
  void tell_key(const KeyNotice& key);
  // any thread: keys handed on, and those waited for in vain (no answer in
  // time).
  std::uint64_t keys_sent() const;
  std::uint64_t keys_unanswered() const;

  struct Shared;

 private:
  AtspiBridge() = default;
  struct KeyChannel;
  // window thread: the connection key notices go on, once embedded.
  KeyChannel* key_channel();
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<KeyChannel> keys_;
  sync::NamedThread thread_;
};

// control thread: asks the session bus at `session` without starting
// anything. Empty status when the bus cannot be reached.
AccessibilityStatus read_accessibility_status(const std::string& session);

}  // namespace corvina::kit
