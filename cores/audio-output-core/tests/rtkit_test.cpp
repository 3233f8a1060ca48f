#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "audio/rtkit.hpp"
#include "corvina_testing/private_bus.hpp"

using namespace corvina::audio;

namespace {

// A private bus with a small stand-in for the RealtimeKit service that
// records the promotion request it is sent.
class FakeRealtimeKit {
 public:
  std::string address;
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};
  std::atomic<std::uint64_t> process{0}, thread{0};
  std::atomic<std::uint32_t> priority{0};
  std::atomic<int> calls{0};

  bool start() {
    if (!bus_.start()) return false;
    address = bus_.address();
    service_ = std::thread([this] { serve(); });
    for (int i = 0; i < 200 && !ready; ++i) usleep(10000);
    return ready;
  }

  ~FakeRealtimeKit() {
    stop = true;
    if (service_.joinable()) service_.join();
  }

 private:
  void serve() {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
    if (!connection || !dbus_bus_register(connection, &error)) return;
    dbus_bus_request_name(connection, "org.freedesktop.RealtimeKit1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
    ready = true;
    while (!stop) {
      dbus_connection_read_write(connection, 20);
      while (DBusMessage* message = dbus_connection_pop_message(connection)) {
        if (dbus_message_is_method_call(message, "org.freedesktop.DBus.Properties", "Get")) {
          const char *interface = nullptr, *name = nullptr;
          dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
          DBusMessage* reply = dbus_message_new_method_return(message);
          DBusMessageIter iter, variant;
          dbus_message_iter_init_append(reply, &iter);
          if (std::string(name) == "RTTimeUSecMax") {
            dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "x", &variant);
            dbus_int64_t v = 200000;
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT64, &v);
          } else {
            dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "i", &variant);
            dbus_int32_t v = 20;
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &v);
          }
          dbus_message_iter_close_container(&iter, &variant);
          dbus_connection_send(connection, reply, nullptr);
          dbus_message_unref(reply);
        } else if (dbus_message_is_method_call(message, "org.freedesktop.RealtimeKit1", "MakeThreadRealtimeWithPID")) {
          dbus_uint64_t p = 0, t = 0;
          dbus_uint32_t prio = 0;
          dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT64, &p, DBUS_TYPE_UINT64, &t, DBUS_TYPE_UINT32, &prio,
                                DBUS_TYPE_INVALID);
          process = p, thread = t, priority = prio;
          ++calls;
          DBusMessage* reply = dbus_message_new_method_return(message);
          dbus_connection_send(connection, reply, nullptr);
          dbus_message_unref(reply);
        }
        dbus_message_unref(message);
      }
    }
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
  }

  corvina::testing::PrivateBus bus_;
  std::thread service_;
};

}  // namespace

TEST(RealtimeKitClient, AsksTheServiceToPromoteTheThread) {
  FakeRealtimeKit service;
  if (!service.start()) GTEST_SKIP() << "no dbus-daemon to run a private bus";
  RealtimeKitClient client(service.address);
  auto info = current_thread_info();
  ASSERT_TRUE(info);
  auto handle = client.promote(*info, 256, 48000);
  ASSERT_TRUE(handle.has_value()) << handle.error();
  EXPECT_EQ(service.calls.load(), 1);
  EXPECT_EQ(service.process.load(), static_cast<std::uint64_t>(getpid()));
  EXPECT_EQ(service.thread.load(), static_cast<std::uint64_t>(info->thread));
  EXPECT_EQ(service.priority.load(), static_cast<std::uint32_t>(RealtimeKitClient::kPriority));
  // The fake service changed nothing, so restoring ordinary scheduling works.
  EXPECT_TRUE(client.release(*handle).has_value());
}

TEST(RealtimeKitClient, NoBusIsAnError) {
  RealtimeKitClient client(std::string("unix:path=/nonexistent/corvina-bus"));
  auto handle = client.promote(*current_thread_info(), 256, 48000);
  ASSERT_FALSE(handle.has_value());
  EXPECT_FALSE(handle.error().empty());
}
