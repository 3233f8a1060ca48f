// AT-SPI2 over libdbus. Sections: the status of the desktop's
// accessibility bus, shared state, message writing, the answers per
// interface (Accessible, Application, Action, Value, Component, Text,
// Selection, Properties), events, joining the bus, the bus thread, the bridge.
//
// The interfaces are served directly over libdbus, which the kit already
// speaks: ATK with atk-bridge would bring GObject and a GLib main loop into
// a window loop that waits on SDL alone.
#include "accessibility/atspi_bridge.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string_view>
#include <utility>

#include "accessibility/atspi_model.hpp"
#include "accessibility/dbus_session.hpp"
#include "sync/log.hpp"
#include "sync/text.hpp"

namespace corvina::kit {

namespace {

constexpr std::string_view kLogTarget = "corvina::kit::atspi";
// Bounds the blocking calls that read the status and the bus address, so a desktop service that
// hangs delays the bus thread by a second per call and not for good.
constexpr int kCallTimeoutMs = 1000;
constexpr const char* kA11yBus = "org.a11y.Bus";
constexpr const char* kA11yPath = "/org/a11y/bus";
constexpr const char* kStatus = "org.a11y.Status";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kKeyListenersPath = "/org/a11y/atspi/registry/deviceeventcontroller";
constexpr const char* kKeyListeners = "org.a11y.atspi.DeviceEventController";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kWindowPath = "/org/a11y/atspi/accessible/window";
constexpr const char* kAnnouncerPath = "/org/a11y/atspi/accessible/announcer";
// Followed by exactly 16 lowercase hexadecimal digits, which node_path writes and index_of
// demands.
constexpr std::string_view kNodePrefix = "/org/a11y/atspi/accessible/n";
constexpr const char* kCachePath = "/org/a11y/atspi/cache";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
// The interface's name on the bus. AccessTree::kApplication is a different thing, the holder index
// of the application object, and both appear side by side in Server.
constexpr const char* kApplication = "org.a11y.atspi.Application";
constexpr const char* kAction = "org.a11y.atspi.Action";
constexpr const char* kValue = "org.a11y.atspi.Value";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kSelection = "org.a11y.atspi.Selection";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// Published trees waiting for the bus thread; a full queue keeps the newest.
constexpr std::size_t kTreeQueue = 8;
// Requests of assistive tools waiting for the window.
constexpr std::size_t kActionQueue = 256;
// Events wait in libdbus's outgoing queue while the bus is slow; beyond this
// they are dropped (counted) rather than held without bound.
constexpr long kOutgoingLimit = 1 << 20;
// How long joining waits for the window's first tree before it embeds.
constexpr double kFirstTreeWait = 2.0;

// What readers are shown of a window that has not described itself yet:
// nothing, and not active, so its first tree arrives as it does on joining.
const AccessTree& empty_window() {
  // Built once and shared. It has no records, so lookups on it find only the application, the
  // window and the announcer.
  static const AccessTree t = [] {
    AccessTree e;
    e.place.active = false;
    return e;
  }();
  return t;
}

// ---------------------------------------------------------------- status

// The reply of a call with one basic argument of `type` (inside a variant
// when `in_variant`), or none. Takes the call.
template <class T>
std::optional<T> call_basic(DBusConnection* c, DBusMessage* call, int type, bool in_variant) {
  // Blocks the calling thread until the reply or the timeout. T has to be the fixed-size libdbus
  // type that belongs to `type`: libdbus writes that many bytes through the pointer, and a string
  // would come back as a pointer into a reply that does not outlive this function.
  dbus::Error error;
  dbus::Message reply(dbus_connection_send_with_reply_and_block(c, call, kCallTimeoutMs, &error.error));
  dbus_message_unref(call);
  if (!reply.m) return std::nullopt;
  DBusMessageIter it;
  if (!dbus_message_iter_init(reply.m, &it)) return std::nullopt;
  if (in_variant) {
    // A reply of another shape than the one asked for counts as no reply, so callers have a single
    // failure to handle.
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
  const char* iface = kStatus;
  dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  // dbus_bool_t is four bytes wide; a C++ bool here would be overrun when libdbus stores the
  // value.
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
  // The error is used a second time only when the first call gave a reply and so left it unset,
  // which libdbus requires of an error passed in. The address is copied into a string because the
  // pointer belongs to the reply.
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
  // A flag that cannot be read counts as off, so a desktop that answers only one of the two still
  // gives a usable status.
  s.enabled = status_flag(c, "IsEnabled").value_or(false);
  s.screen_reader = status_flag(c, "ScreenReaderEnabled").value_or(false);
  return s;
}

// Applies a status signal (PropertiesChanged of org.a11y.Status, or the bus
// name changing hands) to `s`; true when the message was one.
bool status_signal(DBusConnection* c, DBusMessage* m, AccessibilityStatus& s) {
  // An empty new owner means the name has left the bus, and the status falls back to its defaults.
  // With a new owner everything is read afresh by blocking calls, because the earlier flags came
  // from another process.
  if (dbus_message_is_signal(m, "org.freedesktop.DBus", "NameOwnerChanged")) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner, DBUS_TYPE_STRING,
                               &new_owner, DBUS_TYPE_INVALID) ||
        std::string_view(name) != kA11yBus)
      return false;
    if (*new_owner) s = status_on(c);
    else s = {};
    return true;
  }
  if (!dbus_message_is_signal(m, kProperties, "PropertiesChanged") || !dbus_message_has_path(m, kA11yPath))
    return false;
  DBusMessageIter it, dict;
  const char* iface = nullptr;
  if (!dbus_message_iter_init(m, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return false;
  dbus_message_iter_get_basic(&it, &iface);
  // The first argument names the interface whose properties changed, the second is the dictionary
  // of new values. A change of some other interface on the same path is not a status signal.
  if (std::string_view(iface) != kStatus || !dbus_message_iter_next(&it) ||
      dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
    return false;
  dbus_message_iter_recurse(&it, &dict);
  // Only the keys present are applied, so a signal carrying just IsEnabled leaves screen_reader as
  // it was. Entries of an unexpected type are stepped over without giving up on the rest of the
  // dictionary.
  while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry, var;
    dbus_message_iter_recurse(&dict, &entry);
    const char* key = nullptr;
    if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING) {
      dbus_message_iter_get_basic(&entry, &key);
      if (dbus_message_iter_next(&entry) && dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&entry, &var);
        if (dbus_message_iter_get_arg_type(&var) == DBUS_TYPE_BOOLEAN) {
          dbus_bool_t v = false;
          dbus_message_iter_get_basic(&var, &v);
          if (std::string_view(key) == "IsEnabled") s.enabled = v;
          if (std::string_view(key) == "ScreenReaderEnabled") s.screen_reader = v;
        }
      }
    }
    dbus_message_iter_next(&dict);
  }
  // Reached even when no known key was in the dictionary: the message was still a status signal,
  // and the caller decides by comparing the status before and after it.
  s.bus_present = true;
  return true;
}

}  // namespace

// A one-off read on a connection of its own, independent of any running bridge. It blocks for the
// calls in status_on and gives the default status when the session bus cannot be opened.
AccessibilityStatus read_accessibility_status(const std::string& session) {
  dbus::Connection conn;
  std::string why;
  if (!dbus::open_bus(conn, session, why)) return {};
  return status_on(conn.c);
}

// ---------------------------------------------------------------- shared state

struct AtspiBridge::Shared {
  // State that the window thread and the bus thread both touch. The atomics and the mutex cover
  // what changes while both run; wake, app_name and nudge_fd are set before the thread is spawned
  // and are read without a lock afterwards.
  std::atomic<bool> stop{false};
  std::atomic<bool> listening{false};
  std::atomic<std::uint64_t> sent{0}, dropped{0};
  std::atomic<std::uint64_t> keys_sent{0}, keys_unanswered{0};
  // Called on the bus thread, when an action is queued or listening changes, so it has to be
  // something that may run outside the window's own thread.
  std::function<void()> wake;
  std::string app_name;
  int nudge_fd = -1;  // eventfd: a tree was published

  std::mutex mutex;  // guards everything below
  std::condition_variable cv;
  std::deque<std::shared_ptr<const AccessTree>> trees;
  std::deque<AccessAction> actions;
  bool embedded = false;
  // Kept apart from embedded so that a waiter can tell a failed attempt from one still under way:
  // while both are false, wait_embedded goes on waiting.
  bool gave_up = false;
  // The number the registry gives the application by setting the Id property, handed back when
  // that property is read.
  std::int32_t app_id = 0;
  // The window thread's own connection for key notices, while embedded:
  // a blocking call there never stalls the bus thread's answers, which a
  // reader may ask for while it decides about a key.
  std::shared_ptr<dbus::Connection> keys;

  ~Shared() {
    if (nudge_fd >= 0) ::close(nudge_fd);
  }
  void nudge() const {
    const std::uint64_t one = 1;
    // Non-blocking; a full counter already means "look".
    [[maybe_unused]] const auto n = ::write(nudge_fd, &one, sizeof one);
  }
  // Called on the bus thread for the window to pick up with take_actions. Actions carry the
  // record's id and not its index, because the window may have built other frames by the time it
  // looks.
  void queue(AccessAction a) {
    {
      std::lock_guard lock(mutex);
      // A tool that floods the bus cannot grow the queue without bound.
      if (actions.size() >= kActionQueue) actions.pop_front();
      actions.push_back(a);
    }
    // Called after the lock is released: a wake that reached take_actions directly would otherwise
    // lock the same mutex twice.
    if (wake) wake();
  }
  void set_listening(bool on) {
    // exchange gives the previous value, so the window is woken on a change only and setting the
    // same state again costs it nothing.
    if (listening.exchange(on) != on && wake) wake();
  }
  // Clears the outcome of the previous attempt. Without this, a wait started during a second
  // attempt would return at once with the first one's failure.
  void begin_attempt() {
    std::lock_guard lock(mutex);
    embedded = false;
    gave_up = false;
  }
  // Records how an attempt or a stay ended and releases whoever waits in wait_embedded. A failure
  // also drops the key connection, so key_channel finds none and keys are no longer held up for a
  // reader.
  void settle(bool ok, std::shared_ptr<dbus::Connection> key_conn = nullptr) {
    {
      std::lock_guard lock(mutex);
      embedded = ok;
      gave_up = !ok;
      keys = ok ? std::move(key_conn) : nullptr;
    }
    cv.notify_all();
  }
  // Empties the queue in one exchange, so the lock is held for a moment only and the window can
  // publish while the bus thread compares trees.
  std::deque<std::shared_ptr<const AccessTree>> take_trees() {
    std::lock_guard lock(mutex);
    return std::exchange(trees, {});
  }
};

namespace {

// ---------------------------------------------------------------- writing

std::string node_path(Id id) {
  // Sixteen digits and the closing zero. The fixed width gives each id one spelling: id 42 ends in
  // "n000000000000002a".
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(id.value()));
  return std::string(kNodePrefix) + buf;
}

std::string path_of(const atspi::Object& o) {
  switch (o.kind) {
    case atspi::Object::Kind::Application: return kRootPath;
    case atspi::Object::Kind::Window: return kWindowPath;
    case atspi::Object::Kind::Node: return node_path(o.id);
    case atspi::Object::Kind::Announcer: return kAnnouncerPath;
  }
  return kNullPath;
}

// The holder index a path names (kApplication, kWindow, kAnnouncer, a
// record), or none.
std::optional<int> index_of(const AccessTree& t, std::string_view path) {
  if (path == kRootPath) return AccessTree::kApplication;
  if (path == kWindowPath) return AccessTree::kWindow;
  if (path == kAnnouncerPath) return AccessTree::kAnnouncer;
  if (!path.starts_with(kNodePrefix)) return std::nullopt;
  const std::string_view hex = path.substr(kNodePrefix.size());
  // Sixteen digits fill 64 bits exactly, so the shifts below cannot lose any. Reading "2a" gives 2
  // first, then 2 * 16 + 10 = 42. Uppercase digits are refused, as node_path never writes them.
  if (hex.size() != 16) return std::nullopt;
  std::uint64_t id = 0;
  for (char ch : hex) {
    const int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    id = id << 4 | std::uint64_t(d);
  }
  // The id is looked up in the tree passed in, so a path that a reader kept from an earlier frame
  // stays good while the record exists, wherever it now stands in the list, and resolves to none
  // once it is gone.
  const int i = t.find(Id::from_raw(id));
  if (i < 0) return std::nullopt;
  return i;
}

void append_string(DBusMessageIter* it, const std::string& s) {
  // Labels come from outside (patch names, device names): D-Bus refuses
  // strings that are not UTF-8, so those go as a replacement text.
  const std::string clean = dbus_validate_utf8(s.c_str(), nullptr) && s.find('\0') == std::string::npos ? s : "\xEF\xBF\xBD";
  const char* p = clean.c_str();
  dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
}

// Writes the "(so)" pair by which AT-SPI2 names an object, the owner's bus name and the object's
// path. An object path may not be empty on D-Bus, so a reference to nothing goes out as an empty
// name with kNullPath.
void append_ref(DBusMessageIter* it, const std::string& bus, const std::string& path) {
  DBusMessageIter st;
  dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &st);
  const char* b = bus.c_str();
  const char* p = path.c_str();
  dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &b);
  dbus_message_iter_append_basic(&st, DBUS_TYPE_OBJECT_PATH, &p);
  dbus_message_iter_close_container(it, &st);
}

// T has to be as wide as `type` says, because libdbus reads through the address of v. Callers
// therefore name it themselves, as in append_basic<dbus_bool_t> for a C++ bool, and the conversion
// happens at the call.
template <class T>
void append_basic(DBusMessageIter* it, int type, T v) {
  dbus_message_iter_append_basic(it, type, &v);
}

// `type` and `sig` describe the same thing twice, once for the value and once for the container,
// and have to agree: DBUS_TYPE_INT32 goes with "i", DBUS_TYPE_DOUBLE with "d".
template <class T>
void append_variant(DBusMessageIter* it, int type, const char* sig, T v) {
  DBusMessageIter var;
  dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, sig, &var);
  dbus_message_iter_append_basic(&var, type, &v);
  dbus_message_iter_close_container(it, &var);
}

void append_variant_string(DBusMessageIter* it, const std::string& s) {
  DBusMessageIter var;
  dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "s", &var);
  append_string(&var, s);
  dbus_message_iter_close_container(it, &var);
}

// An empty array still carries the type of its elements on the wire, so the signature matters even
// though nothing is appended.
void append_empty(DBusMessageIter* it, const char* element_sig) {
  DBusMessageIter arr;
  dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, element_sig, &arr);
  dbus_message_iter_close_container(it, &arr);
}

// The registry's call that shows a key to its listeners: one DeviceEvent,
// "(uinnisb)": type (0 pressed, 1 released), keysym, hardware code and
// modifiers as 16-bit numbers, time stamp, the key's text or name, and
// whether that is text. The registry refuses the 32-bit form its own
// interface description lists, and takes this one, which the desktop's
// toolkits send.
DBusMessage* key_notice_call(const KeyNotice& k) {
  DBusMessage* m = dbus_message_new_method_call(kRegistry, kKeyListenersPath, kKeyListeners, "NotifyListenersSync");
  if (!m) return nullptr;
  DBusMessageIter it, st;
  dbus_message_iter_init_append(m, &it);
  dbus_message_iter_open_container(&it, DBUS_TYPE_STRUCT, nullptr, &st);
  append_basic<dbus_uint32_t>(&st, DBUS_TYPE_UINT32, k.pressed ? 0 : 1);
  append_basic<dbus_int32_t>(&st, DBUS_TYPE_INT32, k.keysym);
  append_basic<dbus_int16_t>(&st, DBUS_TYPE_INT16, dbus_int16_t(k.keycode));
  append_basic<dbus_int16_t>(&st, DBUS_TYPE_INT16, dbus_int16_t(k.modifiers));
  append_basic<dbus_int32_t>(&st, DBUS_TYPE_INT32, k.time_ms);
  append_string(&st, k.text);
  append_basic<dbus_bool_t>(&st, DBUS_TYPE_BOOLEAN, k.is_text);
  dbus_message_iter_close_container(&it, &st);
  return m;
}

// Arguments of a call, read in order; a missing or mistyped one reads as 0.
struct Args {
  // `ok` means that another argument is there to read, not that all went well: it also turns false
  // after the last one was read. Once it is false it stays so, and later reads give 0 without
  // touching the iterator.
  DBusMessageIter it;
  bool ok;
  explicit Args(DBusMessage* m) : ok(dbus_message_iter_init(m, &it)) {}
  template <class T>
  T next(int type) {
    T v{};
    if (ok && dbus_message_iter_get_arg_type(&it) == type) {
      dbus_message_iter_get_basic(&it, &v);
      ok = dbus_message_iter_next(&it);
    } else {
      ok = false;
    }
    return v;
  }
  std::int32_t i32() { return next<dbus_int32_t>(DBUS_TYPE_INT32); }
  std::uint32_t u32() { return next<dbus_uint32_t>(DBUS_TYPE_UINT32); }
};

// ---------------------------------------------------------------- answers

class Server {
 public:
  Server(DBusConnection* c, AtspiBridge::Shared& shared, std::string desktop_bus, std::string desktop_path)
      : c_(c), shared_(shared), me_(dbus_bus_get_unique_name(c)), desktop_bus_(std::move(desktop_bus)),
        desktop_path_(std::move(desktop_path)) {}

  // Called from the thread's loop between messages, so one request is answered from a single frame
  // throughout. A null tree is allowed and makes handle fall back to the empty window.
  void set_tree(std::shared_ptr<const AccessTree> t) { tree_ = std::move(t); }
  // What the announcer says from now on: the text of the last announcement.
  void announce(std::string text) { announcement_ = std::move(text); }
  const std::string& me() const { return me_; }

  // Finds the object, then offers the call to the interfaces that object has. D-Bus lets a caller
  // leave the interface out, and then they are tried in this order and the first that knows the
  // member answers: a bare GetAttributes on a text goes to Accessible, not to Text. A helper that
  // does not know the member returns false with nothing sent.
  void handle(DBusMessage* m) {
    if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL) return;
    if (!tree_) tree_ = std::make_shared<const AccessTree>(empty_window());
    const char* path = dbus_message_get_path(m);
    const char* iface = dbus_message_get_interface(m);
    const char* member = dbus_message_get_member(m);
    if (!path || !member) return error(m, DBUS_ERROR_UNKNOWN_METHOD, "no member");
    // Clients ask for a cache of the whole tree first; an empty one sends
    // them to the objects, which always answer from the last frame.
    if (std::string_view(path) == kCachePath && std::string_view(member) == "GetItems") {
      Reply r(m);
      append_empty(&r.it, "((so)(so)(so)iiassusau)");
      return send(r);
    }
    const auto g = index_of(*tree_, path);
    // Also the answer for a record that has vanished since the reader learned its path.
    if (!g) return error(m, DBUS_ERROR_UNKNOWN_OBJECT, "no such object");
    const std::string_view i = iface ? iface : "";
    const std::string_view name = member;
    const bool node = *g >= 0;
    if (i == kProperties) return properties(m, *g, name);
    if ((i == kAccessible || i.empty()) && accessible(m, *g, name)) return;
    if ((i == kApplication || i.empty()) && *g == AccessTree::kApplication && name == "GetLocale") {
      Reply r(m);
      append_string(&r.it, "");
      return send(r);
    }
    // The application and the announcer have no rectangle. Letting them through would make rect_of
    // index the records with a negative number.
    if ((i == kComponent || i.empty()) && *g != AccessTree::kApplication && *g != AccessTree::kAnnouncer &&
        component(m, *g, name))
      return;
    // These conditions repeat the ones in interfaces(). They have to stay in step, or an object
    // would list an interface that it then refuses to serve.
    if ((i == kAction || i.empty()) && node && !atspi::action_of(at(*g)).empty() && action(m, *g, name)) return;
    if ((i == kText || i.empty()) && node && atspi::has_text(at(*g)) && text(m, *g, name)) return;
    if ((i == kSelection || i.empty()) && node && atspi::has_selection(at(*g)) && selection(m, *g, name)) return;
    error(m, DBUS_ERROR_UNKNOWN_METHOD, "not served");
  }

 private:
  // An answer under construction. The helpers create it before they know whether they serve the
  // member; when they do not, it is dropped without being sent.
  struct Reply {
    dbus::Message msg;
    DBusMessageIter it;
    explicit Reply(DBusMessage* call) : msg(dbus_message_new_method_return(call)) {
      if (msg.m) dbus_message_iter_init_append(msg.m, &it);
    }
  };

  const AccessNode& at(int g) const { return tree_->nodes[std::size_t(g)]; }

  void send(Reply& r) {
    if (r.msg.m) dbus_connection_send(c_, r.msg.m, nullptr);
  }
  void send_bool(DBusMessage* m, bool v) {
    Reply r(m);
    append_basic<dbus_bool_t>(&r.it, DBUS_TYPE_BOOLEAN, v);
    send(r);
  }
  void error(DBusMessage* m, const char* name, const char* text) {
    // A caller may mark its call as wanting no reply, and that covers errors too.
    if (dbus_message_get_no_reply(m)) return;
    dbus::Message e(dbus_message_new_error(m, name, text));
    if (e.m) dbus_connection_send(c_, e.m, nullptr);
  }

  // ---- the tree as objects
  std::vector<int> listed(int g) const {
    if (g == AccessTree::kApplication) {
      std::vector<int> out{AccessTree::kWindow};
      for (int d : tree_->children_of(AccessTree::kApplication)) out.push_back(d);
      return out;
    }
    return tree_->children_of(g);
  }
  std::vector<int> children(int g) const {
    if (g == AccessTree::kAnnouncer) return {};
    return listed(g);
  }
  // Must not be asked about the application, whose parent lives in another process and has no
  // index here; append_parent deals with that case.
  int parent(int g) const {
    if (g == AccessTree::kWindow) return AccessTree::kApplication;
    if (g == AccessTree::kAnnouncer) return AccessTree::kWindow;
    return tree_->parent[std::size_t(g)];
  }
  void append_target(DBusMessageIter* it, std::optional<int> g) const {
    if (!g) append_ref(it, "", kNullPath);
    else append_ref(it, me_, path_of(atspi::object_at(*tree_, *g)));
  }
  void append_parent(DBusMessageIter* it, int g) const {
    // The application hangs below the desktop object that the registry named in its answer to
    // Embed.
    if (g == AccessTree::kApplication) append_ref(it, desktop_bus_, desktop_path_);
    else append_target(it, parent(g));
  }
  std::string name_of(int g) const {
    if (g == AccessTree::kApplication) return shared_.app_name;
    if (g == AccessTree::kWindow) return tree_->title;
    if (g == AccessTree::kAnnouncer) return announcement_;
    return at(g).label;
  }
  std::string description_of(int g) const { return g >= 0 ? at(g).description : std::string(); }
  std::uint32_t role_of(int g) const {
    if (g == AccessTree::kApplication) return atspi::kRoleApplication;
    if (g == AccessTree::kWindow) return atspi::kRoleFrame;
    if (g == AccessTree::kAnnouncer) return atspi::kRoleNotification;
    return atspi::role_of(at(g).role);
  }
  std::vector<const char*> interfaces(int g) const {
    // Only what the record can really do is listed: a plain label without action, value, text or
    // selection shows up with Accessible and Component alone.
    std::vector<const char*> out{kAccessible};
    if (g == AccessTree::kApplication) {
      out.push_back(kApplication);
      return out;
    }
    if (g == AccessTree::kAnnouncer) return out;
    out.push_back(kComponent);
    if (g < 0) return out;
    if (!atspi::action_of(at(g)).empty()) out.push_back(kAction);
    if (atspi::has_value(at(g))) out.push_back(kValue);
    if (atspi::has_text(at(g))) out.push_back(kText);
    if (atspi::has_selection(at(g))) out.push_back(kSelection);
    return out;
  }
  int index_in_parent(int g) const {
    // The application's parent is not in this tree, and the announcer is deliberately listed by no
    // one, so neither has a position to give.
    if (g == AccessTree::kApplication || g == AccessTree::kAnnouncer) return -1;
    const auto sibs = children(parent(g));
    for (int i = 0; i < int(sibs.size()); ++i)
      if (sibs[std::size_t(i)] == g) return i;
    return -1;
  }
  // For the window or a record only. The window's own rectangle starts at 0,0 because the records'
  // points are relative to it.
  Rect rect_of(int g) const {
    return g == AccessTree::kWindow ? Rect{{0, 0}, {tree_->size.x, tree_->size.y}} : at(g).rect;
  }

  // ---- Accessible
  bool accessible(DBusMessage* m, int g, std::string_view name) {
    Reply r(m);
    if (name == "GetChildAtIndex") {
      Args a(m);
      const int k = a.i32();
      const auto kids = children(g);
      // A position outside the list, negative ones included, gives the null reference and not an
      // error.
      append_target(&r.it, k >= 0 && k < int(kids.size()) ? std::optional(kids[std::size_t(k)]) : std::nullopt);
    } else if (name == "GetChildren") {
      DBusMessageIter arr;
      dbus_message_iter_open_container(&r.it, DBUS_TYPE_ARRAY, "(so)", &arr);
      for (int k : children(g)) append_target(&arr, k);
      dbus_message_iter_close_container(&r.it, &arr);
    } else if (name == "GetIndexInParent") {
      append_basic<dbus_int32_t>(&r.it, DBUS_TYPE_INT32, index_in_parent(g));
    } else if (name == "GetRole") {
      append_basic<dbus_uint32_t>(&r.it, DBUS_TYPE_UINT32, role_of(g));
    } else if (name == "GetRoleName" || name == "GetLocalizedRoleName") {
      append_string(&r.it, atspi::role_name(role_of(g)));
    } else if (name == "GetState") {
      DBusMessageIter arr;
      dbus_message_iter_open_container(&r.it, DBUS_TYPE_ARRAY, "u", &arr);
      for (dbus_uint32_t v : atspi::states_of(*tree_, g)) dbus_message_iter_append_basic(&arr, DBUS_TYPE_UINT32, &v);
      dbus_message_iter_close_container(&r.it, &arr);
    } else if (name == "GetAttributes") {
      // A slider's value as the screen shows it, which a reader speaks
      // before the bare number.
      DBusMessageIter arr, entry;
      dbus_message_iter_open_container(&r.it, DBUS_TYPE_ARRAY, "{ss}", &arr);
      if (g >= 0 && atspi::has_value(at(g)) && !at(g).value.empty()) {
        dbus_message_iter_open_container(&arr, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        append_string(&entry, "valuetext");
        append_string(&entry, at(g).value);
        dbus_message_iter_close_container(&arr, &entry);
      }
      dbus_message_iter_close_container(&r.it, &arr);
    } else if (name == "GetRelationSet") {
      append_empty(&r.it, "(ua(so))");
    } else if (name == "GetApplication") {
      append_target(&r.it, AccessTree::kApplication);
    } else if (name == "GetInterfaces") {
      DBusMessageIter arr;
      dbus_message_iter_open_container(&r.it, DBUS_TYPE_ARRAY, "s", &arr);
      for (const char* s : interfaces(g)) dbus_message_iter_append_basic(&arr, DBUS_TYPE_STRING, &s);
      dbus_message_iter_close_container(&r.it, &arr);
    } else {
      return false;
    }
    send(r);
    return true;
  }

  // ---- Component: coordinate type 0 is the screen, 1 the window, 2 the parent.
  Rect extents_of(int g, std::uint32_t coords) const {
    // Type 1 and unknown types both give window coordinates. For type 2 the parent's corner is
    // subtracted: a record from 30 to 50 in a panel starting at 10 comes out as 20 to 40. A
    // dialog's parent is the application, which has no rectangle, so its box stays relative to the
    // window.
    Rect r = tree_->extents(rect_of(g), coords == 0);
    if (coords == 2 && g >= 0) {
      const int p = parent(g);
      if (p != AccessTree::kApplication) {
        const Rect q = tree_->extents(rect_of(p), false);
        r = {{r.min.x - q.min.x, r.min.y - q.min.y}, {r.max.x - q.min.x, r.max.y - q.min.y}};
      }
    }
    return r;
  }
  static void append_box(DBusMessageIter* it, const Rect& r, bool as_struct) {
    // Position and size are rounded each on its own: an edge pair of 10.4 and 20.6 is sent as x 10
    // and width 10.
    const dbus_int32_t v[4] = {dbus_int32_t(std::lround(r.min.x)), dbus_int32_t(std::lround(r.min.y)),
                               dbus_int32_t(std::lround(r.width())), dbus_int32_t(std::lround(r.height()))};
    DBusMessageIter st;
    DBusMessageIter* into = it;
    // Component sends the box as one struct, while Text sends four separate numbers; the values
    // are the same either way.
    if (as_struct) {
      dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &st);
      into = &st;
    }
    for (dbus_int32_t x : v) dbus_message_iter_append_basic(into, DBUS_TYPE_INT32, &x);
    if (as_struct) dbus_message_iter_close_container(it, &st);
  }
  // The deepest record under a point (points), searching what lies on top
  // first: the dialogs, then the window.
  std::optional<int> at_point(int g, Pos2 p) const {
    // Walks the children backwards, since later ones lie on top. In a panel from 0 to 100 with a
    // button from 10 to 40, a point at 20 gives the button and one at 60 the panel. A record that
    // sticks out of its holder is not found in the part outside.
    const auto kids = children(g);
    for (auto k = kids.rbegin(); k != kids.rend(); ++k) {
      // The window is no record and cannot be a hit itself. It is searched without a test of its
      // rectangle, and finding nothing in it leaves the search to go on.
      if (*k == AccessTree::kWindow) {
        if (auto hit = at_point(*k, p)) return hit;
        continue;
      }
      if (!at(*k).rect.contains(p)) continue;
      if (auto deeper = at_point(*k, p)) return deeper;
      return *k;
    }
    return std::nullopt;
  }
  // A point of the window (or of a record in it) that an open dialog
  // covers: what is there is the dialog's, not what lies under it.
  bool under_dialog(int g, Pos2 p) const {
    while (g >= 0) g = parent(g);
    // The climb above ends at the window or at the application. Ending at the application means
    // the object is a dialog or lies in one, or is the application itself, and those are not
    // covered by this rule.
    if (g != AccessTree::kWindow) return false;
    for (int d : tree_->children_of(AccessTree::kApplication))
      if (at(d).rect.contains(p)) return true;
    return false;
  }
  bool component(DBusMessage* m, int g, std::string_view name) {
    Reply r(m);
    Args a(m);
    if (name == "GetExtents") {
      append_box(&r.it, extents_of(g, a.u32()), true);
    } else if (name == "GetPosition") {
      const Rect e = extents_of(g, a.u32());
      append_basic<dbus_int32_t>(&r.it, DBUS_TYPE_INT32, dbus_int32_t(std::lround(e.min.x)));
      append_basic<dbus_int32_t>(&r.it, DBUS_TYPE_INT32, dbus_int32_t(std::lround(e.min.y)));
    } else if (name == "GetSize") {
      // The coordinate type makes no difference here, because the shift cancels out of width and
      // height.
      const Rect e = extents_of(g, 1);
      append_basic<dbus_int32_t>(&r.it, DBUS_TYPE_INT32, dbus_int32_t(std::lround(e.width())));
      append_basic<dbus_int32_t>(&r.it, DBUS_TYPE_INT32, dbus_int32_t(std::lround(e.height())));
    } else if (name == "Contains" || name == "GetAccessibleAtPoint") {
      // The arguments have to be read in the order the caller sent them: x, y, then the coordinate
      // type. The declarators of one statement are evaluated from left to right, which keeps that
      // order.
      const std::int32_t x = a.i32(), y = a.i32();
      const std::uint32_t coords = a.u32();
      // Records are in points, so the caller's point is converted once here and the tests below
      // need no scaling.
      const Pos2 p = tree_->to_points({float(x), float(y)}, coords == 0);
      if (name == "Contains") {
        append_basic<dbus_bool_t>(&r.it, DBUS_TYPE_BOOLEAN, rect_of(g).contains(p));
      } else {
        std::optional<int> hit;
        if ((g == AccessTree::kWindow || rect_of(g).contains(p)) && !under_dialog(g, p)) hit = at_point(g, p);
        append_target(&r.it, hit);
      }
    } else if (name == "GrabFocus") {
      // True says that the request was queued. The focus moves later, when the window takes its
      // actions, and the reader learns of it through events.
      const bool ok = g >= 0 && at(g).focusable && at(g).enabled;
      if (ok) shared_.queue({AccessAction::Kind::Focus, at(g).id, 0.0});
      append_basic<dbus_bool_t>(&r.it, DBUS_TYPE_BOOLEAN, ok);
    } else if (name == "GetLayer") {
      append_basic<dbus_uint32_t>(&r.it, DBUS_TYPE_UINT32, g == AccessTree::kWindow ? 7 : 3);
    } else if (name == "GetMDIZOrder") {
      append_basic<dbus_int16_t>(&r.it, DBUS_TYPE_INT16, 0);
    } else if (name == "GetAlpha") {
      append_basic<double>(&r.it, DBUS_TYPE_DOUBLE, 1.0);
    } else if (name == "SetExtents" || name == "SetPosition" || name == "SetSize" || name == "ScrollTo" ||
               name == "ScrollToPoint") {
      // The reader may not move, resize or scroll the window; it gets a proper "no" and not an
      // error, as the members do exist.
      append_basic<dbus_bool_t>(&r.it, DBUS_TYPE_BOOLEAN, false);
    } else {
      return false;
    }
    send(r);
    return true;
  }

  // ---- Action
  bool action(DBusMessage* m, int g, std::string_view name) {
    // handle lets only records with an action in here. There is exactly one, at index 0, in
    // agreement with the NActions property.
    const std::string verb(atspi::action_of(at(g)));
    Reply r(m);
    Args a(m);
    if (name == "GetName" || name == "GetLocalizedName" || name == "GetDescription" || name == "GetKeyBinding") {
      const int k = a.i32();
      // The same word serves as name, localized name and description. A key binding is never
      // reported, and another index than 0 gives an empty text.
      append_string(&r.it, k == 0 && name != "GetKeyBinding" ? verb : std::string());
    } else if (name == "GetActions") {
      DBusMessageIter arr, st;
      dbus_message_iter_open_container(&r.it, DBUS_TYPE_ARRAY, "(sss)", &arr);
      dbus_message_iter_open_container(&arr, DBUS_TYPE_STRUCT, nullptr, &st);
      for (const std::string& s : {verb, verb, std::string()}) append_string(&st, s);
      dbus_message_iter_close_container(&arr, &st);
      dbus_message_iter_close_container(&r.it, &arr);
    } else if (name == "DoAction") {
      const bool ok = a.i32() == 0;
      // The two verbs map to two kinds of request; anything other than "press" is queued as a
      // click.
      if (ok)
        shared_.queue({verb == "press" ? AccessAction::Kind::Press : AccessAction::Kind::Click, at(g).id, 0.0});
      append_basic<dbus_bool_t>(&r.it, DBUS_TYPE_BOOLEAN, ok);
    } else {
      return false;
    }
    send(r);
    return true;
  }

  // ---- Text
  void append_span(DBusMessageIter* it, const atspi::TextSpan& s) {
    // The text comes first, then its start and end offsets, the order in which all the At, Before
    // and After members answer.
    append_string(it, s.text);
    append_basic<dbus_int32_t>(it, DBUS_TYPE_INT32, s.start);
    append_basic<dbus_int32_t>(it, DBUS_TYPE_INT32, s.end);
  }
  // Character boxes: the record's rectangle cut into equal columns, which is
  // as near as a reader's magnifier needs.
  Rect char_box(int g, int start, int end, std::uint32_t coords) const {
    const Rect e = extents_of(g, coords);
    // At least one column, so an empty text gives a box of full width and not a division by zero.
    const int n = std::max(atspi::char_count(atspi::text_of(at(g))), 1);
    const float w = e.width() / float(n);
    // The start is clamped first because it becomes the lower bound for the end, so a reversed
    // range shrinks to an empty box. With 5 characters in a width of 100, the range 1 to 3 covers
    // 20 to 60 from the left edge.
    start = std::clamp(start, 0, n);
    end = std::clamp(end, start, n);
    return {{e.min.x + w * float(start), e.min.y}, {e.min.x + w * float(end), e.max.y}};
  }
  bool text(DBusMessage* m, int g, std::string_view name) {
    // Offsets in this interface are counted by the atspi character helpers, and n from char_count
    // is the end offset used for the whole text.
    const std::string& s = atspi::text_of(at(g));
    const int n = atspi::char_count(s);
    Reply r(m);
    Args a(m);
    if (name == "GetText") {
      const int start = a.i32(), end = a.i32();
      append_string(&r.it, atspi::char_range(s, start, end));
    } else if (name == "GetCharacterAtOffset") {
      append_basic<dbus_int32_t>(&r.it, DBUS_TYPE_INT32, dbus_int32_t(atspi::char_at(s, a.i32())));
    } else if (name == "GetStringAtOffset") {
      // Read into a variable before the call below. C++ leaves the order of evaluating a
      // function's arguments open, so two reads from `a` within one call could swap the offset and
      // the granularity.
      const int offset = a.i32();
      append_span(&r.it, atspi::string_at(s, offset, a.u32()));
    } else if (name == "GetTextAtOffset" || name == "GetTextBeforeOffset" || name == "GetTextAfterOffset") {
      const int offset = a.i32();
      // 0 asks for the unit at the offset, -1 for the one before and 1 for the one after, so the
      // three members share one search.
      const int where = name == "GetTextAtOffset" ? 0 : name == "GetTextBeforeOffset" ? -1 : 1;
      append_span(&r.it, atspi::text_around(s, offset, a.u32(), where));
    } else if (name == "GetNSelections") {
      append_basic<dbus_int32_t>(&r.it, DBUS_TYPE_INT32, 0);
    } else if (name == "GetSelection") {
      append_basic<dbus_int32_t>(&r.it, DBUS_TYPE_INT32, 0);
      append_basic<dbus_int32_t>(&r.it, DBUS_TYPE_INT32, 0);
    } else if (name == "GetAttributes" || name == "GetAttributeRun") {
      append_empty(&r.it, "{ss}");
      // The whole text is one run without attributes, from 0 to n, so a reader that steps from run
      // to run is done after the first.
      append_basic<dbus_int32_t>(&r.it, DBUS_TYPE_INT32, 0);
      append_basic<dbus_int32_t>(&r.it, DBUS_TYPE_INT32, n);
    } else if (name == "GetDefaultAttributes" || name == "GetDefaultAttributeSet") {
      append_empty(&r.it, "{ss}");
    } else if (name == "GetAttributeValue") {
      append_string(&r.it, "");
    } else if (name == "GetCharacterExtents") {
      const int offset = a.i32();
      append_box(&r.it, char_box(g, offset, offset + 1, a.u32()), false);
    } else if (name == "GetRangeExtents") {
      const int start = a.i32(), end = a.i32();
      append_box(&r.it, char_box(g, start, end, a.u32()), false);
    } else if (name == "GetOffsetAtPoint") {
      const std::int32_t x = a.i32(), y = a.i32();
      const Rect e = extents_of(g, a.u32());
      // Uses the same equal columns as char_box: with 5 characters in a width of 100, a point 45
      // from the left is offset 2. The lower limit on the column width avoids a division by zero
      // for an empty box, and a point outside gives -1.
      const float w = e.width() / float(std::max(n, 1));
      const bool inside = e.contains({float(x), float(y)});
      append_basic<dbus_int32_t>(&r.it, DBUS_TYPE_INT32,
                                 inside ? std::clamp(int((float(x) - e.min.x) / std::max(w, 1e-3f)), 0, n) : -1);
    } else if (name == "GetBoundedRanges") {
      append_empty(&r.it, "(iisv)");
    } else if (name == "SetCaretOffset" || name == "AddSelection" || name == "RemoveSelection" ||
               name == "SetSelection" || name == "ScrollSubstringTo" || name == "ScrollSubstringToPoint") {
      append_basic<dbus_bool_t>(&r.it, DBUS_TYPE_BOOLEAN, false);
    } else {
      return false;
    }
    send(r);
    return true;
  }

  // ---- Selection: one page tab is selected; choosing another clicks it,
  // and none can be let go.
  bool selection(DBusMessage* m, int g, std::string_view name) {
    // Two ways of counting meet here. GetSelectedChild takes a position within the chosen ones,
    // while IsChildSelected and SelectChild take a position among all children; the helper below
    // serves both and gives none for a position out of range.
    const std::vector<int> chosen = atspi::selected_children(*tree_, g);
    const std::vector<int> kids = children(g);
    Reply r(m);
    Args a(m);
    auto child = [&](const std::vector<int>& list, int k) {
      return k >= 0 && k < int(list.size()) ? std::optional(list[std::size_t(k)]) : std::nullopt;
    };
    if (name == "GetSelectedChild") {
      append_target(&r.it, child(chosen, a.i32()));
    } else if (name == "IsChildSelected") {
      const auto k = child(kids, a.i32());
      append_basic<dbus_bool_t>(&r.it, DBUS_TYPE_BOOLEAN,
                                k && std::find(chosen.begin(), chosen.end(), *k) != chosen.end());
    } else if (name == "SelectChild") {
      const auto k = child(kids, a.i32());
      // Choosing is done by clicking, so a child without the "click" action cannot be selected. As
      // with the focus, true means the click was queued.
      const bool ok = k && atspi::action_of(at(*k)) == "click";
      if (ok) shared_.queue({AccessAction::Kind::Click, at(*k).id, 0.0});
      append_basic<dbus_bool_t>(&r.it, DBUS_TYPE_BOOLEAN, ok);
    } else if (name == "DeselectSelectedChild" || name == "DeselectChild" || name == "SelectAll" ||
               name == "ClearSelection") {
      append_basic<dbus_bool_t>(&r.it, DBUS_TYPE_BOOLEAN, false);
    } else {
      return false;
    }
    send(r);
    return true;
  }

  // ---- Properties: one into a variant; false when the object has no such one.
  bool property(DBusMessageIter* it, int g, std::string_view iface, std::string_view prop) {
    // Returns false before anything has been written to `it`; Get and GetAll rely on that to leave
    // a property out. A property added here also has to go into the list in GetAll.
    if (iface == kAccessible) {
      if (prop == "Name") return append_variant_string(it, name_of(g)), true;
      if (prop == "Description") return append_variant_string(it, description_of(g)), true;
      if (prop == "Locale" || prop == "AccessibleId" || prop == "HelpText") return append_variant_string(it, ""), true;
      if (prop == "ChildCount") return append_variant(it, DBUS_TYPE_INT32, "i", dbus_int32_t(children(g).size())), true;
      if (prop == "Parent") {
        DBusMessageIter var;
        dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "(so)", &var);
        append_parent(&var, g);
        dbus_message_iter_close_container(it, &var);
        return true;
      }
      return false;
    }
    if (iface == kApplication && g == AccessTree::kApplication) {
      if (prop == "ToolkitName") return append_variant_string(it, "Corvina kit"), true;
      if (prop == "Version") return append_variant_string(it, "1"), true;
      if (prop == "AtspiVersion") return append_variant_string(it, "2.1"), true;
      if (prop == "Id") {
        // app_id belongs to the state under the mutex, and Set writes it under the same lock.
        std::lock_guard lock(shared_.mutex);
        append_variant(it, DBUS_TYPE_INT32, "i", dbus_int32_t(shared_.app_id));
        return true;
      }
      return false;
    }
    // Past this point only records are left, so at(g) is a valid access.
    if (g < 0) return false;
    const AccessNode& n = at(g);
    if (iface == kAction && !atspi::action_of(n).empty() && prop == "NActions")
      return append_variant(it, DBUS_TYPE_INT32, "i", dbus_int32_t(1)), true;
    if (iface == kValue && atspi::has_value(n)) {
      // Read without a test, so has_value must be true only for a record whose numeric_value is
      // set.
      const double v = *n.numeric_value;
      // Readers see numbers through shown_value, and Set sends theirs back through widget_value.
      // The two form a pair: a change to one conversion needs the same change in the other.
      auto shown = [&](double x) { return atspi::shown_value(n, x); };
      if (prop == "CurrentValue") return append_variant(it, DBUS_TYPE_DOUBLE, "d", shown(v)), true;
      // A missing limit falls back to the current value: a record at 3 with no limits reports 3 as
      // its minimum and its maximum.
      if (prop == "MinimumValue") return append_variant(it, DBUS_TYPE_DOUBLE, "d", shown(n.min_value.value_or(v))), true;
      if (prop == "MaximumValue") return append_variant(it, DBUS_TYPE_DOUBLE, "d", shown(n.max_value.value_or(v))), true;
      if (prop == "MinimumIncrement")
        return append_variant(it, DBUS_TYPE_DOUBLE, "d", atspi::shown_step(n, n.value_step.value_or(0.0))), true;
      if (prop == "Text") return append_variant_string(it, n.value), true;
    }
    if (iface == kSelection && atspi::has_selection(n) && prop == "NSelectedChildren")
      return append_variant(it, DBUS_TYPE_INT32, "i", dbus_int32_t(atspi::selected_children(*tree_, g).size())), true;
    if (iface == kText && atspi::has_text(n)) {
      if (prop == "CharacterCount")
        return append_variant(it, DBUS_TYPE_INT32, "i", dbus_int32_t(atspi::char_count(atspi::text_of(n)))), true;
      if (prop == "CaretOffset") {
        // The caret sits at the end of a text being typed.
        const bool input = n.role == AccessRole::TextInput || n.role == AccessRole::SearchInput;
        // For any other text, or an input without the focus, the caret is reported at 0.
        return append_variant(it, DBUS_TYPE_INT32, "i",
                              dbus_int32_t(input && n.focused ? atspi::char_count(n.value) : 0)),
               true;
      }
    }
    return false;
  }

  void properties(DBusMessage* m, int g, std::string_view name) {
    DBusMessageIter args;
    const char* iface = nullptr;
    const char* prop = nullptr;
    // Get, Set and GetAll all begin with the interface name. The pointers read here point into the
    // call itself and hold only while it is being handled.
    if (!dbus_message_iter_init(m, &args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_STRING)
      return error(m, DBUS_ERROR_INVALID_ARGS, "interface name expected");
    dbus_message_iter_get_basic(&args, &iface);
    if (name == "GetAll") {
      Reply r(m);
      DBusMessageIter arr;
      dbus_message_iter_open_container(&r.it, DBUS_TYPE_ARRAY, "{sv}", &arr);
      for (const char* p : {"Name", "Description", "Parent", "ChildCount", "Locale", "AccessibleId", "HelpText",
                            "ToolkitName", "Version", "AtspiVersion", "Id", "NActions", "CurrentValue",
                            "MinimumValue", "MaximumValue", "MinimumIncrement", "Text", "CharacterCount",
                            "CaretOffset", "NSelectedChildren"}) {
        // Probe into a scratch message so that absent ones leave no trace.
        Reply probe(m);
        if (!property(&probe.it, g, iface, p)) continue;
        DBusMessageIter entry;
        dbus_message_iter_open_container(&arr, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &p);
        // The property is written a second time, now into the real entry. A container once opened
        // in the reply cannot be taken back, hence the trial first.
        property(&entry, g, iface, p);
        dbus_message_iter_close_container(&arr, &entry);
      }
      dbus_message_iter_close_container(&r.it, &arr);
      return send(r);
    }
    if (!dbus_message_iter_next(&args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_STRING)
      return error(m, DBUS_ERROR_INVALID_ARGS, "property name expected");
    dbus_message_iter_get_basic(&args, &prop);
    if (name == "Get") {
      Reply r(m);
      // property writes nothing when it returns false, so the started reply is dropped and the
      // error is the only answer.
      if (!property(&r.it, g, iface, prop)) return error(m, DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
      return send(r);
    }
    if (name == "Set") {
      DBusMessageIter var;
      if (!dbus_message_iter_next(&args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_VARIANT)
        return error(m, DBUS_ERROR_INVALID_ARGS, "value expected");
      dbus_message_iter_recurse(&args, &var);
      const std::string_view i = iface, p = prop;
      if (i == kValue && p == "CurrentValue" && g >= 0 && atspi::has_value(at(g)) &&
          dbus_message_iter_get_arg_type(&var) == DBUS_TYPE_DOUBLE) {
        double v = 0.0;
        dbus_message_iter_get_basic(&var, &v);
        // NaN and the infinities are valid D-Bus doubles, so they are stopped here before they can
        // reach a widget's arithmetic.
        if (!std::isfinite(v)) return error(m, DBUS_ERROR_INVALID_ARGS, "value is not finite");
        shared_.queue({AccessAction::Kind::SetValue, at(g).id, atspi::widget_value(at(g), v)});
        // An empty reply tells the caller that the request was taken. The new value shows up in
        // CurrentValue only with a later tree.
        Reply r(m);
        return send(r);
      }
      if (i == kApplication && p == "Id" && g == AccessTree::kApplication &&
          dbus_message_iter_get_arg_type(&var) == DBUS_TYPE_INT32) {
        dbus_int32_t v = 0;
        dbus_message_iter_get_basic(&var, &v);
        {
          std::lock_guard lock(shared_.mutex);
          shared_.app_id = v;
        }
        Reply r(m);
        return send(r);
      }
      // Also reached for a settable property when the variant holds another type than expected,
      // such as an integer for CurrentValue.
      return error(m, DBUS_ERROR_PROPERTY_READ_ONLY, "property cannot be set");
    }
    error(m, DBUS_ERROR_UNKNOWN_METHOD, "not served");
  }

  // Borrowed from the Stay that owns both the connection and this server.
  DBusConnection* c_;
  AtspiBridge::Shared& shared_;
  std::string me_;
  std::string desktop_bus_, desktop_path_;
  std::shared_ptr<const AccessTree> tree_;
  std::string announcement_;
};

// ---------------------------------------------------------------- events

// One event as AT-SPI2 sends it: a signal from the object, "siiva{sv}".
// Dropped (false) while libdbus still holds more than the limit unsent.
bool send_event(DBusConnection* c, const std::string& me, const atspi::Event& e) {
  // The size is in bytes and is tested before the event is built. The limit is therefore soft: the
  // last event let through may take the queue a little above it.
  if (dbus_connection_get_outgoing_size(c) > kOutgoingLimit) return false;
  const std::string iface = "org.a11y.atspi.Event." + std::string(e.iface);
  const std::string member(e.member);
  dbus::Message s(dbus_message_new_signal(path_of(e.source).c_str(), iface.c_str(), member.c_str()));
  if (!s.m) return false;
  DBusMessageIter it, var;
  dbus_message_iter_init_append(s.m, &it);
  append_string(&it, e.minor);
  append_basic<dbus_int32_t>(&it, DBUS_TYPE_INT32, e.detail1);
  append_basic<dbus_int32_t>(&it, DBUS_TYPE_INT32, e.detail2);
  if (const auto* i = std::get_if<std::int32_t>(&e.data)) {
    append_variant<dbus_int32_t>(&it, DBUS_TYPE_INT32, "i", *i);
  } else if (const auto* d = std::get_if<double>(&e.data)) {
    append_variant<double>(&it, DBUS_TYPE_DOUBLE, "d", *d);
  } else if (const auto* text = std::get_if<std::string>(&e.data)) {
    append_variant_string(&it, *text);
  } else {
    // Reached when the data is none of the three kinds above, so it has to be an object. A new
    // alternative in the event's data needs its own branch, as std::get throws on anything else.
    dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "(so)", &var);
    append_ref(&var, me, path_of(std::get<atspi::Object>(e.data)));
    dbus_message_iter_close_container(&it, &var);
  }
  // The closing dictionary of properties is part of the signature and is sent even though it is
  // empty.
  append_empty(&it, "{sv}");
  return dbus_connection_send(c, s.m, nullptr);
}

// ---------------------------------------------------------------- joining

// Hands the application to the registry; the desktop's reference, or none.
std::optional<std::pair<std::string, std::string>> embed(DBusConnection* c, std::string& why) {
  // Blocks the bus thread for up to five seconds. Messages that arrive meanwhile are queued by
  // libdbus and handled after the server exists.
  DBusMessage* m = dbus_message_new_method_call(kRegistry, kRootPath, "org.a11y.atspi.Socket", "Embed");
  if (!m) return std::nullopt;
  {
    DBusMessageIter it;
    dbus_message_iter_init_append(m, &it);
    append_ref(&it, dbus_bus_get_unique_name(c), kRootPath);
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
  // Converted to strings here, while the reply that the two pointers point into is still alive.
  return std::pair<std::string, std::string>{bus, path};
}

double now_seconds() {
  // The steady clock does not jump when the system time is set, so the wait for the first tree
  // keeps its length.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The application's stay on the accessibility bus.
struct Stay {
  std::string address;
  dbus::Connection conn;
  // Declared after the connection and so destroyed before it, which matters because the server
  // holds a bare pointer to that connection.
  std::optional<Server> server;  // once embedded
  std::shared_ptr<const AccessTree> last;  // the tree answered from and diffed against
  // On the clock of now_seconds: the moment from which embedding no longer waits for a tree.
  double embed_by = 0.0;
};

// Pops and hands on every message that has arrived; false once the
// connection is gone.
template <class Handle>
bool pump(DBusConnection* c, Handle&& handle) {
  // A timeout of 0 reads what is there and writes what it can without waiting, so events queued in
  // this round are moved along here too.
  if (!dbus_connection_read_write(c, 0) || !dbus_connection_get_is_connected(c)) return false;
  while (DBusMessage* m = dbus_connection_pop_message(c)) {
    // The message is released right after the handler, so a handler must not keep it or pointers
    // into it.
    handle(m);
    dbus_message_unref(m);
  }
  return dbus_connection_get_is_connected(c);
}

int fd_of(DBusConnection* c) {
  int fd = -1;
  // On failure -1 is returned, which poll skips, so a connection without a descriptor does no harm
  // in the list.
  return dbus_connection_get_unix_fd(c, &fd) ? fd : -1;
}

// ---------------------------------------------------------------- the bus thread

void run(AtspiBridge::Shared& shared, dbus::Connection& session) {
  // Watch first, so a change between the read and the watch is not lost.
  dbus_bus_add_match(session.c,
                     "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
                     "path='/org/a11y/bus',arg0='org.a11y.Status'",
                     nullptr);
  // Without an error to fill in, libdbus sends the rule and does not wait for an answer. The arg0
  // filter keeps the thread from waking for every other name that changes hands.
  dbus_bus_add_match(session.c,
                     "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                     "member='NameOwnerChanged',arg0='org.a11y.Bus'",
                     nullptr);
  AccessibilityStatus status = status_on(session.c);
  // Losing the session bus ends only the watching of the switch. A stay on the accessibility bus
  // has its own connection and goes on.
  bool session_alive = true;
  bool tried = false;  // an attempt failed: wait for the desktop to say something new
  std::optional<Stay> stay;
  // The one way out of a stay. Listening goes off so that the window stops building trees, and
  // settle releases waiters and takes the key connection away. It resets `stay`, so code that runs
  // after it has to test `stay` again.
  auto leave = [&](const char* why) {
    if (!stay) return;
    sync::log::info(kLogTarget, why);
    stay.reset();
    shared.set_listening(false);
    shared.settle(false);
  };
  while (!shared.stop.load(std::memory_order_relaxed)) {
    if (status.wanted() && !stay && !tried) {
      // Set before the attempt and not after it, so that no kind of failure is repeated on every
      // round of the loop.
      tried = true;
      shared.begin_attempt();
      std::string why;
      const auto address = a11y_bus_address(session.c);
      if (!address) {
        sync::log::warn(kLogTarget, "the accessibility bus gave no address: no accessibility bridge");
        shared.settle(false);
      } else if (stay.emplace(); stay->address = *address, !dbus::open_bus(stay->conn, *address, why)) {
        stay.reset();
        sync::log::warn(kLogTarget, "cannot reach the accessibility bus: " + why);
        shared.settle(false);
      } else {
        // The window describes itself from now on; the registry hears of
        // the application once its first tree is there to answer from.
        stay->embed_by = now_seconds() + kFirstTreeWait;
        // Wakes the window, which has had its trees turned away by publish until now, so that it
        // describes itself.
        shared.set_listening(true);
      }
    }
    if (!status.wanted() && stay) leave("assistive technologies were switched off: the accessibility bridge stops");

    if (stay) {
      // Needs a server, for its bus name and for the announcer's text. Dropped events are counted
      // and not tried again.
      auto emit = [&](const std::vector<atspi::Event>& events) {
        for (const atspi::Event& e : events) {
          // The announcer is asked for its name once a reader hears it show.
          if (e.source.kind == atspi::Object::Kind::Announcer)
            if (const auto* text = std::get_if<std::string>(&e.data)) stay->server->announce(*text);
          if (send_event(stay->conn.c, stay->server->me(), e)) shared.sent.fetch_add(1, std::memory_order_relaxed);
          else shared.dropped.fetch_add(1, std::memory_order_relaxed);
        }
      };
      // Each tree is compared with the one just before it, so a change that is undone two frames
      // later is still reported. Before embedding nobody listens, and the trees only replace one
      // another as the last one.
      for (auto& tree : shared.take_trees()) {
        // Embedded before the window's first tree (a slow start), readers
        // were shown an empty window: the first tree is news to them,
        // with the window's arrival in it.
        if (stay->server) emit(atspi::diff(stay->last ? *stay->last : empty_window(), *tree));
        stay->last = std::move(tree);
      }
      // Embeds with the first tree or when the wait is over, whichever comes first. In the second
      // case readers meet the empty window until a tree arrives.
      if (!stay->server && (stay->last || now_seconds() >= stay->embed_by)) {
        std::string why;
        if (const auto desktop = embed(stay->conn.c, why)) {
          stay->server.emplace(stay->conn.c, shared, desktop->first, desktop->second);
          // Failing to open this second connection does not end the stay: objects and events still
          // work, and key_channel finds nothing, so keys are passed on as unconsumed.
          auto keys = std::make_shared<dbus::Connection>();
          if (!dbus::open_bus(*keys, stay->address, why)) {
            sync::log::warn(kLogTarget, "no connection for key notices, a reader will not see the keys: " + why);
            keys.reset();
          }
          shared.settle(true, std::move(keys));
          // The window may have had the focus all along: a reader hears it
          // arrive, and where the focus is.
          if (stay->last) emit(atspi::arrival(*stay->last));
        } else {
          sync::log::warn(kLogTarget, "the accessibility registry did not take the application: " + why);
          leave("the accessibility bridge stops");
        }
      }
      // Done in every round before messages are handled. leave may have run just above, hence the
      // renewed test of `stay`.
      if (stay && stay->server) stay->server->set_tree(stay->last);
    }

    // Room for the nudge, the session bus and the accessibility bus. Only the nudge has a fixed
    // place, at 0; the others move up when one is absent, which is why their results are not
    // looked at by position.
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {shared.nudge_fd, POLLIN, 0};
    if (session_alive) fds[count++] = {fd_of(session.c), POLLIN, 0};
    if (stay) {
      // Room to write is asked for only while something is waiting to go out. A socket is writable
      // nearly all the time, so asking always would keep the thread spinning.
      const short out = dbus_connection_has_messages_to_send(stay->conn.c) ? POLLOUT : 0;
      fds[count++] = {fd_of(stay->conn.c), short(POLLIN | out), 0};
    }
    // Idle, the thread sleeps until a bus or the window has something;
    // while it waits for the first tree, it looks again soon.
    const int timeout = stay && !stay->server ? 20 : -1;
    // An interrupted poll leaves no results to use; starting over also looks at the stop flag
    // again.
    if (::poll(fds, count, timeout) < 0) continue;
    if (fds[0].revents & POLLIN) {
      // Reading sets the counter back to zero, so three publishes in a row cost one wake-up. The
      // trees are taken after this, at the top of the next round, so one published in between is
      // either taken then or wakes the poll again.
      std::uint64_t n = 0;
      [[maybe_unused]] const auto r = ::read(shared.nudge_fd, &n, sizeof n);
    }
    // Both are pumped every round: a blocking call (an address, the embed)
    // may have queued messages that no longer wake the poll.
    if (session_alive) {
      session_alive = pump(session.c, [&](DBusMessage* m) {
        const bool was = status.wanted();
        // A failed attempt is repeated only when the wish itself flips. Switching the support off
        // and on again does that, while a signal that leaves wanted() unchanged does not.
        if (status_signal(session.c, m, status) && status.wanted() != was) tried = false;
      });
      if (!session_alive) sync::log::info(kLogTarget, "the session bus went away: the desktop's switch is no longer watched");
    }
    if (stay) {
      const bool alive = pump(stay->conn.c, [&](DBusMessage* m) {
        // Until the application is embedded there is no server, and what arrives is let go without
        // an answer.
        if (stay->server) stay->server->handle(m);
      });
      if (!alive) leave("the accessibility bus went away: the accessibility bridge stops");
    }
  }
  if (stay) leave("the accessibility bridge stops");
}

}  // namespace

// ---------------------------------------------------------------- bridge

std::unique_ptr<AtspiBridge> AtspiBridge::start(std::optional<std::string> session, std::string app_name,
                                                std::function<void()> wake) {
  // Gives null when there is no session bus, no event descriptor or no thread, so the caller has
  // to be ready to run without a bridge. A result says only that the thread runs; whether the
  // application was embedded is for wait_embedded to tell.
  if (!session) session = dbus::session_address();
  if (!session) return nullptr;
  auto conn = std::make_shared<dbus::Connection>();
  if (std::string why; !dbus::open_bus(*conn, *session, why)) {
    sync::log::info(kLogTarget, "no session bus: no accessibility bridge (" + why + ")");
    return nullptr;
  }
  std::unique_ptr<AtspiBridge> self(new AtspiBridge());
  self->shared_ = std::make_shared<Shared>();
  self->shared_->wake = std::move(wake);
  self->shared_->app_name = std::move(app_name);
  // Non-blocking, so neither the window's nudge nor the thread's read can stall; closed on exec,
  // so child programs do not inherit it.
  self->shared_->nudge_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (self->shared_->nudge_fd < 0) {
    sync::log::warn(kLogTarget, "cannot start the accessibility bridge: no eventfd");
    return nullptr;
  }
  auto shared = self->shared_;
  // The lambda holds its own shares of both, so the state and the session connection live for as
  // long as run uses them.
  auto spawned = sync::NamedThread::spawn("kit-atspi", [shared, conn] { run(*shared, *conn); });
  if (!spawned) {
    sync::log::warn(kLogTarget, "cannot start the accessibility bridge: " + spawned.error());
    return nullptr;
  }
  self->thread_ = std::move(*spawned);
  return self;
}

// Also runs for a bridge whose start failed halfway, when there is no thread to join. Otherwise
// joining may take as long as a blocking call the thread is in, up to five seconds in embed.
AtspiBridge::~AtspiBridge() {
  if (shared_) {
    // Set before the nudge, so the loop that the nudge wakes finds it.
    shared_->stop = true;
    shared_->nudge();
  }
  if (thread_.joinable()) thread_.join();
}

bool AtspiBridge::listening() const { return shared_->listening.load(std::memory_order_relaxed); }

void AtspiBridge::publish(std::string title, Vec2 size, std::vector<AccessNode> nodes, WindowPlace place) {
  // Without a listener the frame costs nothing beyond this test. Trees from before listening are
  // not kept, which is why set_listening wakes the window to send one.
  if (!listening()) return;
  // Built before the lock is taken, so the bus thread does not wait while a large tree is put
  // together.
  AccessTree built = AccessTree::build(std::move(title), size, std::move(nodes));
  built.place = place;
  auto tree = std::make_shared<const AccessTree>(std::move(built));
  {
    std::lock_guard lock(shared_->mutex);
    // With eight trees waiting, a ninth takes the place of the eighth. The order holds and the
    // newest state gets through; only the step in between is lost to the comparison.
    if (shared_->trees.size() >= kTreeQueue) shared_->trees.back() = std::move(tree);
    else shared_->trees.push_back(std::move(tree));
  }
  shared_->nudge();
}

// Gives the requests in the order they came and leaves the queue empty, so each one is handed out
// once.
std::vector<AccessAction> AtspiBridge::take_actions() {
  std::lock_guard lock(shared_->mutex);
  std::vector<AccessAction> out(shared_->actions.begin(), shared_->actions.end());
  shared_->actions.clear();
  return out;
}

bool AtspiBridge::wait_embedded(double seconds) {
  std::unique_lock lock(shared_->mutex);
  // The condition is tested before sleeping and after each wake-up, so an outcome settled earlier
  // returns at once. A failed attempt ends the wait early, and false stands for both failure and
  // time running out.
  shared_->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return shared_->embedded || shared_->gave_up; });
  return shared_->embedded;
}

// The window thread's side of the key notices: the connection they go on
// (the bus thread makes a new one each time the application is embedded)
// and whether the registry left the last notice waited for unanswered.
struct AtspiBridge::KeyChannel {
  // Only the window thread uses this struct, so it has no lock. Holding a share keeps the
  // connection alive here even when the bus thread drops its own.
  std::shared_ptr<dbus::Connection> conn;
  bool silent = false;
};

namespace {

// Sends a notice; its serial, or 0 when it could not be sent. Nothing else
// is asked on the connection, so every answer that comes back is one to a
// notice.
dbus_uint32_t send_notice(DBusConnection* c, const KeyNotice& key) {
  dbus::Message call(key_notice_call(key));
  dbus_uint32_t serial = 0;
  // D-Bus never uses 0 as a serial, which leaves it free to mean failure.
  if (!call.m || !dbus_connection_send(c, call.m, &serial)) return 0;
  // No loop drives this connection, so without the flush a notice could lie in the outgoing queue
  // until the next key.
  dbus_connection_flush(c);
  return serial;
}

bool is_answer(DBusMessage* m) {
  const int type = dbus_message_get_type(m);
  // A refusal counts as well: it shows that the registry is alive, which is what the silent flag
  // is about.
  return type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR;
}

// Takes what came on the connection without waiting; true when an answer
// (to any notice) was among it.
bool take_answers(DBusConnection* c) {
  // Also keeps the incoming queue short, since answers that nobody waited for are taken out and
  // released here.
  bool answered = false;
  dbus_connection_read_write(c, 0);
  while (DBusMessage* m = dbus_connection_pop_message(c)) {
    answered |= is_answer(m);
    dbus_message_unref(m);
  }
  return answered;
}

// The listeners' verdict on notice `serial`, read until `deadline`; none
// when no answer came by then. Late answers to earlier notices are let go;
// a refusal is an answer that consumed nothing.
std::optional<bool> verdict(DBusConnection* c, dbus_uint32_t serial, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    while (DBusMessage* m = dbus_connection_pop_message(c)) {
      dbus::Message msg(m);
      // The serial ties an answer to its notice. Without this test, a late answer about the
      // previous key could decide what happens to this one.
      if (!is_answer(m) || dbus_message_get_reply_serial(m) != serial) continue;
      // Stays false for an error, and for a return without a boolean in it, so the key is passed
      // on in both cases.
      dbus_bool_t consumed = false;
      if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_RETURN)
        dbus_message_get_args(m, nullptr, DBUS_TYPE_BOOLEAN, &consumed, DBUS_TYPE_INVALID);
      return consumed != 0;
    }
    // Rounded up, because a remainder of 0.4 ms cut down to 0 would end the wait before the
    // deadline; as 1 ms it is still waited for.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !dbus_connection_read_write(c, int(left.count()))) return std::nullopt;
  }
}

}  // namespace

AtspiBridge::KeyChannel* AtspiBridge::key_channel() {
  std::shared_ptr<dbus::Connection> conn;
  {
    std::lock_guard lock(shared_->mutex);
    // Copied under the lock. The bus thread may end the stay at any moment, and the copy keeps the
    // connection usable for the key in hand.
    conn = shared_->keys;
  }
  if (!conn) return nullptr;
  if (!keys_) keys_ = std::make_unique<KeyChannel>();
  if (keys_->conn != conn) *keys_ = {std::move(conn), false};  // a new stay: a new registry to hear from
  return keys_.get();
}

// Sends the key to the registry and holds the window thread until the verdict or the end of the
// wait. Every failure gives false, so the window handles the key itself and a broken bus cannot
// swallow input.
bool AtspiBridge::key_consumed(const KeyNotice& key) {
  KeyChannel* channel = key_channel();
  if (!channel) return false;
  DBusConnection* c = channel->conn->c;
  // An answer that came late, after its own key was given up, ends the silence, and this key is
  // waited for again.
  if (take_answers(c)) channel->silent = false;
  // Taken before sending, so the time spent on writing the notice counts towards the wait.
  const auto t0 = std::chrono::steady_clock::now();
  const dbus_uint32_t serial = send_notice(c, key);
  if (serial == 0) return false;
  shared_->keys_sent.fetch_add(1, std::memory_order_relaxed);
  // The notice has been sent but is not waited for. Say key 1 gets no answer in time: key 2 is
  // sent and passes at once, and if any answer has come by key 3, that one waits again. A dead
  // registry thus costs one wait and not one for each key.
  if (channel->silent) return false;
  const std::optional<bool> consumed = verdict(c, serial, t0 + std::chrono::milliseconds(kKeyNoticeWaitMs));
  if (!consumed) {
    // Counted, and logged the first time: the window goes on with the key,
    // and with the next ones, until the registry is heard from again.
    channel->silent = true;
    if (shared_->keys_unanswered.fetch_add(1, std::memory_order_relaxed) == 0)
      sync::log::warn(kLogTarget, "the accessibility registry did not answer a key notice in time; keys no longer "
                                  "wait for it until it answers again");
    return false;
  }
  // Tested first, so the text is put together only when it will be written.
  if (sync::log::enabled(kLogTarget, sync::log::Level::Debug)) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    sync::log::debug(kLogTarget, sync::fill("key {} {}: {} after {} us", key.text, key.pressed ? "down" : "up",
                                            *consumed ? "consumed" : "passed on", us));
  }
  return *consumed;
}

// For keys whose verdict does not matter: it sends the notice and returns. Answers are still
// collected, so that they do not pile up and a registry that recovers is noticed here as well.
void AtspiBridge::tell_key(const KeyNotice& key) {
  KeyChannel* channel = key_channel();
  if (!channel) return;
  DBusConnection* c = channel->conn->c;
  if (take_answers(c)) channel->silent = false;
  if (send_notice(c, key) != 0) shared_->keys_sent.fetch_add(1, std::memory_order_relaxed);
}

// The counters are independent of each other and order nothing else, so relaxed reads are enough;
// a value may lag a moment behind the thread that counts.
std::uint64_t AtspiBridge::keys_sent() const { return shared_->keys_sent.load(std::memory_order_relaxed); }
std::uint64_t AtspiBridge::keys_unanswered() const {
  return shared_->keys_unanswered.load(std::memory_order_relaxed);
}

std::uint64_t AtspiBridge::events_sent() const { return shared_->sent.load(std::memory_order_relaxed); }
std::uint64_t AtspiBridge::events_dropped() const { return shared_->dropped.load(std::memory_order_relaxed); }

}  // namespace corvina::kit
