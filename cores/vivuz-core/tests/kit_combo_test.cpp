// The free-content drop-down and its menu items headless: the field opens
// and closes the pop-up, the content runs only while open and closes it
// itself, the list scrolls within its maximum height and inside the window
// (opening upwards near the bottom, its chosen row scrolled into view), a
// long text ends in "…" with the whole text in the tooltip, rows take the
// region's interactive height, and the collapsing header keeps its state.
#include <gtest/gtest.h>

#include "components/combo/combo.hpp"
#include "kit_test_support.hpp"

namespace corvina::kit {
namespace {

using testing::Kit;

// One drop-down of identical rows in a headless kit. A test sets the fields at the top, runs
// frames, and reads what the last ones left behind. The row rectangles and ids are written while
// the content runs, so after the list closes they still describe its last open frame, and before
// the first opening they are empty.
struct ComboRig {
  Kit kit;
  int rows = 12;
  int chosen = 1;
  float max_height = 300.0f;
  Pos2 at{10, 10};  // the field's top-left
  std::string text = "Pick";
  std::string tooltip;
  std::string row_text = "row", row_tooltip;  // of every row
  int ran = 0;
  // The last row chosen; it stays set in later frames, since nothing here resets it.
  std::optional<int> clicked;
  Rect row3, chosen_row, field_rect;
  Id field;
  std::vector<Id> row_ids;
  void frame(std::vector<Event> events = {}, double dt = 1.0 / 60.0) {
    kit.frame(
        [&](Ui& root) {
          Ui ui = root.child_ui({at, {400, 620}}, Layout::top_down(), Id::make("host"));
          ComboConfig c;
          c.id_salt = Id::make("device");
          c.width = 150.0f;
          c.max_height = max_height;
          c.text = text;
          c.tooltip = tooltip;
          // Asked for from the same Ui and salt that show() gets, so the tests can look up the
          // field's focus, its node and its pop-up. It is known after the first frame, which is
          // why the tests run one before anything else.
          field = combo_box::field_id(ui, c.id_salt);
          field_rect = combo_box::show(ui, c, [&](Ui& list) {
            ++ran;
            // Set ahead of the rows, because they take their height from it.
            list.set_min_interact_height(34.0f);
            // Emptied on every run so that row_ids[i] stays row i instead of the list growing
            // frame by frame.
            row_ids.clear();
            for (int i = 0; i < rows; ++i) {
              // The index goes into the id because all rows share one text and could not be told
              // apart by it.
              const Response r = menu_item::selectable(list, list.id().with(std::uint64_t(i)), row_text, i == chosen,
                                                            row_tooltip);
              row_ids.push_back(r.id);
              if (i == 3) row3 = r.rect;
              if (i == chosen) chosen_row = r.rect;
              if (r.clicked()) {
                clicked = i;
                // A choice does not close the list by itself here; the content does, through the
                // Ui it was handed.
                combo_box::close(list);
              }
            }
          }).rect;
        },
        std::move(events), dt);
  }
  // Press and release arrive in separate frames, as from a real pointer, and a third frame without
  // input lets the outcome be drawn before a test looks at it.
  void click(Pos2 p) {
    frame(Kit::press(p));
    frame(Kit::release(p));
    frame();
  }
  bool open() const { return kit.ctx.is_popup_open(combo_box::popup_id(field)); }
  // The first rectangle painted on the pop-up's layer is taken for its frame; there is none when
  // nothing was painted there.
  std::optional<Rect> popup_frame() const { return kit.first_rect_on(combo_box::popup_id(field)); }
  // Gives the texts as painted, after any shortening, in painting order, from the layers of one
  // order in the last frame.
  std::vector<std::string> texts(Order order) const {
    std::vector<std::string> out;
    for (const auto& l : kit.last.layers)
      if (l.layer.order == order)
        for (const auto& s : l.shapes)
          if (const auto* t = std::get_if<TextShape>(&s.shape)) out.push_back(t->galley->text);
    return out;
  }
};

TEST(ComboBox, OpensRunsItsContentAndClosesFromIt) {
  ComboRig r;
  r.frame();
  EXPECT_EQ(r.ran, 0) << "closed: the content does not run";
  EXPECT_TRUE(r.kit.node(r.field)) << "the field reports itself";
  // The field starts at (10, 10) and is 150 wide, so this point lies on it.
  r.click({80, 20});
  ASSERT_TRUE(r.open());
  EXPECT_GT(r.ran, 0);
  EXPECT_FLOAT_EQ(r.row3.height(), 34.0f) << "rows take the region's interactive height";
  // 10 is the field's top and 28 the least height it takes up, so the fourth row cannot start
  // above 38.
  EXPECT_GE(r.row3.min.y, 10.0f + 28.0f) << "the list is under the field";
  r.click(r.row3.center());
  EXPECT_EQ(r.clicked, 3);
  EXPECT_FALSE(r.open()) << "the content closed its drop-down";
}

// The list from the keyboard: Space opens it onto the chosen row, the
// arrows walk its rows round the ends (from outside them, entering at the
// chosen row), Return or Space chooses, and closing by a choice or Escape
// gives the focus back to the field; a click outside leaves it alone.
TEST(ComboBox, TheKeyboardWalksTheListChoosesAndComesBackToTheField) {
  // Negative, so that neither can be mistaken for a row's index.
  constexpr int kField = -1, kNone = -2;
  struct Case {
    const char* name;
    bool pointer_opens;
    std::vector<Key> keys;
    // Where the focus ends, with four rows and row 1 chosen: Space lands on 1, three Downs go 2,
    // 3, 0, and two Ups go 0, 3.
    int focus;  // a row, kField or kNone
    bool open;
    std::optional<int> clicked;
  } cases[] = {
      {"Space opens onto the chosen row", false, {Key::Space}, 1, true, std::nullopt},
      {"Down walks on", false, {Key::Space, Key::ArrowDown}, 2, true, std::nullopt},
      {"and round the end", false, {Key::Space, Key::ArrowDown, Key::ArrowDown, Key::ArrowDown}, 0, true, std::nullopt},
      {"Up walks back", false, {Key::Space, Key::ArrowUp, Key::ArrowUp}, 3, true, std::nullopt},
      {"Return chooses", false, {Key::Space, Key::ArrowDown, Key::Enter}, kField, false, 2},
      {"Space chooses", false, {Key::Space, Key::ArrowUp, Key::Space}, kField, false, 0},
      {"Escape closes", false, {Key::Space, Key::ArrowDown, Key::Escape}, kField, false, std::nullopt},
      {"opened by the pointer, Down enters at the chosen row", true, {Key::ArrowDown}, 1, true, std::nullopt},
      {"and Escape gives the field the focus", true, {Key::Escape}, kField, false, std::nullopt},
  };
  for (const Case& c : cases) {
    ComboRig r;
    r.rows = 4;
    r.frame();
    // The two ways in differ in where the focus starts: a click opens the list with no row
    // focused, while Tab puts the focus on the field and leaves the opening to the case's own
    // Space.
    if (c.pointer_opens) {
      r.click({80, 20});
    } else {
      r.frame({Event::key_press(Key::Tab)});
      ASSERT_EQ(r.kit.ctx.focused(), r.field) << c.name;
    }
    for (Key k : c.keys) {
      r.frame({Event::key_press(k)});
      // An empty frame after each key lets the focus settle, so the next key acts from the row the
      // last one reached.
      r.frame();
    }
    // The row ids come from the last frame in which the list was open, which is the current one in
    // the cases that expect a row.
    const std::optional<Id> want = c.focus == kField  ? std::optional(r.field)
                                   : c.focus == kNone ? std::nullopt
                                                      : std::optional(r.row_ids[std::size_t(c.focus)]);
    EXPECT_EQ(r.kit.ctx.focused(), want) << c.name;
    // Holds for the lists opened by the pointer too, because their last input is a key.
    EXPECT_TRUE(r.kit.ctx.focus_from_keyboard()) << c.name;
    EXPECT_EQ(r.open(), c.open) << c.name;
    EXPECT_EQ(r.clicked, c.clicked) << c.name;
    if (c.focus >= 0) {
      // The focus must also show in the accessibility tree, not just in the context's own state.
      const AccessNode* n = r.kit.node(r.row_ids[std::size_t(c.focus)]);
      ASSERT_NE(n, nullptr) << c.name;
      EXPECT_TRUE(n->focused) << c.name << ": a reader hears the row";
    }
  }

  // A click outside closes it and leaves the focus to the click.
  ComboRig r;
  r.frame();
  r.frame({Event::key_press(Key::Tab)});
  r.frame({Event::key_press(Key::Space)});
  r.frame();
  // Far right of the field and below the list, which is at most 300 high and starts just under the
  // field.
  r.click({390, 600});
  EXPECT_FALSE(r.open());
  EXPECT_EQ(r.kit.ctx.focused(), std::nullopt);
}

TEST(ComboBox, FieldTogglesAndTheListScrollsWithinItsHeight) {
  ComboRig r;
  r.rows = 30;
  // Thirty rows of 34 would be 1020 high, so the list has to scroll to stay within 120.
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
  // The lower bound shows that the list uses the height it may have; the upper one leaves 20 for
  // the frame around it.
  EXPECT_GT(tallest, 100.0f);
  EXPECT_LT(tallest, 120.0f + 20.0f);
  r.click({80, 20});
  EXPECT_FALSE(r.open()) << "a second click on the field closes it";
}

TEST(ComboBox, ThePopUpStaysInsideTheWindowAndShowsItsChosenRow) {
  struct Case {
    const char* where;
    // With the field's top at 560, at most 60 is left above the bottom at 620, too little even for
    // two rows of 34. That is why the short list must open upwards as well.
    float field_y;
    int rows, chosen;
    bool above;
  } cases[] = {
      {"room below", 10, 30, 25, false},
      {"near the bottom", 560, 30, 25, true},
      {"short list near the bottom", 560, 2, 1, true},
      {"short list in the middle", 300, 3, 2, false},
  };
  for (const auto& c : cases) {
    ComboRig r;
    r.at = {10, c.field_y};
    r.rows = c.rows;
    r.chosen = c.chosen;
    r.frame();
    // The field moves with the case, so the click goes to where the first frame put it.
    r.click(r.field_rect.center());
    ASSERT_TRUE(r.open()) << c.where;
    r.frame();
    const auto pop = r.popup_frame();
    ASSERT_TRUE(pop) << c.where;
    EXPECT_GE(pop->min.y, 0.0f) << c.where;
    EXPECT_LE(pop->max.y, 620.0f) << c.where << ": the list runs past the window's bottom";
    if (c.above) {
      EXPECT_LE(pop->max.y, r.field_rect.min.y) << c.where << ": opens above its field";
    } else {
      EXPECT_GE(pop->min.y, r.field_rect.max.y) << c.where << ": opens below its field";
    }
    // Row 25 starts 25 * 34 = 850 below the top of the content, well past the 300 the list may
    // show, so in the long cases both checks hold only if the list has scrolled to it. The short
    // lists pass without scrolling.
    EXPECT_GE(r.chosen_row.min.y, pop->min.y) << c.where << ": the chosen row is scrolled into view";
    EXPECT_LE(r.chosen_row.max.y, pop->max.y) << c.where << ": the chosen row is scrolled into view";
  }
}

TEST(ComboBox, ALongTextEndsInAnEllipsisWithTheWholeTextInTheTooltip) {
  struct Case {
    std::string text;
    std::string tooltip;
    bool shortened;
    // The whole text joins the hover text only when the field had to shorten it, on a line below
    // the tooltip if there is one; "Pick" fits, so its tooltip stands alone.
    std::string hover;
  } cases[] = {
      {"MIDI keyboard connection interrupted", "MIDI input", true, "MIDI input\nMIDI keyboard connection interrupted"},
      {"MIDI keyboard connection interrupted", "", true, "MIDI keyboard connection interrupted"},
      {"Pick", "MIDI input", false, "MIDI input"},
  };
  for (const auto& c : cases) {
    ComboRig r;
    r.text = c.text;
    r.tooltip = c.tooltip;
    r.frame();
    const Pos2 over = r.field_rect.center();
    r.frame({Event::pointer_moved(over)});
    // The pointer has to be resting on the field already when the time passes, so the move has a
    // frame of its own before this one-second step.
    r.frame({}, 1.0);  // past the tooltip delay
    r.frame();
    const auto shown = r.texts(Order::Background);
    ASSERT_FALSE(shown.empty()) << c.text;
    // The field's text is the first one painted in the background order; the tooltip is looked up
    // separately, in its own order.
    EXPECT_EQ(shown.front().ends_with("…"), c.shortened) << shown.front();
    if (!c.shortened) {
      EXPECT_EQ(shown.front(), c.text);
    }
    const auto tips = r.texts(Order::Tooltip);
    ASSERT_EQ(tips.size(), 1u) << c.text;
    EXPECT_EQ(tips.front(), c.hover);
  }
}

// A row's text wider than the list ends in "…" inside the row, as the
// field's does; hovering gives the row's own hover text with the whole text
// below it, once.
TEST(MenuItems, ALongRowEndsInAnEllipsisWithTheWholeTextInItsTooltip) {
  const std::string long_label = "Focusrite Scarlett 18i20 3rd Gen USB · ALSA hardware 0";
  const std::string raw = "hw:CARD=Focusrite_Scarlett_18i20_3rd_Gen_USB,DEV=0";
  struct Case {
    const char* name;
    std::string text, tooltip;
    bool shortened;
    std::optional<std::string> hover;  // none: no tooltip
  } cases[] = {
      {"long, with its raw name", long_label, raw, true, raw + "\n" + long_label},
      {"long, nothing else to say", long_label, "", true, long_label},
      {"long, the hover text is the text", long_label, long_label, true, long_label},
      {"fits, with its raw name", "PCH · ALSA hardware 0", "hw:CARD=PCH,DEV=0", false, "hw:CARD=PCH,DEV=0"},
      {"fits, nothing else to say", "System default", "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    ComboRig r;
    // Few enough rows to fit the list without scrolling, so row 3 is in view and can be hovered.
    r.rows = 4;
    r.row_text = c.text;
    r.row_tooltip = c.tooltip;
    r.frame();
    r.click(r.field_rect.center());
    ASSERT_TRUE(r.open()) << c.name;
    r.frame({Event::pointer_moved(r.row3.center())});
    r.frame({}, 1.0);  // past the tooltip delay
    r.frame();
    r.frame();
    // Every row paints the same text, so the one belonging to row 3 is picked by position: its top
    // must lie between the row's top and bottom.
    std::optional<Rect> row_text;
    std::string shown;
    for (const auto& l : r.kit.last.layers)
      if (l.layer.order == Order::Foreground)
        for (const auto& sh : l.shapes)
          if (const auto* t = std::get_if<TextShape>(&sh.shape);
              t && t->pos.y > r.row3.min.y && t->pos.y < r.row3.max.y) {
            shown = t->galley->text;
            row_text = Rect::from_min_size(t->pos, t->galley->size);
          }
    ASSERT_TRUE(row_text) << c.name;
    EXPECT_EQ(shown.ends_with("…"), c.shortened) << c.name << ": " << shown;
    if (!c.shortened) {
      EXPECT_EQ(shown, c.text) << c.name;
    }
    // The right-hand 24 stays free for the check mark even though row 3 is not the chosen one; the
    // half allows for rounding.
    EXPECT_LE(row_text->max.x, r.row3.max.x - 24.0f + 0.5f) << c.name << ": runs into the check mark's room";
    const auto tips = r.texts(Order::Tooltip);
    if (c.hover) {
      // A single tooltip text, compared whole, also catches a label repeated on a second line when
      // the hover text is already the label.
      ASSERT_EQ(tips.size(), 1u) << c.name;
      EXPECT_EQ(tips.front(), *c.hover) << c.name;
    } else {
      EXPECT_TRUE(tips.empty()) << c.name;
    }
  }
}

TEST(MenuItems, CollapsingHeaderKeepsItsStatePerId) {
  // Both starting states are tried, since a header that ignored its default would pass one of
  // them.
  for (const bool default_open : {false, true}) {
    Kit kit;
    bool body = false;
    Rect header;
    auto run = [&](std::vector<Event> events = {}) {
      // Cleared before each frame, so it tells whether the body ran in this frame rather than in
      // some earlier one.
      body = false;
      kit.frame(
          [&](Ui& root) {
            // Read before the header takes its space, so its top-left is the header's own. The top
            // 22 of it serve as the click target, which puts the click 11 below the top.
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
    // A frame without input, to show that the new state is kept and not just a reaction to the
    // release.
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
    // Created after the height is set on its parent and given none of its own, so the row below
    // can get the 26 only by inheriting it.
    Ui inner = bar.child_ui(bar.max_rect(), Layout::top_down());
    inner.horizontal([&](Ui& row) {
      // An item 10 high centred in a row of 26 runs from 8 to 18, with its middle at 13; in a row
      // just as high as the item the middle would be at 5.
      const Rect x = row.allocate_exact_size({10, 10}, Sense::hover()).first;
      EXPECT_FLOAT_EQ((x.min.y + x.max.y) / 2.0f, 13.0f) << "rows centre on 26 px";
    });
    // The setting travels down to children and not back up to the Ui the bar was made from.
    EXPECT_FLOAT_EQ(root.spacing().interact_size.y, own) << "the parent keeps its own";
  });
}

}  // namespace
}  // namespace corvina::kit
