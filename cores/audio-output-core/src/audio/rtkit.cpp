/*
 * Raises a thread to real-time priority by asking the RealtimeKit service over D-Bus, and later
 * puts its old scheduling back. A promotion opens its own connection, reads the service's limits,
 * sets the process's CPU-time limit, notes the thread's present scheduling and then sends the
 * request. The handle it returns carries what the release needs, so the client itself remembers
 * nothing about promoted threads. Undoing a promotion is a plain kernel call that needs no bus.
 * Failures come back as text, except that an unreadable limit just leaves the wished value as it
 * is.
 */
#include "audio/rtkit.hpp"

#include <dbus/dbus.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace corvina::audio {

namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kObject = "/org/freedesktop/RealtimeKit1";
// Applies to each call separately: a promotion makes three of them and can block its caller for
// that many timeouts.
constexpr int kCallTimeoutMs = 5000;

// Owns a private connection. libdbus lets only private connections be closed by their user, so a
// shared one must never be stored here.
struct Connection {
  DBusConnection* connection = nullptr;
  ~Connection() {
    if (connection) {
      dbus_connection_close(connection);
      dbus_connection_unref(connection);
    }
  }
};

struct Error {
  DBusError error;
  Error() { dbus_error_init(&error); }
  ~Error() { dbus_error_free(&error); }
  std::string text() const {
    if (!dbus_error_is_set(&error)) return "unknown D-Bus error";
    return std::string(error.name ? error.name : "") + ": " + (error.message ? error.message : "");
  }
};

// A failure after the connection was opened leaves it in the out parameter, whose destructor
// closes it.
std::expected<void, std::string> connect(Connection& out, const std::optional<std::string>& address) {
  Error error;
  if (address) {
    out.connection = dbus_connection_open_private(address->c_str(), &error.error);
    if (!out.connection) return std::unexpected(error.text());
    // A connection opened by address is not yet known to the bus and must register before it can
    // call a service; dbus_bus_get_private below does that itself.
    if (!dbus_bus_register(out.connection, &error.error)) return std::unexpected(error.text());
  } else {
    out.connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error.error);
    if (!out.connection) return std::unexpected(error.text());
  }
  // libdbus ends the process by default when a bus connection drops, which would take the audio
  // program down with the bus.
  dbus_connection_set_exit_on_disconnect(out.connection, false);
  return {};
}

// Takes over the message and drops it whether or not the call succeeds. The reply belongs to the
// caller, who must unref it.
std::expected<DBusMessage*, std::string> call(Connection& connection, DBusMessage* message) {
  Error error;
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection.connection, message, kCallTimeoutMs, &error.error);
  dbus_message_unref(message);
  if (!reply) return std::unexpected(error.text());
  return reply;
}

// Reads an integer property of the service; none when it cannot be read.
std::optional<std::int64_t> read_property(Connection& connection, const char* name) {
  DBusMessage* message = dbus_message_new_method_call(kService, kObject, "org.freedesktop.DBus.Properties", "Get");
  if (!message) return std::nullopt;
  const char* interface = kService;
  dbus_message_append_args(message, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  auto reply = call(connection, message);
  if (!reply) return std::nullopt;
  std::optional<std::int64_t> value;
  DBusMessageIter iter, variant;
  if (dbus_message_iter_init(*reply, &iter) && dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_VARIANT) {
    dbus_message_iter_recurse(&iter, &variant);
    // The value arrives wrapped in a variant, as a 32-bit or a 64-bit integer depending on the
    // property; any other type gives none.
    int type = dbus_message_iter_get_arg_type(&variant);
    if (type == DBUS_TYPE_INT32) {
      dbus_int32_t v;
      dbus_message_iter_get_basic(&variant, &v);
      value = v;
    } else if (type == DBUS_TYPE_INT64) {
      dbus_int64_t v;
      dbus_message_iter_get_basic(&variant, &v);
      value = v;
    }
  }
  dbus_message_unref(*reply);
  return value;
}

}  // namespace

std::expected<ThreadInfo, std::string> current_thread_info() noexcept {
  // The kernel's thread id, not a pthread_t: both the service and the sched_ calls work on this
  // number.
  return ThreadInfo{::getpid(), static_cast<pid_t>(::syscall(SYS_gettid))};
}

RealtimeKitClient::RealtimeKitClient(std::optional<std::string> bus_address) : bus_address_(std::move(bus_address)) {}

std::expected<RealtimeHandle, std::string> RealtimeKitClient::promote(const ThreadInfo& thread, std::uint32_t buffer_frames,
                                                                      std::uint32_t sample_rate) {
  Connection connection;
  if (auto connected = connect(connection, bus_address_); !connected) return std::unexpected(connected.error());

  // The service insists on a CPU-time limit for real-time threads; ask for
  // ten buffers' worth, at least 50 ms, within what it allows.
  const std::int64_t buffer_us = static_cast<std::int64_t>(buffer_frames) * 1'000'000 / std::max<std::uint32_t>(sample_rate, 1);
  std::int64_t limit_us = std::max<std::int64_t>(buffer_us * 10, 50'000);
  if (auto most = read_property(connection, "RTTimeUSecMax"); most && *most > 0) limit_us = std::min(limit_us, *most);
  rlimit limit{static_cast<rlim_t>(limit_us), static_cast<rlim_t>(limit_us)};
  // The limit covers the whole process and has to be in place before the request, since the
  // service checks it before it promotes a thread.
  setrlimit(RLIMIT_RTTIME, &limit);

  std::int32_t priority = kPriority;
  if (auto most = read_property(connection, "MaxRealtimePriority"); most && *most > 0) {
    priority = static_cast<std::int32_t>(std::min<std::int64_t>(priority, *most));
  }

  RealtimeHandle handle;
  handle.thread = thread;
  sched_param previous{};
  // Read before the request, because afterwards the kernel would report the real-time policy and
  // the release would restore that.
  handle.previous_policy = sched_getscheduler(thread.thread);
  if (handle.previous_policy < 0) handle.previous_policy = SCHED_OTHER;
  if (sched_getparam(thread.thread, &previous) == 0) handle.previous_priority = previous.sched_priority;

  DBusMessage* message = dbus_message_new_method_call(kService, kObject, kService, "MakeThreadRealtimeWithPID");
  if (!message) return std::unexpected(std::string("out of memory"));
  dbus_uint64_t process = static_cast<dbus_uint64_t>(thread.process);
  dbus_uint64_t tid = static_cast<dbus_uint64_t>(thread.thread);
  dbus_uint32_t prio = static_cast<dbus_uint32_t>(priority);
  dbus_message_append_args(message, DBUS_TYPE_UINT64, &process, DBUS_TYPE_UINT64, &tid, DBUS_TYPE_UINT32, &prio,
                           DBUS_TYPE_INVALID);
  auto reply = call(connection, message);
  if (!reply) return std::unexpected(reply.error());
  dbus_message_unref(*reply);
  return handle;
}

std::expected<void, std::string> RealtimeKitClient::release(const RealtimeHandle& handle) {
  sched_param param{};
  // The kernel accepts only priority 0 for SCHED_OTHER.
  param.sched_priority = handle.previous_policy == SCHED_OTHER ? 0 : handle.previous_priority;
  if (sched_setscheduler(handle.thread.thread, handle.previous_policy, &param) != 0) {
    return std::unexpected(std::string("could not restore the thread's scheduling"));
  }
  return {};
}

}  // namespace corvina::audio
