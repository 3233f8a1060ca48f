/*
 * Runs a D-Bus daemon of its own in a child process and plays two desktop services on it, so that
 * client code can be exercised away from the machine's buses. The daemon listens on a socket in a
 * fresh folder under /tmp, and must be up before a service starts, as a service connects at once.
 * A service holds one bus name on one private connection, and its own thread calls a round
 * function until the object is destroyed. A round reads for up to 20 ms, then answers the calls
 * that came in. Test and service threads meet in shared flags, counters and, for the last request,
 * a locked record.
 */
#include "corvina_testing/private_bus.hpp"

#include <dbus/dbus.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

namespace corvina::testing {

bool PrivateBus::start() {
  char path[] = "/tmp/corvina-bus-XXXXXX";
  if (!mkdtemp(path)) return false;
  dir_ = path;
  address_ = "unix:path=" + dir_ + "/bus";
  // A failed fork leaves -1 here. The > 0 tests in freeze and the destructor keep it away from
  // kill, where -1 would address every process that may be signalled.
  daemon_ = fork();
  if (daemon_ == 0) {
    execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", ("--address=" + address_).c_str(),
           static_cast<char*>(nullptr));
    // Reached only when the exec failed. _exit skips the exit handlers and buffered output the
    // child inherited from the test process.
    _exit(127);
  }
  // The daemon counts as up once its socket file exists; 200 polls of 10 ms give it about 2 s.
  for (int i = 0; i < 200 && !std::filesystem::exists(dir_ + "/bus"); ++i) usleep(10000);
  return std::filesystem::exists(dir_ + "/bus");
}

void PrivateBus::freeze() {
  // A stopped daemon keeps its sockets open, so clients meet silence, not a disconnect.
  if (daemon_ > 0) kill(daemon_, SIGSTOP);
}

PrivateBus::~PrivateBus() {
  if (daemon_ > 0) {
    // A frozen daemon would not act on SIGTERM until continued, and the waitpid below would block
    // for good.
    kill(daemon_, SIGCONT);
    kill(daemon_, SIGTERM);
    waitpid(daemon_, nullptr, 0);
  }
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

namespace {

// With levels 1 the value goes in as a variant holding a uint32; with 2, as a variant holding a
// variant holding the uint32. Containers are closed innermost first.
void append_scheme(DBusMessage* m, std::uint32_t scheme, int levels) {
  DBusMessageIter it;
  dbus_message_iter_init_append(m, &it);
  DBusMessageIter outer, inner;
  dbus_uint32_t v = scheme;
  dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, levels == 2 ? "v" : "u", &outer);
  if (levels == 2) {
    dbus_message_iter_open_container(&outer, DBUS_TYPE_VARIANT, "u", &inner);
    dbus_message_iter_append_basic(&inner, DBUS_TYPE_UINT32, &v);
    dbus_message_iter_close_container(&outer, &inner);
  } else {
    dbus_message_iter_append_basic(&outer, DBUS_TYPE_UINT32, &v);
  }
  dbus_message_iter_close_container(&it, &outer);
}

}  // namespace

bool BusServiceThread::start(const std::string& address, const char* name,
                             std::function<void(DBusConnection*)> round) {
  // The name is captured as a bare pointer, so it must stay valid until the thread has requested
  // it; the callers here pass string literals.
  thread_ = std::thread([this, address, name, round = std::move(round)] {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* c = dbus_connection_open_private(address.c_str(), &error);
    // With DO_NOT_QUEUE a name that is already owned fails the start at once, where the default
    // would put this connection in line for it.
    if (!c || !dbus_bus_register(c, &error) ||
        dbus_bus_request_name(c, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      dbus_error_free(&error);
      failed_ = true;
      if (c) {
        dbus_connection_close(c);
        dbus_connection_unref(c);
      }
      return;
    }
    // Set only once the name is owned, so a client may call the service as soon as start has
    // returned true.
    ready_ = true;
    while (!stop_) round(c);
    dbus_connection_close(c);
    dbus_connection_unref(c);
  });
  for (int i = 0; i < 500 && !ready_ && !failed_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ready_;
}

BusServiceThread::~BusServiceThread() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

bool FakePortal::start(const std::string& address, Options options) {
  // Stored before the thread exists, so no lock is needed; afterwards only round touches the
  // options.
  options_ = options;
  return service_.start(address, "org.freedesktop.portal.Desktop", [this](DBusConnection* c) { round(c); });
}

// Hands the new value to the service thread and waits up to 3 s for it to be taken. A negative
// pending_ means nothing is waiting, and round resets it only after flushing the signal.
void FakePortal::announce(std::uint32_t scheme) {
  pending_ = scheme;
  for (int i = 0; i < 300 && pending_ >= 0; ++i) usleep(10000);
}

void FakePortal::round(DBusConnection* c) {
  if (const std::int64_t p = pending_.load(); p >= 0) {
    // Reads that follow the signal must give the new value too.
    options_.scheme = std::uint32_t(p);
    DBusMessage* s =
        dbus_message_new_signal("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged");
    const char* ns = "org.freedesktop.appearance";
    const char* key = "color-scheme";
    dbus_message_append_args(s, DBUS_TYPE_STRING, &ns, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID);
    append_scheme(s, std::uint32_t(p), 1);
    dbus_connection_send(c, s, nullptr);
    dbus_connection_flush(c);
    dbus_message_unref(s);
    pending_ = -1;
  }
  dbus_connection_read_write(c, 20);
  while (DBusMessage* m = dbus_connection_pop_message(c)) {
    const bool one = dbus_message_is_method_call(m, "org.freedesktop.portal.Settings", "ReadOne");
    const bool old = dbus_message_is_method_call(m, "org.freedesktop.portal.Settings", "Read");
    if (one || old) {
      ++reads_;
      // A call with other argument types leaves at least one of these empty, and so ends in the
      // NotFound reply.
      const char *ns = "", *key = "";
      dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &ns, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID);
      DBusMessage* reply = nullptr;
      if (one && !options_.read_one) {
        reply = dbus_message_new_error(m, DBUS_ERROR_UNKNOWN_METHOD, "no ReadOne here");
      } else if (!options_.scheme || std::string(ns) != "org.freedesktop.appearance" ||
                 std::string(key) != "color-scheme") {
        reply = dbus_message_new_error(m, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
      } else {
        reply = dbus_message_new_method_return(m);
        // ReadOne returns the value in a single variant, the older Read in a doubly nested one.
        append_scheme(reply, *options_.scheme, one ? 1 : 2);
      }
      dbus_connection_send(c, reply, nullptr);
      dbus_message_unref(reply);
    }
    dbus_message_unref(m);
  }
}

bool RealtimeKitStandIn::start(const std::string& address, Options options) {
  options_ = options;
  return service_.start(address, "org.freedesktop.RealtimeKit1", [this](DBusConnection* c) { round(c); });
}

RealtimeKitStandIn::Ask RealtimeKitStandIn::last_ask() const {
  std::lock_guard lock(last_lock_);
  return last_;
}

void RealtimeKitStandIn::round(DBusConnection* c) {
  dbus_connection_read_write(c, 20);
  while (DBusMessage* m = dbus_connection_pop_message(c)) {
    DBusMessage* reply = nullptr;
    if (hang_) {
      // Taken and never answered.
    } else if (dbus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) {
      const char *interface = "", *name = "";
      dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
      reply = dbus_message_new_method_return(m);
      DBusMessageIter iter, variant;
      dbus_message_iter_init_append(reply, &iter);
      if (std::string(name) == "RTTimeUSecMax") {
        dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "x", &variant);
        dbus_int64_t v = 200000;
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT64, &v);
      } else {
        dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "i", &variant);
        // Any property other than the two named ones gets -15; the interface argument plays no
        // part in the choice.
        dbus_int32_t v = std::string(name) == "MaxRealtimePriority" ? kHighestPriority : -15;
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &v);
      }
      dbus_message_iter_close_container(&iter, &variant);
    } else if (dbus_message_is_method_call(m, "org.freedesktop.RealtimeKit1", "MakeThreadRealtimeWithPID") ||
               dbus_message_is_method_call(m, "org.freedesktop.RealtimeKit1", "MakeThreadRealtime")) {
      // The WithPID form carries the process id ahead of the thread id; without it, process stays
      // 0 in the record.
      const bool with_pid = dbus_message_is_method_call(m, "org.freedesktop.RealtimeKit1", "MakeThreadRealtimeWithPID");
      dbus_uint64_t process = 0, thread = 0;
      dbus_uint32_t priority = 0;
      const bool read = with_pid ? dbus_message_get_args(m, nullptr, DBUS_TYPE_UINT64, &process, DBUS_TYPE_UINT64,
                                                         &thread, DBUS_TYPE_UINT32, &priority, DBUS_TYPE_INVALID)
                                 : dbus_message_get_args(m, nullptr, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32,
                                                         &priority, DBUS_TYPE_INVALID);
      sched_param param{};
      param.sched_priority = static_cast<int>(std::min<dbus_uint32_t>(priority, kHighestPriority));
      if (read && priority != 0) {
        std::lock_guard lock(last_lock_);
        // Keeps the priority as asked for, not the capped one, and before the outcome is known, so
        // denied requests count as asks too.
        last_ = {process, thread, priority};
        ++asks_;
      }
      if (!read || priority == 0) {
        reply = dbus_message_new_error(m, DBUS_ERROR_INVALID_ARGS, "a thread and a priority above 0");
      } else if (!options_.act) {
        reply = dbus_message_new_method_return(m);
      } else if (sched_setscheduler(static_cast<pid_t>(thread), SCHED_RR | SCHED_RESET_ON_FORK, &param) != 0) {
        ++denied_;
        reply = dbus_message_new_error(m, DBUS_ERROR_ACCESS_DENIED, std::strerror(errno));
      } else {
        ++raised_;
        reply = dbus_message_new_method_return(m);
      }
    }
    if (reply) {
      dbus_connection_send(c, reply, nullptr);
      dbus_message_unref(reply);
    }
    dbus_message_unref(m);
  }
}

}  // namespace corvina::testing
