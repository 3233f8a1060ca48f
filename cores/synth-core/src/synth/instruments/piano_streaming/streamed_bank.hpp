#pragma once
// The streamed concert grand as the piano plays it: per sample file (asset) a
// resident attack prefix, the playable layers, a complete 128 x 128 routing
// table from key and velocity to layer, the optional auxiliary bank, the
// streaming bounds and the shared stream statistics. Built once on the bank
// discovery thread; immutable afterwards; copies share every part.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sync/open_beneath.hpp"
#include "synth/instruments/piano_streaming/auxiliaries.hpp"
#include "synth/instruments/piano_streaming/stream_stats.hpp"
#include "synth/sample/prepared_sample.hpp"

namespace corvina::synth {

struct StreamedPianoConfig {
  std::uint64_t max_voices = 64;                     // 1..=64, main plus auxiliary per runtime
  std::uint64_t decoder_workers = 1;                 // exactly 1
  std::uint64_t tail_ring_frames_per_voice = 16384;  // 256..=262144, rounded up to a power of two
  std::uint64_t command_capacity = 1024;             // 2..=4096, rounded up to a power of two
  std::uint64_t max_resident_bytes = 134217728;      // 1..=2147483648
};

// Any thread. Checked in field order; the first failing field's text.
std::expected<void, std::string> validate_streamed_piano_config(const StreamedPianoConfig& config);

// The next power of two not below max(n, 2); 0 when that does not fit.
std::uint64_t stream_ring_capacity(std::uint64_t n) noexcept;

struct StreamedAsset {
  // Shown in texts; opened as a plain path only when there is no `root`.
  std::shared_ptr<const std::filesystem::path> path;
  SharedPreparedSample prefix;
  std::uint64_t frames = 0;        // as declared
  std::uint32_t sample_rate = 0;   // as declared
  std::uint16_t channels = 0;      // as declared; more than 2 are read as their first two
  // The checked sample directory and the file beneath it: every later open
  // walks from this descriptor, so nothing swapped into the bank after it was
  // verified is followed.
  sync::SharedDirectory root;
  std::string relative;
};

struct StreamedLayer {
  std::uint64_t asset = 0;
  float tune = 0.0f;           // cents, -100..100 (non-finite 0)
  float gain = 1.0f;           // linear, 0..4 (non-finite 1)
  float amp_veltrack = 100.0f; // percent, -100..100 (non-finite 100)
  std::uint8_t root = 60;
  std::uint8_t key_low = 0;
  std::uint8_t key_high = 127;
  std::uint8_t velocity_low = 0;
  std::uint8_t velocity_high = 127;

  StreamedLayer sanitized() const noexcept;
};

// Entry key x 128 + velocity: the layer index.
using StreamedRoutingTable = std::array<std::uint16_t, 128 * 128>;

struct StreamedBankMemory {
  std::uint64_t prefix_bytes = 0;
  std::uint64_t tail_ring_bytes = 0;     // one runtime at max_voices
  std::uint64_t command_ring_bytes = 0;  // one runtime
  std::uint64_t total_bytes = 0;
};

class StreamedPianoBank {
 public:
  // Control thread; may allocate. Checks the config, the assets (count, each
  // prefix at least 250 ms at its rate), the layers (count, asset indices),
  // the auxiliary bank (room under max_voices, asset indices) and the
  // resident ceiling; sorts the layers and builds the routing table. Every
  // failure is its fixed text and builds nothing.
  static std::expected<StreamedPianoBank, std::string> build(std::vector<StreamedAsset> assets,
                                                             std::vector<StreamedLayer> layers,
                                                             std::optional<PianoAuxiliaries> auxiliaries,
                                                             StreamedPianoConfig config);

  // Any thread; reads of immutable data.
  const std::vector<StreamedAsset>& assets() const noexcept { return *assets_; }
  const std::shared_ptr<const std::vector<StreamedAsset>>& shared_assets() const noexcept { return assets_; }
  // Sorted by (key_low, key_high, velocity_low, velocity_high, root, asset).
  const std::vector<StreamedLayer>& layers() const noexcept { return *layers_; }
  const StreamedRoutingTable& routing() const noexcept { return *routing_; }
  std::uint16_t route(std::uint8_t key, std::uint8_t velocity) const noexcept {
    return (*routing_)[static_cast<std::size_t>(key & 127) * 128 + (velocity & 127)];
  }
  const std::shared_ptr<PianoStreamStats>& stats() const noexcept { return stats_; }
  const std::optional<PianoAuxiliaries>& auxiliaries() const noexcept { return auxiliaries_; }
  const StreamedPianoConfig& config() const noexcept { return config_; }
  std::uint64_t max_voices() const noexcept { return config_.max_voices; }

  // The figures the bank was admitted with: prefixes plus the rings of one
  // runtime at max_voices.
  const StreamedBankMemory& memory() const noexcept { return memory_; }
  std::uint64_t total_bytes() const noexcept { return memory_.total_bytes; }
  std::uint64_t prefix_bytes() const noexcept { return memory_.prefix_bytes; }

  // What is resident now: the prefixes once, plus the rings every live
  // streamed instrument of this bank has allocated for itself.
  std::uint64_t allocated_ring_bytes() const noexcept { return stats_->allocated_ring_bytes(); }
  std::uint64_t resident_bytes() const noexcept { return memory_.prefix_bytes + allocated_ring_bytes(); }

 private:
  StreamedPianoBank() = default;
  std::shared_ptr<const std::vector<StreamedAsset>> assets_;
  std::shared_ptr<const std::vector<StreamedLayer>> layers_;
  std::shared_ptr<const StreamedRoutingTable> routing_;
  std::shared_ptr<PianoStreamStats> stats_;
  std::optional<PianoAuxiliaries> auxiliaries_;
  StreamedPianoConfig config_;
  StreamedBankMemory memory_;
};

}  // namespace corvina::synth
