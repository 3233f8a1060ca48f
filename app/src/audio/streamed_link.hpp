#pragma once
// The streamed piano's side of the bank build: attack prefix length and
// decoding, and the final auxiliaries and bank builds. The bank code calls
// only these; the conversions into the streamed piano's own records live in
// one file.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "sync/open_beneath.hpp"
#include "synth/api/streaming.hpp"

namespace corvina::app {

struct SustainRoute;
struct AuxRegion;
struct PedalSample;
struct RoutingTables;

// One decoded attack prefix, as the build checks it.
struct DecodedPrefix {
  synth::SharedPreparedSample samples;
  std::uint64_t frames = 0;            // frames the prefix holds
  std::uint32_t sample_rate = 0;       // rate of the decoded stream
};

struct StreamedAssetInput {
  std::string path;  // sample directory joined with the sample path
  sync::SharedDirectory root;  // the sample directory, checked, that the piano opens `relative` beneath
  std::string relative;
  DecodedPrefix prefix;
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// The figures the diagnostic modes read from a built streamed bank.
struct StreamedBankFigures {
  std::uint64_t assets = 0;
  std::uint64_t sustain_layers = 0;
  std::uint64_t release_layers = 0;
  std::uint64_t resonance_layers = 0;
  std::uint64_t pedal_down_samples = 0;
  std::uint64_t pedal_up_samples = 0;
  std::uint64_t max_voices = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t attack_prefix_bytes = 0;
  std::uint64_t tail_ring_bytes = 0;
};

struct SustainRegionView {
  std::size_t asset = 0;
  float tune = 0.0f;
  std::uint8_t root = 0, key_low = 0, key_high = 0, velocity_low = 0, velocity_high = 0;
};

// The built streamed concert grand: the piano's own shared bank object and
// what the diagnostic modes read of it.
struct StreamedBank {
  std::shared_ptr<const synth::StreamedPianoBank> piano;
  StreamedBankFigures figures;
  std::vector<SustainRegionView> sustain_regions;  // stored order
  std::vector<std::uint64_t> prefix_frames;        // per asset
};

namespace streamed_link {

std::expected<std::uint64_t, std::string> attack_prefix_frames(std::uint32_t sample_rate);
std::expected<void, std::string> check_asset_sample_rate(std::uint64_t frames, std::uint32_t sample_rate,
                                                         std::uint16_t channels);
std::expected<DecodedPrefix, std::string> decode_attack_prefix(const sync::FileDescriptor& root,
                                                               const std::string& relative, std::uint64_t frames,
                                                               std::uint32_t sample_rate, std::uint16_t channels,
                                                               std::uint64_t prefix_frames, std::uint64_t capacity,
                                                               std::uint64_t byte_budget);
// Error texts are the inner texts; the caller adds its own context.
std::expected<synth::PianoAuxiliaries, std::string> build_auxiliaries(const RoutingTables& routes);
std::expected<StreamedBank, std::string> build_bank(std::vector<StreamedAssetInput> assets, const RoutingTables& routes,
                                                    synth::PianoAuxiliaries auxiliaries);

}  // namespace streamed_link

}  // namespace corvina::app
