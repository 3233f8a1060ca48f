#pragma once
// Probes one track's instrument at a fixed interval of output frames and
// publishes the answers as packets, without the control side touching the
// audio side.
//
// Ownership: requests come in through a ReturnMailbox (control side stages,
// the renderer takes and hands back through a 4-slot return ring); packets go
// out through an SpscRing (renderer = producer, reader = consumer). The
// published identity and packet sequence are single-writer words (release
// stores, acquire loads); the reader-attached byte is cleared by the reader's
// end when it goes away, and the renderer then stops probing.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "sync/return_mailbox.hpp"
#include "sync/spsc_ring.hpp"
#include "synth/engine/engine.hpp"

namespace corvina::synth {

enum class ObservationErrorCode : std::uint8_t {
  InvalidPolicy = 0,
  InvalidRate = 1,
  RateMismatch = 2,
  IdentitiesExhausted = 3,
  SourceStopped = 4,
  NothingSelected = 5,
  TrackUnavailable = 6,
  GraphChanged = 7,
  ClockBackwards = 8,
  ClockAlreadyStarted = 9,
  NoSafeSample = 10,
  Probe = 11,
  None = 12,
};

// Packets 1..=64 and an interval of 1..=1000000 microseconds.
constexpr bool observation_policy_valid(std::uint64_t packets, std::uint64_t interval_us) noexcept {
  return packets >= 1 && packets <= 64 && interval_us >= 1 && interval_us <= 1'000'000;
}

struct ObservationError {
  ObservationErrorCode code = ObservationErrorCode::None;
  std::uint64_t first = 0;   // 2: observation rate; 7: new generation
  std::uint64_t second = 0;  // 2: engine rate
  ProbeError probe{};        // 11
  std::string text() const;
};

// What the control side asks for: which track's instrument, under which
// identity (the track generation it was chosen at), and which probes.
struct ObservationProbeRequest {
  ProbeRequest probes{};  // what the track's instrument is asked for
  std::size_t track = 0;
  std::uint64_t identity = 0;
  std::uint8_t kind = 1;  // 0: none
};

struct ObservationPacket {
  std::optional<ObservationSample> sample;
  ObservationError error{};  // code None when sample holds the answer
  ObservationProbeRequest request{};
  std::uint64_t host_frame = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t sequence = 0;
};

struct ObservationShared {
  explicit ObservationShared(std::uint64_t packets)
      : packets(sync::SpscRing<ObservationPacket>::create(packets)),
        requests(sync::ReturnMailbox<ObservationProbeRequest>::create(4)) {}
  std::shared_ptr<sync::SpscRing<ObservationPacket>> packets;
  std::shared_ptr<sync::ReturnMailbox<ObservationProbeRequest>> requests;
  std::atomic<std::uint64_t> published_identity{0};
  std::atomic<std::uint64_t> packet_sequence{0};
  std::atomic<std::uint8_t> reader_attached{1};
};

// The control side's end.
class ObservationReader {
 public:
  explicit ObservationReader(std::shared_ptr<ObservationShared> shared)
      : shared_(std::move(shared)), requests_(shared_->requests) {}
  ObservationReader(ObservationReader&&) noexcept = default;
  ~ObservationReader() {
    if (shared_) shared_->reader_attached.store(0, std::memory_order_release);
  }

  // control thread; frees requests the renderer handed back.
  void select(const ObservationProbeRequest& request) {
    requests_.drain_and_drop();
    requests_.stage(std::make_unique<ObservationProbeRequest>(request));
  }
  std::optional<ObservationPacket> next_packet() noexcept { return shared_->packets->try_pop(); }
  std::uint64_t packet_sequence() const noexcept { return shared_->packet_sequence.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<ObservationShared> shared_;
  sync::ReturnMailboxControl<ObservationProbeRequest> requests_;
};

class ObservationWriter {
 public:
  // control thread; allocates. Packets 1..=64 and an interval of
  // 1..=1000000 us (code 0); rate 8000..=384000 (code 1).
  static std::expected<ObservationWriter, ObservationError> create(std::uint32_t sample_rate, std::uint64_t packets,
                                                                   std::uint64_t interval_us,
                                                                   std::uint64_t host_clock);

  // After each render call, with the host clock after it. audio thread; no
  // alloc, no lock.
  void observe(SynthEngine& engine, std::uint64_t host_clock) noexcept;

  const std::shared_ptr<ObservationShared>& shared() const noexcept { return shared_; }
  std::uint64_t interval_frames() const noexcept { return interval_; }

 private:
  ObservationWriter(std::shared_ptr<ObservationShared> shared, std::uint64_t interval, std::uint32_t rate,
                    std::uint64_t host_clock)
      : shared_(std::move(shared)), mailbox_(shared_->requests), interval_(interval), highest_(host_clock),
        rate_(rate) {}
  ObservationPacket probe(SynthEngine& engine) noexcept;

  std::shared_ptr<ObservationShared> shared_;
  sync::ReturnMailboxAudio<ObservationProbeRequest> mailbox_;
  bool has_request_ = false;
  std::uint64_t next_due_ = 0;
  ObservationProbeRequest request_{};
  std::uint8_t state_ = 2;  // 2: nothing selected
  ObservationErrorCode pending_ = ObservationErrorCode::None;
  std::uint64_t interval_;
  std::uint64_t highest_;
  std::uint64_t sequence_ = 0;
  std::uint32_t rate_;
  bool active_ = false;
};

}  // namespace corvina::synth
