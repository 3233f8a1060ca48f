// The screen-reader bridge's own parts: the switch that keeps it (and every
// description) off without an accessibility bus, the panels of the tree, and
// requests of assistive tools arriving as clicks and value edits.
#include <gtest/gtest.h>

#include "accessibility/atspi_bridge.hpp"
#include "components/button/button.hpp"
#include "components/chip/chip.hpp"
#include "components/icon_button/icon_button.hpp"
#include "components/keycap/keycap.hpp"
#include "components/segmented_control/widget.hpp"
#include "components/toggle/toggle.hpp"
#include "corvina_testing/private_bus.hpp"
#include "kit_test_support.hpp"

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
  if (!bus.start()) GTEST_SKIP() << "no dbus-daemon here";
  const AccessibilityStatus s = read_accessibility_status(bus.address());
  EXPECT_FALSE(s.bus_present);
  EXPECT_FALSE(s.wanted());
  int wakes = 0;
  EXPECT_EQ(AtspiBridge::start(bus.address(), "Corvina", [&] { ++wakes; }), nullptr);
  EXPECT_EQ(AtspiBridge::start("unix:path=/nonexistent/corvina-bus", "Corvina", {}), nullptr);
  EXPECT_EQ(wakes, 0);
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
