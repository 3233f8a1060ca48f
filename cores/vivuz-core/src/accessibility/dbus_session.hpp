#pragma once
// Small owners over libdbus shared by the kit's desktop clients.
#include <dbus/dbus.h>

#include <optional>
#include <string>

namespace corvina::kit::dbus {

struct Error {
  DBusError error;
  Error() { dbus_error_init(&error); }
  ~Error() { dbus_error_free(&error); }
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  bool is(const char* name) const { return dbus_error_has_name(&error, name); }
  std::string text() const {
    return std::string(error.name ? error.name : "D-Bus error") + ": " + (error.message ? error.message : "");
  }
};

// A private connection, closed and released with its owner.
struct Connection {
  DBusConnection* c = nullptr;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (c) {
      dbus_connection_close(c);
      dbus_connection_unref(c);
    }
  }
};

struct Message {
  DBusMessage* m = nullptr;
  explicit Message(DBusMessage* msg = nullptr) : m(msg) {}
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message() {
    if (m) dbus_message_unref(m);
  }
};

// The session bus from DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus
// when that is a socket; never an autolaunched one.
std::optional<std::string> session_address();

// Opens and registers a private connection that does not end the process
// when the bus goes away; the error text when it cannot.
bool open_bus(Connection& conn, const std::string& address, std::string& error_text);

}  // namespace corvina::kit::dbus
