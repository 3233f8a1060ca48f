#include "corvina_testing/private_bus.hpp"

#include <dbus/dbus.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace corvina::testing {

bool PrivateBus::start() {
  char path[] = "/tmp/corvina-bus-XXXXXX";
  if (!mkdtemp(path)) return false;
  dir_ = path;
  address_ = "unix:path=" + dir_ + "/bus";
  daemon_ = fork();
  if (daemon_ == 0) {
    execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", ("--address=" + address_).c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 200 && !std::filesystem::exists(dir_ + "/bus"); ++i) usleep(10000);
  return std::filesystem::exists(dir_ + "/bus");
}

void PrivateBus::freeze() {
  if (daemon_ > 0) kill(daemon_, SIGSTOP);
}

PrivateBus::~PrivateBus() {
  if (daemon_ > 0) {
    kill(daemon_, SIGCONT);
    kill(daemon_, SIGTERM);
    waitpid(daemon_, nullptr, 0);
  }
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

namespace {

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

bool FakePortal::start(const std::string& address, Options options) {
  options_ = options;
  thread_ = std::thread([this, address] { serve(address); });
  for (int i = 0; i < 300 && !ready_ && !failed_; ++i) usleep(10000);
  return ready_;
}

void FakePortal::announce(std::uint32_t scheme) {
  pending_ = scheme;
  for (int i = 0; i < 300 && pending_ >= 0; ++i) usleep(10000);
}

FakePortal::~FakePortal() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void FakePortal::serve(std::string address) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &error);
  if (!c || !dbus_bus_register(c, &error) ||
      dbus_bus_request_name(c, "org.freedesktop.portal.Desktop", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
          DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    dbus_error_free(&error);
    failed_ = true;
    if (c) dbus_connection_unref(c);
    return;
  }
  ready_ = true;
  while (!stop_) {
    if (const std::int64_t p = pending_.load(); p >= 0) {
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
          append_scheme(reply, *options_.scheme, one ? 1 : 2);
        }
        dbus_connection_send(c, reply, nullptr);
        dbus_message_unref(reply);
      }
      dbus_message_unref(m);
    }
  }
  dbus_connection_close(c);
  dbus_connection_unref(c);
}

}  // namespace corvina::testing
