#pragma once
// The engine's shared runtime figures: written by the thread that renders,
// read by the control side without locking. Every field is one aligned atomic
// word with a single writer; readers may see a value one call old, never a
// torn one. Counters that readers must not lose (overruns, staged failures)
// are atomic increments. The 32-bit counters wrap; the block counter is
// 64-bit. Nothing is reset while the engine lives.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace corvina::synth {

// What the render loop stores at the end of each of its calls.
struct RenderLoopFigures {
  double musical_position = 0.0;
  double tempo_bpm = 0.0;
  bool transport_running = false;
  std::uint64_t sequence_position = 0;
  bool sequence_running = false;
  std::uint64_t rendered_blocks = 0;
  std::uint32_t budget_refused_note_ons = 0;
  std::uint32_t active_voices = 0;
  std::uint32_t refused_note_ons = 0;
};

// Microsecond figures of one render call.
struct CallTiming {
  std::uint32_t elapsed_us = 0;
  std::uint32_t period_us = 0;
  bool overrun = false;
};

// round(frames x 1e6 / rate) half away from zero, clamped to u32; the elapsed
// time truncated to whole microseconds and saturated. A call of no frames has
// no period to miss and is never an overrun.
CallTiming call_timing(std::chrono::nanoseconds elapsed, std::uint64_t frames, float sample_rate) noexcept;

class EngineTelemetry {
 public:
  // Readers: any thread; wait-free.
  std::uint32_t active_voices() const noexcept { return active_voices_.load(std::memory_order_relaxed); }
  std::uint32_t overrun_callbacks() const noexcept { return overruns_.load(std::memory_order_relaxed); }
  std::uint64_t rendered_blocks() const noexcept { return rendered_blocks_.load(std::memory_order_relaxed); }
  std::uint32_t dropped_note_ons() const noexcept { return refused_note_ons_.load(std::memory_order_relaxed); }
  std::uint32_t budget_refused_note_ons() const noexcept {
    return budget_refused_note_ons_.load(std::memory_order_relaxed);
  }
  std::uint64_t staged_failures() const noexcept { return staged_failures_.load(std::memory_order_relaxed); }
  std::uint32_t last_call_us() const noexcept { return last_call_us_.load(std::memory_order_relaxed); }
  std::uint32_t block_period_us() const noexcept { return block_period_us_.load(std::memory_order_relaxed); }
  double musical_position() const noexcept { return musical_position_.load(std::memory_order_relaxed); }
  double tempo_bpm() const noexcept { return tempo_bpm_.load(std::memory_order_relaxed); }
  bool transport_running() const noexcept { return transport_running_.load(std::memory_order_relaxed) != 0; }
  std::uint64_t sequence_position() const noexcept { return sequence_position_.load(std::memory_order_relaxed); }
  bool sequence_running() const noexcept { return sequence_running_.load(std::memory_order_relaxed) != 0; }

  // Writers: the thread that renders; no alloc, no lock.
  void publish_render_loop(const RenderLoopFigures& f) noexcept {
    musical_position_.store(f.musical_position, std::memory_order_relaxed);
    tempo_bpm_.store(f.tempo_bpm, std::memory_order_relaxed);
    transport_running_.store(f.transport_running ? 1 : 0, std::memory_order_relaxed);
    sequence_position_.store(f.sequence_position, std::memory_order_relaxed);
    sequence_running_.store(f.sequence_running ? 1 : 0, std::memory_order_relaxed);
    rendered_blocks_.store(f.rendered_blocks, std::memory_order_relaxed);
    budget_refused_note_ons_.store(f.budget_refused_note_ons, std::memory_order_relaxed);
    active_voices_.store(f.active_voices, std::memory_order_relaxed);
    refused_note_ons_.store(f.refused_note_ons, std::memory_order_relaxed);
  }
  void count_staged_failure() noexcept { staged_failures_.fetch_add(1, std::memory_order_relaxed); }
  void publish_call_timing(const CallTiming& t) noexcept {
    last_call_us_.store(t.elapsed_us, std::memory_order_relaxed);
    block_period_us_.store(t.period_us, std::memory_order_relaxed);
    if (t.overrun) overruns_.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<double> musical_position_{0.0};
  std::atomic<double> tempo_bpm_{0.0};
  std::atomic<std::uint64_t> sequence_position_{0};
  std::atomic<std::uint64_t> rendered_blocks_{0};
  std::atomic<std::uint64_t> staged_failures_{0};
  std::atomic<std::uint32_t> budget_refused_note_ons_{0};
  std::atomic<std::uint32_t> active_voices_{0};
  std::atomic<std::uint32_t> refused_note_ons_{0};
  std::atomic<std::uint32_t> last_call_us_{0};
  std::atomic<std::uint32_t> block_period_us_{0};
  std::atomic<std::uint32_t> overruns_{0};
  std::atomic<std::uint8_t> transport_running_{0};
  std::atomic<std::uint8_t> sequence_running_{0};
};

}  // namespace corvina::synth
