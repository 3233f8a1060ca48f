#include "accessibility/atspi_model.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace corvina::kit::atspi {

// ---------------------------------------------------------------- objects

Object object_at(const AccessTree& t, int index) {
  if (index == AccessTree::kApplication) return Object::application();
  if (index == AccessTree::kWindow) return Object::window();
  if (index == AccessTree::kAnnouncer) return Object::announcer();
  return Object::node(t.nodes[std::size_t(index)].id);
}

// ---------------------------------------------------------------- roles and states

std::uint32_t role_of(AccessRole r) {
  switch (r) {
    case AccessRole::Unknown: return 67;
    case AccessRole::Label: return 29;
    case AccessRole::Button: return 43;
    case AccessRole::CheckBox: return 7;
    case AccessRole::Toggle: return 62;
    case AccessRole::RadioButton: return 44;
    case AccessRole::ComboBox: return 11;
    case AccessRole::ListItem: return 32;
    case AccessRole::Tab: return 37;
    case AccessRole::TabList: return 38;
    case AccessRole::Slider: return 51;
    case AccessRole::TextInput: case AccessRole::SearchInput: return 79;
    case AccessRole::Dialog: return 16;
    case AccessRole::Window: return 23;
    case AccessRole::Image: return 27;
    case AccessRole::Group: return 39;
    case AccessRole::Heading: return 83;
    case AccessRole::StatusBar: return 54;
  }
  return 67;
}

const char* role_name(std::uint32_t role) {
  switch (role) {
    case 7: return "check box";
    case 11: return "combo box";
    case 16: return "dialog";
    case 23: return "frame";
    case 27: return "image";
    case 29: return "label";
    case 32: return "list item";
    case 37: return "page tab";
    case 38: return "page tab list";
    case 39: return "panel";
    case 43: return "push button";
    case 44: return "radio button";
    case 51: return "slider";
    case 54: return "status bar";
    case 62: return "toggle button";
    case 75: return "application";
    case 79: return "entry";
    case 83: return "heading";
    case 101: return "notification";
    default: return "unknown";
  }
}

namespace {
bool is_text_input(AccessRole r) { return r == AccessRole::TextInput || r == AccessRole::SearchInput; }
}  // namespace

StateSet states_of(const AccessTree& t, int index) {
  StateSet bits{0, 0};
  auto set = [&](State s) { bits[s / 32] |= 1u << (s % 32); };
  if (index == AccessTree::kApplication) return bits;
  set(kVisible);
  set(kShowing);
  if (index == AccessTree::kAnnouncer) return bits;
  const int top = t.top_dialog();
  if (index == AccessTree::kWindow) {
    for (State s : {kEnabled, kSensitive, kResizable}) set(s);
    if (t.place.active && top < 0) set(kActive);
    return bits;
  }
  const AccessNode& n = t.nodes[std::size_t(index)];
  // A record wholly outside the window (scrolled away) is not on screen.
  const bool away = n.rect.max.x < 0 || n.rect.max.y < 0 || n.rect.min.x > t.size.x || n.rect.min.y > t.size.y;
  if (t.size.x > 0 && t.size.y > 0 && away) bits[kShowing / 32] &= ~(1u << (kShowing % 32));
  if (n.enabled) {
    set(kEnabled);
    set(kSensitive);
  }
  if (n.focusable) set(kFocusable);
  // As with the desktop's toolkits, nothing holds the focus while the
  // window does not.
  if (n.focused && t.place.active) set(kFocused);
  const bool checkable = n.role == AccessRole::CheckBox || n.role == AccessRole::RadioButton;
  // A toggle button is pressed while on, as the desktop's toolkits say.
  const bool pressable = n.role == AccessRole::Button || n.role == AccessRole::Toggle;
  if (checkable) set(kCheckable);
  if (n.checked.value_or(false)) set(kChecked);
  if (n.selected) {
    if (checkable) {
      if (*n.selected) set(kChecked);
    } else if (pressable) {
      if (*n.selected) set(kPressed);
    } else {
      set(kSelectable);
      if (*n.selected) set(kSelected);
    }
  }
  if (n.expanded) {
    set(kExpandable);
    if (*n.expanded) set(kExpanded);
  }
  if (is_text_input(n.role)) {
    set(kEditable);
    set(kSingleLine);
  }
  if (n.role == AccessRole::Dialog) {
    if (n.modal) set(kModal);
    if (t.place.active && index == top) set(kActive);
  }
  return bits;
}

const char* state_name(State s) {
  switch (s) {
    case kActive: return "active";
    case kChecked: return "checked";
    case kEditable: return "editable";
    case kEnabled: return "enabled";
    case kExpandable: return "expandable";
    case kExpanded: return "expanded";
    case kFocusable: return "focusable";
    case kFocused: return "focused";
    case kModal: return "modal";
    case kPressed: return "pressed";
    case kResizable: return "resizable";
    case kSelectable: return "selectable";
    case kSelected: return "selected";
    case kSensitive: return "sensitive";
    case kShowing: return "showing";
    case kSingleLine: return "single-line";
    case kVisible: return "visible";
    case kCheckable: return "checkable";
  }
  return "";
}

std::string_view action_of(const AccessNode& n) {
  if (!n.enabled) return {};
  if (n.verb == AccessVerb::Press) return "press";
  if (n.verb == AccessVerb::Click || n.clickable) return "click";
  return {};
}

bool has_value(const AccessNode& n) { return n.role == AccessRole::Slider && n.numeric_value.has_value(); }

bool has_selection(const AccessNode& n) { return n.role == AccessRole::TabList; }

std::vector<int> selected_children(const AccessTree& t, int holder) {
  std::vector<int> out;
  for (int k : t.children_of(holder))
    if (has_state(states_of(t, k), kSelected)) out.push_back(k);
  return out;
}

namespace {
// A scale that cannot be undone counts as none.
double usable_scale(double s) { return std::isfinite(s) && s != 0.0 ? s : 1.0; }
}  // namespace

// A scaled value is shown in whole units ("72%", "99 / 127"), so a reader
// gets the figure the screen has, not 99.06.
double shown_value(const AccessNode& n, double v) {
  const double s = usable_scale(n.value_scale);
  return s == 1.0 ? v : std::round(v * s);
}
double shown_step(const AccessNode& n, double step) { return step * usable_scale(n.value_scale); }
double widget_value(const AccessNode& n, double shown) { return shown / usable_scale(n.value_scale); }

bool has_text(const AccessNode& n) {
  return n.role == AccessRole::Label || n.role == AccessRole::Heading || n.role == AccessRole::ComboBox ||
         is_text_input(n.role) || (n.role == AccessRole::Slider && !n.value.empty());
}

const std::string& text_of(const AccessNode& n) {
  if (is_text_input(n.role) || n.role == AccessRole::Slider) return n.value;
  if (n.role == AccessRole::ComboBox && !n.value.empty()) return n.value;
  return n.label;
}

// ---------------------------------------------------------------- text

namespace {

// Byte offsets where each character starts, and the end.
std::vector<std::size_t> char_starts(std::string_view s) {
  std::vector<std::size_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    out.push_back(i);
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) len = 1;
    i += len;
  }
  out.push_back(s.size());
  return out;
}

bool is_space_at(std::string_view s, const std::vector<std::size_t>& at, int c) {
  const char ch = s[at[std::size_t(c)]];
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
}

TextSpan span(std::string_view s, const std::vector<std::size_t>& at, int a, int b) {
  const int n = int(at.size()) - 1;
  a = std::clamp(a, 0, n);
  b = std::clamp(b, a, n);
  return {std::string(s.substr(at[std::size_t(a)], at[std::size_t(b)] - at[std::size_t(a)])), a, b};
}

// Where words start: the first character, and each one after white space.
std::vector<int> word_starts(std::string_view s, const std::vector<std::size_t>& at) {
  const int n = int(at.size()) - 1;
  std::vector<int> out{0};
  for (int c = 1; c < n; ++c)
    if (!is_space_at(s, at, c) && is_space_at(s, at, c - 1)) out.push_back(c);
  return out;
}

}  // namespace

int char_count(std::string_view s) { return int(char_starts(s).size()) - 1; }

std::string char_range(std::string_view s, int start, int end) {
  const auto at = char_starts(s);
  return span(s, at, start, end < 0 ? int(at.size()) - 1 : end).text;
}

std::uint32_t char_at(std::string_view s, int offset) {
  const auto at = char_starts(s);
  if (offset < 0 || offset >= int(at.size()) - 1) return 0;
  const std::size_t b = at[std::size_t(offset)], e = at[std::size_t(offset) + 1];
  const auto c0 = static_cast<unsigned char>(s[b]);
  if (e - b == 1) return c0;
  std::uint32_t cp = c0 & (0xFFu >> (e - b + 1));
  for (std::size_t k = b + 1; k < e; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[k]) & 0x3Fu);
  return cp;
}

TextSpan string_at(std::string_view s, int offset, std::uint32_t granularity) {
  const auto at = char_starts(s);
  const int n = int(at.size()) - 1;
  if (offset < 0 || offset > n) return {};
  if (granularity == 0) return span(s, at, offset, offset + 1);
  if (granularity != 1) return span(s, at, 0, n);
  // The word at the offset, without the white space around it; on white
  // space, the word after it.
  int a = offset;
  if (a < n && is_space_at(s, at, a)) {
    while (a < n && is_space_at(s, at, a)) ++a;
  } else {
    while (a > 0 && !is_space_at(s, at, a - 1)) --a;
  }
  int b = a;
  while (b < n && !is_space_at(s, at, b)) ++b;
  return span(s, at, a, b);
}

TextSpan text_around(std::string_view s, int offset, std::uint32_t boundary, int where) {
  const auto at = char_starts(s);
  const int n = int(at.size()) - 1;
  if (offset < 0 || offset > n) return {};
  if (boundary == 0) {
    const int c = offset + where;
    if (c < 0 || c >= n) return {};
    return span(s, at, c, c + 1);
  }
  if (boundary == 1 || boundary == 2) {
    std::vector<int> starts = word_starts(s, at);
    starts.push_back(n);
    int i = 0;
    while (i + 1 < int(starts.size()) - 1 && starts[std::size_t(i) + 1] <= offset) ++i;
    i += where;
    if (i < 0 || i + 1 >= int(starts.size())) return {};
    return span(s, at, starts[std::size_t(i)], starts[std::size_t(i) + 1]);
  }
  // One-line texts: a sentence or line is the whole text, with none around.
  if (where != 0) return {};
  return span(s, at, 0, n);
}

// ---------------------------------------------------------------- events

namespace {

// Per holder (the window at slot 0, record i at slot i + 1) the ids it holds.
std::vector<std::vector<Id>> holdings(const AccessTree& t) {
  std::vector<std::vector<Id>> out(t.nodes.size() + 1);
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    const int p = t.parent[i];
    if (p == AccessTree::kApplication) continue;
    out[std::size_t(p + 1)].push_back(t.nodes[i].id);
  }
  return out;
}

std::vector<Id> dialogs(const AccessTree& t) {
  std::vector<Id> out;
  for (int i : t.children_of(AccessTree::kApplication)) out.push_back(t.nodes[std::size_t(i)].id);
  return out;
}

int position(const std::vector<Id>& list, Id id) {
  const auto it = std::find(list.begin(), list.end(), id);
  return it == list.end() ? -1 : int(it - list.begin());
}

// The object that has the window system's focus: the top dialog, else the
// window; none while the window is not active.
std::optional<Object> active_object(const AccessTree& t) {
  if (!t.place.active) return std::nullopt;
  const int d = t.top_dialog();
  return d < 0 ? Object::window() : Object::node(t.nodes[std::size_t(d)].id);
}

// The record holding the focus as a reader sees it: none while the window
// has not the window system's focus.
int focus_of(const AccessTree& t) { return t.place.active ? t.focused() : -1; }

std::string name_of(const AccessTree& t, const Object& o) {
  if (o.kind == Object::Kind::Window) return t.title;
  const int i = t.find(o.id);
  return i < 0 ? std::string() : t.nodes[std::size_t(i)].label;
}

constexpr std::array<State, 7> kWatched{kChecked, kPressed, kExpanded, kSelected, kEnabled, kSensitive, kShowing};

void text_change(std::vector<Event>& out, const Object& o, const std::string& before, const std::string& after) {
  const int nb = char_count(before), na = char_count(after);
  int p = 0;
  while (p < nb && p < na && char_at(before, p) == char_at(after, p)) ++p;
  int q = 0;
  while (q < nb - p && q < na - p && char_at(before, nb - 1 - q) == char_at(after, na - 1 - q)) ++q;
  if (nb - q > p) out.push_back({"Object", "TextChanged", "delete", p, nb - q - p, char_range(before, p, nb - q), o});
  if (na - q > p) out.push_back({"Object", "TextChanged", "insert", p, na - q - p, char_range(after, p, na - q), o});
}

}  // namespace

namespace {
// A notification a reader speaks wherever the focus is: the announcer
// showing, the text in the event's data.
Event announcement(const std::string& text) {
  return {"Object", "StateChanged", "showing", 1, 0, text, Object::announcer()};
}
}  // namespace

std::vector<Event> diff(const AccessTree& before, const AccessTree& after) {
  std::vector<Event> out;
  // Windows and dialogs. Each event follows the change of its source's
  // active state: a reader judges the window by the states it keeps of it,
  // which only state events change. The window losing the focus hears it
  // first, unless another takes the focus in the same frame (a dialog
  // opening or closing): then that one is activated first, for a reader
  // that forgets its window on a deactivation takes the next one from the
  // states when a key comes in between, and then hears its activation as
  // old news, never saying the window's name.
  const auto was = active_object(before), now = active_object(after);
  const auto deactivate = [&] {
    out.push_back({"Object", "StateChanged", state_name(kActive), 0, 0, std::int32_t(0), *was});
    out.push_back({"Window", "Deactivate", "", 0, 0, name_of(before, *was), *was});
  };
  if (was && !now) deactivate();
  if (before.title != after.title)
    out.push_back({"Object", "PropertyChange", "accessible-name", 0, 0, after.title, Object::window()});
  const std::vector<Id> bd = dialogs(before), ad = dialogs(after);
  for (std::size_t k = 0; k < bd.size(); ++k)
    if (position(ad, bd[k]) < 0)
      out.push_back({"Object", "ChildrenChanged", "remove", std::int32_t(k + 1), 0, Object::node(bd[k]),
                     Object::application()});
  for (std::size_t k = 0; k < ad.size(); ++k)
    if (position(bd, ad[k]) < 0)
      out.push_back({"Object", "ChildrenChanged", "add", std::int32_t(k + 1), 0, Object::node(ad[k]),
                     Object::application()});

  // Children of the holders in both frames.
  const auto hb = holdings(before), ha = holdings(after);
  auto children = [&](int holder_after, const std::vector<Id>& old_list) {
    const std::vector<Id>& new_list = ha[std::size_t(holder_after + 1)];
    const Object o = object_at(after, holder_after);
    for (std::size_t k = 0; k < old_list.size(); ++k)
      if (position(new_list, old_list[k]) < 0)
        out.push_back({"Object", "ChildrenChanged", "remove", std::int32_t(k), 0, Object::node(old_list[k]), o});
    for (std::size_t k = 0; k < new_list.size(); ++k)
      if (position(old_list, new_list[k]) < 0)
        out.push_back({"Object", "ChildrenChanged", "add", std::int32_t(k), 0, Object::node(new_list[k]), o});
  };
  children(AccessTree::kWindow, hb[0]);
  for (int i = 0; i < int(after.nodes.size()); ++i) {
    const int j = before.find(after.nodes[std::size_t(i)].id);
    if (j >= 0 && after.find(after.nodes[std::size_t(i)].id) == i) children(i, hb[std::size_t(j + 1)]);
  }

  // States, names, values and texts of the records in both.
  for (int i = 0; i < int(after.nodes.size()); ++i) {
    const AccessNode& a = after.nodes[std::size_t(i)];
    const int j = before.find(a.id);
    if (j < 0 || after.find(a.id) != i) continue;
    const AccessNode& b = before.nodes[std::size_t(j)];
    const Object o = Object::node(a.id);
    const StateSet sb = states_of(before, j), sa = states_of(after, i);
    for (State s : kWatched)
      if (has_state(sb, s) != has_state(sa, s))
        out.push_back({"Object", "StateChanged", state_name(s), has_state(sa, s) ? 1 : 0, 0, std::int32_t(0), o});
    if (a.label != b.label) {
      out.push_back({"Object", "PropertyChange", "accessible-name", 0, 0, a.label, o});
      if (a.live && !a.label.empty())
        out.push_back(announcement(a.label));
    }
    if (a.description != b.description)
      out.push_back({"Object", "PropertyChange", "accessible-description", 0, 0, a.description, o});
    if (is_text_input(a.role)) {
      if (a.value != b.value) text_change(out, o, b.value, a.value);
    } else if (has_value(a)) {
      if (a.numeric_value != b.numeric_value) {
        const double v = shown_value(a, *a.numeric_value);
        out.push_back({"Object", "PropertyChange", "accessible-value", 0, 0, v, o});
        out.push_back({"Object", "ValueChanged", "", 0, 0, v, o});
      }
    } else if (a.value != b.value) {
      out.push_back({"Object", "PropertyChange", "accessible-value", 0, 0, a.value, o});
    }
  }

  // A list whose chosen child changed, after its children's states, as
  // the desktop's toolkits send it for their page tabs.
  auto chosen = [](const AccessTree& t, int holder) {
    std::vector<Id> ids;
    for (int k : selected_children(t, holder)) ids.push_back(t.nodes[std::size_t(k)].id);
    return ids;
  };
  for (int i = 0; i < int(after.nodes.size()); ++i) {
    const AccessNode& a = after.nodes[std::size_t(i)];
    const int j = before.find(a.id);
    if (j < 0 || after.find(a.id) != i || !has_selection(a)) continue;
    if (chosen(before, j) != chosen(after, i))
      out.push_back({"Object", "SelectionChanged", "", 0, 0, std::int32_t(0), Object::node(a.id)});
  }

  if (now && was != now) {
    out.push_back({"Object", "StateChanged", state_name(kActive), 1, 0, std::int32_t(0), *now});
    out.push_back({"Window", "Activate", "", 0, 0, name_of(after, *now), *now});
    if (was) deactivate();
  }

  // A page tab chosen where the focus stays (Return on it) moves no focus,
  // and a reader speaks a selection of the focused object only after
  // Space: the tab is announced by its name.
  const int fb = focus_of(before), fa = focus_of(after);
  if (fb >= 0 && fa >= 0) {
    const AccessNode& f = after.nodes[std::size_t(fa)];
    const bool chosen_here = before.nodes[std::size_t(fb)].id == f.id && f.role == AccessRole::Tab &&
                             !has_state(states_of(before, fb), kSelected) && has_state(states_of(after, fa), kSelected);
    if (chosen_here && !f.label.empty())
      out.push_back(announcement(f.label));
  }

  // The focus, last: a reader takes it within the window just activated.
  const std::optional<Id> was_focus = fb < 0 ? std::nullopt : std::optional(before.nodes[std::size_t(fb)].id);
  const std::optional<Id> focus = fa < 0 ? std::nullopt : std::optional(after.nodes[std::size_t(fa)].id);
  if (was_focus != focus) {
    if (was_focus && after.find(*was_focus) >= 0)
      out.push_back({"Object", "StateChanged", "focused", 0, 0, std::int32_t(0), Object::node(*was_focus)});
    if (focus) {
      out.push_back({"Focus", "Focus", "", 0, 0, std::int32_t(0), Object::node(*focus)});
      out.push_back({"Object", "StateChanged", "focused", 1, 0, std::int32_t(0), Object::node(*focus)});
    }
  }
  return out;
}

std::vector<Event> arrival(const AccessTree& tree) {
  AccessTree unseen = tree;
  unseen.place.active = false;
  return diff(unseen, tree);
}

}  // namespace corvina::kit::atspi
