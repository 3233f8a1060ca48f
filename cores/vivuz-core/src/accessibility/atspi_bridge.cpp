// AT-SPI2 over libdbus. Sections: the tree (panels from group records),
// the status of the desktop's accessibility bus, object paths and
// references, the answers per interface (Accessible, Application, Action,
// Value, Properties), the bus thread.
//
// The interfaces are served directly over libdbus, which the kit already
// speaks: ATK with atk-bridge would bring GObject and a GLib main loop into
// a window loop that waits on SDL alone.
#include "accessibility/atspi_bridge.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "shell/dbus_session.hpp"
#include "sync/log.hpp"

namespace corvina::kit {

// ---------------------------------------------------------------- tree

namespace {
bool holds(const Rect& outer, const Rect& inner) {
  constexpr float e = 0.5f;
  return inner.min.x >= outer.min.x - e && inner.min.y >= outer.min.y - e && inner.max.x <= outer.max.x + e &&
         inner.max.y <= outer.max.y + e;
}
bool is_panel(AccessRole r) { return r == AccessRole::Group || r == AccessRole::Dialog || r == AccessRole::TabList; }
}  // namespace

AccessTree AccessTree::build(std::string title, Vec2 size, std::vector<AccessNode> nodes) {
  AccessTree t{std::move(title), size, std::move(nodes), {}};
  t.parent.assign(t.nodes.size(), -1);
  // Open panels, innermost last; a record outside the innermost closes it.
  std::vector<int> open;
  for (int i = 0; i < int(t.nodes.size()); ++i) {
    while (!open.empty() && !holds(t.nodes[std::size_t(open.back())].rect, t.nodes[std::size_t(i)].rect)) open.pop_back();
    t.parent[std::size_t(i)] = open.empty() ? -1 : open.back();
    if (is_panel(t.nodes[std::size_t(i)].role)) open.push_back(i);
  }
  return t;
}

Rect AccessTree::extents(const Rect& r, bool screen) const {
  const float k = place.units_per_point;
  const Vec2 shift = screen ? Vec2{place.origin.x, place.origin.y} : Vec2{0, 0};
  return {{r.min.x * k + shift.x, r.min.y * k + shift.y}, {r.max.x * k + shift.x, r.max.y * k + shift.y}};
}

std::vector<int> AccessTree::children_of(int p) const {
  std::vector<int> out;
  for (int i = 0; i < int(parent.size()); ++i)
    if (parent[std::size_t(i)] == p) out.push_back(i);
  return out;
}

// ---------------------------------------------------------------- status

namespace {

constexpr std::string_view kLogTarget = "corvina::kit::atspi";
constexpr int kCallTimeoutMs = 1000;
constexpr const char* kA11yBus = "org.a11y.Bus";
constexpr const char* kA11yPath = "/org/a11y/bus";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kWindowPath = "/org/a11y/atspi/accessible/window";
constexpr std::string_view kNodePrefix = "/org/a11y/atspi/accessible/n";
constexpr const char* kCachePath = "/org/a11y/atspi/cache";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kApplication = "org.a11y.atspi.Application";
constexpr const char* kAction = "org.a11y.atspi.Action";
constexpr const char* kValue = "org.a11y.atspi.Value";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// The reply of a call with one basic argument of `type` (inside a variant
// when `in_variant`), or none. Takes the call.
template <class T>
std::optional<T> call_basic(DBusConnection* c, DBusMessage* call, int type, bool in_variant) {
  dbus::Error error;
  dbus::Message reply(dbus_connection_send_with_reply_and_block(c, call, kCallTimeoutMs, &error.error));
  dbus_message_unref(call);
  if (!reply.m) return std::nullopt;
  DBusMessageIter it;
  if (!dbus_message_iter_init(reply.m, &it)) return std::nullopt;
  if (in_variant) {
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) return std::nullopt;
    DBusMessageIter inner;
    dbus_message_iter_recurse(&it, &inner);
    it = inner;
  }
  if (dbus_message_iter_get_arg_type(&it) != type) return std::nullopt;
  T v{};
  dbus_message_iter_get_basic(&it, &v);
  return v;
}

std::optional<bool> status_flag(DBusConnection* c, const char* name) {
  DBusMessage* m = dbus_message_new_method_call(kA11yBus, kA11yPath, kProperties, "Get");
  if (!m) return std::nullopt;
  const char* iface = "org.a11y.Status";
  dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  const auto v = call_basic<dbus_bool_t>(c, m, DBUS_TYPE_BOOLEAN, true);
  if (!v) return std::nullopt;
  return *v != 0;
}

std::optional<std::string> a11y_bus_address(DBusConnection* c) {
  DBusMessage* m = dbus_message_new_method_call(kA11yBus, kA11yPath, kA11yBus, "GetAddress");
  if (!m) return std::nullopt;
  dbus::Error error;
  dbus::Message reply(dbus_connection_send_with_reply_and_block(c, m, kCallTimeoutMs, &error.error));
  dbus_message_unref(m);
  const char* address = nullptr;
  if (!reply.m || !dbus_message_get_args(reply.m, &error.error, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID) ||
      !address || !*address)
    return std::nullopt;
  return std::string(address);
}

AccessibilityStatus status_on(DBusConnection* c) {
  AccessibilityStatus s;
  dbus::Error error;
  // Asking for the owner starts nothing: a desktop without the bus stays so.
  s.bus_present = dbus_bus_name_has_owner(c, kA11yBus, &error.error);
  if (!s.bus_present) return s;
  s.enabled = status_flag(c, "IsEnabled").value_or(false);
  s.screen_reader = status_flag(c, "ScreenReaderEnabled").value_or(false);
  return s;
}

}  // namespace

AccessibilityStatus read_accessibility_status(const std::string& session) {
  dbus::Connection conn;
  std::string why;
  if (!dbus::open_bus(conn, session, why)) return {};
  return status_on(conn.c);
}

// ---------------------------------------------------------------- shared state

struct AtspiBridge::Shared {
  std::atomic<bool> stop{false};
  std::function<void()> wake;
  std::string app_name;

  std::mutex mutex;  // guards everything below
  std::condition_variable cv;
  std::shared_ptr<const AccessTree> tree = std::make_shared<AccessTree>();
  std::deque<AccessAction> actions;
  bool embedded = false;
  bool gave_up = false;
  std::int32_t app_id = 0;

  std::shared_ptr<const AccessTree> snapshot() {
    std::lock_guard lock(mutex);
    return tree;
  }
  void queue(AccessAction a) {
    {
      std::lock_guard lock(mutex);
      // A tool that floods the bus cannot grow the queue without bound.
      if (actions.size() >= 256) actions.pop_front();
      actions.push_back(a);
    }
    if (wake) wake();
  }
  void settle(bool ok) {
    {
      std::lock_guard lock(mutex);
      embedded = ok;
      gave_up = !ok;
    }
    cv.notify_all();
  }
};

// ---------------------------------------------------------------- objects

namespace {

// What a path names: the application, the window, or the record at an index.
struct Target {
  enum class Kind : std::uint8_t { None, Root, Window, Node } kind = Kind::None;
  int index = -1;
};

std::string node_path(const AccessNode& n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n.id.value()));
  return std::string(kNodePrefix) + buf;
}

Target target_of(const AccessTree& t, std::string_view path) {
  if (path == kRootPath) return {Target::Kind::Root, -1};
  if (path == kWindowPath) return {Target::Kind::Window, -1};
  if (!path.starts_with(kNodePrefix)) return {};
  const std::string_view hex = path.substr(kNodePrefix.size());
  if (hex.size() != 16) return {};
  std::uint64_t id = 0;
  for (char ch : hex) {
    int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
    if (d < 0) return {};
    id = id << 4 | std::uint64_t(d);
  }
  for (int i = 0; i < int(t.nodes.size()); ++i)
    if (t.nodes[std::size_t(i)].id.value() == id) return {Target::Kind::Node, i};
  return {};
}

// AT-SPI role numbers.
std::uint32_t atspi_role(AccessRole r) {
  switch (r) {
    case AccessRole::Unknown: return 67;
    case AccessRole::Label: return 29;
    case AccessRole::Button: return 43;
    case AccessRole::CheckBox: case AccessRole::Toggle: return 7;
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
  }
  return 67;
}
constexpr std::uint32_t kRoleApplication = 75;
constexpr std::uint32_t kRoleFrame = 23;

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
    case 75: return "application";
    case 79: return "entry";
    default: return "unknown";
  }
}

enum State : std::uint32_t {
  kActive = 1, kChecked = 4, kEnabled = 8, kFocusable = 11, kFocused = 12, kPressed = 20, kResizable = 21,
  kSelectable = 22, kSelected = 23, kSensitive = 24, kShowing = 25, kSingleLine = 26, kVisible = 30, kEditable = 7,
};

std::array<std::uint32_t, 2> states_of(const AccessTree& t, const Target& g) {
  std::array<std::uint32_t, 2> bits{0, 0};
  auto set = [&](std::uint32_t s) { bits[s / 32] |= 1u << (s % 32); };
  if (g.kind == Target::Kind::Root) return bits;
  set(kVisible);
  set(kShowing);
  if (g.kind == Target::Kind::Window) {
    for (auto s : {kActive, kEnabled, kSensitive, kResizable}) set(s);
    return bits;
  }
  const AccessNode& n = t.nodes[std::size_t(g.index)];
  if (n.enabled) {
    set(kEnabled);
    set(kSensitive);
  }
  if (n.clickable) set(kFocusable);
  if (n.focused) set(kFocused);
  const bool checkable = n.role == AccessRole::CheckBox || n.role == AccessRole::Toggle || n.role == AccessRole::RadioButton;
  if (n.checked.value_or(false)) set(kChecked);
  if (n.selected) {
    if (checkable) {
      if (*n.selected) set(kChecked);
    } else if (n.role == AccessRole::Button) {
      if (*n.selected) set(kPressed);
    } else {
      set(kSelectable);
      if (*n.selected) set(kSelected);
    }
  }
  if (n.role == AccessRole::TextInput || n.role == AccessRole::SearchInput) {
    set(kEditable);
    set(kSingleLine);
  }
  return bits;
}

bool has_action(const AccessNode& n) { return n.clickable && n.enabled; }
bool has_value(const AccessNode& n) { return n.role == AccessRole::Slider && n.numeric_value.has_value(); }

// ---------------------------------------------------------------- replies

struct Writer {
  DBusMessageIter it;
  explicit Writer(DBusMessage* m) { dbus_message_iter_init_append(m, &it); }
};

void append_string(DBusMessageIter* it, const std::string& s) {
  // Labels come from outside (patch names, device names): D-Bus refuses
  // strings that are not UTF-8, so those go as a replacement text.
  const std::string clean = dbus_validate_utf8(s.c_str(), nullptr) && s.find('\0') == std::string::npos ? s : "\xEF\xBF\xBD";
  const char* p = clean.c_str();
  dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
}

void append_ref(DBusMessageIter* it, const std::string& bus, const std::string& path) {
  DBusMessageIter st;
  dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &st);
  const char* b = bus.c_str();
  const char* p = path.c_str();
  dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &b);
  dbus_message_iter_append_basic(&st, DBUS_TYPE_OBJECT_PATH, &p);
  dbus_message_iter_close_container(it, &st);
}

template <class T>
void append_variant(DBusMessageIter* it, int type, const char* sig, T v) {
  DBusMessageIter var;
  dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, sig, &var);
  dbus_message_iter_append_basic(&var, type, &v);
  dbus_message_iter_close_container(it, &var);
}

class Server {
 public:
  Server(DBusConnection* c, AtspiBridge::Shared& shared, std::string desktop_bus, std::string desktop_path)
      : c_(c), shared_(shared), me_(dbus_bus_get_unique_name(c)), desktop_bus_(std::move(desktop_bus)),
        desktop_path_(std::move(desktop_path)) {}

  void handle(DBusMessage* m) {
    if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL) return;
    tree_ = shared_.snapshot();
    const char* path = dbus_message_get_path(m);
    const char* iface = dbus_message_get_interface(m);
    const char* member = dbus_message_get_member(m);
    // Clients ask for a cache of the whole tree first; an empty one sends
    // them to the objects, which always answer from the last frame.
    if (path && member && std::string_view(path) == kCachePath && std::string_view(member) == "GetItems") {
      DBusMessage* r = dbus_message_new_method_return(m);
      Writer w(r);
      DBusMessageIter arr;
      dbus_message_iter_open_container(&w.it, DBUS_TYPE_ARRAY, "((so)(so)(so)iiassusau)", &arr);
      dbus_message_iter_close_container(&w.it, &arr);
      return send(r);
    }
    const Target g = path ? target_of(*tree_, path) : Target{};
    if (g.kind == Target::Kind::None || !member) return error(m, DBUS_ERROR_UNKNOWN_OBJECT, "no such object");
    const std::string_view i = iface ? iface : "";
    const std::string_view name = member;
    if (i == kProperties) return properties(m, g, name);
    if (i == kAccessible || i.empty()) {
      if (accessible(m, g, name)) return;
    }
    if ((i == kAction || i.empty()) && g.kind == Target::Kind::Node && has_action(node(g))) {
      if (action(m, g, name)) return;
    }
    if ((i == kComponent || i.empty()) && g.kind != Target::Kind::Root) {
      if (component(m, g, name)) return;
    }
    if ((i == kApplication || i.empty()) && g.kind == Target::Kind::Root && name == "GetLocale") {
      DBusMessage* r = dbus_message_new_method_return(m);
      Writer w(r);
      append_string(&w.it, "");
      return send(r);
    }
    error(m, DBUS_ERROR_UNKNOWN_METHOD, "not served");
  }

 private:
  const AccessNode& node(const Target& g) const { return tree_->nodes[std::size_t(g.index)]; }

  void send(DBusMessage* r) {
    if (!r) return;
    dbus_connection_send(c_, r, nullptr);
    dbus_message_unref(r);
  }
  void error(DBusMessage* m, const char* name, const char* text) {
    if (dbus_message_get_no_reply(m)) return;
    send(dbus_message_new_error(m, name, text));
  }

  std::string path_of(const Target& g) const {
    switch (g.kind) {
      case Target::Kind::Root: return kRootPath;
      case Target::Kind::Window: return kWindowPath;
      case Target::Kind::Node: return node_path(node(g));
      default: return kNullPath;
    }
  }
  std::vector<Target> children(const Target& g) const {
    std::vector<Target> out;
    if (g.kind == Target::Kind::Root) out.push_back({Target::Kind::Window, -1});
    else
      for (int i : tree_->children_of(g.kind == Target::Kind::Window ? -1 : g.index)) out.push_back({Target::Kind::Node, i});
    return out;
  }
  Target parent(const Target& g) const {
    if (g.kind == Target::Kind::Window) return {Target::Kind::Root, -1};
    const int p = tree_->parent[std::size_t(g.index)];
    return p < 0 ? Target{Target::Kind::Window, -1} : Target{Target::Kind::Node, p};
  }
  void append_target(DBusMessageIter* it, const Target& g) const {
    if (g.kind == Target::Kind::None) append_ref(it, "", kNullPath);
    else append_ref(it, me_, path_of(g));
  }
  void append_parent(DBusMessageIter* it, const Target& g) const {
    if (g.kind == Target::Kind::Root) append_ref(it, desktop_bus_, desktop_path_);
    else append_target(it, parent(g));
  }
  std::string name_of(const Target& g) const {
    switch (g.kind) {
      case Target::Kind::Root: return shared_.app_name;
      case Target::Kind::Window: return tree_->title;
      default: return node(g).label;
    }
  }
  std::uint32_t role_of(const Target& g) const {
    switch (g.kind) {
      case Target::Kind::Root: return kRoleApplication;
      case Target::Kind::Window: return kRoleFrame;
      default: return atspi_role(node(g).role);
    }
  }
  std::vector<const char*> interfaces(const Target& g) const {
    std::vector<const char*> out{kAccessible};
    if (g.kind == Target::Kind::Root) out.push_back(kApplication);
    else out.push_back(kComponent);
    if (g.kind == Target::Kind::Node && has_action(node(g))) out.push_back(kAction);
    if (g.kind == Target::Kind::Node && has_value(node(g))) out.push_back(kValue);
    return out;
  }
  int index_in_parent(const Target& g) const {
    if (g.kind == Target::Kind::Root) return -1;
    const auto sibs = children(parent(g));
    for (int i = 0; i < int(sibs.size()); ++i)
      if (sibs[std::size_t(i)].kind == g.kind && sibs[std::size_t(i)].index == g.index) return i;
    return -1;
  }

  bool accessible(DBusMessage* m, const Target& g, std::string_view name) {
    DBusMessage* r = nullptr;
    if (name == "GetChildAtIndex") {
      dbus_int32_t i = -1;
      dbus_message_get_args(m, nullptr, DBUS_TYPE_INT32, &i, DBUS_TYPE_INVALID);
      const auto kids = children(g);
      r = dbus_message_new_method_return(m);
      Writer w(r);
      append_target(&w.it, i >= 0 && i < int(kids.size()) ? kids[std::size_t(i)] : Target{});
    } else if (name == "GetChildren") {
      r = dbus_message_new_method_return(m);
      Writer w(r);
      DBusMessageIter arr;
      dbus_message_iter_open_container(&w.it, DBUS_TYPE_ARRAY, "(so)", &arr);
      for (const Target& k : children(g)) append_target(&arr, k);
      dbus_message_iter_close_container(&w.it, &arr);
    } else if (name == "GetIndexInParent") {
      r = dbus_message_new_method_return(m);
      dbus_int32_t i = index_in_parent(g);
      dbus_message_append_args(r, DBUS_TYPE_INT32, &i, DBUS_TYPE_INVALID);
    } else if (name == "GetRole") {
      r = dbus_message_new_method_return(m);
      dbus_uint32_t role = role_of(g);
      dbus_message_append_args(r, DBUS_TYPE_UINT32, &role, DBUS_TYPE_INVALID);
    } else if (name == "GetRoleName" || name == "GetLocalizedRoleName") {
      r = dbus_message_new_method_return(m);
      Writer w(r);
      append_string(&w.it, role_name(role_of(g)));
    } else if (name == "GetState") {
      r = dbus_message_new_method_return(m);
      Writer w(r);
      DBusMessageIter arr;
      dbus_message_iter_open_container(&w.it, DBUS_TYPE_ARRAY, "u", &arr);
      for (dbus_uint32_t v : states_of(*tree_, g)) dbus_message_iter_append_basic(&arr, DBUS_TYPE_UINT32, &v);
      dbus_message_iter_close_container(&w.it, &arr);
    } else if (name == "GetAttributes") {
      r = dbus_message_new_method_return(m);
      Writer w(r);
      DBusMessageIter arr;
      dbus_message_iter_open_container(&w.it, DBUS_TYPE_ARRAY, "{ss}", &arr);
      dbus_message_iter_close_container(&w.it, &arr);
    } else if (name == "GetRelationSet") {
      r = dbus_message_new_method_return(m);
      Writer w(r);
      DBusMessageIter arr;
      dbus_message_iter_open_container(&w.it, DBUS_TYPE_ARRAY, "(ua(so))", &arr);
      dbus_message_iter_close_container(&w.it, &arr);
    } else if (name == "GetApplication") {
      r = dbus_message_new_method_return(m);
      Writer w(r);
      append_target(&w.it, {Target::Kind::Root, -1});
    } else if (name == "GetInterfaces") {
      r = dbus_message_new_method_return(m);
      Writer w(r);
      DBusMessageIter arr;
      dbus_message_iter_open_container(&w.it, DBUS_TYPE_ARRAY, "s", &arr);
      for (const char* s : interfaces(g)) dbus_message_iter_append_basic(&arr, DBUS_TYPE_STRING, &s);
      dbus_message_iter_close_container(&w.it, &arr);
    } else {
      return false;
    }
    send(r);
    return true;
  }

  Rect rect_of(const Target& g) const {
    return g.kind == Target::Kind::Window ? Rect{{0, 0}, {tree_->size.x, tree_->size.y}} : node(g).rect;
  }

  // Extents, position and size; coordinate type 0 is the screen, 1 the
  // window, 2 the parent.
  bool component(DBusMessage* m, const Target& g, std::string_view name) {
    if (name != "GetExtents" && name != "GetPosition" && name != "GetSize") return false;
    dbus_uint32_t coords = 0;
    if (name != "GetSize") dbus_message_get_args(m, nullptr, DBUS_TYPE_UINT32, &coords, DBUS_TYPE_INVALID);
    Rect r = tree_->extents(rect_of(g), coords == 0);
    if (coords == 2 && g.kind == Target::Kind::Node) {
      const Rect p = tree_->extents(rect_of(parent(g)), false);
      r = {{r.min.x - p.min.x, r.min.y - p.min.y}, {r.max.x - p.min.x, r.max.y - p.min.y}};
    }
    const dbus_int32_t x = dbus_int32_t(std::lround(r.min.x)), y = dbus_int32_t(std::lround(r.min.y));
    const dbus_int32_t w = dbus_int32_t(std::lround(r.width())), h = dbus_int32_t(std::lround(r.height()));
    DBusMessage* reply = dbus_message_new_method_return(m);
    if (name == "GetExtents") {
      Writer wr(reply);
      DBusMessageIter st;
      dbus_message_iter_open_container(&wr.it, DBUS_TYPE_STRUCT, nullptr, &st);
      for (dbus_int32_t v : {x, y, w, h}) dbus_message_iter_append_basic(&st, DBUS_TYPE_INT32, &v);
      dbus_message_iter_close_container(&wr.it, &st);
    } else if (name == "GetPosition") {
      dbus_message_append_args(reply, DBUS_TYPE_INT32, &x, DBUS_TYPE_INT32, &y, DBUS_TYPE_INVALID);
    } else {
      dbus_message_append_args(reply, DBUS_TYPE_INT32, &w, DBUS_TYPE_INT32, &h, DBUS_TYPE_INVALID);
    }
    send(reply);
    return true;
  }

  bool action(DBusMessage* m, const Target& g, std::string_view name) {
    DBusMessage* r = nullptr;
    if (name == "GetName" || name == "GetLocalizedName" || name == "GetDescription" || name == "GetKeyBinding") {
      dbus_int32_t i = -1;
      dbus_message_get_args(m, nullptr, DBUS_TYPE_INT32, &i, DBUS_TYPE_INVALID);
      r = dbus_message_new_method_return(m);
      Writer w(r);
      append_string(&w.it, i == 0 && name != "GetKeyBinding" ? "click" : "");
    } else if (name == "GetActions") {
      r = dbus_message_new_method_return(m);
      Writer w(r);
      DBusMessageIter arr, st;
      dbus_message_iter_open_container(&w.it, DBUS_TYPE_ARRAY, "(sss)", &arr);
      dbus_message_iter_open_container(&arr, DBUS_TYPE_STRUCT, nullptr, &st);
      for (const char* s : {"click", "click", ""}) dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &s);
      dbus_message_iter_close_container(&arr, &st);
      dbus_message_iter_close_container(&w.it, &arr);
    } else if (name == "DoAction") {
      dbus_int32_t i = -1;
      dbus_message_get_args(m, nullptr, DBUS_TYPE_INT32, &i, DBUS_TYPE_INVALID);
      const bool ok = i == 0;
      if (ok) shared_.queue({AccessAction::Kind::Click, node(g).id, 0.0});
      r = dbus_message_new_method_return(m);
      dbus_bool_t b = ok;
      dbus_message_append_args(r, DBUS_TYPE_BOOLEAN, &b, DBUS_TYPE_INVALID);
    } else {
      return false;
    }
    send(r);
    return true;
  }

  // One property into a variant; false when the object has no such one.
  bool property(DBusMessageIter* it, const Target& g, std::string_view iface, std::string_view prop) {
    if (iface == kAccessible) {
      if (prop == "Name") { append_variant_string(it, name_of(g)); return true; }
      if (prop == "Description") {
        append_variant_string(it, g.kind == Target::Kind::Node ? node(g).hint : std::string());
        return true;
      }
      if (prop == "Locale" || prop == "AccessibleId" || prop == "HelpText") { append_variant_string(it, ""); return true; }
      if (prop == "ChildCount") { append_variant(it, DBUS_TYPE_INT32, "i", dbus_int32_t(children(g).size())); return true; }
      if (prop == "Parent") {
        DBusMessageIter var;
        dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "(so)", &var);
        append_parent(&var, g);
        dbus_message_iter_close_container(it, &var);
        return true;
      }
      return false;
    }
    if (iface == kApplication && g.kind == Target::Kind::Root) {
      if (prop == "ToolkitName") { append_variant_string(it, "Corvina kit"); return true; }
      if (prop == "Version") { append_variant_string(it, "1"); return true; }
      if (prop == "AtspiVersion") { append_variant_string(it, "2.1"); return true; }
      if (prop == "Id") {
        std::lock_guard lock(shared_.mutex);
        append_variant(it, DBUS_TYPE_INT32, "i", dbus_int32_t(shared_.app_id));
        return true;
      }
      return false;
    }
    if (g.kind != Target::Kind::Node) return false;
    const AccessNode& n = node(g);
    if (iface == kAction && has_action(n) && prop == "NActions") {
      append_variant(it, DBUS_TYPE_INT32, "i", dbus_int32_t(1));
      return true;
    }
    if (iface == kValue && has_value(n)) {
      const double v = *n.numeric_value;
      if (prop == "CurrentValue") { append_variant(it, DBUS_TYPE_DOUBLE, "d", v); return true; }
      if (prop == "MinimumValue") { append_variant(it, DBUS_TYPE_DOUBLE, "d", n.min_value.value_or(v)); return true; }
      if (prop == "MaximumValue") { append_variant(it, DBUS_TYPE_DOUBLE, "d", n.max_value.value_or(v)); return true; }
      if (prop == "MinimumIncrement") { append_variant(it, DBUS_TYPE_DOUBLE, "d", n.value_step.value_or(0.0)); return true; }
      if (prop == "Text") { append_variant_string(it, n.value); return true; }
    }
    return false;
  }
  static void append_variant_string(DBusMessageIter* it, const std::string& s) {
    DBusMessageIter var;
    dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "s", &var);
    append_string(&var, s);
    dbus_message_iter_close_container(it, &var);
  }

  void properties(DBusMessage* m, const Target& g, std::string_view name) {
    DBusMessageIter args;
    const char* iface = nullptr;
    const char* prop = nullptr;
    if (!dbus_message_iter_init(m, &args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_STRING)
      return error(m, DBUS_ERROR_INVALID_ARGS, "interface name expected");
    dbus_message_iter_get_basic(&args, &iface);
    if (name == "GetAll") {
      DBusMessage* r = dbus_message_new_method_return(m);
      Writer w(r);
      DBusMessageIter arr;
      dbus_message_iter_open_container(&w.it, DBUS_TYPE_ARRAY, "{sv}", &arr);
      for (const char* p : {"Name", "Description", "Parent", "ChildCount", "Locale", "AccessibleId", "HelpText",
                            "ToolkitName", "Version", "AtspiVersion", "Id", "NActions", "CurrentValue",
                            "MinimumValue", "MaximumValue", "MinimumIncrement", "Text"}) {
        // Probe into a scratch message so that absent ones leave no trace.
        dbus::Message probe(dbus_message_new_method_return(m));
        Writer pw(probe.m);
        if (!property(&pw.it, g, iface, p)) continue;
        DBusMessageIter entry;
        dbus_message_iter_open_container(&arr, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &p);
        property(&entry, g, iface, p);
        dbus_message_iter_close_container(&arr, &entry);
      }
      dbus_message_iter_close_container(&w.it, &arr);
      return send(r);
    }
    if (!dbus_message_iter_next(&args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_STRING)
      return error(m, DBUS_ERROR_INVALID_ARGS, "property name expected");
    dbus_message_iter_get_basic(&args, &prop);
    if (name == "Get") {
      DBusMessage* r = dbus_message_new_method_return(m);
      Writer w(r);
      if (!property(&w.it, g, iface, prop)) {
        dbus_message_unref(r);
        return error(m, DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
      }
      return send(r);
    }
    if (name == "Set") {
      DBusMessageIter var;
      if (!dbus_message_iter_next(&args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_VARIANT)
        return error(m, DBUS_ERROR_INVALID_ARGS, "value expected");
      dbus_message_iter_recurse(&args, &var);
      const std::string_view i = iface, p = prop;
      if (i == kValue && p == "CurrentValue" && g.kind == Target::Kind::Node && has_value(node(g)) &&
          dbus_message_iter_get_arg_type(&var) == DBUS_TYPE_DOUBLE) {
        double v = 0.0;
        dbus_message_iter_get_basic(&var, &v);
        if (!std::isfinite(v)) return error(m, DBUS_ERROR_INVALID_ARGS, "value is not finite");
        shared_.queue({AccessAction::Kind::SetValue, node(g).id, v});
        return send(dbus_message_new_method_return(m));
      }
      if (i == kApplication && p == "Id" && g.kind == Target::Kind::Root &&
          dbus_message_iter_get_arg_type(&var) == DBUS_TYPE_INT32) {
        dbus_int32_t v = 0;
        dbus_message_iter_get_basic(&var, &v);
        {
          std::lock_guard lock(shared_.mutex);
          shared_.app_id = v;
        }
        return send(dbus_message_new_method_return(m));
      }
      return error(m, DBUS_ERROR_PROPERTY_READ_ONLY, "property cannot be set");
    }
    error(m, DBUS_ERROR_UNKNOWN_METHOD, "not served");
  }

  DBusConnection* c_;
  AtspiBridge::Shared& shared_;
  std::string me_;
  std::string desktop_bus_, desktop_path_;
  std::shared_ptr<const AccessTree> tree_;
};

// Hands the application to the registry; the desktop's reference, or none.
std::optional<std::pair<std::string, std::string>> embed(DBusConnection* c, std::string& why) {
  DBusMessage* m = dbus_message_new_method_call(kRegistry, kRootPath, "org.a11y.atspi.Socket", "Embed");
  if (!m) return std::nullopt;
  {
    Writer w(m);
    append_ref(&w.it, dbus_bus_get_unique_name(c), kRootPath);
  }
  dbus::Error error;
  dbus::Message reply(dbus_connection_send_with_reply_and_block(c, m, 5000, &error.error));
  dbus_message_unref(m);
  if (!reply.m) {
    why = error.text();
    return std::nullopt;
  }
  DBusMessageIter it, st;
  if (!dbus_message_iter_init(reply.m, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT) {
    why = "the registry's answer is not a reference";
    return std::nullopt;
  }
  dbus_message_iter_recurse(&it, &st);
  const char* bus = nullptr;
  const char* path = nullptr;
  if (dbus_message_iter_get_arg_type(&st) != DBUS_TYPE_STRING) return std::nullopt;
  dbus_message_iter_get_basic(&st, &bus);
  if (!dbus_message_iter_next(&st) || dbus_message_iter_get_arg_type(&st) != DBUS_TYPE_OBJECT_PATH) return std::nullopt;
  dbus_message_iter_get_basic(&st, &path);
  return std::pair<std::string, std::string>{bus, path};
}

}  // namespace

// ---------------------------------------------------------------- bridge

std::unique_ptr<AtspiBridge> AtspiBridge::start(std::optional<std::string> session, std::string app_name,
                                                std::function<void()> wake) {
  if (!session) session = dbus::session_address();
  if (!session) return nullptr;
  std::string address;
  {
    dbus::Connection conn;
    std::string why;
    if (!dbus::open_bus(conn, *session, why)) return nullptr;
    const AccessibilityStatus s = status_on(conn.c);
    if (!s.wanted()) {
      sync::log::info(kLogTarget, s.bus_present ? "assistive technologies are off: no accessibility bridge"
                                                : "no accessibility bus: no accessibility bridge");
      return nullptr;
    }
    auto a = a11y_bus_address(conn.c);
    if (!a) {
      sync::log::warn(kLogTarget, "the accessibility bus gave no address: no accessibility bridge");
      return nullptr;
    }
    address = std::move(*a);
  }
  std::unique_ptr<AtspiBridge> self(new AtspiBridge());
  self->shared_ = std::make_shared<Shared>();
  self->shared_->wake = std::move(wake);
  self->shared_->app_name = std::move(app_name);
  auto shared = self->shared_;
  auto spawned = sync::NamedThread::spawn("kit-atspi", [shared, address] {
    dbus::Connection conn;
    std::string why;
    if (!dbus::open_bus(conn, address, why)) {
      sync::log::warn(kLogTarget, "cannot reach the accessibility bus: " + why);
      shared->settle(false);
      return;
    }
    const auto desktop = embed(conn.c, why);
    if (!desktop) {
      sync::log::warn(kLogTarget, "the accessibility registry did not take the application: " + why);
      shared->settle(false);
      return;
    }
    shared->settle(true);
    Server server(conn.c, *shared, desktop->first, desktop->second);
    while (!shared->stop.load(std::memory_order_relaxed)) {
      if (!dbus_connection_read_write(conn.c, 100)) return;  // the bus went away
      while (DBusMessage* m = dbus_connection_pop_message(conn.c)) {
        server.handle(m);
        dbus_message_unref(m);
      }
      dbus_connection_flush(conn.c);
    }
  });
  if (!spawned) {
    sync::log::warn(kLogTarget, "cannot start the accessibility bridge: " + spawned.error());
    return nullptr;
  }
  self->thread_ = std::move(*spawned);
  return self;
}

AtspiBridge::~AtspiBridge() {
  if (shared_) shared_->stop = true;
  if (thread_.joinable()) thread_.join();
}

void AtspiBridge::publish(std::string title, Vec2 size, std::vector<AccessNode> nodes, WindowPlace place) {
  AccessTree built = AccessTree::build(std::move(title), size, std::move(nodes));
  built.place = place;
  auto tree = std::make_shared<const AccessTree>(std::move(built));
  std::lock_guard lock(shared_->mutex);
  shared_->tree = std::move(tree);
}

std::vector<AccessAction> AtspiBridge::take_actions() {
  std::lock_guard lock(shared_->mutex);
  std::vector<AccessAction> out(shared_->actions.begin(), shared_->actions.end());
  shared_->actions.clear();
  return out;
}

bool AtspiBridge::wait_embedded(double seconds) {
  std::unique_lock lock(shared_->mutex);
  shared_->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return shared_->embedded || shared_->gave_up; });
  return shared_->embedded;
}

}  // namespace corvina::kit
