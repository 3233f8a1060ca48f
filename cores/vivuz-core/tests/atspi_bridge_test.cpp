// The screen-reader bridge's own parts: the switch that keeps it (and every
// description) off without an accessibility bus, the panels of the tree, and
// requests of assistive tools arriving as clicks and value edits.
#include <gtest/gtest.h>

#include <dbus/dbus.h>

#include <atomic>
#include <thread>

#include "accessibility/atspi_bridge.hpp"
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
  for (int i = 0; i < 3; ++i) kit.frame(every_kind_of_widget);
  EXPECT_EQ(kit.ctx.descriptions_built(), 0u);
  EXPECT_TRUE(kit.last.accessibility.empty());
  // The same frame with a bridge listening describes every widget.
  kit.ctx.set_accessibility_active(true);
  kit.frame(every_kind_of_widget);
  EXPECT_GE(kit.ctx.descriptions_built(), 9u);
  EXPECT_EQ(kit.last.accessibility.size(), kit.ctx.descriptions_built());
}

TEST(AtspiBridge, StaysOffWithoutAnAccessibilityBus) {
  corvina::testing::PrivateBus bus;
  CORVINA_NEEDS(bus.start(), "dbus-daemon for a private bus (package dbus)");
  const AccessibilityStatus s = read_accessibility_status(bus.address());
  EXPECT_FALSE(s.bus_present);
  EXPECT_FALSE(s.wanted());
  int wakes = 0;
  EXPECT_EQ(AtspiBridge::start(bus.address(), "Corvina", [&] { ++wakes; }), nullptr);
  EXPECT_EQ(AtspiBridge::start("unix:path=/nonexistent/corvina-bus", "Corvina", {}), nullptr);
  EXPECT_EQ(wakes, 0);
}

// The desktop's accessibility bus launcher as far as the switch sees it:
// org.a11y.Bus with its two status flags and an address that leads nowhere.
class FakeLauncher {
 public:
  FakeLauncher(const std::string& address, bool enabled, bool screen_reader)
      : thread_([this, address, enabled, screen_reader] { serve(address, enabled, screen_reader); }) {
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FakeLauncher() {
    stop_ = true;
    thread_.join();
  }
  int address_calls() const { return address_calls_; }
  bool owned() const { return owned_; }

 private:
  void serve(const std::string& address, bool enabled, bool screen_reader) {
    DBusConnection* c = dbus_connection_open_private(address.c_str(), nullptr);
    if (c && dbus_bus_register(c, nullptr) &&
        dbus_bus_request_name(c, "org.a11y.Bus", DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) ==
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
      owned_ = true;
    ready_ = true;
    while (c && !stop_ && dbus_connection_read_write(c, 20)) {
      while (DBusMessage* m = dbus_connection_pop_message(c)) {
        DBusMessage* r = nullptr;
        if (dbus_message_is_method_call(m, "org.a11y.Bus", "GetAddress")) {
          ++address_calls_;
          r = dbus_message_new_method_return(m);
          const char* a = "unix:path=/nonexistent/corvina-a11y-bus";
          dbus_message_append_args(r, DBUS_TYPE_STRING, &a, DBUS_TYPE_INVALID);
        } else if (dbus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) {
          const char* iface = nullptr;
          const char* prop = nullptr;
          dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
          r = dbus_message_new_method_return(m);
          dbus_bool_t v = std::string_view(prop ? prop : "") == "IsEnabled" ? enabled : screen_reader;
          DBusMessageIter it, var;
          dbus_message_iter_init_append(r, &it);
          dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "b", &var);
          dbus_message_iter_append_basic(&var, DBUS_TYPE_BOOLEAN, &v);
          dbus_message_iter_close_container(&it, &var);
        }
        if (r) {
          dbus_connection_send(c, r, nullptr);
          dbus_message_unref(r);
        }
        dbus_message_unref(m);
      }
    }
    if (c) {
      dbus_connection_close(c);
      dbus_connection_unref(c);
    }
  }
  std::atomic<bool> stop_{false}, ready_{false}, owned_{false};
  std::atomic<int> address_calls_{0};
  std::thread thread_;
};

TEST(AtspiBridge, StartsOnlyWhenTheDesktopHasAssistiveTechnologiesOn) {
  struct Case {
    const char* name;
    bool enabled, screen_reader, wanted;
  } cases[] = {
      {"both off", false, false, false},
      {"accessibility on", true, false, true},
      {"a screen reader on", false, true, true},
  };
  for (const Case& c : cases) {
    corvina::testing::PrivateBus bus;
    CORVINA_NEEDS(bus.start(), "dbus-daemon for a private bus (package dbus)");
    FakeLauncher launcher(bus.address(), c.enabled, c.screen_reader);
    ASSERT_TRUE(launcher.owned()) << c.name;
    const AccessibilityStatus s = read_accessibility_status(bus.address());
    EXPECT_TRUE(s.bus_present) << c.name;
    EXPECT_EQ(s.enabled, c.enabled) << c.name;
    EXPECT_EQ(s.screen_reader, c.screen_reader) << c.name;
    auto bridge = AtspiBridge::start(bus.address(), "Corvina", {});
    EXPECT_EQ(bridge != nullptr, c.wanted) << c.name;
    EXPECT_EQ(launcher.address_calls(), c.wanted ? 1 : 0) << c.name << ": the address is asked only when wanted";
    // The address leads nowhere: the bridge gives up and is never embedded.
    if (bridge) { EXPECT_FALSE(bridge->wait_embedded(5.0)) << c.name; }
  }
}

TEST(AccessTree, PanelsHoldTheRecordsInsideThem) {
  auto rec = [](std::uint64_t id, AccessRole role, Rect r) {
    AccessNode n;
    n.id = Id::from_raw(id);
    n.role = role;
    n.rect = r;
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
  };
  const AccessTree t = AccessTree::build("Corvina", {100, 100}, nodes);
  const std::vector<int> want{-1, -1, 1, 2, 1, 1, 5, -1};
  EXPECT_EQ(t.parent, want);
  EXPECT_EQ(t.children_of(-1), (std::vector<int>{0, 1, 7}));
  EXPECT_EQ(t.children_of(1), (std::vector<int>{2, 4, 5}));
  EXPECT_TRUE(AccessTree::build("", {}, {}).children_of(-1).empty());

  // Extents: points scaled to window units, shifted by the window's place on the screen.
  AccessTree placed = AccessTree::build("", {}, {});
  placed.place = {{100, 50}, 2.0f};
  const Rect r{{10, 20}, {30, 25}};
  EXPECT_EQ(placed.extents(r, false), (Rect{{20, 40}, {60, 50}}));
  EXPECT_EQ(placed.extents(r, true), (Rect{{120, 90}, {160, 100}}));
}

TEST(AccessActions, ArriveAsClicksAndValueEditsOfTheirWidget) {
  Kit kit;
  Id pressed, other, passive;
  bool pressed_clicked = false, other_clicked = false, passive_clicked = false;
  std::optional<double> value_seen;
  auto body = [&](Ui& ui) {
    const Response a = ui.allocate_response({40, 20}, Sense::click_only());
    const Response b = ui.allocate_response({40, 20}, Sense::click_only());
    const Response c = ui.allocate_response({40, 20}, Sense::hover());
    pressed = a.id;
    other = b.id;
    passive = c.id;
    pressed_clicked = a.clicked();
    other_clicked = b.clicked();
    passive_clicked = c.clicked();
    value_seen = ui.ctx().access_value_request(b.id);
  };
  kit.frame(body);
  RawInput in = testing::input_at(1.0);
  in.access_actions = {{AccessAction::Kind::Click, pressed, 0.0},
                       {AccessAction::Kind::Click, passive, 0.0},
                       {AccessAction::Kind::SetValue, other, 0.25},
                       {AccessAction::Kind::SetValue, other, 0.5}};
  kit.ctx.begin_frame(std::move(in));
  {
    Ui root(kit.ctx, LayerId::background(), Id::make("root"), kit.ctx.screen_rect(), kit.ctx.screen_rect());
    body(root);
  }
  kit.ctx.end_frame();
  EXPECT_TRUE(pressed_clicked);
  EXPECT_FALSE(other_clicked) << "a value edit is no click";
  EXPECT_FALSE(passive_clicked) << "a widget that senses no clicks cannot be pressed";
  EXPECT_EQ(value_seen, 0.5) << "the last value asked in a frame wins";
  // The requests last one frame.
  kit.frame(body);
  EXPECT_FALSE(pressed_clicked);
  EXPECT_FALSE(value_seen.has_value());
}

}  // namespace
}  // namespace corvina::kit
