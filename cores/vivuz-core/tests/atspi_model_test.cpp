// What a screen reader hears and reads of the window, apart from D-Bus: the
// events between two frames' trees, the states of records, and the text
// offsets of the Text interface.
#include <gtest/gtest.h>

#include <cmath>

#include "accessibility/atspi_model.hpp"

namespace corvina::kit::atspi {
namespace {

// Each record gets the same 10 to 20 square unless a test moves it. Which record is whose child
// then follows from the ids and rects a test sets: the square lies inside a 0 to 50 panel, so the
// panel becomes the parent without being named.
AccessNode rec(std::uint64_t id, AccessRole role, std::string label = {}) {
  AccessNode n;
  n.id = Id::from_raw(id);
  n.role = role;
  n.label = std::move(label);
  n.rect = {{10, 10}, {20, 20}};
  return n;
}

// The name and the 100 by 100 size are relied on below: window events carry 'Corvina', and a
// record placed beyond 100 is off the window. The active flag is set after the build because it
// belongs to the window's place, not to the records.
AccessTree tree(std::vector<AccessNode> nodes, bool active = true) {
  AccessTree t = AccessTree::build("Corvina", {100, 100}, std::move(nodes));
  t.place.active = active;
  return t;
}

// Writes one line per event, in the order given, so that comparing the strings checks order as
// well as content. A line reads interface.member:minor, the two details, the source after @, then
// the data, as in "Object.TextChanged:insert 3,2 @5 'no'".
std::string show(const std::vector<Event>& events) {
  std::string out;
  for (const Event& e : events) {
    out += std::string(e.iface) + "." + std::string(e.member) + ":" + e.minor + " " + std::to_string(e.detail1) + "," +
           std::to_string(e.detail2) + " @";
    // Application, window and announcer are shown by word since they are not records; a source of
    // another kind is shown by its record's id.
    out += e.source.kind == Object::Kind::Application ? "app"
           : e.source.kind == Object::Kind::Window    ? "window"
           : e.source.kind == Object::Kind::Announcer ? "announcer"
                                                      : std::to_string(e.source.id.value());
    // At most one of these three matches, and an event carrying none of them ends after its
    // source. A double prints with six decimals, which is why the tables expect 0.500000.
    if (const auto* s = std::get_if<std::string>(&e.data)) out += " '" + *s + "'";
    if (const auto* d = std::get_if<double>(&e.data)) out += " " + std::to_string(*d);
    if (const auto* o = std::get_if<Object>(&e.data)) out += " child " + std::to_string(o->id.value());
    out += "\n";
  }
  return out;
}

// Each case builds two trees from variants of the same records and compares the whole list of
// events between them, so an extra event fails a case just as a lost one does.
TEST(AtspiEvents, FromOneFrameToTheNext) {
  AccessNode focused_a = rec(1, AccessRole::Button, "A"), focused_b = rec(2, AccessRole::Button, "B");
  // Copied before the focus is set below, so a and b stay the unfocused forms of records 1 and 2.
  AccessNode a = focused_a, b = focused_b;
  focused_a.focused = true;
  focused_b.focused = true;
  // Variants that share an id are one widget at two moments. A different id would be heard as one
  // child removed and another added, not as a change of state.
  AccessNode check_off = rec(3, AccessRole::CheckBox, "Reduce motion"), check_on = check_off;
  check_off.selected = false;
  check_on.selected = true;
  AccessNode slider = rec(4, AccessRole::Slider, "Master volume"), moved = slider;
  // No scale is set here, so the events carry the widget's own figure, 0.5.
  slider.numeric_value = 0.72;
  moved.numeric_value = 0.5;
  AccessNode query = rec(5, AccessRole::SearchInput, "Search"), typed = query, fixed = query;
  // From "pia" to "piano" the common start is three characters, giving insert 3,2 'no'. From
  // "piano" to "pno" the start "p" and the end "no" are kept, giving delete 1,2 'ia'. The details
  // are the offset and the length of the changed part.
  query.value = "pia";
  typed.value = "piano";
  fixed.value = "pno";
  AccessNode combo = rec(6, AccessRole::ComboBox, "Language"), open = combo, other = combo;
  // Each variant differs from this one in a single field, so opening the list and changing the
  // choice are heard separately.
  combo.expanded = false;
  combo.value = "English";
  open.expanded = true;
  open.value = "English";
  other.expanded = false;
  other.value = "Deutsch";
  AccessNode disabled = a;
  // One flag brings two events, enabled and sensitive. The record is unfocused in both frames, so
  // no focus event mixes in.
  disabled.enabled = false;
  AccessNode renamed = a;
  renamed.label = "A2";
  renamed.description = "more";
  AccessNode panel = rec(7, AccessRole::Group, "Theme");
  // Large enough to hold the usual square. In the case where record 1 joins it, the add event
  // therefore comes from 7 and not from the window.
  panel.rect = {{0, 0}, {50, 50}};
  AccessNode dialog = rec(8, AccessRole::Dialog, "Settings");
  AccessNode in_dialog = focused_b;
  // The parent is named outright because the dialog has the same square as its content, which
  // leaves nothing to tell from the rects. When the dialog opens only the dialog is reported as
  // added, to the application at index 1; this record inside it gets no add event of its own.
  in_dialog.parent = Id::from_raw(8);
  AccessNode readout = rec(9, AccessRole::Label, "Octave 4 C4–E6"), shifted = readout, emptied = readout;
  // The two copies were taken before this line, so each variant has to be made live itself.
  readout.live = true;
  shifted.live = true;
  shifted.label = "Octave 5 C5–E7";
  emptied.live = true;
  emptied.label.clear();
  AccessNode not_live = shifted;
  // Compared against the live readout with the same new label, this shows that having been live in
  // the earlier frame is not enough for an announcement.
  not_live.live = false;
  // A rail of two page tabs: the first shown, the focus on either.
  AccessNode rail = rec(20, AccessRole::TabList);
  // The rail encloses both tabs, which makes it their parent and so the source of SelectionChanged
  // when the chosen tab changes.
  rail.rect = {{0, 0}, {50, 50}};
  AccessNode tab1 = rec(21, AccessRole::Tab, "Appearance"), tab2 = rec(22, AccessRole::Tab, "Audio output");
  tab1.selected = true;
  tab2.selected = false;
  // Copied once selected is set: tab1_focused is the chosen tab with the focus, tab2_focused has
  // the focus without being chosen. The second is the start of the Return case, where the focus
  // stays put and the announcer has to speak the tab's name.
  AccessNode tab1_focused = tab1, tab2_focused = tab2, tab1_off = tab1, tab2_chosen = tab2;
  tab1_focused.focused = tab2_focused.focused = true;
  tab1_off.selected = false;
  tab2_chosen.selected = true;
  AccessNode tab2_chosen_focused = tab2_chosen;
  tab2_chosen_focused.focused = true;
  AccessNode beside = focused_a;
  // Outside the rail's 0 to 50, so this focused button is not among its children. It holds the
  // focus in both frames while the chosen tab changes, and nothing is announced.
  beside.rect = {{60, 60}, {70, 70}};

  // The two flags at the end have defaults and the later frame's comes first. One trailing false
  // means the window goes inactive, "true, false" means it comes back, and "false, false" keeps it
  // away throughout.
  struct Case {
    const char* name;
    std::vector<AccessNode> before, after;
    std::string want;
    bool active_after = true;
    bool active_before = true;
  } cases[] = {
      {"nothing changed", {a, check_off, slider}, {a, check_off, slider}, ""},
      {"focus moves", {focused_a, b}, {a, focused_b},
       "Object.StateChanged:focused 0,0 @1\nFocus.Focus: 0,0 @2\nObject.StateChanged:focused 1,0 @2\n"},
      {"focus leaves with its widget", {focused_a}, {b},
       "Object.ChildrenChanged:remove 0,0 @window child 1\nObject.ChildrenChanged:add 0,0 @window child 2\n"},
      {"checked", {check_off}, {check_on}, "Object.StateChanged:checked 1,0 @3\n"},
      {"disabled", {a}, {disabled},
       "Object.StateChanged:enabled 0,0 @1\nObject.StateChanged:sensitive 0,0 @1\n"},
      {"name and description", {a}, {renamed},
       "Object.PropertyChange:accessible-name 0,0 @1 'A2'\nObject.PropertyChange:accessible-description 0,0 @1 'more'\n"},
      {"a live readout changes: announced as well", {readout}, {shifted},
       "Object.PropertyChange:accessible-name 0,0 @9 'Octave 5 C5–E7'\n"
       "Object.StateChanged:showing 1,0 @announcer 'Octave 5 C5–E7'\n"},
      {"a live readout empties: nothing to announce", {readout}, {emptied},
       "Object.PropertyChange:accessible-name 0,0 @9 ''\n"},
      {"a label that is not live: its name alone", {readout}, {not_live},
       "Object.PropertyChange:accessible-name 0,0 @9 'Octave 5 C5–E7'\n"},
      {"an arrow shows the next page tab: the selection, then the focus", {rail, tab1_focused, tab2},
       {rail, tab1_off, tab2_chosen_focused},
       "Object.StateChanged:selected 0,0 @21\nObject.StateChanged:selected 1,0 @22\n"
       "Object.SelectionChanged: 0,0 @20\n"
       "Object.StateChanged:focused 0,0 @21\nFocus.Focus: 0,0 @22\nObject.StateChanged:focused 1,0 @22\n"},
      {"Return on the focused page tab: no focus moves, so it is announced", {rail, tab1, tab2_focused},
       {rail, tab1_off, tab2_chosen_focused},
       "Object.StateChanged:selected 0,0 @21\nObject.StateChanged:selected 1,0 @22\n"
       "Object.SelectionChanged: 0,0 @20\nObject.StateChanged:showing 1,0 @announcer 'Audio output'\n"},
      {"a page tab chosen away from the focus: the selection alone", {rail, tab1, tab2, beside},
       {rail, tab1_off, tab2_chosen, beside},
       "Object.StateChanged:selected 0,0 @21\nObject.StateChanged:selected 1,0 @22\n"
       "Object.SelectionChanged: 0,0 @20\n"},
      {"a live readout that comes: not announced", {}, {readout}, "Object.ChildrenChanged:add 0,0 @window child 9\n"},
      {"a slider moves", {slider}, {moved},
       "Object.PropertyChange:accessible-value 0,0 @4 0.500000\nObject.ValueChanged: 0,0 @4 0.500000\n"},
      {"typing", {query}, {typed}, "Object.TextChanged:insert 3,2 @5 'no'\n"},
      {"an edit in the middle", {typed}, {fixed},
       "Object.TextChanged:delete 1,2 @5 'ia'\n"},
      {"a combo box opens", {combo}, {open}, "Object.StateChanged:expanded 1,0 @6\n"},
      {"a combo box's choice", {combo}, {other}, "Object.PropertyChange:accessible-value 0,0 @6 'Deutsch'\n"},
      {"a child comes into a panel", {panel}, {panel, a}, "Object.ChildrenChanged:add 0,0 @7 child 1\n"},
      {"a dialog opens and takes the focus: activated before the window is deactivated", {focused_a},
       {a, dialog, in_dialog},
       "Object.ChildrenChanged:add 1,0 @app child 8\n"
       "Object.StateChanged:active 1,0 @8\nWindow.Activate: 0,0 @8 'Settings'\n"
       "Object.StateChanged:active 0,0 @window\nWindow.Deactivate: 0,0 @window 'Corvina'\n"
       "Object.StateChanged:focused 0,0 @1\nFocus.Focus: 0,0 @2\nObject.StateChanged:focused 1,0 @2\n"},
      {"the dialog closes and gives it back: the window activated first", {a, dialog, in_dialog}, {focused_a},
       "Object.ChildrenChanged:remove 1,0 @app child 8\n"
       "Object.StateChanged:active 1,0 @window\nWindow.Activate: 0,0 @window 'Corvina'\n"
       "Object.StateChanged:active 0,0 @8\nWindow.Deactivate: 0,0 @8 'Settings'\n"
       "Focus.Focus: 0,0 @1\nObject.StateChanged:focused 1,0 @1\n"},
      {"the window loses the input focus: no longer active", {a}, {a},
       "Object.StateChanged:active 0,0 @window\nWindow.Deactivate: 0,0 @window 'Corvina'\n", false},
      {"the focus goes with the window", {focused_a}, {focused_a},
       "Object.StateChanged:active 0,0 @window\nWindow.Deactivate: 0,0 @window 'Corvina'\n"
       "Object.StateChanged:focused 0,0 @1\n",
       false},
      {"and comes back with it where it was", {focused_a}, {focused_a},
       "Object.StateChanged:active 1,0 @window\nWindow.Activate: 0,0 @window 'Corvina'\n"
       "Focus.Focus: 0,0 @1\nObject.StateChanged:focused 1,0 @1\n",
       true,
       false},
      {"no focus is heard while the window is away", {focused_a, b}, {a, focused_b}, "", false, false},
  };
  for (const Case& c : cases) {
    // The activity of the window is part of the comparison. With the same records on both sides, a
    // change of the flag alone yields the activation events, and focus events as well if a record
    // has the focus.
    const std::string got = show(diff(tree(c.before, c.active_before), tree(c.after, c.active_after)));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The application joins the bus with its window already shown: a reader
// hears the window (or the dialog on top) arrive and where the focus is,
// only when the window has the input focus.
TEST(AtspiEvents, OnArrival) {
  // The focus is on a alone. The cases with a dialog or with nothing focused use the unfocused
  // copy below, so no tree holds two focused records.
  AccessNode a = rec(1, AccessRole::Button, "A"), b = rec(2, AccessRole::Button, "B");
  a.focused = true;
  AccessNode dialog = rec(8, AccessRole::Dialog, "Settings");
  AccessNode in_dialog = rec(3, AccessRole::ListItem, "Appearance");
  // Tied to the dialog by id. The dialog on top is then the source of the activation events in
  // place of the window, and the focus is reported on this record, 3.
  in_dialog.parent = Id::from_raw(8);
  in_dialog.focused = true;
  AccessNode unfocused = a;
  unfocused.focused = false;
  const struct {
    const char* name;
    std::vector<AccessNode> nodes;
    bool active;
    std::string want;
  } cases[] = {
      {"the window with the focus", {a, b}, true,
       "Object.StateChanged:active 1,0 @window\nWindow.Activate: 0,0 @window 'Corvina'\n"
       "Focus.Focus: 0,0 @1\nObject.StateChanged:focused 1,0 @1\n"},
      {"the window, nothing focused", {unfocused, b}, true,
       "Object.StateChanged:active 1,0 @window\nWindow.Activate: 0,0 @window 'Corvina'\n"},
      {"a dialog on top", {unfocused, dialog, in_dialog}, true,
       "Object.StateChanged:active 1,0 @8\nWindow.Activate: 0,0 @8 'Settings'\n"
       "Focus.Focus: 0,0 @3\nObject.StateChanged:focused 1,0 @3\n"},
      {"another window has the input focus", {a, b}, false, ""},
  };
  // Here there is one tree and no earlier frame to compare with. An inactive window yields no
  // events, even though record 1 is marked focused in it.
  for (const auto& c : cases) EXPECT_EQ(show(arrival(tree(c.nodes, c.active))), c.want) << c.name;
  // Joined before the window's first tree, readers were shown an empty
  // window: the first tree brings its name, its records and its arrival.
  AccessTree empty;
  // Set to inactive so that the active first tree counts as a change. That brings the activation
  // and focus events after the name and the two children, in the same four lines as the first
  // arrival case.
  empty.place.active = false;
  EXPECT_EQ(show(diff(empty, tree({a, b}))),
            "Object.PropertyChange:accessible-name 0,0 @window 'Corvina'\n"
            "Object.ChildrenChanged:add 0,0 @window child 1\nObject.ChildrenChanged:add 1,0 @window child 2\n"
            "Object.StateChanged:active 1,0 @window\nWindow.Activate: 0,0 @window 'Corvina'\n"
            "Focus.Focus: 0,0 @1\nObject.StateChanged:focused 1,0 @1\n");
}

// One tree holds a record for each rule. The same selected field becomes a different state by
// role: pressed for a button or toggle, checked for a radio button, selected for a list item or
// tab.
TEST(AtspiStates, ReadFromTheRecords) {
  AccessNode toggle = rec(1, AccessRole::Button, "Sustain");
  toggle.selected = true;
  // Set on this record and not on the radio button, which is why that one is expected to lack
  // kFocusable and, further down, to offer no action.
  toggle.clickable = toggle.focusable = true;
  AccessNode radio = rec(2, AccessRole::RadioButton, "Dark");
  radio.selected = true;
  AccessNode item = rec(3, AccessRole::ListItem, "Audio output");
  // Not selected, yet still selectable: being able to be chosen is reported apart from being
  // chosen.
  item.selected = false;
  AccessNode field = rec(4, AccessRole::SearchInput, "Search");
  AccessNode away = rec(5, AccessRole::Label, "scrolled away");
  // Its y runs from 300 to 310 in a window 100 high, so the record stays visible but is not
  // showing.
  away.rect = {{10, 300}, {20, 310}};
  AccessNode dialog = rec(6, AccessRole::Dialog, "About");
  dialog.modal = true;
  AccessNode chip_on = rec(8, AccessRole::Toggle, "Notes"), chip_off = chip_on;
  chip_on.selected = true;
  chip_off.selected = false;
  AccessNode tab = rec(9, AccessRole::Tab, "Audio output");
  tab.selected = true;
  // The cases below address records by position in this list, not by id: 0 is the toggle and 8 the
  // dialog, whose id is 6. Inserting a record in the middle shifts the numbers after it.
  const AccessTree t = tree({toggle, radio, item, field, away, chip_on, chip_off, tab, dialog});
  // States listed in neither column are not checked, so a case pins down only what it names.
  struct Case {
    int index;
    std::vector<State> on, off;
  } cases[] = {
      {0, {kPressed, kFocusable, kEnabled, kShowing}, {kChecked, kSelectable}},
      {1, {kChecked, kCheckable}, {kPressed, kFocusable}},
      {2, {kSelectable}, {kSelected}},
      {3, {kEditable, kSingleLine}, {kExpandable}},
      {4, {kVisible}, {kShowing}},
      // A toggle button is pressed while on, never checkable; a page tab
      // is selected among its list.
      {5, {kPressed}, {kCheckable, kChecked, kSelectable}},
      {6, {}, {kPressed, kCheckable, kChecked}},
      {7, {kSelectable, kSelected}, {kPressed}},
      {8, {kModal, kActive}, {}},
      {AccessTree::kWindow, {kEnabled, kResizable}, {kActive}},  // the dialog is on top
  };
  for (const Case& c : cases) {
    const StateSet s = states_of(t, c.index);
    for (State st : c.on) EXPECT_TRUE(has_state(s, st)) << c.index << " " << state_name(st);
    for (State st : c.off) EXPECT_FALSE(has_state(s, st)) << c.index << " " << state_name(st);
  }
  // The focused record is focused only while the window has the input focus.
  toggle.focused = true;
  EXPECT_TRUE(has_state(states_of(tree({toggle}, true), 0), kFocused));
  EXPECT_FALSE(has_state(states_of(tree({toggle}, false), 0), kFocused));
  EXPECT_EQ(action_of(toggle), "click");
  AccessNode key = rec(7, AccessRole::Button, "Piano key C4 · idle");
  // This key is never made clickable, so the verb alone is enough for it to offer an action, and
  // it also gives the action its name.
  key.verb = AccessVerb::Press;
  EXPECT_EQ(action_of(key), "press");
  key.enabled = false;
  EXPECT_EQ(action_of(key), "") << "a disabled widget offers nothing";
  EXPECT_EQ(action_of(radio), "") << "a record that senses no click offers nothing";
  // The roles a reader needs by number: it finds the status bar and says
  // "toggle button" and "page tab" by them.
  EXPECT_EQ(role_of(AccessRole::StatusBar), 54u);
  EXPECT_EQ(role_of(AccessRole::Toggle), 62u);
  EXPECT_EQ(role_of(AccessRole::Tab), 37u);
  EXPECT_EQ(role_of(AccessRole::TabList), 38u);
  // The announcer: showing, so a reader does not take it for a dead object.
  EXPECT_TRUE(has_state(states_of(t, AccessTree::kAnnouncer), kShowing));
}

// A slider's figures as the screen shows them (a gain in whole per cent, a
// velocity in whole steps of 127) and a value a reader sets, back in the
// widget's units; a scale that cannot be undone is none.
TEST(AtspiValues, InTheUnitsTheScreenShows) {
  AccessNode gain = rec(1, AccessRole::Slider, "Master volume");
  gain.numeric_value = 0.72;
  gain.value_scale = 100.0;
  EXPECT_DOUBLE_EQ(shown_value(gain, 0.72), 72.0);
  EXPECT_DOUBLE_EQ(shown_value(gain, 0.7249), 72.0) << "the screen's whole per cent";
  EXPECT_DOUBLE_EQ(shown_step(gain, 0.0125), 1.25) << "a step is not rounded";
  EXPECT_DOUBLE_EQ(widget_value(gain, 50.0), 0.5);
  AccessNode velocity = rec(2, AccessRole::Slider, "Velocity");
  velocity.value_scale = 127.0;
  EXPECT_DOUBLE_EQ(shown_value(velocity, 0.78), 99.0) << "the screen shows 99 / 127, not 99.06";
  EXPECT_DOUBLE_EQ(shown_value(velocity, 0.05), 6.0);
  AccessNode plain = rec(3, AccessRole::Slider, "Plain");
  EXPECT_DOUBLE_EQ(shown_value(plain, 0.789), 0.789) << "no scale: the widget's own figure";
  // Events speak in shown units too: 0.5 at a scale of 100 is sent as 50, in the property change
  // and in ValueChanged alike.
  AccessNode moved = gain;
  moved.numeric_value = 0.5;
  EXPECT_EQ(show(diff(tree({gain}), tree({moved}))),
            "Object.PropertyChange:accessible-value 0,0 @1 50.000000\nObject.ValueChanged: 0,0 @1 50.000000\n");
  // Dividing by zero, NaN or infinity would not give back a usable value. Such a scale is ignored
  // in both directions and the figure is not rounded either, so 0.72 stays 0.72 and does not
  // become 1.
  for (double bad : {0.0, std::nan(""), HUGE_VAL}) {
    // Changes the shared record in place, so checks that need the scale of 100 have to come before
    // this loop.
    gain.value_scale = bad;
    EXPECT_DOUBLE_EQ(shown_value(gain, 0.72), 0.72) << bad;
    EXPECT_DOUBLE_EQ(widget_value(gain, 0.5), 0.5) << bad;
  }
}

// The text a reader reads where it reads the screen (flat review): what
// the screen shows of each record.
TEST(AtspiText, IsWhatTheScreenShows) {
  auto with = [](AccessRole role, std::string label, std::string value) {
    AccessNode n = rec(1, role, std::move(label));
    n.value = std::move(value);
    return n;
  };
  // The range up to 1.25 is there to tell two readings apart: 0.32 is 25.6 per cent of the range,
  // but the screen says 32%. The expected text is the value string as it stands.
  AccessNode volume = with(AccessRole::Slider, "Volume", "32%");
  volume.numeric_value = 0.32;
  volume.min_value = 0.0;
  volume.max_value = 1.25;
  volume.value_scale = 100.0;
  AccessNode velocity = with(AccessRole::Slider, "Velocity", "32 / 127");
  velocity.numeric_value = 32.0 / 127.0;
  velocity.value_scale = 127.0;
  // With has set to false the text column is not compared; such a record is only asked whether it
  // has text.
  const struct {
    const char* name;
    AccessNode node;
    bool has;
    std::string text;
  } cases[] = {
      {"a label: its name", with(AccessRole::Label, "Octave 4", ""), true, "Octave 4"},
      {"a heading", with(AccessRole::Heading, "Studio theme", ""), true, "Studio theme"},
      {"a combo box: its choice", with(AccessRole::ComboBox, "Language", "English"), true, "English"},
      {"a combo box with none shown: its name", with(AccessRole::ComboBox, "Language", ""), true, "Language"},
      {"a text input: its text", with(AccessRole::SearchInput, "Search", "pia"), true, "pia"},
      {"a slider in per cent of a range up to 125: the per cent shown", volume, true, "32%"},
      {"a slider of 127 steps: the figure shown", velocity, true, "32 / 127"},
      {"a slider that shows no figure: no text", with(AccessRole::Slider, "Pan", ""), false, ""},
      {"a button: no text", with(AccessRole::Button, "Close", ""), false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_text(c.node), c.has) << c.name;
    // Text is asked for only where has_text is expected to be true, so nothing here fixes what
    // text_of gives for a button.
    if (c.has) {
      EXPECT_EQ(text_of(c.node), c.text) << c.name;
    }
  }
}

// The sample has three two-byte letters, so 14 characters take 17 bytes in UTF-8 and an offset
// counted in bytes would miss. By character, "Grüße" is 0 to 5, "aus" 6 to 9 and "Köln" 10 to 14.
TEST(AtspiText, OffsetsCountCharacters) {
  const std::string s = "Grüße aus Köln";
  EXPECT_EQ(char_count(s), 14);
  EXPECT_EQ(char_count(""), 0);
  // The literal is split because b is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(char_count("a\xFF" "b"), 3) << "a stray byte counts as one";
  // The end is exclusive: 2 to 5 takes characters 2, 3 and 4. In the next two checks an end of -1
  // means up to the end of the text, and an end past it is cut back to it.
  EXPECT_EQ(char_range(s, 2, 5), "üße");
  EXPECT_EQ(char_range(s, 10, -1), "Köln");
  EXPECT_EQ(char_range(s, 12, 99), "ln");
  EXPECT_EQ(char_at(s, 2), 0xFCu);
  // Offset 14 is just past the last character. There, as before the start, the answer is 0 rather
  // than a character.
  EXPECT_EQ(char_at(s, 14), 0u);
  EXPECT_EQ(char_at(s, -1), 0u);

  // In these cases granularity 0 gives one character, 1 a word without its trailing space, and 3
  // the whole text. Offset 14, where a caret stands at the end, still finds the last word; 15 is
  // past that and gives an empty span at 0.
  struct Case {
    int offset;
    std::uint32_t granularity;
    std::string text;
    int start, end;
  } at[] = {
      {0, 0, "G", 0, 1},       {2, 1, "Grüße", 0, 5},   {5, 1, "aus", 6, 9},  // on a space: the word after
      {14, 1, "Köln", 10, 14}, {3, 3, s, 0, 14},       {15, 1, "", 0, 0},
  };
  for (const Case& c : at) {
    const TextSpan got = string_at(s, c.offset, c.granularity);
    EXPECT_EQ(got.text, c.text) << c.offset << "/" << c.granularity;
    EXPECT_EQ(got.start, c.start) << c.offset << "/" << c.granularity;
    EXPECT_EQ(got.end, c.end) << c.offset << "/" << c.granularity;
  }
  // The where field picks the unit at the offset (0), the one before (-1) or the one after (1).
  // With boundary 1 a unit runs from one word's start to the next, so offset 7 gives "aus " with
  // its space, unlike string_at. Past the last unit the text is empty.
  struct Around {
    int offset;
    std::uint32_t boundary;
    int where;
    std::string text;
  } around[] = {
      {7, 1, 0, "aus "}, {7, 1, -1, "Grüße "}, {7, 1, 1, "Köln"}, {12, 1, 1, ""},
      {1, 0, -1, "G"},   {1, 0, 1, "ü"},       {4, 5, 0, s},      {4, 5, 1, ""},
  };
  // Only the text is compared here; the start and end of the span are checked for string_at alone.
  for (const Around& c : around)
    EXPECT_EQ(text_around(s, c.offset, c.boundary, c.where).text, c.text) << c.offset << "/" << c.boundary << "/" << c.where;
}

}  // namespace
}  // namespace corvina::kit::atspi
