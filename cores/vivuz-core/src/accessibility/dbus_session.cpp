/*
 * Finds the session bus and connects to it: the address from session_address goes to open_bus,
 * which leaves the connection in the caller's Connection.
 */
#include "accessibility/dbus_session.hpp"

#include <cstdlib>
#include <filesystem>

namespace corvina::kit::dbus {

std::optional<std::string> session_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    std::error_code ec;
    const std::filesystem::path bus = std::filesystem::path(run) / "bus";
    // Passing ec makes a missing path count as no socket instead of throwing.
    if (std::filesystem::is_socket(bus, ec)) return "unix:path=" + bus.string();
  }
  return std::nullopt;
}

bool open_bus(Connection& conn, const std::string& address, std::string& error_text) {
  Error error;
  conn.c = dbus_connection_open_private(address.c_str(), &error.error);
  // When registration fails, conn.c stays set and the Connection's destructor still closes it.
  if (!conn.c || !dbus_bus_register(conn.c, &error.error)) {
    error_text = error.text();
    return false;
  }
  dbus_connection_set_exit_on_disconnect(conn.c, false);
  return true;
}

}  // namespace corvina::kit::dbus
