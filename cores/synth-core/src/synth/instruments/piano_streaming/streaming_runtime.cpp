#include "synth/instruments/piano_streaming/streaming_runtime.hpp"

#include <array>
#include <bit>
#include <chrono>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sync/fatal.hpp"
#include "sync/text.hpp"
#include "synth/instruments/piano_streaming/sample_decoder.hpp"

namespace corvina::synth {

// ---- Context and endpoint ---------------------------------------------------

StreamWorkerContext::StreamWorkerContext(std::uint64_t command_capacity, std::uint64_t slots,
                                         std::uint64_t tail_capacity, std::shared_ptr<PianoStreamStats> s,
                                         std::shared_ptr<const std::vector<StreamedAsset>> a)
    : commands(command_capacity),
      table(new StreamGenerationEntry[slots]),
      slot_count(slots),
      stats(std::move(s)),
      assets(std::move(a)) {
  // Voices push commands from the audio thread; tail rings are written only
  // by the worker and stay untouched until a voice of that slot sounds.
  commands.make_resident();
  tails.reserve(slots);
  for (std::uint64_t i = 0; i < slots; ++i) tails.push_back(std::make_unique<TailRing>(tail_capacity));
}

StreamEndpoint::StreamEndpoint(std::shared_ptr<StreamWorkerContext> context, std::uint8_t slot)
    : context_(std::move(context)), slot_(slot) {
  sync::ensure(slot_ < context_->slot_count, "stream endpoint slot inside its runtime");
  tail_ = context_->tails[slot_].get();
}

bool StreamEndpoint::start(std::uint16_t asset) noexcept {
  StreamWorkerContext& c = *context_;
  generation_ += 1;
  if (generation_ == 0) generation_ = 1;
  // Records of the previous note are dropped here when possible; whatever is
  // left is filtered by generation when read.
  batch_size_ = 0;
  batch_index_ = 0;
  tail_->discard_all();
  StreamGenerationEntry& entry = c.table[slot_];
  entry.generation.store(generation_, std::memory_order_release);
  entry.active.store(1, std::memory_order_release);
  const PianoStreamCommand command{generation_, asset, static_cast<std::uint8_t>(StreamCommandKind::Open), slot_};
  if (c.commands.try_push(command.word())) {
    requested_ = 1;
    return true;
  }
  requested_ = 0;
  entry.active.store(0, std::memory_order_release);
  c.stats->add_dropped_start();
  return false;
}

void StreamEndpoint::stop() noexcept {
  if (requested_ == 0) return;
  StreamWorkerContext& c = *context_;
  c.table[slot_].active.store(0, std::memory_order_release);
  const PianoStreamCommand command{generation_, 0, static_cast<std::uint8_t>(StreamCommandKind::Stop), slot_};
  // A lost stop is harmless: the worker drops every slot whose entry is inactive.
  if (!c.commands.try_push(command.word())) c.stats->add_dropped_cancel();
  requested_ = 0;
}

TailRead StreamEndpoint::next_frame(StereoFrame& out) noexcept {
  if (requested_ == 0) return TailRead::Finished;
  std::uint64_t stale = 0;
  TailRead result = TailRead::Underrun;
  for (;;) {
    if (batch_index_ == batch_size_) {
      batch_index_ = 0;
      batch_size_ = static_cast<std::uint32_t>(tail_->pop_batch(batch_.data(), kBatch));
      if (batch_size_ == 0) break;
    }
    const TailRecord& record = batch_[batch_index_++];
    if (record.generation != generation_) {
      ++stale;
      continue;
    }
    if (record.status != static_cast<std::uint8_t>(TailStatus::Frame)) {
      result = TailRead::Finished;
      break;
    }
    out = {record.left, record.right};
    result = TailRead::Frame;
    break;
  }
  if (stale > 0) context_->stats->add_stale_frames(stale);
  if (result == TailRead::Underrun) context_->stats->add_underrun_frames(1);
  return result;
}

std::size_t StreamEndpoint::peek_frames(float* left, float* right, std::size_t max) noexcept {
  if (requested_ == 0) return 0;
  if (batch_index_ == batch_size_) {
    batch_index_ = 0;
    batch_size_ = static_cast<std::uint32_t>(tail_->pop_batch(batch_.data(), kBatch));
  }
  const std::size_t available = batch_size_ - batch_index_;
  const std::size_t n = available < max ? available : max;
  const TailRecord* records = batch_.data() + batch_index_;
  std::size_t k = 0;
#if defined(__SSE2__)
  // Four records at a time while all four are frames of this note: their
  // lanes are transposed so that the samples are stored as they are, bit
  // for bit. The status is the low byte of its lane; the bytes after it are
  // padding, which records built field by field leave undefined.
  const __m128i ours = _mm_set1_epi32(static_cast<int>(generation_));
  const __m128i status_byte = _mm_set1_epi32(0xff);
  const __m128i frame = _mm_set1_epi32(static_cast<int>(TailStatus::Frame));
  for (; k + 4 <= n; k += 4) {
    const float* at = reinterpret_cast<const float*>(records + k);
    __m128 r0 = _mm_loadu_ps(at), r1 = _mm_loadu_ps(at + 4), r2 = _mm_loadu_ps(at + 8), r3 = _mm_loadu_ps(at + 12);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);  // generations, lefts, rights, statuses
    const __m128i same = _mm_cmpeq_epi32(_mm_castps_si128(r0), ours);
    const __m128i plain = _mm_cmpeq_epi32(_mm_and_si128(_mm_castps_si128(r3), status_byte), frame);
    if (_mm_movemask_epi8(_mm_and_si128(same, plain)) != 0xffff) break;
    _mm_storeu_ps(left + k, r1);
    _mm_storeu_ps(right + k, r2);
  }
#endif
  for (; k < n; ++k) {
    const TailRecord& record = records[k];
    if (record.generation != generation_ || record.status != static_cast<std::uint8_t>(TailStatus::Frame)) break;
    left[k] = record.left;
    right[k] = record.right;
  }
  return k;
}

// ---- Worker -----------------------------------------------------------------

namespace {

constexpr std::size_t kWorkerChunk = 256;

struct StreamSlot {
  std::optional<SampleDecoder> decoder;
  std::uint32_t generation = 0;
  TailStatus status = TailStatus::Frame;
};

// Slots with an open decoder or an end record still to publish. An idle pass
// walks none of them: it pops the empty command ring, counts itself and sleeps.
class LiveSlots {
 public:
  explicit LiveSlots(std::uint64_t slots) : words_((slots + 63) / 64, 0) {}
  void set(std::uint64_t j, bool live) noexcept {
    const std::uint64_t bit = std::uint64_t{1} << (j % 64);
    std::uint64_t& word = words_[j / 64];
    if (((word & bit) != 0) == live) return;
    word ^= bit;
    count_ += live ? 1 : -1;
  }
  bool any() const noexcept { return count_ != 0; }
  // Calls `visit(j)` for each live slot in ascending order; `visit` may
  // change any slot's state.
  template <typename Visit>
  void for_each(Visit&& visit) {
    for (std::size_t w = 0; w < words_.size(); ++w) {
      std::uint64_t bits = words_[w];
      while (bits != 0) {
        const int b = std::countr_zero(bits);
        bits &= bits - 1;
        visit(w * 64 + static_cast<std::uint64_t>(b));
      }
    }
  }

 private:
  std::vector<std::uint64_t> words_;
  std::int64_t count_ = 0;
};

}  // namespace

void run_piano_stream_worker(StreamWorkerContext& c) {
  set_on_stream_worker(true);
  std::vector<StreamSlot> slots(c.slot_count);
  LiveSlots live(c.slot_count);
  const std::vector<StreamedAsset>& assets = *c.assets;
  std::uint32_t published_open = 0;
  std::uint32_t open = 0;

  auto settle = [&](std::uint64_t j) {
    const StreamSlot& slot = slots[j];
    live.set(j, slot.decoder.has_value() || slot.status != TailStatus::Frame);
  };
  auto close = [&](StreamSlot& slot) {
    if (slot.decoder) --open;
    slot.decoder.reset();
  };
  auto fail = [&](StreamSlot& slot, StreamDecodeError kind) {
    close(slot);
    slot.status = TailStatus::Failed;
    c.stats->record_decode_error(kind);
  };
  auto empty = [&](StreamSlot& slot) {
    close(slot);
    slot.status = TailStatus::Frame;
  };
  // A slot whose voice stopped or moved on: nothing in its ring will be
  // played, so its pages go back. The rings then hold memory only for the
  // voices sounding now, where otherwise every ring the voice pool cycles
  // through would stay resident once written.
  auto retire = [&](std::uint64_t j) {
    empty(slots[j]);
    c.tails[j]->release_pages();
  };

  while (!c.stop.load(std::memory_order_acquire)) {
    bool worked = false;

    // a. Commands.
    std::uint64_t word;
    while (c.commands.pop(word) == RingPop::Item) {
      worked = true;
      const PianoStreamCommand command = PianoStreamCommand::from_word(word);
      if (command.slot >= c.slot_count) continue;
      StreamSlot& slot = slots[command.slot];
      const StreamGenerationEntry& entry = c.table[command.slot];
      if (command.kind == static_cast<std::uint8_t>(StreamCommandKind::Open)) {
        if (entry.active.load(std::memory_order_acquire) == 0 ||
            entry.generation.load(std::memory_order_acquire) != command.generation) {
          continue;
        }
        slot.generation = command.generation;
        slot.status = TailStatus::Frame;
        if (command.asset >= assets.size()) {
          fail(slot, StreamDecodeError::MetadataMismatch);
        } else {
          const StreamedAsset& asset = assets[command.asset];
          auto decoder = SampleDecoder::open(asset, asset.prefix ? asset.prefix->frame_count() : 0);
          if (!decoder) {
            fail(slot, decoder.error());
          } else {
            close(slot);
            slot.decoder.emplace(std::move(*decoder));
            ++open;
          }
        }
      } else if (command.kind == static_cast<std::uint8_t>(StreamCommandKind::Stop)) {
        if (slot.generation == command.generation) retire(command.slot);
      }
      settle(command.slot);
    }

    // b. Slots: only those with a decoder or an end record to publish; a
    // slot in neither state has nothing for the worker to do.
    if (live.any()) {
      live.for_each([&](std::uint64_t j) {
        StreamSlot& slot = slots[j];
        const StreamGenerationEntry& entry = c.table[j];
        TailRing& tail = *c.tails[j];
        if (entry.active.load(std::memory_order_acquire) == 0 ||
            entry.generation.load(std::memory_order_acquire) != slot.generation) {
          retire(j);
        } else if (slot.status != TailStatus::Frame) {
          const TailRecord end{slot.generation, 0.0f, 0.0f, static_cast<std::uint8_t>(slot.status)};
          if (tail.try_push(end)) {
            worked = true;
            empty(slot);
          }
        } else if (const std::uint64_t free = tail.free_space(); free > 0) {
          worked = true;
          const std::uint64_t chunk = std::min<std::uint64_t>(free, kWorkerChunk);
          tail.populate_next(chunk);
          // Decoded frames go straight into the ring's free slots.
          std::optional<StreamDecodeError> error;
          std::uint64_t total = 0;
          tail.push_fill(chunk,
                         [&](TailRecord* records, std::uint64_t room) -> std::uint64_t {
                           auto got = slot.decoder->read_records(records, static_cast<std::size_t>(room),
                                                                 slot.generation, *c.stats);
                           if (!got) {
                             error = got.error();
                             return 0;
                           }
                           total += *got;
                           return *got;
                         });
          if (error) {
            fail(slot, *error);
          } else if (total == 0) {
            close(slot);
            slot.status = TailStatus::Ended;
          } else {
            // The slots this stream fills next pass were last read by the
            // voice's core, or long ago: their lines are asked for now, while
            // the other slots decode, so the stores then need not wait.
            tail.prefetch_next(kWorkerChunk);
          }
        }
        settle(j);
      });
    }

    // c. Figures.
    if (open != published_open) {
      c.stats->move_open_streams(published_open, open);
      published_open = open;
    }
    c.passes.fetch_add(1, std::memory_order_release);

    // d. Idle.
    if (!worked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  c.stats->move_open_streams(published_open, 0);
  set_on_stream_worker(false);
  // `slots` closes every decoder as it goes out of scope.
}

// A worker that cannot go on (out of memory while opening or decoding) would
// leave every streamed voice underrunning for ever: it takes the process
// down with the reason instead. The text is built without the heap.
void run_piano_stream_worker_or_die(StreamWorkerContext& c) noexcept {
  char text[256];
  try {
    run_piano_stream_worker(c);
    return;
  } catch (const std::exception& error) {
    std::snprintf(text, sizeof text, "piano streaming worker failed: %s", error.what());
  } catch (...) {
    std::snprintf(text, sizeof text, "piano streaming worker failed: unknown exception");
  }
  sync::fatal(text);
}

// ---- Runtime ----------------------------------------------------------------

std::expected<std::unique_ptr<PianoStreamingRuntime>, std::string> PianoStreamingRuntime::start(
    const StreamedPianoBank& bank, std::uint64_t main_voices, StreamWorkerSpawner spawner) {
  const std::uint64_t aux = bank.auxiliaries() ? bank.auxiliaries()->total_voices() : 0;
  std::uint64_t total;
  if (__builtin_add_overflow(main_voices, aux, &total)) {
    return std::unexpected(std::string("streamed piano total voice count overflow"));
  }
  if (main_voices == 0 || total > bank.max_voices()) {
    return std::unexpected(sync::fill("streamed piano requested {} main + {} auxiliary voices but bank permits at most {} total voices",
                                      main_voices, aux, bank.max_voices()));
  }
  // A thread or memory limit here is a build error for the caller to report,
  // never a crash: the engine then builds that track without the bank.
  try {
    return start_checked(bank, main_voices, total, std::move(spawner));
  } catch (const std::bad_alloc& error) {
    return std::unexpected(sync::fill("failed to spawn piano streaming worker: {}", error.what()));
  }
}

std::expected<std::unique_ptr<PianoStreamingRuntime>, std::string> PianoStreamingRuntime::start_checked(
    const StreamedPianoBank& bank, std::uint64_t, std::uint64_t total, StreamWorkerSpawner spawner) {
  const std::uint64_t command_capacity = stream_ring_capacity(bank.config().command_capacity);
  const std::uint64_t tail_capacity = stream_ring_capacity(bank.config().tail_ring_frames_per_voice);
  auto context = std::make_shared<StreamWorkerContext>(command_capacity, total, tail_capacity, bank.stats(),
                                                       bank.shared_assets());
  const std::uint64_t ring_bytes = total * tail_capacity * sizeof(TailRecord) + command_capacity * sizeof(std::uint64_t);
  std::unique_ptr<PianoStreamingRuntime> runtime(new PianoStreamingRuntime(context, ring_bytes));

  if (!spawner) spawner = [](std::string name, std::function<void()> body) { return sync::NamedThread::spawn(std::move(name), std::move(body)); };
  // The body holds its own reference: the context outlives the runtime if a
  // join ever had to be abandoned.
  auto thread = spawner(std::string(kPianoStreamThreadName), [context] { run_piano_stream_worker_or_die(*context); });
  if (!thread) return std::unexpected(sync::fill("failed to spawn piano streaming worker: {}", thread.error()));
  runtime->worker_ = std::move(*thread);
  bank.stats()->add_ring_bytes(ring_bytes);
  runtime->counted_ = true;
  return runtime;
}

PianoStreamingRuntime::~PianoStreamingRuntime() {
  shutdown();
  if (counted_) context_->stats->remove_ring_bytes(ring_bytes_);
}

void PianoStreamingRuntime::shutdown() {
  context_->stop.store(true, std::memory_order_release);
  if (worker_.joinable()) worker_.join();
}

std::uint64_t PianoStreamingRuntime::resident_ring_bytes() const noexcept {
  std::uint64_t bytes = context_->commands.resident_bytes();
  for (const auto& tail : context_->tails) bytes += tail->resident_bytes();
  return bytes;
}

StreamEndpoint PianoStreamingRuntime::endpoint(std::uint64_t slot) const {
  sync::ensure(slot < context_->slot_count, "stream endpoint slot inside its runtime");
  return StreamEndpoint(context_, static_cast<std::uint8_t>(slot));
}

}  // namespace corvina::synth
