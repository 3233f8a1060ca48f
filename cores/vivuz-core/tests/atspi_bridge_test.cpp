// The screen-reader bridge's own parts: the switch that keeps it (and every
// description) off without an accessibility bus and joins when it is
// switched on, leaving the bus cleanly; the holders of the tree; requests
// of assistive tools arriving as input; dialogs holding the focus.
#include <gtest/gtest.h>

#include <dbus/dbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "accessibility/atspi_bridge.hpp"
#include "accessibility/widget_description.hpp"
#include "components/button/button.hpp"
#include "components/chip/chip.hpp"
#include "components/icon_button/icon_button.hpp"
#include "components/keycap/keycap.hpp"
#include "components/segmented_control/widget.hpp"
#include "components/toggle/toggle.hpp"
#include "corvina_testing/private_bus.hpp"
#include "kit_test_support.hpp"
#include "corvina_testing/needs.hpp"

namespace corvina::kit {
namespace {

using testing::Kit;

// The edited values are static because the widgets refer to them and the function runs once per
// frame.
void every_kind_of_widget(Ui& ui) {
  static std::uint8_t on = 0;
  static std::size_t selected = 0;
  static const std::vector<Segment> segs{{"A"}, {"B"}};
  button::show(ui, {.text = "Save"});
  icon_button::show(ui, {.text = "Settings", .icon = IconKind::Settings});
  chip::show(ui, {.text = "Felt", .remove_label = "Remove Felt", .removable = true});
  badge::show(ui, {"Live", Tone::Success});
  keycap::show({.single = "Esc"}, ui);
  toggle::show(ui, {&on, "Reduce motion", 0});
  segmented_control::show({.id_salt = Id::make("seg")}, ui, selected, segs);
}

TEST(Accessibility, WithoutABridgeNoDescriptionIsBuilt) {
  Kit kit;
  kit.ctx.set_accessibility_active(false);
  // Several frames, so that a description built only after the first would show up as well.
  for (int i = 0; i < 3; ++i) kit.frame(every_kind_of_widget);
  EXPECT_EQ(kit.ctx.descriptions_built(), 0u);
  EXPECT_TRUE(kit.last.accessibility.empty());
  // The same frame with a bridge listening describes every widget.
  kit.ctx.set_accessibility_active(true);
  kit.frame(every_kind_of_widget);
  // None was built before this frame, so the running count can be compared with the records of
  // this one frame.
  EXPECT_GE(kit.ctx.descriptions_built(), 9u);
  EXPECT_EQ(kit.last.accessibility.size(), kit.ctx.descriptions_built());
}

TEST(AtspiBridge, StaysOffWithoutAnAccessibilityBus) {
  corvina::testing::PrivateBus bus;
  CORVINA_NEEDS(bus.start(), "dbus-daemon for a private bus (package dbus)");
  const AccessibilityStatus s = read_accessibility_status(bus.address());
  EXPECT_FALSE(s.bus_present);
  EXPECT_FALSE(s.wanted());
  // Declared before the bridge, which calls back into it, so that it is destroyed after the
  // bridge.
  std::atomic<int> wakes = 0;
  // The bridge watches the session bus for the desktop's switch and joins
  // nothing; without a session bus there is nothing to watch.
  auto bridge = AtspiBridge::start(bus.address(), "Corvina", [&] { ++wakes; });
  ASSERT_NE(bridge, nullptr);
  EXPECT_FALSE(bridge->listening());
  // Publishing with nobody listening has to be harmless, as a window need not know whether it is
  // heard.
  bridge->publish("Corvina", {100, 100}, {AccessNode{}}, {});
  EXPECT_EQ(AtspiBridge::start("unix:path=/nonexistent/corvina-bus", "Corvina", {}), nullptr);
  // The bridge goes before the count is read, so a wake while it shuts down would be counted too.
  bridge.reset();
  EXPECT_EQ(wakes, 0);
}

// The desktop's accessibility bus launcher as far as the switch sees it:
// org.a11y.Bus with its two status flags, which it announces when they
// change, and the address of the accessibility bus.
class FakeLauncher {
 public:
  // Returns once the serving thread has tried to take its name, so owned() is meaningful at once.
  // The address is captured by value because the thread goes on using it after the constructor's
  // argument may be gone.
  FakeLauncher(const std::string& session, bool enabled, bool screen_reader,
               std::string a11y_address = "unix:path=/nonexistent/corvina-a11y-bus")
      : enabled_(enabled), screen_reader_(screen_reader), a11y_address_(std::move(a11y_address)),
        thread_([this, session] { serve(session); }) {
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FakeLauncher() {
    // The serving loop looks at the flag at least about every 20 ms, so the join is short.
    stop_ = true;
    thread_.join();
  }
  int address_calls() const { return address_calls_; }
  bool owned() const { return owned_; }
  // Switches IsEnabled, as the desktop's settings do, and announces it.
  void set_enabled(bool on) {
    // The value is stored before announce_ is raised, since the serving thread reads it as soon as
    // it sees the flag. The call returns when that thread has cleared the flag, so it needs the
    // serving loop to be running.
    enabled_ = on;
    announce_ = true;
    while (announce_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  // All use of the connection stays on this thread; the others reach it through the atomics.
  void serve(const std::string& address) {
    // A private connection is shared with nobody, so this function must close it before dropping
    // its reference.
    DBusConnection* c = dbus_connection_open_private(address.c_str(), nullptr);
    // Registering comes first: the bus accepts no request for a name from a connection that has
    // not said hello.
    if (c && dbus_bus_register(c, nullptr) &&
        dbus_bus_request_name(c, "org.a11y.Bus", DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) ==
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
      owned_ = true;
    // Set on failure too, or the constructor would wait for ever; owned_ tells the two outcomes
    // apart.
    ready_ = true;
    // Blocks for up to 20 ms and returns false once the connection is lost, which ends the loop.
    // The timeout bounds how long a stop or an announcement waits.
    while (c && !stop_ && dbus_connection_read_write(c, 20)) {
      if (announce_) {
        // PropertiesChanged carries the interface name, a dictionary of changed values and a list
        // of names whose values are not given, so the three parts are appended in that order.
        DBusMessage* sig = dbus_message_new_signal("/org/a11y/bus", "org.freedesktop.DBus.Properties", "PropertiesChanged");
        DBusMessageIter it, dict, entry, var, inv;
        dbus_message_iter_init_append(sig, &it);
        const char* iface = "org.a11y.Status";
        const char* key = "IsEnabled";
        // libdbus reads a boolean as a 32-bit dbus_bool_t through a pointer, so the C++ bool is
        // widened into a local first.
        dbus_bool_t v = enabled_.load();
        dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &iface);
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
        dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
        dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "b", &var);
        dbus_message_iter_append_basic(&var, DBUS_TYPE_BOOLEAN, &v);
        // Containers must be closed from the inside out, each on the iterator it was opened from.
        dbus_message_iter_close_container(&entry, &var);
        dbus_message_iter_close_container(&dict, &entry);
        dbus_message_iter_close_container(&it, &dict);
        // The third part stays empty but has to be present for the signature to be complete.
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &inv);
        dbus_message_iter_close_container(&it, &inv);
        dbus_connection_send(c, sig, nullptr);
        dbus_message_unref(sig);
        // Lowered after the signal is queued, which lets set_enabled return; the bytes leave with
        // the next read and write of the loop.
        announce_ = false;
      }
      // One read can bring several messages, so the queue is drained before waiting again.
      while (DBusMessage* m = dbus_connection_pop_message(c)) {
        DBusMessage* r = nullptr;
        if (dbus_message_is_method_call(m, "org.a11y.Bus", "GetAddress")) {
          ++address_calls_;
          r = dbus_message_new_method_return(m);
          const char* a = a11y_address_.c_str();
          dbus_message_append_args(r, DBUS_TYPE_STRING, &a, DBUS_TYPE_INVALID);
        } else if (dbus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) {
          // The names stay null when the arguments do not parse; the comparison below allows for
          // that.
          const char* iface = nullptr;
          const char* prop = nullptr;
          dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
          r = dbus_message_new_method_return(m);
          // A request for a property other than IsEnabled gets the screen reader flag, so the fake
          // covers just the two flags the switch reads.
          dbus_bool_t v = std::string_view(prop ? prop : "") == "IsEnabled" ? enabled_.load() : screen_reader_;
          DBusMessageIter it, var;
          dbus_message_iter_init_append(r, &it);
          dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "b", &var);
          dbus_message_iter_append_basic(&var, DBUS_TYPE_BOOLEAN, &v);
          dbus_message_iter_close_container(&it, &var);
        }
        // Messages that are not one of the two calls, such as the bus's own signals, leave the
        // reply null and get no answer.
        if (r) {
          dbus_connection_send(c, r, nullptr);
          dbus_message_unref(r);
        }
        // Popping hands over a reference, which has to be returned for every message, answered or
        // not.
        dbus_message_unref(m);
      }
    }
    if (c) {
      dbus_connection_close(c);
      dbus_connection_unref(c);
    }
  }
  std::atomic<bool> enabled_;
  // Plain, unlike enabled_, because it is set before the thread starts and does not change
  // afterwards.
  bool screen_reader_;
  std::string a11y_address_;
  std::atomic<bool> stop_{false}, ready_{false}, owned_{false}, announce_{false};
  std::atomic<int> address_calls_{0};
  // Last, so that the members the thread uses are initialised before it starts.
  std::thread thread_;
};

// The accessibility registry as far as joining sees it: it takes an
// application (Socket.Embed) and answers with the desktop's reference. It
// also hears the events the bridge sends, and the keys, of which its
// listener consumes those in `consumed` (or it answers none at all).
struct RegistryKeys {
  // X key symbols the pretend listener keeps for itself.
  std::set<std::int32_t> consumed;
  // The starting state; set_answering changes it while the registry runs.
  bool answer = true;
};

class FakeRegistry {
 public:
  using Keys = RegistryKeys;
  explicit FakeRegistry(const std::string& a11y, Keys keys = {})
      : keys_(std::move(keys)), answering_(keys_.answer), thread_([this, a11y] { serve(a11y); }) {
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FakeRegistry() {
    // The thread must be joined before the members it fills are destroyed.
    stop_ = true;
    thread_.join();
  }
  bool owned() const { return owned_; }
  int embeds() const { return embeds_; }
  // From now on the keys are answered, or not.
  void set_answering(bool on) { answering_ = on; }
  // The members of the org.a11y.atspi.Event.* signals heard so far.
  std::vector<std::string> events() const {
    // Returns a copy made under the lock, as the serving thread may append at the same moment.
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The keys heard so far, one line each: the signature and the fields.
  std::vector<std::string> keys() const {
    std::lock_guard lock(mutex_);
    return heard_keys_;
  }

 private:
  void serve(const std::string& address) {
    DBusConnection* c = dbus_connection_open_private(address.c_str(), nullptr);
    if (c && dbus_bus_register(c, nullptr) &&
        dbus_bus_request_name(c, "org.a11y.atspi.Registry", DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) ==
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
      owned_ = true;
    // Broadcast signals reach a connection only through a match rule, while calls to the owned
    // name arrive without one. The rule is added before ready_ is set, so a test that starts
    // sending afterwards loses no event.
    if (c) dbus_bus_add_match(c, "type='signal'", nullptr);
    ready_ = true;
    while (c && !stop_ && dbus_connection_read_write(c, 20)) {
      while (DBusMessage* m = dbus_connection_pop_message(c)) {
        if (dbus_message_is_method_call(m, "org.a11y.atspi.Socket", "Embed")) {
          // Counted so that a test can tell a single joining from repeated ones.
          ++embeds_;
          DBusMessage* r = dbus_message_new_method_return(m);
          DBusMessageIter it, st;
          dbus_message_iter_init_append(r, &it);
          // The answer is a structure of a bus name and an object path, the form in which AT-SPI
          // refers to an accessible object, here the desktop's root at this connection.
          dbus_message_iter_open_container(&it, DBUS_TYPE_STRUCT, nullptr, &st);
          const char* bus = dbus_bus_get_unique_name(c);
          const char* path = "/org/a11y/atspi/accessible/root";
          dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &bus);
          dbus_message_iter_append_basic(&st, DBUS_TYPE_OBJECT_PATH, &path);
          dbus_message_iter_close_container(&it, &st);
          dbus_connection_send(c, r, nullptr);
          dbus_message_unref(r);
        } else if (dbus_message_is_method_call(m, "org.a11y.atspi.DeviceEventController", "NotifyListenersSync")) {
          hear_key(c, m);
        } else if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_SIGNAL && dbus_message_get_interface(m) &&
                   std::string_view(dbus_message_get_interface(m)).starts_with("org.a11y.atspi.Event.")) {
          std::lock_guard lock(mutex_);
          // One line per event, the interface, the member and the signature, as in
          // "org.a11y.atspi.Event.Focus.Focus:siiva{sv}". The arguments are left out, so the tests
          // compare the kinds of events and their order.
          events_.push_back(std::string(dbus_message_get_interface(m)) + "." + dbus_message_get_member(m) + ":" +
                            (dbus_message_get_signature(m) ? dbus_message_get_signature(m) : ""));
        }
        dbus_message_unref(m);
      }
    }
    if (c) {
      dbus_connection_close(c);
      dbus_connection_unref(c);
    }
  }
  // Reads the DeviceEvent as the registry does, refusing any other form.
  void hear_key(DBusConnection* c, DBusMessage* m) {
    // The signature is checked as a whole before any field is read, since the reads below trust
    // the types they find.
    const std::string signature = dbus_message_get_signature(m);
    DBusMessageIter it, st;
    // The widths must match the signature: u and i are 32 bits, n is 16, and b is read as a 32-bit
    // dbus_bool_t. A variable of another size would be partly filled or overrun.
    dbus_uint32_t type = 0;
    dbus_int32_t keysym = 0, stamp = 0;
    dbus_int16_t code = 0, mods = 0;
    const char* text = "";
    dbus_bool_t is_text = false;
    const bool ok = signature == "(uinnisb)" && dbus_message_iter_init(m, &it);
    if (ok) {
      // The seven fields sit inside one structure, so reading goes through a second iterator that
      // steps from field to field.
      dbus_message_iter_recurse(&it, &st);
      dbus_message_iter_get_basic(&st, &type);
      dbus_message_iter_next(&st);
      dbus_message_iter_get_basic(&st, &keysym);
      dbus_message_iter_next(&st);
      dbus_message_iter_get_basic(&st, &code);
      dbus_message_iter_next(&st);
      dbus_message_iter_get_basic(&st, &mods);
      dbus_message_iter_next(&st);
      dbus_message_iter_get_basic(&st, &stamp);
      dbus_message_iter_next(&st);
      // The pointer leads into the message and holds while the message lives; the text is copied
      // into the line below before the caller releases it.
      dbus_message_iter_get_basic(&st, &text);
      dbus_message_iter_next(&st);
      dbus_message_iter_get_basic(&st, &is_text);
    }
    {
      // The key is recorded before the answer goes out, so a caller who has the verdict finds the
      // key in keys(). The inner block releases the lock before anything is sent.
      std::lock_guard lock(mutex_);
      char line[256];
      std::snprintf(line, sizeof line, "%s %u %d %d %d %d %s %d", signature.c_str(), type, keysym, code, mods, stamp,
                    text, int(is_text));
      heard_keys_.push_back(line);
    }
    // A silent registry still hears and records the key; the sender is just left waiting.
    if (!answering_) return;
    // A key in the wrong form gets an error and not a verdict, which makes a sender's mistake
    // visible as a missing "consumed".
    DBusMessage* r = ok ? dbus_message_new_method_return(m)
                        : dbus_message_new_error(m, DBUS_ERROR_INVALID_ARGS, "not a device event");
    // Kept as a dbus_bool_t because its address is handed to libdbus, which reads 32 bits.
    dbus_bool_t consumed = keys_.consumed.contains(keysym);
    if (ok) dbus_message_append_args(r, DBUS_TYPE_BOOLEAN, &consumed, DBUS_TYPE_INVALID);
    dbus_connection_send(c, r, nullptr);
    dbus_message_unref(r);
  }

  // Declared before answering_, which is initialised from it; members are initialised in the order
  // of their declaration.
  Keys keys_;
  std::atomic<bool> answering_;
  std::atomic<bool> stop_{false}, ready_{false}, owned_{false};
  std::atomic<int> embeds_{0};
  // Guards the two lists, which the serving thread fills and the tests read; mutable so that the
  // const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::string> heard_keys_;
  // Starts after the lock and the lists exist, because it is declared after them.
  std::thread thread_;
};

template <class Pred>
bool within(double seconds, Pred&& pred) {
  // The steady clock keeps a change of the system time from cutting the wait short or stretching
  // it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Looks once more at the deadline, so the condition is tested at least once even with zero
  // seconds.
  return pred();
}

// A minimal record for a focusable button; the rectangle is the same for all of them, since the
// event tests depend on the ids and the focus alone.
AccessNode button(std::uint64_t id, bool focused) {
  AccessNode n;
  n.id = Id::from_raw(id);
  n.role = AccessRole::Button;
  n.label = "B" + std::to_string(id);
  n.rect = {{0, 0}, {10, 10}};
  n.clickable = n.focusable = true;
  n.focused = focused;
  return n;
}

TEST(AtspiBridge, JoinsOnlyWhileTheDesktopHasAssistiveTechnologiesOn) {
  struct Case {
    const char* name;
    // Either flag is enough for joining to be wanted.
    bool enabled, screen_reader, wanted;
  } cases[] = {
      {"both off", false, false, false},
      {"accessibility on", true, false, true},
      {"a screen reader on", false, true, true},
  };
  for (const Case& c : cases) {
    corvina::testing::PrivateBus bus;
    CORVINA_NEEDS(bus.start(), "dbus-daemon for a private bus (package dbus)");
    // No accessibility address is given, so the launcher hands out its default one, where nothing
    // listens.
    FakeLauncher launcher(bus.address(), c.enabled, c.screen_reader);
    ASSERT_TRUE(launcher.owned()) << c.name;
    const AccessibilityStatus s = read_accessibility_status(bus.address());
    EXPECT_TRUE(s.bus_present) << c.name;
    EXPECT_EQ(s.enabled, c.enabled) << c.name;
    EXPECT_EQ(s.screen_reader, c.screen_reader) << c.name;
    auto bridge = AtspiBridge::start(bus.address(), "Corvina", {});
    ASSERT_NE(bridge, nullptr) << c.name;
    // The address leads nowhere: the bridge gives up and is never embedded.
    if (c.wanted) {
      // A failed attempt has to end in false.
      EXPECT_FALSE(bridge->wait_embedded(5.0)) << c.name;
    } else {
      // Something that must not happen can only be watched for a while: 0.3 seconds pass without
      // the address being asked for.
      EXPECT_FALSE(within(0.3, [&] { return launcher.address_calls() > 0; })) << c.name;
    }
    // One call and no more also shows that the bridge does not ask again after the failed attempt.
    EXPECT_EQ(launcher.address_calls(), c.wanted ? 1 : 0) << c.name << ": the address is asked only when wanted";
    EXPECT_FALSE(bridge->listening()) << c.name;
  }
}

// Accessibility switched on after the window opened: the bridge joins, is
// embedded once the window's first tree is there, sends its events, and
// leaves when switched off; it leaves cleanly when the accessibility bus
// goes away, and the window goes on.
TEST(AtspiBridge, JoinsWhenSwitchedOnLateAndLeavesWhenTheBusGoes) {
  corvina::testing::PrivateBus session;
  // Held in an optional so that the test can take the bus away while the bridge is connected.
  auto a11y = std::make_optional<corvina::testing::PrivateBus>();
  CORVINA_NEEDS(session.start() && a11y->start(), "dbus-daemon for a private bus (package dbus)");
  FakeLauncher launcher(session.address(), false, false, a11y->address());
  auto registry = std::make_optional<FakeRegistry>(a11y->address());
  ASSERT_TRUE(launcher.owned() && registry->owned());
  std::atomic<int> wakes = 0;
  auto bridge = AtspiBridge::start(session.address(), "Corvina", [&] { ++wakes; });
  ASSERT_NE(bridge, nullptr);
  // Accessibility is still off, so there is nothing to join yet.
  EXPECT_FALSE(within(0.2, [&] { return bridge->listening(); }));

  launcher.set_enabled(true);
  // Listening is awaited before the first tree is published, because a tree published to a bridge
  // that is not listening is dropped.
  ASSERT_TRUE(within(10.0, [&] { return bridge->listening(); })) << "the switch was heard";
  EXPECT_GE(wakes, 1) << "the window is told to describe itself";
  bridge->publish("Corvina", {100, 100}, {button(1, true), button(2, false)}, {});
  ASSERT_TRUE(bridge->wait_embedded(10.0));
  EXPECT_EQ(registry->embeds(), 1);
  // The window arrives with its focus, then the focus moves: the registry
  // hears both as AT-SPI2 events.
  bridge->publish("Corvina", {100, 100}, {button(1, false), button(2, true)}, {});
  // Seven events: four for the window's arrival, with its state, its activation and the focus, and
  // three for the move, with the old button losing the focus and the new one gaining it.
  ASSERT_TRUE(within(10.0, [&] { return registry->events().size() >= 7; }));
  const std::vector<std::string> want{"org.a11y.atspi.Event.Object.StateChanged:siiva{sv}",
                                      "org.a11y.atspi.Event.Window.Activate:siiva{sv}",
                                      "org.a11y.atspi.Event.Focus.Focus:siiva{sv}",
                                      "org.a11y.atspi.Event.Object.StateChanged:siiva{sv}",
                                      "org.a11y.atspi.Event.Object.StateChanged:siiva{sv}",
                                      "org.a11y.atspi.Event.Focus.Focus:siiva{sv}",
                                      "org.a11y.atspi.Event.Object.StateChanged:siiva{sv}"};
  // The comparison is exact, so an extra event or another order fails as well.
  EXPECT_EQ(registry->events(), want);
  EXPECT_EQ(bridge->events_sent(), 7u);
  EXPECT_EQ(bridge->events_dropped(), 0u);

  launcher.set_enabled(false);
  ASSERT_TRUE(within(10.0, [&] { return !bridge->listening(); })) << "switched off";
  launcher.set_enabled(true);
  ASSERT_TRUE(within(10.0, [&] { return bridge->listening(); })) << "and on again";
  // A window slow to describe itself: the application joins empty, and
  // its first tree is heard as the window's arrival.
  ASSERT_TRUE(bridge->wait_embedded(10.0));
  // Taken after the second joining, so events from leaving and joining again are not counted with
  // those of the new tree.
  const std::size_t before = registry->events().size();
  bridge->publish("Corvina", {100, 100}, {button(1, true)}, {});
  // Six this time: the four of an arrival come after a property change and a change of children,
  // because the application was already embedded with an empty tree.
  ASSERT_TRUE(within(10.0, [&] { return registry->events().size() >= before + 6; }));
  const std::vector<std::string> heard = registry->events();
  EXPECT_EQ(std::vector<std::string>(heard.begin() + std::ptrdiff_t(before), heard.end()),
            (std::vector<std::string>{"org.a11y.atspi.Event.Object.PropertyChange:siiva{sv}",
                                      "org.a11y.atspi.Event.Object.ChildrenChanged:siiva{sv}",
                                      "org.a11y.atspi.Event.Object.StateChanged:siiva{sv}",
                                      "org.a11y.atspi.Event.Window.Activate:siiva{sv}",
                                      "org.a11y.atspi.Event.Focus.Focus:siiva{sv}",
                                      "org.a11y.atspi.Event.Object.StateChanged:siiva{sv}"}));

  // The registry goes first, so that its thread has closed its own connection before the bus
  // underneath is stopped.
  registry.reset();
  a11y.reset();  // the accessibility bus goes away
  EXPECT_TRUE(within(10.0, [&] { return !bridge->listening(); }));
  // Zero seconds asks for the present state without waiting.
  EXPECT_FALSE(bridge->wait_embedded(0.0));
  bridge->publish("Corvina", {100, 100}, {button(1, true)}, {});  // dropped: nobody listens
  // Times the destructor after the bus is gone, the case where a thread could hang on a dead
  // connection.
  const auto t0 = std::chrono::steady_clock::now();
  bridge.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "the bus thread ends promptly";
}

// Keys go to the registry's listeners once the application is embedded: as
// the registry reads a DeviceEvent, with the listener's verdict coming
// back. A registry that does not answer holds a key no longer than the
// bound, and then none at all until it answers again; keys the window plays
// at once are told and never waited for.
TEST(AtspiBridge, KeysReachTheListenersFirstAndTheirVerdictComesBack) {
  auto seconds_since = [](std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  // The bound in seconds, to compare with measured times.
  constexpr double kBound = kKeyNoticeWaitMs / 1000.0;
  // The whole scenario runs twice; the steps they share come first, and the part for a silent
  // registry follows the continue.
  for (const bool answering : {true, false}) {
    SCOPED_TRACE(answering ? "an answering registry" : "a silent registry");
    corvina::testing::PrivateBus session, a11y;
    CORVINA_NEEDS(session.start() && a11y.start(), "dbus-daemon for a private bus (package dbus)");
    FakeLauncher launcher(session.address(), true, true, a11y.address());
    FakeRegistry registry(a11y.address(), {.consumed = {0xff8d /* KP_Enter */}, .answer = answering});
    auto bridge = AtspiBridge::start(session.address(), "Corvina", {});
    ASSERT_NE(bridge, nullptr);
    // The timestamps, 5000 here and -7 below, differ in sign so that the test covers the signed
    // 32-bit field.
    const KeyNotice enter{true, 0xff8d, 104, 0x10, 5000, "KP_Enter", false};
    const KeyNotice z{false, 'z', 52, 0x1, -7, "z", true};
    const KeyNotice c{true, 'c', 54, 0, 9, "c", true};
    ASSERT_TRUE(within(10.0, [&] { return bridge->listening(); }));
    // The two keys offered before embedding are not sent: keys_sent() is 5 at the end, which are
    // the two asked and the three told afterwards.
    EXPECT_FALSE(bridge->key_consumed(enter)) << "before the registry took the application";
    bridge->tell_key(c);
    EXPECT_TRUE(registry.keys().empty()) << "no reader knows the window yet";

    bridge->publish("Corvina", {100, 100}, {button(1, true)}, {});
    ASSERT_TRUE(bridge->wait_embedded(10.0));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(bridge->key_consumed(enter), answering) << "the listener took it";
    EXPECT_FALSE(bridge->key_consumed(z)) << "the listener let it through";
    // Covers both asked keys together, so a silent registry shows whether one of them waited or
    // both did.
    const double waited = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) bridge->tell_key(c);
    const double told = seconds_since(t0);
    // The fields as the registry prints them: a press is type 0 and a release type 1, 0xff8d is
    // 65421, 'z' is 122 and the modifier 0x10 is 16.
    const std::vector<std::string> heard{"(uinnisb) 0 65421 104 16 5000 KP_Enter 0", "(uinnisb) 1 122 52 1 -7 z 1",
                                         "(uinnisb) 0 99 54 0 9 c 1", "(uinnisb) 0 99 54 0 9 c 1",
                                         "(uinnisb) 0 99 54 0 9 c 1"};
    ASSERT_TRUE(within(10.0, [&] { return registry.keys().size() >= heard.size(); }));
    EXPECT_EQ(registry.keys(), heard) << "every key, told or asked, in order";
    EXPECT_EQ(bridge->keys_sent(), 5u);
    // Of the two asked keys only the first counts as unanswered, because the second was not held
    // for an answer.
    EXPECT_EQ(bridge->keys_unanswered(), answering ? 0u : 1u);
    EXPECT_LT(told, kBound) << "told keys wait for no answer";
    if (answering) continue;
    // The 10 ms allow for a timer that fires slightly early. The upper limit lies just below two
    // full waits, which the two keys would take if both had waited.
    EXPECT_GE(waited, kBound - 0.01) << "the first key waited for its answer";
    EXPECT_LT(waited, 2 * kBound - 0.01) << "the next did not: the registry had left one unanswered";

    // It answers again: once an answer to a key it was told of is in, keys
    // wait for the verdict again, and the listener's verdict counts.
    registry.set_answering(true);
    t0 = std::chrono::steady_clock::now();
    // Asked repeatedly, since the bridge may go on answering false at once until it has seen a
    // reply from the registry.
    EXPECT_TRUE(within(10.0, [&] { return bridge->key_consumed(enter); })) << "the listener takes KP_Enter again";
    // Still one, so the keys tried during the recovery were not counted as unanswered.
    EXPECT_EQ(bridge->keys_unanswered(), 1u);
  }
}

TEST(AccessTree, PanelsHoldTheRecordsInsideThemAndDialogsStandApart) {
  // The ids run from 1 in the order of the list, so a record's position is its id less one. A
  // holder is set only where a test names one.
  auto rec = [](std::uint64_t id, AccessRole role, Rect r, std::optional<std::uint64_t> holder = std::nullopt) {
    AccessNode n;
    n.id = Id::from_raw(id);
    n.role = role;
    n.rect = r;
    if (holder) n.parent = Id::from_raw(*holder);
    return n;
  };
  const Rect whole{{0, 0}, {100, 100}}, left{{0, 0}, {50, 100}}, right{{50, 0}, {100, 100}};
  const std::vector<AccessNode> nodes{
      rec(1, AccessRole::Button, {{0, 0}, {10, 10}}),   // before any panel: the window's
      rec(2, AccessRole::Group, whole),                // outer panel
      rec(3, AccessRole::Group, left),                 // nested panel
      rec(4, AccessRole::Button, {{5, 5}, {20, 20}}),  // in the nested panel
      rec(5, AccessRole::Button, {{60, 5}, {70, 20}}), // outside it: back to the outer one
      rec(6, AccessRole::Group, right),                // a sibling panel
      rec(7, AccessRole::Slider, {{55, 50}, {95, 60}}),
      rec(8, AccessRole::Label, {{200, 0}, {210, 10}}),  // outside all: the window's
      rec(9, AccessRole::Dialog, {{10, 10}, {90, 90}}),  // a dialog over the window: the application's
      rec(10, AccessRole::Button, {{20, 20}, {30, 30}}, 9),  // its own controls, though inside panel 2
      rec(11, AccessRole::Group, {{20, 40}, {80, 60}}, 9),
      rec(12, AccessRole::RadioButton, {{0, 0}, {1, 1}}, 11),  // held by name, wherever it is
      rec(13, AccessRole::Button, {{60, 60}, {61, 61}}, 99),   // a holder that is not there: by rectangle
  };
  const AccessTree t = AccessTree::build("Corvina", {100, 100}, nodes);
  const int W = AccessTree::kWindow, A = AccessTree::kApplication;
  // Positions in nodes, not ids. Record 4, at position 3, lies in the nested panel at position 2,
  // and record 12, at position 11, names record 11, at position 10. Record 13 names an absent
  // holder and is expected at the window, although its rectangle falls inside panels 2 and 6; it
  // comes after record 8, which lies outside both.
  const std::vector<int> want{W, W, 1, 2, 1, 1, 5, W, A, 8, 8, 10, W};
  EXPECT_EQ(t.parent, want);
  // The children keep the order of the list. The dialog at position 8 is missing here because it
  // hangs from the application.
  EXPECT_EQ(t.children_of(W), (std::vector<int>{0, 1, 7, 12}));
  EXPECT_EQ(t.children_of(1), (std::vector<int>{2, 4, 5}));
  EXPECT_EQ(t.children_of(A), (std::vector<int>{8}));
  EXPECT_EQ(t.top_dialog(), 8);
  EXPECT_EQ(t.find(Id::from_raw(12)), 11);
  // An id that is not in the tree gives -1, which is no position.
  EXPECT_EQ(t.find(Id::from_raw(99)), -1);
  EXPECT_TRUE(AccessTree::build("", {}, {}).children_of(W).empty());

  // Extents: points scaled to window units, shifted by the window's place on the screen.
  AccessTree placed = AccessTree::build("", {}, {});
  // An offset of (100, 50) and a scale of 2.
  placed.place = {{100, 50}, 2.0f};
  const Rect r{{10, 20}, {30, 25}};
  // Within the window just the scale applies: (10, 20) becomes (20, 40), and (30, 25) becomes (60,
  // 50).
  EXPECT_EQ(placed.extents(r, false), (Rect{{20, 40}, {60, 50}}));
  // On the screen the offset is added after scaling: 20 + 100 = 120 and 40 + 50 = 90.
  EXPECT_EQ(placed.extents(r, true), (Rect{{120, 90}, {160, 100}}));
  // The way back takes the offset off before dividing: (120 - 100) / 2 = 10 and (90 - 50) / 2 =
  // 20.
  EXPECT_EQ(placed.to_points({120, 90}, true), (Pos2{10, 20}));
  EXPECT_EQ(placed.to_points({20, 40}, false), (Pos2{10, 20}));
}

TEST(AccessActions, ArriveAsKeyboardClicksValueEditsFocusMovesAndPlays) {
  Kit kit;
  Id pressed, other, passive;
  bool pressed_clicked = false, pressed_by_keyboard = false, other_clicked = false, passive_clicked = false;
  bool passive_played = false;
  std::optional<double> value_seen;
  // Writes its findings into the variables above on each run, so after a frame they hold that
  // frame's results alone.
  auto body = [&](Ui& ui) {
    const Response a = ui.allocate_response({40, 20}, Sense::click_only());
    const Response b = ui.allocate_response({40, 20}, Sense::click_only());
    const Response c = ui.allocate_response({40, 20}, Sense::hover());
    pressed = a.id;
    other = b.id;
    passive = c.id;
    pressed_clicked = a.clicked();
    pressed_by_keyboard = a.keyboard_activated;
    other_clicked = b.clicked();
    passive_clicked = c.clicked();
    passive_played = ui.ctx().access_press_request(c.id);
    value_seen = ui.ctx().access_value_request(b.id);
  };
  // Builds the frame by hand because the requests travel in the input's access_actions. The clock
  // moves on by 0.1 seconds per frame.
  auto frame_with = [&](std::vector<AccessAction> actions) {
    RawInput in = testing::input_at(kit.time += 0.1);
    // The pointer rests on the first widget: an activation must not read it.
    in.events = {Event::pointer_moved({5, 5})};
    in.access_actions = std::move(actions);
    kit.ctx.begin_frame(std::move(in));
    {
      // The block ends the region before end_frame closes the frame it belongs to.
      Ui root(kit.ctx, LayerId::background(), Id::make("root"), kit.ctx.screen_rect(), kit.ctx.screen_rect());
      body(root);
    }
    kit.ctx.end_frame();
  };
  // A first frame without requests lays out the widgets and supplies the ids that the requests
  // name.
  kit.frame(body);
  frame_with({{AccessAction::Kind::Click, pressed, 0.0},
              {AccessAction::Kind::Click, passive, 0.0},
              {AccessAction::Kind::Press, passive, 0.0},
              {AccessAction::Kind::SetValue, other, 0.25},
              {AccessAction::Kind::SetValue, other, 0.5}});
  EXPECT_TRUE(pressed_clicked);
  EXPECT_TRUE(pressed_by_keyboard) << "activated as the keyboard does, not by the pointer";
  EXPECT_FALSE(other_clicked) << "a value edit is no click";
  EXPECT_FALSE(passive_clicked) << "a widget that senses no clicks cannot be clicked";
  EXPECT_TRUE(passive_played) << "but it can be played when it offers that";
  EXPECT_EQ(value_seen, 0.5) << "the last value asked in a frame wins";
  // A click that arrives this way leaves the focus where it was.
  EXPECT_FALSE(kit.ctx.focused().has_value());
  // The requests last one frame.
  frame_with({{AccessAction::Kind::Focus, other, 0.0}, {AccessAction::Kind::Focus, Id::from_raw(77), 0.0}});
  EXPECT_FALSE(pressed_clicked);
  EXPECT_FALSE(passive_played);
  EXPECT_FALSE(value_seen.has_value());
  EXPECT_EQ(kit.ctx.focused(), other) << "a focus move to a widget of the last frame; an unknown id is ignored";
  EXPECT_TRUE(kit.ctx.focus_from_keyboard());
}

// A dialog takes the keyboard focus for a keyboard user or a reader while
// it is shown, keeps Tab inside, and gives the focus back when it goes.
TEST(DialogFocus, MovesInStaysInsideAndGoesBack) {
  struct Case {
    const char* name;
    bool reader, keyboard_opened, moves_in;
  } cases[] = {
      {"opened from the keyboard", false, true, true},
      {"opened under a screen reader", true, false, true},
      {"opened with the pointer", false, false, false},
  };
  for (const Case& c : cases) {
    Kit kit;
    kit.ctx.set_accessibility_active(c.reader);
    bool open = false;
    Id opener, header, first, second, behind;
    auto body = [&](Ui& ui) {
      const Response o = ui.allocate_response({40, 20}, Sense::click_only());
      opener = o.id;
      behind = ui.allocate_response({40, 20}, Sense::click_only()).id;
      if (o.clicked()) open = true;
      if (!open) return;
      // The scope lasts until body returns, so the widgets made after it belong to the dialog. The
      // early return above keeps it from existing while the dialog is closed.
      DialogScope dialog(ui.ctx(), Id::make("dialog"), {{0, 100}, {200, 200}}, "Dialog", "", true);
      const Response close = ui.allocate_response({40, 20}, Sense::click_only());
      header = close.id;
      // Marks the end of the header, so the focus can start at the content and not at the close
      // button.
      dialog.body_starts();
      first = ui.allocate_response({40, 20}, Sense::click_only()).id;
      second = ui.allocate_response({40, 20}, Sense::click_only()).id;
      // Read after the dialog's widgets were made, so the dialog is complete in the frame that
      // closes it.
      if (close.clicked()) open = false;
    };
    kit.frame(body);
    if (c.keyboard_opened) {
      // The first Tab reaches the opener, the first widget that senses clicks, and Enter in the
      // next frame activates it.
      kit.frame(body, {Event::key_press(Key::Tab)});
      ASSERT_EQ(kit.ctx.focused(), opener) << c.name;
      kit.frame(body, {Event::key_press(Key::Enter)});
    } else {
      // Press and release come in separate frames, as a click is complete only with the release.
      kit.frame(body, {Event::pointer_moved({5, 5}), Event::pointer_button({5, 5}, PointerButton::Primary, true)});
      kit.frame(body, {Event::pointer_button({5, 5}, PointerButton::Primary, false)});
    }
    ASSERT_TRUE(open) << c.name;
    // One more frame, because the focus is checked after the dialog has been shown once.
    kit.frame(body);
    if (!c.moves_in) {
      EXPECT_NE(kit.ctx.focused(), first) << c.name;
      continue;
    }
    EXPECT_EQ(kit.ctx.focused(), first) << c.name << ": the content's first widget, after the header";
    if (c.reader) {
      const auto& recs = kit.last.accessibility;
      // Looked up by role, since the dialog's position among the records is not fixed.
      const auto dialog = std::find_if(recs.begin(), recs.end(), [](const AccessNode& n) { return n.role == AccessRole::Dialog; });
      ASSERT_NE(dialog, recs.end()) << c.name;
      EXPECT_TRUE(dialog->modal);
      for (const AccessNode& n : recs) {
        if (n.id == first || n.id == header) {
          EXPECT_EQ(n.parent, dialog->id) << c.name << ": the dialog holds its controls";
        }
      }
    }
    // From the first content widget Tab goes to the second, and from there past the end to the
    // header, the first in the dialog.
    kit.frame(body, {Event::key_press(Key::Tab)});
    EXPECT_EQ(kit.ctx.focused(), second) << c.name;
    kit.frame(body, {Event::key_press(Key::Tab)});
    EXPECT_EQ(kit.ctx.focused(), header) << c.name << ": Tab wraps inside the dialog, never to the window behind";
    kit.frame(body, {Event::key_press(Key::Enter)});  // the header's close button
    EXPECT_FALSE(open) << c.name;
    // Frames without the dialog, which give the focus time to return.
    kit.frame(body);
    kit.frame(body);
    // Under the reader the dialog was opened with the pointer while nothing held the focus, so
    // there it returns to nothing.
    EXPECT_EQ(kit.ctx.focused(), c.keyboard_opened ? std::optional(opener) : std::nullopt)
        << c.name << ": back where it was when the dialog opened";
    kit.frame(body, {Event::key_press(Key::Tab)});
    // Both are accepted because the starting points differ: from the opener Tab moves on to the
    // widget behind it, and from no focus it enters the window anew.
    EXPECT_TRUE(kit.ctx.focused() == opener || kit.ctx.focused() == behind) << c.name << ": Tab is the window's again";
  }
}

// A default focus (the keybed, under a reader) takes the focus only when
// nothing holds it: never from a control, never inside a dialog, and never
// from the focus that goes back where it was when a dialog closed, even
// when Escape (which drops the focus) closed it.
TEST(DefaultFocus, TakesTheFocusOnlyWhenNothingHoldsItOrComesBack) {
  Kit kit;
  bool open = false;
  bool with_default = true;
  Id home, opener, inside;
  auto body = [&](Ui& ui) {
    const Response h = ui.allocate_response({40, 20}, Sense::click_only());
    const Response o = ui.allocate_response({40, 20}, Sense::click_only());
    home = h.id;
    opener = o.id;
    // Offered again in every frame, as a widget would do it; the offer must not count as a request
    // to move the focus.
    if (with_default) ui.ctx().set_default_focus(home);
    if (o.clicked()) open = true;
    if (!open) return;
    DialogScope dialog(ui.ctx(), Id::make("dialog"), {{0, 100}, {200, 200}}, "Dialog", "", true);
    inside = ui.allocate_response({40, 20}, Sense::click_only()).id;
    // Escape is read from the same input that drops the focus, so closing and dropping fall in one
    // frame, the case where the default could slip in.
    if (ui.ctx().input().key_pressed(Key::Escape)) open = false;
  };
  kit.frame(body);
  // The default is checked after a second frame, once the widget it names has been laid out.
  kit.frame(body);
  EXPECT_EQ(kit.ctx.focused(), home) << "nothing held it";
  kit.frame(body, {Event::key_press(Key::Tab)});
  ASSERT_EQ(kit.ctx.focused(), opener);
  kit.frame(body);
  EXPECT_EQ(kit.ctx.focused(), opener) << "a control keeps it";
  // Enter clicks the opener, and the frame after it lets the focus settle in the dialog.
  kit.frame(body, {Event::key_press(Key::Enter)});
  kit.frame(body);
  ASSERT_TRUE(open);
  EXPECT_EQ(kit.ctx.focused(), inside) << "into the dialog";
  kit.frame(body, {Event::key_press(Key::Escape)});  // drops the focus, closes the dialog
  EXPECT_FALSE(open);
  // Several frames, so that a default taking over late would be caught too.
  for (int i = 0; i < 3; ++i) kit.frame(body);
  EXPECT_EQ(kit.ctx.focused(), opener) << "back where it was, not to the default";
  kit.frame(body, {Event::key_press(Key::Escape)});  // drops it in the window
  kit.frame(body);
  EXPECT_EQ(kit.ctx.focused(), home);

  // The same Escape as before but without an offer, to show that the focus came home through the
  // default and not by itself.
  with_default = false;
  kit.frame(body, {Event::key_press(Key::Escape)});
  kit.frame(body);
  kit.frame(body);
  EXPECT_EQ(kit.ctx.focused(), std::nullopt) << "no default, no focus";
}

}  // namespace
}  // namespace corvina::kit
