#pragma once
// What the AT-SPI2 bridge says about a tree, apart from D-Bus: the objects
// (application, window, records), their roles, states, interfaces and
// texts, and the events a reader hears when one frame's tree follows
// another. Sections: objects, roles and states, text, events.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "accessibility/access_tree.hpp"

namespace corvina::kit::atspi {

// ---------------------------------------------------------------- objects

struct Object {
  enum class Kind : std::uint8_t { Application, Window, Node, Announcer };
  Kind kind = Kind::Application;
  Id id{};  // Node only
  static Object application() { return {}; }
  static Object window() { return {Kind::Window, {}}; }
  static Object announcer() { return {Kind::Announcer, {}}; }
  static Object node(Id id) { return {Kind::Node, id}; }
  friend bool operator==(const Object&, const Object&) = default;
};

// The object of a holder index of the tree (kWindow, kApplication,
// kAnnouncer, a record).
Object object_at(const AccessTree& tree, int index);

// ---------------------------------------------------------------- roles and states

// AT-SPI role numbers.
inline constexpr std::uint32_t kRoleApplication = 75;
inline constexpr std::uint32_t kRoleFrame = 23;
inline constexpr std::uint32_t kRoleNotification = 101;
std::uint32_t role_of(AccessRole role);
const char* role_name(std::uint32_t role);

enum State : std::uint32_t {
  kActive = 1, kChecked = 4, kEditable = 7, kEnabled = 8, kExpandable = 9, kExpanded = 10, kFocusable = 11,
  kFocused = 12, kModal = 16, kPressed = 20, kResizable = 21, kSelectable = 22, kSelected = 23, kSensitive = 24,
  kShowing = 25, kSingleLine = 26, kVisible = 30, kCheckable = 41,
};
using StateSet = std::array<std::uint32_t, 2>;
inline bool has_state(const StateSet& s, State st) { return (s[st / 32] >> (st % 32) & 1u) != 0; }
// Of a holder index (kWindow, kApplication or a record).
StateSet states_of(const AccessTree& tree, int index);
// AT-SPI's name of a state for state-changed events.
const char* state_name(State s);

// The action a record offers ("click", "press"), or none.
std::string_view action_of(const AccessNode& n);
bool has_value(const AccessNode& n);
// Records whose children a reader asks through Selection: page tab lists.
bool has_selection(const AccessNode& n);
// The children of a holder that are selected, as holder indexes.
std::vector<int> selected_children(const AccessTree& tree, int holder);
// A slider's figures as a reader has them: in the units the screen shows,
// whole ones where the node has a scale; a step is scaled, not rounded.
double shown_value(const AccessNode& n, double v);
double shown_step(const AccessNode& n, double step);
// A value a reader sets, back in the widget's own units.
double widget_value(const AccessNode& n, double shown);
// Records a reader reads as text: labels, headings, text inputs, combo
// boxes (their shown choice), sliders that show their value (a reader's
// review of the screen reads it as shown, not as a share of the range).
bool has_text(const AccessNode& n);
// What the Text interface holds: a text input's text, a slider's shown
// value, a combo box's shown choice, else the name.
const std::string& text_of(const AccessNode& n);

// ---------------------------------------------------------------- text

// Offsets count characters (code points); invalid UTF-8 counts bytewise.
int char_count(std::string_view utf8);
// Characters [start, end) of the text; end < 0 means to the end.
std::string char_range(std::string_view utf8, int start, int end);
// The code point at a character offset, 0 outside the text.
std::uint32_t char_at(std::string_view utf8, int offset);

// A piece of text and its character range.
struct TextSpan {
  std::string text;
  int start = 0, end = 0;
};
// AT-SPI granularity (0 char, 1 word, 2 sentence, 3 line, 4 paragraph):
// the piece that holds `offset`. One-line texts: a sentence, line or
// paragraph is the whole text.
TextSpan string_at(std::string_view utf8, int offset, std::uint32_t granularity);
// AT-SPI boundary type (0 char, 1/2 word start/end, 3/4 sentence, 5/6
// line) relative to `offset`: `where` -1 before, 0 at, +1 after.
TextSpan text_around(std::string_view utf8, int offset, std::uint32_t boundary, int where);

// ---------------------------------------------------------------- events

struct Event {
  std::string_view iface;   // after "org.a11y.atspi.Event.": "Object", "Window", "Focus"
  std::string_view member;  // "StateChanged", "PropertyChange", "ChildrenChanged", "TextChanged", ...
  std::string minor;        // "focused", "accessible-name", "add", "insert", ...
  std::int32_t detail1 = 0, detail2 = 0;
  std::variant<std::int32_t, std::string, double, Object> data = std::int32_t(0);
  Object source;
  friend bool operator==(const Event&, const Event&) = default;
};

// What a reader hears when `after` follows `before`, in the order it is to
// hear it: windows and dialogs that went or came, children that went or
// came, states, names, values and texts of the records in both, and the
// focus last. A live record's new label is announced as the announcer
// showing, its text in the event's data: a reader speaks a notification
// that shows wherever the focus is. So is a page tab chosen where the
// focus already is.
std::vector<Event> diff(const AccessTree& before, const AccessTree& after);
// What a reader hears when the application arrives with this tree: the
// window (or the dialog on top) activated, when it has the focus, and the
// record holding the focus.
std::vector<Event> arrival(const AccessTree& tree);

}  // namespace corvina::kit::atspi
