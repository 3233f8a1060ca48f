#pragma once
// A copy of every render call that failed, for the control side, and a
// status word that says whether the latest reported call was healthy.
//
// Ownership: the renderer is the only writer. Failed-call records go through
// an SpscRing (renderer = producer, control side = consumer; ordering as in
// that ring). The status word and the dropped count are single-writer words
// stored with release and read with acquire. Status word: 2n after a complete
// successful call that followed n recorded failures; 2n + 1 after the n-th
// failure (recorded or dropped); all bits set once the failure count is
// exhausted on a failing call, all bits but the lowest on a successful one.
// An odd word means the latest reported call failed.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "sync/spsc_ring.hpp"
#include "synth/instrument/render_outcome.hpp"

namespace corvina::synth {

struct RenderDiagnosticsRecord {
  RenderOutcome outcome{};
  std::uint64_t failure_sequence = 0;
  std::uint64_t host_frame = 0;
  std::uint64_t frames_requested = 0;
};

inline constexpr std::uint64_t kRenderDiagnosticsCapacity = 8;
inline constexpr std::uint64_t kStatusExhaustedFailing = ~std::uint64_t{0};
inline constexpr std::uint64_t kStatusExhaustedHealthy = ~std::uint64_t{0} - 1;

struct RenderDiagnosticsError {
  std::string_view text() const noexcept { return "render diagnostics require a capacity in 1..=64"; }
};

class RenderDiagnosticsShared {
 public:
  explicit RenderDiagnosticsShared(std::uint64_t capacity)
      : ring_(sync::SpscRing<RenderDiagnosticsRecord>::create(capacity)), requested_(capacity) {}

  // any thread; wait-free
  std::uint64_t status_word() const noexcept { return status_.load(std::memory_order_acquire); }
  bool latest_failed() const noexcept { return (status_word() & 1) != 0; }
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_acquire); }
  std::uint64_t requested_capacity() const noexcept { return requested_; }
  // control thread: the oldest unread failed-call record.
  std::optional<RenderDiagnosticsRecord> next_failure() noexcept { return ring_->try_pop(); }

 private:
  friend class RenderDiagnosticsWriter;
  std::shared_ptr<sync::SpscRing<RenderDiagnosticsRecord>> ring_;
  const std::uint64_t requested_;
  std::atomic<std::uint64_t> status_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

class RenderDiagnosticsWriter {
 public:
  // control thread; allocates. Capacity 1..=64.
  static std::expected<RenderDiagnosticsWriter, RenderDiagnosticsError> open(std::uint64_t capacity);

  // audio thread; no alloc, no lock.
  void submit(std::uint64_t host_frame, std::uint64_t frames_requested, const RenderOutcome& outcome) noexcept;

  const std::shared_ptr<RenderDiagnosticsShared>& shared() const noexcept { return shared_; }

 private:
  explicit RenderDiagnosticsWriter(std::shared_ptr<RenderDiagnosticsShared> shared) : shared_(std::move(shared)) {}
  void publish(std::uint64_t word) noexcept { shared_->status_.store(word, std::memory_order_release); }

  std::shared_ptr<RenderDiagnosticsShared> shared_;
  std::uint64_t failures_ = 0;
  std::uint64_t dropped_ = 0;
  bool exhausted_ = false;
};

}  // namespace corvina::synth
