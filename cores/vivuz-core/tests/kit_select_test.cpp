// The select and the search field headless: clamping of the caller's index,
// the filter's trimming and Unicode lower-casing, arrow stepping over the
// enabled listed rows, choosing by pointer, opening and closing, widths,
// the disabled look, and the search field's widths, Escape and clear rules.
#include <gtest/gtest.h>

#include "accessibility/widget_description.hpp"
#include "components/search_field/widget.hpp"
#include "components/select/select.hpp"
#include "kit_test_support.hpp"

namespace corvina::kit {
namespace {

using testing::Kit;

// --- Select: pure rules

TEST(SelectFilter, TrimsUnicodeWhiteSpaceAndLowerCasesFully) {
  struct Case {
    const char* query;
    const char* filter;
  } cases[] = {
      {"  VIOL ", "viol"},
      {"   ", ""},
      {"\u3000\u00a0Cello\u2003", "cello"},  // ideographic, no-break and em spaces
      {"ΟΔΟΣ", "οδος"},                        // a capital sigma at a word end is the final sigma
      {"ΣΑ", "σα"},
      {"İ", "i\u0307"},                        // full mapping: one code point becomes two
      {"StraSSE", "strasse"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(select::filter_text(c.query), c.filter) << c.query;
}

TEST(SelectFilter, ListsLabelOrDetailMatchesInTheCallersOrder) {
  const std::vector<SelectOption> options = {
      {.label = "Cello"},
      {.label = "Violin"},
      {.detail = "Viola section", .label = "Strings B", .enabled = 0},
      {.detail = "Brass", .label = "Horn"},
  };
  struct Case {
    const char* query;
    std::vector<std::size_t> listed;
  } cases[] = {
      {"  VIOL ", {1, 2}},  // disabled options are listed too
      {"   ", {0, 1, 2, 3}},
      {"brass", {3}},
      {"xyz", {}},
      {"o", {0, 1, 2, 3}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(select::listed_options(select::filter_text(c.query), options), c.listed) << c.query;
}

TEST(SelectStep, WrapsBothWaysAndStartsAtAnEndWithoutAListedSelection) {
  const std::vector<std::size_t> stepping = {1, 3, 4};
  struct Case {
    std::optional<std::size_t> current;
    int step;
    std::optional<std::size_t> next;
  } cases[] = {
      {4, +1, 1}, {1, -1, 4}, {1, +1, 3}, {3, -1, 1},
      {std::nullopt, +1, 1}, {std::nullopt, -1, 4},
      {2, +1, 1}, {2, -1, 4},  // a disabled or filtered-out selection
      {1, 0, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(select::step_selection(c.current, stepping, c.step), c.next)
        << (c.current ? int(*c.current) : -1) << " step " << c.step;
  EXPECT_EQ(select::step_selection(1, {}, +1), std::nullopt);
}

TEST(SelectWidths, FieldAndPopUpFollowTheirFloors) {
  EXPECT_EQ(select::field_width(std::nullopt, 1000), 180);
  EXPECT_EQ(select::field_width(500, 300), 300);
  EXPECT_EQ(select::field_width(500, 40), 72);
  EXPECT_EQ(select::field_width(std::nanf(""), 250), 250);
  EXPECT_EQ(select::popup_width(std::nullopt, 180, 1280), 220);
  EXPECT_EQ(select::popup_width(std::nullopt, 300, 1280), 300);
  EXPECT_EQ(select::popup_width(std::nullopt, 180, 150), 140);  // narrower than 164
  EXPECT_EQ(select::popup_width(400, 180, 300), 276);
  EXPECT_EQ(select::popup_width(std::nanf(""), 180, 300), 276);
}

// --- Select: frames

struct SelectRig {
  Kit kit;
  std::vector<SelectOption> options = {
      {.label = "Violin"},
      {.label = "Viola", .enabled = 0},
      {.detail = "Low strings", .label = "Cello"},
      {.label = "Bass"},
  };
  std::string query;
  std::size_t selected = 0;
  bool enabled = true;
  SelectConfig config{.id_salt = Id::make("instrument"), .search_query = &query, .size = ControlSize::Medium};
  Rect area_rect{{40, 40}, {640, 600}};
  Response last;
  Id select_id;
  explicit SelectRig(bool dark = true) : kit(dark) {}

  void run(std::vector<Event> events = {}) {
    kit.frame(
        [&](Ui& root) {
          Ui area = root.child_ui(area_rect, Layout::top_down(Align::Min), Id::make("area"));
          area.set_enabled(enabled);
          select_id = select::select_id(area, config);
          last = select::show(config, area, selected, options);
        },
        std::move(events));
  }
  void click(Pos2 p) {
    run(Kit::press(p));
    run(Kit::release(p));
  }
  bool open() const { return kit.ctx.is_popup_open(select::popup_id(select_id)); }
  const AccessNode* row(std::size_t i) const { return kit.node(select::option_id(select_id, i)); }
  Pos2 field_centre() const { return last.rect.center(); }
  std::optional<Rect> popup_frame() const { return kit.first_rect_on(select::popup_id(select_id)); }
};

// The language list of the settings window, in the window's default size.
TEST(SelectPopUp, StaysInsideTheWindowAndShowsTheSelectedOption) {
  const char* names[] = {"System", "English", "简体中文", "繁體中文", "日本語", "한국어",
                         "Deutsch", "Français", "Español", "Português", "Русский"};
  struct Case {
    const char* where;
    float field_y;
    std::size_t selected;
    bool above;
  } cases[] = {
      {"top", 40, 10, false},
      {"middle, more room below", 260, 9, false},
      {"lower half", 420, 10, true},
      {"bottom edge", 580, 0, true},
  };
  for (const auto& c : cases) {
    SelectRig rig;
    rig.options.clear();
    for (const char* n : names) rig.options.push_back({.label = n});
    rig.config.search_query = nullptr;
    rig.selected = c.selected;
    rig.area_rect = {{40, c.field_y}, {640, 620}};
    rig.run();
    rig.click(rig.field_centre());
    ASSERT_TRUE(rig.open()) << c.where;
    rig.run();
    rig.run();
    const auto pop = rig.popup_frame();
    ASSERT_TRUE(pop) << c.where;
    EXPECT_GE(pop->min.y, 0.0f) << c.where;
    EXPECT_LE(pop->max.y, 620.0f) << c.where << ": the list runs past the window's bottom";
    if (c.above) {
      EXPECT_LE(pop->max.y, rig.last.rect.min.y) << c.where;
    } else {
      EXPECT_GE(pop->min.y, rig.last.rect.max.y) << c.where;
    }
    const AccessNode* chosen = rig.row(c.selected);
    ASSERT_NE(chosen, nullptr) << c.where;
    EXPECT_GE(chosen->rect.min.y, pop->min.y) << c.where << ": the selected option is off the list";
    EXPECT_LE(chosen->rect.max.y, pop->max.y) << c.where << ": the selected option is off the list";
    // Stepping to the other end keeps the selection in view.
    rig.run({Event::key_press(c.selected == 0 ? Key::ArrowUp : Key::ArrowDown)});
    rig.run();
    const AccessNode* stepped = rig.row(rig.selected);
    ASSERT_NE(stepped, nullptr);
    EXPECT_GE(stepped->rect.min.y, pop->min.y) << c.where;
    EXPECT_LE(stepped->rect.max.y, pop->max.y) << c.where;
    // A row of the list, wherever it opened, is chosen by a click.
    const std::size_t pick = rig.selected == 5 ? 6 : 5;
    rig.run();
    const AccessNode* row = rig.row(pick);
    ASSERT_NE(row, nullptr);
    rig.click(row->rect.center());
    EXPECT_EQ(rig.selected, pick) << c.where;
    EXPECT_FALSE(rig.open()) << c.where;
  }
}

TEST(SelectField, AnOutOfRangeIndexBecomesTheLastAndReportsAChange) {
  struct Case {
    std::size_t options;
    std::size_t selected;
    std::size_t after;
    bool changed;
    const char* shown;
  } cases[] = {
      {3, 7, 2, true, "C"},
      {3, 1, 1, false, "B"},
      {0, 5, 5, false, "Select…"},
  };
  for (const auto& c : cases) {
    SelectRig rig;
    rig.options.clear();
    const char* names[] = {"A", "B", "C"};
    for (std::size_t i = 0; i < c.options; ++i) rig.options.push_back({.label = names[i]});
    rig.selected = c.selected;
    rig.run();
    EXPECT_EQ(rig.selected, c.after);
    EXPECT_EQ(rig.last.changed(), c.changed);
    const AccessNode* n = rig.kit.node(rig.select_id);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->role, AccessRole::ComboBox);
    EXPECT_EQ(n->label, c.shown);
    // The next frame reports nothing new.
    rig.run();
    EXPECT_FALSE(rig.last.changed());
  }
}

TEST(SelectField, OpeningEmptiesTheQueryFocusesTheSearchAndListsRows) {
  SelectRig rig;
  rig.run();
  rig.query = "old text";
  rig.click(rig.field_centre());
  EXPECT_TRUE(rig.open());
  EXPECT_EQ(rig.query, "");
  rig.run();
  // Every option has a row; the disabled one is reported as not enabled.
  for (std::size_t i = 0; i < rig.options.size(); ++i) {
    const AccessNode* n = rig.row(i);
    ASSERT_NE(n, nullptr) << i;
    EXPECT_EQ(n->role, AccessRole::ListItem);
    EXPECT_EQ(n->enabled, rig.options[i].enabled == 1) << i;
    EXPECT_EQ(n->selected, std::optional<bool>(i == 0)) << i;
  }
  EXPECT_EQ(rig.row(2)->rect.height(), 40);
  EXPECT_EQ(rig.row(0)->rect.height(), 28);
  EXPECT_TRUE(rig.kit.ctx.wants_keyboard_input());  // the search box took focus
  // A click on the field while open closes it; the query stays.
  rig.query = "v";
  rig.click(rig.field_centre());
  EXPECT_FALSE(rig.open());
  EXPECT_EQ(rig.query, "v");
}

TEST(SelectField, ArrowsStepOverEnabledListedRowsAndWrap) {
  SelectRig rig;
  rig.run();
  rig.click(rig.field_centre());
  ASSERT_TRUE(rig.open());
  struct Step {
    Key key;
    std::size_t selected;
  } steps[] = {{Key::ArrowDown, 2}, {Key::ArrowDown, 3}, {Key::ArrowDown, 0}, {Key::ArrowUp, 3}, {Key::ArrowUp, 2},
               {Key::ArrowUp, 0}};
  for (const auto& s : steps) {
    rig.run({Event::key_press(s.key)});
    EXPECT_EQ(rig.selected, s.selected);
    EXPECT_TRUE(rig.last.changed());
    EXPECT_TRUE(rig.open());
  }
  // A filter that hides the selection: Up starts at the last listed row.
  rig.run({Event::text_input("low")});  // only the detail of Cello matches
  rig.run({Event::key_press(Key::ArrowUp)});
  EXPECT_EQ(rig.query, "low");
  EXPECT_EQ(rig.selected, 2);
  // Only disabled rows listed: arrows do nothing.
  rig.click(rig.field_centre());
  rig.click(rig.field_centre());
  ASSERT_TRUE(rig.open());
  rig.run();  // the search box takes the focus it was given
  rig.run();
  rig.run({Event::text_input("viola")});
  ASSERT_EQ(rig.query, "viola");
  rig.run({Event::key_press(Key::ArrowDown)});
  EXPECT_EQ(rig.selected, 2);
  EXPECT_FALSE(rig.last.changed());
}

// From the keyboard the focus goes where a reader must hear: onto the
// chosen row when Space opens the list, along each arrow step (which
// chooses at once), and back to the field when Return or Escape closes
// it; a search box that has the focus keeps it while the arrows step.
TEST(SelectField, TheKeyboardFocusFollowsTheStepsAndComesBackToTheField) {
  SelectRig rig;
  rig.config.search_query = nullptr;
  rig.run();
  rig.run({Event::key_press(Key::Tab)});
  const Id field = rig.select_id;
  ASSERT_EQ(rig.kit.ctx.focused(), field);
  struct Step {
    Key key;
    std::optional<std::size_t> focus_row;  // none: the field
    std::size_t selected;
    bool open;
  } steps[] = {
      {Key::Space, 0, 0, true},            // opens onto the chosen row
      {Key::ArrowDown, 2, 2, true},        // past the disabled row
      {Key::ArrowDown, 3, 3, true},
      {Key::Enter, std::nullopt, 3, false},  // chooses; the field has the focus again
      {Key::Space, 3, 3, true},
      {Key::ArrowUp, 2, 2, true},
      {Key::Escape, std::nullopt, 2, false},  // the step already chose
      {Key::ArrowDown, std::nullopt, 2, false},  // a closed field does not step
  };
  for (const Step& s : steps) {
    rig.run({Event::key_press(s.key)});
    rig.run();
    const std::string at = "after " + std::to_string(int(s.key));
    EXPECT_EQ(rig.kit.ctx.focused(), s.focus_row ? select::option_id(field, *s.focus_row) : field) << at;
    EXPECT_TRUE(rig.kit.ctx.focus_from_keyboard()) << at;
    EXPECT_EQ(rig.selected, s.selected) << at;
    EXPECT_EQ(rig.open(), s.open) << at;
    if (s.focus_row) {
      const AccessNode* n = rig.row(*s.focus_row);
      ASSERT_NE(n, nullptr) << at;
      EXPECT_TRUE(n->focused && n->selected == true) << at << ": a reader hears the row, chosen";
    }
  }

  // With a search box: it keeps the focus for typing while the arrows step.
  SelectRig search;
  search.run();
  search.click(search.field_centre());
  search.run();
  const std::optional<Id> typing = search.kit.ctx.focused();
  ASSERT_TRUE(typing && search.kit.ctx.wants_keyboard_input());
  search.run({Event::key_press(Key::ArrowDown)});
  EXPECT_EQ(search.selected, 2);
  EXPECT_EQ(search.kit.ctx.focused(), typing);
}

TEST(SelectField, ClickingRowsChoosesEnabledOnesAndCloses) {
  SelectRig rig;
  rig.run();
  auto open_and_click_row = [&](std::size_t i) {
    if (!rig.open()) rig.click(rig.field_centre());
    rig.run();
    const AccessNode* n = rig.row(i);
    EXPECT_NE(n, nullptr);
    if (!n) return false;
    const Pos2 at = n->rect.center();
    rig.run(Kit::press(at));
    rig.run(Kit::release(at));
    return rig.last.changed();
  };
  EXPECT_TRUE(open_and_click_row(3));
  EXPECT_EQ(rig.selected, 3);
  EXPECT_FALSE(rig.open());
  // The selected row again: closes without a change.
  EXPECT_FALSE(open_and_click_row(3));
  EXPECT_FALSE(rig.open());
  // A disabled row: nothing happens, the list stays open.
  EXPECT_FALSE(open_and_click_row(1));
  EXPECT_EQ(rig.selected, 3);
  EXPECT_TRUE(rig.open());
}

TEST(SelectField, NoMatchShowsTheEmptyText) {
  SelectRig rig;
  rig.run();
  rig.click(rig.field_centre());
  rig.query = "zzz";
  rig.run();
  bool found = false;
  for (const auto& t : rig.kit.shapes<TextShape>())
    if (t.galley && t.galley->text == "No matching options") found = true;
  EXPECT_TRUE(found);
  for (std::size_t i = 0; i < rig.options.size(); ++i) EXPECT_EQ(rig.row(i), nullptr);
}

TEST(SelectField, ADisabledRegionClosesTheListAndDrawsNoShadow) {
  SelectRig rig;
  rig.run();
  rig.click(rig.field_centre());
  ASSERT_TRUE(rig.open());
  rig.enabled = false;
  rig.run();
  EXPECT_FALSE(rig.open());
  EXPECT_TRUE(rig.kit.shapes<ShadowShape>().empty());
  EXPECT_FALSE(rig.kit.node(rig.select_id)->enabled);
  // Clicking does not open it.
  rig.click(rig.field_centre());
  EXPECT_FALSE(rig.open());
}

TEST(SelectField, AnOverflowingRowShowsItsTextInATooltip) {
  SelectRig rig;
  rig.options[3].label = std::string(80, 'W');
  rig.run();
  rig.click(rig.field_centre());
  rig.run();
  const Pos2 at = rig.row(3)->rect.center();
  for (int i = 0; i < 60; ++i) rig.run({Event::pointer_moved(at)});
  bool tooltip = false;
  for (const auto& l : rig.kit.last.layers)
    if (l.layer.order == Order::Tooltip)
      for (const auto& s : l.shapes)
        if (const auto* t = std::get_if<TextShape>(&s.shape); t && t->galley->text == rig.options[3].label)
          tooltip = true;
  EXPECT_TRUE(tooltip);
}

// --- Search field

TEST(SearchFieldWidth, FollowsItsCapAndFloors) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::optional<float> wanted;
    float available, width;
  } cases[] = {
      {std::nullopt, inf, 280}, {inf, inf, 240}, {500, 300, 300}, {40, 300, 72}, {std::nullopt, 10, 24},
      {std::nullopt, 50, 50},   {inf, 300, 300}, {30, inf, 72},
  };
  for (const auto& c : cases)
    EXPECT_EQ(search_field::field_width(c.wanted, c.available), c.width)
        << (c.wanted ? *c.wanted : -1) << " in " << c.available;
}

struct SearchRig {
  Kit kit;
  std::string query;
  std::optional<float> width;
  float area_width = 600;
  bool enabled = true;
  SearchFieldOutput out;
  Id field;
  explicit SearchRig(bool dark = true) : kit(dark) {}
  void run(std::vector<Event> events = {}) {
    kit.frame(
        [&](Ui& root) {
          Ui area = root.child_ui(Rect{{40, 40}, {40 + area_width, 600}}, Layout::top_down(Align::Min),
                                  Id::make("area"));
          area.set_enabled(enabled);
          SearchFieldOptions o{.width = width, .id_salt = Id::make("find"), .query = &query,
                               .placeholder = "Search sounds", .clear_label = "Clear search",
                               .shortcut_hint = "Ctrl F", .size = ControlSize::Medium};
          field = search_field::field_id(area, o.id_salt);
          out = search_field::show(area, o);
        },
        std::move(events));
  }
  Id input() const { return search_field::input_id(field); }
  bool focused() const { return kit.ctx.has_focus(input()); }
};

TEST(SearchField, EscapeFirstClearsThenLeavesAndWaitsForAComposition) {
  SearchRig rig;
  rig.run();
  rig.kit.ctx.request_focus(rig.input());
  rig.query = "piano";
  rig.run();
  ASSERT_TRUE(rig.focused());
  // While an input method composes, Escape is its own.
  rig.run({Event::ime_preedit("ぴ"), Event::key_press(Key::Escape)});
  EXPECT_EQ(rig.query, "piano");
  EXPECT_TRUE(rig.focused());
  EXPECT_EQ(rig.out.cleared, 0);
  rig.run({Event::key_press(Key::Escape)});  // still composing
  EXPECT_EQ(rig.query, "piano");
  rig.run({Event::ime_preedit("")});
  rig.run({Event::key_press(Key::Escape)});
  EXPECT_EQ(rig.query, "");
  EXPECT_EQ(rig.out.cleared, 1);
  EXPECT_TRUE(rig.out.response.changed());
  EXPECT_TRUE(rig.focused());
  rig.run({Event::text_input("x")});
  EXPECT_EQ(rig.query, "x");  // the field's own copy was emptied too
  rig.run({Event::key_press(Key::Escape)});
  rig.run({Event::key_press(Key::Escape)});
  EXPECT_FALSE(rig.focused());
  EXPECT_EQ(rig.out.cleared, 0);
}

TEST(SearchField, TheClearButtonEmptiesAndRefocuses) {
  SearchRig rig;
  rig.query = "organ";
  rig.run();
  const AccessNode* clear = rig.kit.node(rig.field.with("clear"));
  ASSERT_NE(clear, nullptr);
  EXPECT_EQ(clear->role, AccessRole::Button);
  EXPECT_EQ(clear->label, "Clear search");
  const Pos2 at = clear->rect.center();
  rig.run(Kit::press(at));
  rig.run(Kit::release(at));
  EXPECT_EQ(rig.query, "");
  EXPECT_EQ(rig.out.cleared, 1);
  EXPECT_TRUE(rig.out.response.changed());
  rig.run();
  EXPECT_TRUE(rig.focused());
  EXPECT_EQ(rig.kit.node(rig.field.with("clear")), nullptr);  // no text, no button
}

TEST(SearchField, NarrowFieldsDropTheMagnifierClearButtonAndHint) {
  struct Case {
    float area_width;  // the field takes it all
    const char* query;
    bool clear, hint;
  } cases[] = {
      {300, "", false, true}, {300, "a", true, false}, {95, "", false, false}, {96, "", false, true},
      {51, "a", false, false}, {52, "a", true, false},
  };
  for (const auto& c : cases) {
    SearchRig rig;
    rig.area_width = c.area_width;
    rig.query = c.query;
    rig.run();
    rig.run();
    EXPECT_EQ(rig.kit.node(rig.field.with("clear")) != nullptr, c.clear) << c.area_width << " '" << c.query << "'";
    bool hint = false;
    for (const auto& t : rig.kit.shapes<TextShape>())
      if (t.galley && t.galley->text == "Ctrl F") hint = true;
    EXPECT_EQ(hint, c.hint) << c.area_width;
  }
}

TEST(SearchField, ReportsATextInputWithItsTextAndHint) {
  SearchRig rig;
  rig.query = "harp";
  rig.run();
  const AccessNode* n = rig.kit.node(rig.input());
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->role, AccessRole::TextInput);
  EXPECT_EQ(n->label, "Search sounds");
  EXPECT_EQ(n->value, "harp");
  EXPECT_EQ(n->hint, "Search sounds");
  EXPECT_EQ(n->previous_value, std::nullopt);
  // An edit in this frame also reports the text before it.
  rig.kit.ctx.request_focus(rig.input());
  rig.run();
  rig.run();
  rig.run({Event::text_input("s")});
  n = rig.kit.node(rig.input());
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->value, "harps");
  EXPECT_EQ(n->previous_value, std::optional<std::string>("harp"));
  EXPECT_TRUE(rig.out.response.changed());
}

TEST(SearchField, DisabledRegionHasNoGlowAndASurfaceFill) {
  SearchRig rig;
  rig.enabled = false;
  rig.run();
  rig.kit.ctx.request_focus(rig.input());
  rig.run();
  for (const auto& r : rig.kit.shapes<RectShape>()) EXPECT_NE(r.stroke_kind, StrokeKind::Outside);
  EXPECT_FALSE(rig.kit.node(rig.input())->enabled);
}

}  // namespace
}  // namespace corvina::kit
