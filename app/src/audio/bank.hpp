#pragma once
// The last step of loading: resident attack prefixes for the 641 samples, the
// fixed SFZ routing tables, and the streamed piano bank built from them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_files.hpp"
#include "audio/manifest.hpp"
#include "audio/progress.hpp"
#include "audio/streamed_link.hpp"
#include "audio/validation.hpp"

namespace corvina::app {

struct SustainRoute {
  std::size_t asset = 0;
  float tune = 0.0f;          // cents
  float gain = 1.0f;          // linear, 10^(volume/20)
  float amp_veltrack = 100.0f;  // percent
  std::uint8_t root = 0, key_low = 0, key_high = 0, velocity_low = 0, velocity_high = 0;
};

// A release or resonance region, as the piano's auxiliary layers take it.
struct AuxRegion {
  std::size_t asset = 0;
  float tune = 0.0f, pitch_keytrack = 100.0f, volume = 0.0f, amp_veltrack = 100.0f, rt_decay = 0.0f;
  std::uint8_t root = 0, key_low = 0, key_high = 127, velocity_low = 0, velocity_high = 127;
};

struct PedalSample {
  std::size_t asset = 0;
  float volume_db = 0.0f;
};

struct RoutingTables {
  std::vector<SustainRoute> sustain;
  std::vector<AuxRegion> release;
  std::vector<AuxRegion> resonance;
  std::vector<PedalSample> pedal_down;
  std::vector<PedalSample> pedal_up;
};

namespace sfz_opcodes {
std::expected<float, std::string> read_f32(const RegionDescriptor& region, const std::string& name, float fallback,
                                           float min, float max);
std::expected<std::int16_t, std::string> read_int(const RegionDescriptor& region, const std::string& name);
}  // namespace sfz_opcodes

namespace audio_files {
std::expected<AuxRegion, std::string> build_aux_region(const RegionDescriptor& region, std::size_t asset);
}  // namespace audio_files

namespace bank {

// Steps 9..12 of the build: every region of the validated bank in index order,
// `asset_of` giving each sample's asset index.
std::expected<RoutingTables, std::string> build_routing_tables(const ValidatedBank& bank,
                                                               const std::map<std::string, std::size_t>& asset_of);

// discovery thread; blocking decodes. Reports 45..92, 93 and 99 %, polls
// `cancel` before every prefix.
std::expected<StreamedBank, std::string> build_streamed_bank(const std::string& sample_dir, const AudioFileIndex& index,
                                                             const ValidatedBank& bank, const BankProgress& progress,
                                                             const CancelToken& cancel);

}  // namespace bank

}  // namespace corvina::app
