// The free-content drop-down and its menu items headless: the field opens
// and closes the pop-up, the content runs only while open and closes it
// itself, the list scrolls within its maximum height, rows take the
// region's interactive height, and the collapsing header keeps its state.
#include <gtest/gtest.h>

#include "components/combo/combo.hpp"
#include "kit_test_support.hpp"

namespace corvina::kit {
namespace {

using testing::Kit;

struct ComboRig {
  Kit kit;
  int rows = 12;
  float max_height = 300.0f;
  int ran = 0;
  std::optional<int> clicked;
  Rect row3;
  Id field;
  void frame(std::vector<Event> events = {}) {
    kit.frame(
        [&](Ui& root) {
          Ui ui = root.child_ui({{10, 10}, {400, 600}}, Layout::top_down(), Id::make("host"));
          ComboConfig c;
          c.id_salt = Id::make("device");
          c.width = 150.0f;
          c.max_height = max_height;
          c.text = "Pick";
          field = combo_box::field_id(ui, c.id_salt);
          combo_box::show(ui, c, [&](Ui& list) {
            ++ran;
            list.set_min_interact_height(34.0f);
            for (int i = 0; i < rows; ++i) {
              const Response r = menu_item::selectable(list, list.id().with(std::uint64_t(i)), "row", i == 1);
              if (i == 3) row3 = r.rect;
              if (r.clicked()) {
                clicked = i;
                combo_box::close(list);
              }
            }
          });
        },
        std::move(events));
  }
  void click(Pos2 p) {
    frame(Kit::press(p));
    frame(Kit::release(p));
    frame();
  }
  bool open() const { return kit.ctx.is_popup_open(combo_box::popup_id(field)); }
};

TEST(ComboBox, OpensRunsItsContentAndClosesFromIt) {
  ComboRig r;
  r.frame();
  EXPECT_EQ(r.ran, 0) << "closed: the content does not run";
  EXPECT_TRUE(r.kit.node(r.field)) << "the field reports itself";
  r.click({80, 20});
  ASSERT_TRUE(r.open());
  EXPECT_GT(r.ran, 0);
  EXPECT_FLOAT_EQ(r.row3.height(), 34.0f) << "rows take the region's interactive height";
  EXPECT_GE(r.row3.min.y, 10.0f + 28.0f) << "the list is under the field";
  r.click(r.row3.center());
  EXPECT_EQ(r.clicked, 3);
  EXPECT_FALSE(r.open()) << "the content closed its drop-down";
}

TEST(ComboBox, FieldTogglesAndTheListScrollsWithinItsHeight) {
  ComboRig r;
  r.rows = 30;
  r.max_height = 120.0f;
  r.frame();
  r.click({80, 20});
  ASSERT_TRUE(r.open());
  r.frame();
  // The pop-up's layer is no taller than the list's maximum and its frame.
  float tallest = 0.0f;
  for (const auto& l : r.kit.last.layers)
    if (l.layer.order == Order::Foreground)
      for (const auto& s : l.shapes)
        if (const auto* rect = std::get_if<RectShape>(&s.shape)) tallest = std::max(tallest, rect->rect.height());
  EXPECT_GT(tallest, 100.0f);
  EXPECT_LT(tallest, 120.0f + 20.0f);
  r.click({80, 20});
  EXPECT_FALSE(r.open()) << "a second click on the field closes it";
}

TEST(MenuItems, CollapsingHeaderKeepsItsStatePerId) {
  for (const bool default_open : {false, true}) {
    Kit kit;
    bool body = false;
    Rect header;
    auto run = [&](std::vector<Event> events = {}) {
      body = false;
      kit.frame(
          [&](Ui& root) {
            const Rect before = root.available_rect();
            menu_item::collapsing_header(root, Id::make("advanced"), "Advanced devices", 10.0f, Color32::white(),
                                         default_open, [&](Ui&) { body = true; });
            header = {before.min, {before.max.x, before.min.y + 22.0f}};
          },
          std::move(events));
    };
    run();
    EXPECT_EQ(body, default_open);
    run(Kit::press(header.center()));
    run(Kit::release(header.center()));
    run();
    EXPECT_EQ(body, !default_open) << "a click flips it and it stays";
  }
}

TEST(UiLayout, MinimumInteractHeightReachesChildRows) {
  Kit kit;
  kit.frame([&](Ui& root) {
    const float own = root.spacing().interact_size.y;
    Ui bar = root.child_ui({{0, 0}, {300, 100}}, Layout::top_down());
    bar.set_min_interact_height(26.0f);
    Ui inner = bar.child_ui(bar.max_rect(), Layout::top_down());
    inner.horizontal([&](Ui& row) {
      const Rect x = row.allocate_exact_size({10, 10}, Sense::hover()).first;
      EXPECT_FLOAT_EQ((x.min.y + x.max.y) / 2.0f, 13.0f) << "rows centre on 26 px";
    });
    EXPECT_FLOAT_EQ(root.spacing().interact_size.y, own) << "the parent keeps its own";
  });
}

}  // namespace
}  // namespace corvina::kit
