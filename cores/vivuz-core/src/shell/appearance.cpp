/*
 * Asks the desktop portal over the session bus for its colour-scheme setting and follows later
 * changes on a background thread. start() launches that thread, which connects, subscribes to the
 * change signal, reads the current value once and then polls for signals until told to stop. The
 * result is kept in an atomic flag on the object, while the stop flag and the "first answer is in"
 * state live in a block that object and thread co-own. Every way the first attempt can end marks
 * it answered, failures included, so wait_first() need not sit out its timeout when there is no
 * bus.
 */
#include "shell/appearance.hpp"


#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "accessibility/dbus_session.hpp"
#include "sync/log.hpp"

namespace corvina::kit {

namespace {

using dbus::Connection;
using dbus::Error;
using dbus::session_address;

constexpr std::string_view kLogTarget = "corvina::kit::appearance";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kObject = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
// Applies to each call, so a portal that is slow to refuse ReadOne can hold up the first answer
// for close to two of these.
constexpr int kCallTimeoutMs = 1000;

// The uint32 inside one or two variant levels (Read wraps the value once more).
std::optional<std::uint32_t> scheme_in(DBusMessageIter* it) {
  // Three passes accept the number bare or under one or two variants: variant(variant(1)) is
  // opened on passes 0 and 1 and read as 1 on pass 2. The caller's iterator moves inward along the
  // way.
  for (int depth = 0; depth < 3; ++depth) {
    const int type = dbus_message_iter_get_arg_type(it);
    if (type == DBUS_TYPE_UINT32) {
      dbus_uint32_t v = 0;
      dbus_message_iter_get_basic(it, &v);
      return std::uint32_t(v);
    }
    if (type != DBUS_TYPE_VARIANT) return std::nullopt;
    DBusMessageIter inner;
    dbus_message_iter_recurse(it, &inner);
    *it = inner;
  }
  return std::nullopt;
}

// ReadOne, or the older Read where the portal lacks it. None: no answer.
std::optional<std::uint32_t> read_scheme(DBusConnection* c) {
  for (const char* method : {"ReadOne", "Read"}) {
    DBusMessage* m = dbus_message_new_method_call(kPortal, kObject, kSettings, method);
    if (!m) return std::nullopt;
    const char* ns = kNamespace;
    const char* key = kKey;
    dbus_message_append_args(m, DBUS_TYPE_STRING, &ns, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID);
    Error error;
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, m, kCallTimeoutMs, &error.error);
    dbus_message_unref(m);
    if (!reply) {
      // Only an unknown method leads on to the older name; a timeout or a missing portal would
      // fail the same way again.
      if (error.is(DBUS_ERROR_UNKNOWN_METHOD)) continue;
      sync::log::info(kLogTarget, "no colour-scheme preference from the desktop portal: " + error.text());
      return std::nullopt;
    }
    DBusMessageIter it;
    std::optional<std::uint32_t> v;
    if (dbus_message_iter_init(reply, &it)) v = scheme_in(&it);
    dbus_message_unref(reply);
    return v;
  }
  return std::nullopt;
}

// The new value when the message is the portal announcing our key.
std::optional<std::uint32_t> changed_scheme(DBusMessage* m) {
  if (!dbus_message_is_signal(m, kSettings, "SettingChanged")) return std::nullopt;
  DBusMessageIter it;
  if (!dbus_message_iter_init(m, &it)) return std::nullopt;
  const char* parts[2] = {nullptr, nullptr};
  // The strings point into the message, so they are valid only until the caller unrefs it. A
  // signal with no third argument is dropped here, when stepping past the key fails.
  for (auto& p : parts) {
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return std::nullopt;
    dbus_message_iter_get_basic(&it, &p);
    if (!dbus_message_iter_next(&it)) return std::nullopt;
  }
  if (std::string_view(parts[0]) != kNamespace || std::string_view(parts[1]) != kKey) return std::nullopt;
  return scheme_in(&it);
}

}  // namespace

struct DesktopAppearance::Shared {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable cv;
  bool answered = false;
  // The flag is set under the mutex so a waiter cannot check it, miss the notify and then sleep
  // on.
  void answer() {
    {
      std::lock_guard lock(mutex);
      answered = true;
    }
    cv.notify_all();
  }
};

std::unique_ptr<DesktopAppearance> DesktopAppearance::start(std::optional<std::string> address,
                                                            std::function<void()> changed) {
  std::unique_ptr<DesktopAppearance> self(new DesktopAppearance());
  self->shared_ = std::make_shared<Shared>();
  if (!address) address = session_address();
  if (!address) {
    self->shared_->answer();
    return self;
  }
  auto shared = self->shared_;
  std::atomic<bool>* dark = &self->dark_;  // the thread is joined before *self goes
  auto spawned = sync::NamedThread::spawn("kit-appearance", [shared, dark, address = *address, changed] {
    Connection conn;
    if (std::string why; !dbus::open_bus(conn, address, why)) {
      sync::log::info(kLogTarget, "no session bus for the desktop's colour scheme: " + why);
      shared->answer();
      return;
    }
    // Watch first, so a change between the read and the watch is not lost.
    const std::string rule = std::string("type='signal',interface='") + kSettings +
                             "',member='SettingChanged',arg0='" + kNamespace + "',arg1='" + kKey + "'";
    // With a null error argument libdbus queues the request without waiting for a reply. A signal
    // that arrives during the blocking read below stays queued for the loop.
    dbus_bus_add_match(conn.c, rule.c_str(), nullptr);
    dark->store(dark_for_color_scheme(read_scheme(conn.c)), std::memory_order_relaxed);
    // Comes after the store, so whoever wait_first() releases sees the value just read.
    shared->answer();
    while (!shared->stop.load(std::memory_order_relaxed)) {
      // The 100 ms limit bounds how long a stop request goes unnoticed while the bus is quiet.
      if (!dbus_connection_read_write(conn.c, 100)) return;  // the bus went away: the last answer stays
      while (DBusMessage* m = dbus_connection_pop_message(conn.c)) {
        if (const auto v = changed_scheme(m)) {
          dark->store(dark_for_color_scheme(v), std::memory_order_relaxed);
          // Runs on the watcher thread, after the new value is stored, and not for the first read.
          if (changed) changed();
        }
        dbus_message_unref(m);
      }
    }
  });
  if (spawned) {
    self->thread_ = std::move(*spawned);
  } else {
    sync::log::warn(kLogTarget, "cannot watch the desktop's colour scheme: " + spawned.error());
    self->shared_->answer();
  }
  return self;
}

DesktopAppearance::~DesktopAppearance() {
  // Stop must be set before the join, or the thread would keep polling and the join would not
  // return.
  if (shared_) shared_->stop = true;
  if (thread_.joinable()) thread_.join();
}

bool DesktopAppearance::wait_first(double seconds) {
  std::unique_lock lock(shared_->mutex);
  // False means the time ran out first; true means an attempt finished, not that the portal gave a
  // preference.
  return shared_->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return shared_->answered; });
}

}  // namespace corvina::kit
