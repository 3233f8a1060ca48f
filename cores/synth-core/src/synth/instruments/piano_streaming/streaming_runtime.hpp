#pragma once
// The streaming side of a streamed piano: one worker thread per instrument
// ("velmora-piano-stream") that opens sample files, decodes past their
// resident prefixes and keeps each voice's tail ring filled.
//
// Voices talk to it only through lock-free rings: a command ring of 64-bit
// words (voices produce on the audio thread, the worker consumes) and one
// tail ring of frame records per slot (the worker produces, the slot's voice
// consumes). A generation per slot, carried by every command and record,
// keeps a restarted voice from ever playing frames of its previous note.
//
// Sections: command word and records, StreamEndpoint (the voice's end),
// PianoStreamingRuntime (rings, table, worker).
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/thread.hpp"
#include "synth/instruments/piano_streaming/sample_decoder.hpp"
#include "synth/instruments/piano_streaming/stream_ring.hpp"
#include "synth/instruments/piano_streaming/stream_stats.hpp"
#include "synth/instruments/piano_streaming/streamed_bank.hpp"
#include "synth/instruments/piano_streaming/tail_record.hpp"

namespace corvina::synth {

inline constexpr std::string_view kPianoStreamThreadName = "velmora-piano-stream";

// ---- Command word and records --------------------------------------------

enum class StreamCommandKind : std::uint8_t { Open = 1, Stop = 2 };

// Generation in bits 0..31, asset in 32..47, kind in 48..55, slot in 56..63.
struct PianoStreamCommand {
  std::uint32_t generation = 0;
  std::uint16_t asset = 0;
  std::uint8_t kind = 0;
  std::uint8_t slot = 0;

  constexpr std::uint64_t word() const noexcept {
    return static_cast<std::uint64_t>(generation) | (static_cast<std::uint64_t>(asset) << 32) |
           (static_cast<std::uint64_t>(kind) << 48) | (static_cast<std::uint64_t>(slot) << 56);
  }
  static constexpr PianoStreamCommand from_word(std::uint64_t w) noexcept {
    return {static_cast<std::uint32_t>(w), static_cast<std::uint16_t>(w >> 32), static_cast<std::uint8_t>(w >> 48),
            static_cast<std::uint8_t>(w >> 56)};
  }
};


// One per slot. Plain word and byte stores: a stale read is harmless because
// both sides check every command and record against the generation again.
struct StreamGenerationEntry {
  std::atomic<std::uint32_t> generation{0};
  std::atomic<std::uint8_t> active{0};
};

using TailRing = StreamRing<TailRecord>;
using CommandRing = StreamRing<std::uint64_t>;

// What the worker and the voices share. Built on the control thread.
struct StreamWorkerContext {
  StreamWorkerContext(std::uint64_t command_capacity, std::uint64_t slots, std::uint64_t tail_capacity,
                      std::shared_ptr<PianoStreamStats> stats, std::shared_ptr<const std::vector<StreamedAsset>> assets);

  CommandRing commands;
  std::vector<std::unique_ptr<TailRing>> tails;
  std::unique_ptr<StreamGenerationEntry[]> table;
  std::uint64_t slot_count;
  std::atomic<bool> stop{false};
  std::shared_ptr<PianoStreamStats> stats;
  std::shared_ptr<const std::vector<StreamedAsset>> assets;
  // Completed worker passes; lets tests and diagnostics wait for "one pass".
  std::atomic<std::uint64_t> passes{0};
};

// ---- StreamEndpoint -------------------------------------------------------

enum class TailRead : std::uint8_t {
  Frame,     // `out` holds the next frame of the current note
  Finished,  // the stream ended or failed, or none was requested
  Underrun,  // nothing there yet; try again next frame
};

// A voice's end of its slot. Default-constructed endpoints are unbound.
class StreamEndpoint {
 public:
  StreamEndpoint() = default;
  StreamEndpoint(std::shared_ptr<StreamWorkerContext> context, std::uint8_t slot);

  bool bound() const noexcept { return context_ != nullptr; }
  std::uint8_t slot() const noexcept { return slot_; }
  std::uint32_t generation() const noexcept { return generation_; }
  bool requested() const noexcept { return requested_ != 0; }
  // Records already taken from the ring and not yet read; with the ring's
  // size, what the voice can read without an underrun. Tests and diagnostics.
  std::uint32_t batched() const noexcept { return batch_size_ - batch_index_; }
  PianoStreamStats& stats() const noexcept { return *context_->stats; }

  // Audio thread; no alloc, no lock. Asks the worker for the tail of
  // `asset` under a new generation. False when the command could not be
  // pushed (counted as a dropped start): the voice then plays its prefix only.
  bool start(std::uint16_t asset) noexcept;
  // Audio thread; no alloc, no lock. Cancels the current stream, if any.
  void stop() noexcept;
  // Audio thread; no alloc, no lock. The next tail frame of the current
  // generation; records of older generations are skipped and counted stale,
  // an empty or busy ring is counted as one underrun frame.
  TailRead next_frame(StereoFrame& out) noexcept;
  // Audio thread; no alloc, no lock. Copies up to `max` of the next tail
  // frames of the current note without reading them: those already taken
  // from the ring (taking a batch when none is left), as far as they are
  // plain frames of the current generation. skip_frames(n) then reads n of
  // them; what next_frame would do with the rest (stale records, the end
  // record, an empty ring) is left to next_frame.
  std::size_t peek_frames(float* left, float* right, std::size_t max) noexcept;
  void skip_frames(std::size_t n) noexcept { batch_index_ += static_cast<std::uint32_t>(n); }

  // Records are taken from the ring a batch at a time, so that the audio
  // thread pays one exchange of the consumer flag per batch, not per frame.
  // Records in the batch are still checked one by one against the
  // generation, and a restart drops the batch with the ring's contents.
  static constexpr std::size_t kBatch = 128;

 private:
  std::shared_ptr<StreamWorkerContext> context_;
  TailRing* tail_ = nullptr;
  std::array<TailRecord, kBatch> batch_{};
  std::uint32_t batch_size_ = 0;
  std::uint32_t batch_index_ = 0;
  std::uint32_t generation_ = 0;
  std::uint8_t slot_ = 0;
  std::uint8_t requested_ = 0;
};

// ---- PianoStreamingRuntime ------------------------------------------------

// How the worker thread is started; tests replace it to see a start failure.
using StreamWorkerSpawner =
    std::function<std::expected<sync::NamedThread, std::string>(std::string name, std::function<void()> body)>;

class PianoStreamingRuntime {
 public:
  // Control thread; allocates and starts the worker. Slot i < main_voices
  // belongs to main voice i; the auxiliary voices take the slots after them
  // (release, then resonance, then pedal). Errors: "streamed piano total
  // voice count overflow", "streamed piano requested {} main + {} auxiliary
  // voices but bank permits at most {} total voices", "failed to spawn piano
  // streaming worker: {}".
  static std::expected<std::unique_ptr<PianoStreamingRuntime>, std::string> start(
      const StreamedPianoBank& bank, std::uint64_t main_voices, StreamWorkerSpawner spawner = {});

  PianoStreamingRuntime(const PianoStreamingRuntime&) = delete;
  PianoStreamingRuntime& operator=(const PianoStreamingRuntime&) = delete;
  // Control thread; joins the worker. Never on the audio thread.
  ~PianoStreamingRuntime();

  // Control thread. Sets the stop flag and joins the worker; a worker that
  // ended by a failure is joined the same way. Later calls do nothing.
  void shutdown();

  // Control thread.
  StreamEndpoint endpoint(std::uint64_t slot) const;
  std::uint64_t slot_count() const noexcept { return context_->slot_count; }
  // Bytes of rings this runtime allocated (tail rings and command ring).
  std::uint64_t ring_bytes() const noexcept { return ring_bytes_; }
  // Any thread but the audio thread. Of those, the bytes in memory now: ring
  // pages the worker has not written since the ring was made or its voice
  // last stopped are not.
  std::uint64_t resident_ring_bytes() const noexcept;
  // Any thread; for tests and diagnostics.
  std::uint64_t worker_passes() const noexcept { return context_->passes.load(std::memory_order_acquire); }
  const TailRing& tail_ring(std::uint64_t slot) const { return *context_->tails.at(slot); }
  const std::shared_ptr<StreamWorkerContext>& context() const noexcept { return context_; }
  bool worker_running() const noexcept { return worker_.joinable() && !worker_.finished(); }

 private:
  static std::expected<std::unique_ptr<PianoStreamingRuntime>, std::string> start_checked(
      const StreamedPianoBank& bank, std::uint64_t main_voices, std::uint64_t total, StreamWorkerSpawner spawner);
  explicit PianoStreamingRuntime(std::shared_ptr<StreamWorkerContext> context, std::uint64_t ring_bytes)
      : context_(std::move(context)), ring_bytes_(ring_bytes) {}
  std::shared_ptr<StreamWorkerContext> context_;
  sync::NamedThread worker_;
  std::uint64_t ring_bytes_ = 0;
  bool counted_ = false;
};

// The worker's body; runs until the context's stop flag is set.
void run_piano_stream_worker(StreamWorkerContext& context);
// The same, as the worker thread runs it: an exception out of the body is
// fatal ("piano streaming worker failed: {}").
void run_piano_stream_worker_or_die(StreamWorkerContext& context) noexcept;

}  // namespace corvina::synth
