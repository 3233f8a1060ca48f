/*
 * Gets a thread real-time scheduling from RealtimeKit over D-Bus, and takes it back when the
 * real-time CPU limit is reached. promote opens a bus connection of its own, reads what the
 * service allows, sets the limit, notes the thread's present scheduling, claims a guard slot and
 * then asks for the priority; the connection closes when it returns. release needs only the handle
 * to clear the slot and restore the scheduling. The SIGXCPU handler shares guard_slots with them:
 * it lowers the threads it finds there and leaves a mark that withdrawn reads. Replies are awaited
 * in call, which can be cancelled.
 */
#include "audio_output/rtkit.hpp"

#include <dbus/dbus.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace corvina::audio {

namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kObject = "/org/freedesktop/RealtimeKit1";
constexpr const char* kSystemBus = "unix:path=/var/run/dbus/system_bus_socket";
// Bounds how late a cancellation or the deadline is noticed while a reply is awaited.
constexpr int kRoundMs = 10;

// Promoted threads, for the SIGXCPU handler: one lock-free word per thread,
// the thread id shifted left by one and the withdrawn mark in bit 0; claimed
// with a compare-and-exchange from 0 and cleared at release.
std::array<std::atomic<std::uint64_t>, 8> guard_slots;
// The signal handler uses these words; an atomic built on a lock could deadlock there if the
// signal hit the lock's holder.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// Thread 1234 gives 2468, and 2469 once withdrawn; shifting either right by one gives 1234 again.
// A claimed word is never 0, as thread ids are positive.
std::uint64_t guard_word(pid_t thread) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(thread)) << 1; }

// Signal handler: only atomics and a system call.
void on_cpu_limit(int) {
  // The handler is not told which thread used up its time, so it lowers every thread that holds a
  // slot.
  for (auto& slot : guard_slots) {
    std::uint64_t word = slot.load(std::memory_order_acquire);
    const auto thread = static_cast<pid_t>(word >> 1);
    // An empty slot must be skipped: to the scheduler call, thread 0 means the calling thread.
    if (thread <= 0) continue;
    sched_param ordinary{};
    ::syscall(SYS_sched_setscheduler, thread, SCHED_OTHER, &ordinary);
    // Marks the slot only if it still holds the word read above. If release has cleared it in the
    // meantime, or another thread has claimed it, the exchange fails and the new content stays.
    slot.compare_exchange_strong(word, word | 1, std::memory_order_acq_rel);
  }
}

void install_cpu_limit_handler() {
  // A signal handler belongs to the whole process, so one installation serves all promotions.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action{};
    action.sa_handler = &on_cpu_limit;
    sigemptyset(&action.sa_mask);
    // System calls that the signal interrupts are resumed where the kernel allows it, instead of
    // failing with EINTR in unrelated code.
    action.sa_flags = SA_RESTART;
    sigaction(SIGXCPU, &action, nullptr);
  });
}

// Returns -1 when all eight slots are taken; clear_guard_slot ignores that value and withdrawn
// answers false for it.
int claim_guard_slot(pid_t thread) {
  for (std::size_t i = 0; i < guard_slots.size(); ++i) {
    // Reset in each round, because a failed exchange overwrites it with the slot's content.
    std::uint64_t free = 0;
    if (guard_slots[i].compare_exchange_strong(free, guard_word(thread), std::memory_order_acq_rel)) return static_cast<int>(i);
  }
  return -1;
}

void clear_guard_slot(int slot) {
  if (slot >= 0) guard_slots[static_cast<std::size_t>(slot)].store(0, std::memory_order_release);
}

// Owns a private connection, which libdbus requires to be closed before its last reference is
// dropped.
struct Connection {
  DBusConnection* connection = nullptr;
  ~Connection() {
    if (connection) {
      dbus_connection_close(connection);
      dbus_connection_unref(connection);
    }
  }
};

// Pairs the init and free that libdbus asks for, so early returns release the error's strings.
struct Error {
  DBusError error;
  Error() { dbus_error_init(&error); }
  ~Error() { dbus_error_free(&error); }
  std::string text() const {
    if (!dbus_error_is_set(&error)) return "unknown D-Bus error";
    return std::string(error.name ? error.name : "") + ": " + (error.message ? error.message : "");
  }
};

// Holds one reference to a received message and drops it at the end of the scope.
struct Message {
  DBusMessage* message = nullptr;
  ~Message() {
    if (message) dbus_message_unref(message);
  }
};

// Sends `message` (taking it) and waits for its reply in rounds of 10 ms,
// asking `cancelled` between them, for at most the call time-out.
std::expected<DBusMessage*, std::string> call(DBusConnection* connection, DBusMessage* message,
                                              const CancelCheck& cancelled) {
  dbus_uint32_t serial = 0;
  const bool sent = dbus_connection_send(connection, message, &serial);
  // Sending takes a reference of its own, so ours is dropped whether or not the send worked;
  // callers must not touch `message` afterwards.
  dbus_message_unref(message);
  if (!sent) return std::unexpected(std::string("out of memory"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(RealtimeKitClient::kCallTimeoutMs);
  for (;;) {
    // Messages already read are emptied out before the checks below, so a reply that has arrived
    // wins over a cancellation or the deadline. Replies are matched by the serial of the request.
    while (DBusMessage* in = dbus_connection_pop_message(connection)) {
      const int type = dbus_message_get_type(in);
      if ((type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) &&
          dbus_message_get_reply_serial(in) == serial) {
        // The reference passes to the caller, who has to unref it.
        if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN) return in;
        Error error;
        dbus_set_error_from_message(&error.error, in);
        dbus_message_unref(in);
        return std::unexpected(error.text());
      }
      dbus_message_unref(in);  // a signal or a late reply of another call
    }
    if (cancelled && cancelled()) return std::unexpected(std::string("cancelled"));
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(std::string("org.freedesktop.DBus.Error.NoReply: no reply within 5000 ms"));
    }
    // Writes out the queued request and reads what has come in, for up to one round. It does not
    // dispatch, so the messages wait for the pop above. False means that the connection is closed.
    if (!dbus_connection_read_write(connection, kRoundMs)) {
      return std::unexpected(std::string("org.freedesktop.DBus.Error.Disconnected: the bus connection was closed"));
    }
  }
}

// Opens the bus and says Hello without blocking; the bus refuses every other
// message before it.
std::expected<void, std::string> connect(Connection& out, const std::optional<std::string>& address,
                                         const CancelCheck& cancelled) {
  std::string where;
  if (address) {
    where = *address;
  } else {
    // An address given by the caller goes first, then this variable if set and not empty, then the
    // usual socket path.
    const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    where = env && *env ? env : kSystemBus;
  }
  Error error;
  out.connection = dbus_connection_open_private(where.c_str(), &error.error);
  if (!out.connection) return std::unexpected(error.text());
  // Otherwise libdbus may end the whole process when the bus goes away; here the loss comes back
  // as an error from call.
  dbus_connection_set_exit_on_disconnect(out.connection, false);
  // Sent through call rather than by libdbus's own registration, which would block without asking
  // `cancelled`.
  DBusMessage* hello = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello");
  if (!hello) return std::unexpected(std::string("out of memory"));
  auto reply = call(out.connection, hello, cancelled);
  if (!reply) return std::unexpected(reply.error());
  // Must live to the end of the function, as `name` points into this message.
  Message owned{*reply};
  const char* name = nullptr;
  // Since libdbus did not do the registration itself, it has to be told the unique name.
  if (!dbus_message_get_args(owned.message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) || !name ||
      !dbus_bus_set_unique_name(out.connection, name)) {
    return std::unexpected(std::string("the bus gave no unique name"));
  }
  return {};
}

// Reads an integer property of the service; none when it cannot be read.
// A cancellation is an error, so that the caller stops at once.
std::expected<std::optional<std::int64_t>, std::string> read_property(DBusConnection* connection, const char* name,
                                                                      const CancelCheck& cancelled) {
  DBusMessage* message = dbus_message_new_method_call(kService, kObject, "org.freedesktop.DBus.Properties", "Get");
  if (!message) return std::optional<std::int64_t>{};
  const char* interface = kService;
  dbus_message_append_args(message, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  auto reply = call(connection, message, cancelled);
  if (!reply) {
    // call returns plain text for every failure, so the check is asked again to tell a
    // cancellation from a service that did not answer. The latter gives none, and promote goes on
    // without that bound.
    if (cancelled && cancelled()) return std::unexpected(std::string("cancelled"));
    return std::optional<std::int64_t>{};
  }
  Message owned{*reply};
  std::optional<std::int64_t> value;
  DBusMessageIter iter, variant;
  // Get wraps the value in a variant, which has to be entered first. Both integer widths are
  // widened to 64 bits; another type leaves the value empty.
  if (dbus_message_iter_init(owned.message, &iter) && dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_VARIANT) {
    dbus_message_iter_recurse(&iter, &variant);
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
  return value;
}

}  // namespace

// Describes the calling thread, so it must run on the thread to be promoted. The kernel's thread
// id is what the scheduler calls and the service understand, not a pthread_t.
std::expected<ThreadInfo, std::string> current_thread_info() noexcept {
  return ThreadInfo{::getpid(), static_cast<pid_t>(::syscall(SYS_gettid))};
}

// 512 frames at 48000 Hz last 10666 us, so hard is 106660 and soft 53330. 128 frames last 2666 us;
// ten of them fall short of the minimum, which gives 50000 and 25000. The product is formed in 64
// bits, as 8192 frames times 1000000 would already overflow 32.
CpuLimits realtime_cpu_limits(std::uint32_t buffer_frames, std::uint32_t sample_rate,
                              std::optional<std::int64_t> service_max) {
  // Ten buffers' worth, at least 50 ms, within what the service allows; the
  // soft limit at half of it leaves the handler time to act.
  const std::uint64_t buffer_us = static_cast<std::uint64_t>(buffer_frames) * 1'000'000 / std::max<std::uint32_t>(sample_rate, 1);
  std::uint64_t hard = std::max<std::uint64_t>(buffer_us * 10, 50'000);
  // A missing, zero or negative maximum counts as no bound.
  if (service_max && *service_max > 0) hard = std::min(hard, static_cast<std::uint64_t>(*service_max));
  // Keeps the soft limit, half of this, at 1 or more.
  hard = std::max<std::uint64_t>(hard, 2);
  return {hard / 2, hard};
}

RealtimeKitClient::RealtimeKitClient(std::optional<std::string> bus_address) : bus_address_(std::move(bus_address)) {}

std::expected<RealtimeHandle, std::string> RealtimeKitClient::promote(const ThreadInfo& thread, std::uint32_t buffer_frames,
                                                                      std::uint32_t sample_rate, const CancelCheck& cancelled) {
  Connection connection;
  if (auto connected = connect(connection, bus_address_, cancelled); !connected) return std::unexpected(connected.error());

  // The service insists on a CPU-time limit for real-time threads.
  auto most = read_property(connection.connection, "RTTimeUSecMax", cancelled);
  // An error here is a cancellation; a property that could not be read arrives as an empty value.
  if (!most) return std::unexpected(most.error());
  const CpuLimits limits = realtime_cpu_limits(buffer_frames, sample_rate, *most);
  // Comes before the limit is set: the default action of SIGXCPU ends the process.
  install_cpu_limit_handler();
  rlimit limit{static_cast<rlim_t>(limits.soft), static_cast<rlim_t>(limits.hard)};
  setrlimit(RLIMIT_RTTIME, &limit);

  std::int32_t priority = kPriority;
  auto highest = read_property(connection.connection, "MaxRealtimePriority", cancelled);
  if (!highest) return std::unexpected(highest.error());
  // The service's maximum can only lower the priority; without a usable one kPriority stands.
  if (*highest && **highest > 0) priority = static_cast<std::int32_t>(std::min<std::int64_t>(priority, **highest));

  RealtimeHandle handle;
  handle.thread = thread;
  sched_param previous{};
  // Read before the request, because afterwards the thread would show its real-time policy and
  // release would restore that. If it cannot be read, ordinary scheduling is assumed.
  handle.previous_policy = sched_getscheduler(thread.thread);
  if (handle.previous_policy < 0) handle.previous_policy = SCHED_OTHER;
  if (sched_getparam(thread.thread, &previous) == 0) handle.previous_priority = previous.sched_priority;

  DBusMessage* message = dbus_message_new_method_call(kService, kObject, kService, "MakeThreadRealtimeWithPID");
  if (!message) return std::unexpected(std::string("out of memory"));
  // libdbus reads the arguments through their addresses, so each needs a variable of exactly the
  // D-Bus type.
  dbus_uint64_t process = static_cast<dbus_uint64_t>(thread.process);
  dbus_uint64_t tid = static_cast<dbus_uint64_t>(thread.thread);
  dbus_uint32_t prio = static_cast<dbus_uint32_t>(priority);
  dbus_message_append_args(message, DBUS_TYPE_UINT64, &process, DBUS_TYPE_UINT64, &tid, DBUS_TYPE_UINT32, &prio,
                           DBUS_TYPE_INVALID);
  // Claimed before the call: the service may raise the thread before its
  // reply arrives, and the CPU limit must find it from then on.
  handle.guard_slot = claim_guard_slot(thread.thread);
  auto reply = call(connection.connection, message, cancelled);
  if (!reply) {
    // No handle reaches the caller on this path, so nobody else could free the slot.
    clear_guard_slot(handle.guard_slot);
    return std::unexpected(reply.error());
  }
  dbus_message_unref(*reply);
  return handle;
}

std::expected<void, std::string> RealtimeKitClient::release(const RealtimeHandle& handle) {
  // Cleared first, so that a SIGXCPU arriving from here on passes over this thread.
  clear_guard_slot(handle.guard_slot);
  sched_param param{};
  // SCHED_OTHER accepts no priority but 0.
  param.sched_priority = handle.previous_policy == SCHED_OTHER ? 0 : handle.previous_priority;
  if (sched_setscheduler(handle.thread.thread, handle.previous_policy, &param) != 0) {
    return std::unexpected(std::string("could not restore the thread's scheduling"));
  }
  return {};
}

bool RealtimeKitClient::withdrawn(const RealtimeHandle& handle) noexcept {
  if (handle.guard_slot < 0) return false;
  const std::uint64_t word = guard_slots[static_cast<std::size_t>(handle.guard_slot)].load(std::memory_order_acquire);
  // Compares the whole word, thread id included: a slot that was released, or claimed since by
  // another thread, does not count as withdrawn.
  return word == (guard_word(handle.thread.thread) | 1);
}

}  // namespace corvina::audio
