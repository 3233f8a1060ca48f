#pragma once
// Shared counters of a streamed bank's streams: written by the voices (audio
// thread) and the streaming workers, read by status and diagnostics on any
// thread. Counters only grow, by relaxed atomic adds that saturate; readers
// get no ordering beyond each value itself.
#include <atomic>
#include <cstdint>
#include <string_view>

namespace corvina::synth {

// Why a stream failed. The byte values are stored and reported.
enum class StreamDecodeError : std::uint8_t {
  None = 0,
  Open = 1,              // the sample file could not be opened
  Probe = 2,             // no container, or no default track
  Decode = 3,            // decoder creation, a packet decode, or a frame count overflow
  MetadataMismatch = 4,  // rate or channels differ from the declared ones, or no such asset
  Packet = 5,            // reading a packet failed
  Truncated = 6,         // the file ended before its declared frame count
};
inline constexpr int kStreamDecodeErrorCount = 7;

// "None", "Open", "Probe", "Decode", "MetadataMismatch", "Packet", "Truncated".
std::string_view stream_decode_error_text(StreamDecodeError kind) noexcept;

class PianoStreamStats {
 public:
  // Any thread; wait-free.
  std::uint64_t underrun_frames() const noexcept { return underrun_frames_.load(std::memory_order_relaxed); }
  std::uint64_t dropped_starts() const noexcept { return dropped_starts_.load(std::memory_order_relaxed); }
  std::uint64_t dropped_cancels() const noexcept { return dropped_cancels_.load(std::memory_order_relaxed); }
  std::uint64_t decode_errors() const noexcept { return decode_errors_.load(std::memory_order_relaxed); }
  std::uint64_t stale_frames() const noexcept { return stale_frames_.load(std::memory_order_relaxed); }
  std::uint64_t worker_decode_packets() const noexcept { return worker_decode_packets_.load(std::memory_order_relaxed); }
  std::uint64_t non_worker_decode_attempts() const noexcept {
    return non_worker_decode_attempts_.load(std::memory_order_relaxed);
  }
  // Slots holding an open decoder after the last worker pass; 0 once every
  // worker of the bank has ended. Summed over the bank's live runtimes.
  std::uint32_t open_streams() const noexcept { return open_streams_.load(std::memory_order_relaxed); }
  std::uint32_t status_word() const noexcept { return open_streams(); }
  // The stored kind, or None for a stored value of 7 or more.
  StreamDecodeError last_decode_error() const noexcept {
    std::uint8_t v = last_decode_error_.load(std::memory_order_relaxed);
    return v < kStreamDecodeErrorCount ? static_cast<StreamDecodeError>(v) : StreamDecodeError::None;
  }
  // Bytes of tail and command rings that live streaming runtimes of the bank
  // have allocated (each streamed instrument has its own runtime).
  std::uint64_t allocated_ring_bytes() const noexcept { return ring_bytes_.load(std::memory_order_relaxed); }

  // Writers: any thread; wait-free.
  void add_underrun_frames(std::uint64_t n) noexcept { saturating_add(underrun_frames_, n); }
  void add_dropped_start() noexcept { saturating_add(dropped_starts_, 1); }
  void add_dropped_cancel() noexcept { saturating_add(dropped_cancels_, 1); }
  void add_stale_frames(std::uint64_t n) noexcept { saturating_add(stale_frames_, n); }
  void add_decode_packet(bool on_worker) noexcept {
    saturating_add(on_worker ? worker_decode_packets_ : non_worker_decode_attempts_, 1);
  }
  void record_decode_error(StreamDecodeError kind) noexcept {
    saturating_add(decode_errors_, 1);
    last_decode_error_.store(static_cast<std::uint8_t>(kind), std::memory_order_relaxed);
  }
  // A runtime's contribution to open_streams moves from `before` to `after`.
  void move_open_streams(std::uint32_t before, std::uint32_t after) noexcept {
    if (after >= before) {
      open_streams_.fetch_add(after - before, std::memory_order_relaxed);
    } else {
      open_streams_.fetch_sub(before - after, std::memory_order_relaxed);
    }
  }
  void add_ring_bytes(std::uint64_t n) noexcept { ring_bytes_.fetch_add(n, std::memory_order_relaxed); }
  void remove_ring_bytes(std::uint64_t n) noexcept { ring_bytes_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  static void saturating_add(std::atomic<std::uint64_t>& counter, std::uint64_t n) noexcept {
    std::uint64_t old = counter.load(std::memory_order_relaxed);
    std::uint64_t next;
    do {
      next = old > UINT64_MAX - n ? UINT64_MAX : old + n;
    } while (!counter.compare_exchange_weak(old, next, std::memory_order_relaxed));
  }

  std::atomic<std::uint64_t> underrun_frames_{0};
  std::atomic<std::uint64_t> dropped_starts_{0};
  std::atomic<std::uint64_t> dropped_cancels_{0};
  std::atomic<std::uint64_t> decode_errors_{0};
  std::atomic<std::uint64_t> stale_frames_{0};
  std::atomic<std::uint64_t> worker_decode_packets_{0};
  std::atomic<std::uint64_t> non_worker_decode_attempts_{0};
  std::atomic<std::uint32_t> open_streams_{0};
  std::atomic<std::uint8_t> last_decode_error_{0};
  std::atomic<std::uint64_t> ring_bytes_{0};
};

}  // namespace corvina::synth
