/*
 * Turns caller-supplied assets, layers, optional auxiliaries and a config into a bank, or into a
 * text naming the first problem found. The build checks the config, then the assets, then the
 * references into them; it sorts and routes the layers, and finally adds up the memory against the
 * configured ceiling. That order matters, since later steps index, dereference and multiply
 * without repeating the earlier checks. The bank also gets a fresh set of counters, whose error
 * kinds are put into words here.
 */
#include "synth/instruments/piano_streaming/streamed_bank.hpp"

#include <algorithm>
#include <bit>
#include <tuple>

#include "sync/float_rules.hpp"
#include "sync/text.hpp"
#include "synth/instruments/piano_streaming/layer_routing.hpp"
#include "synth/instruments/piano_streaming/prefix.hpp"

namespace corvina::synth {

using sync::fill;

std::string_view stream_decode_error_text(StreamDecodeError kind) noexcept {
  static constexpr std::string_view texts[kStreamDecodeErrorCount] = {
      "None", "Open", "Probe", "Decode", "MetadataMismatch", "Packet", "Truncated"};
  auto index = static_cast<std::size_t>(kind);
  // A kind outside the table, such as a byte cast to the enum, reads as "None" instead of indexing
  // past the end.
  return index < kStreamDecodeErrorCount ? texts[index] : texts[0];
}

// Stops at the first field out of range, so one call reports one problem. Both ends of each range
// are accepted.
std::expected<void, std::string> validate_streamed_piano_config(const StreamedPianoConfig& c) {
  if (c.max_voices < 1 || c.max_voices > 64) return std::unexpected(fill("streamed piano max_voices must be 1..={}", 64));
  if (c.decoder_workers != 1) return std::unexpected(std::string("streamed piano phase-one decoder_workers must be exactly 1"));
  if (c.tail_ring_frames_per_voice < 256 || c.tail_ring_frames_per_voice > 262144) {
    return std::unexpected(fill("streamed piano tail_ring_frames_per_voice must be {}..={}", 256, 262144));
  }
  if (c.command_capacity < 2 || c.command_capacity > 4096) {
    return std::unexpected(fill("streamed piano command_capacity must be {}..={}", 2, 4096));
  }
  if (c.max_resident_bytes < 1 || c.max_resident_bytes > 2147483648ull) {
    return std::unexpected(fill("streamed piano max_resident_bytes must be 1..={}", 2147483648ull));
  }
  return {};
}

// Rounds up to the power of two that the rings' index mask needs, with a floor of 2: 0 gives 2,
// 48000 gives 65536. Above 2^63 no 64-bit power of two is large enough and std::bit_ceil would be
// undefined, so the result is 0, which callers must not take for a capacity.
std::uint64_t stream_ring_capacity(std::uint64_t n) noexcept {
  n = std::max<std::uint64_t>(n, 2);
  if (n > (std::uint64_t{1} << 63)) return 0;
  return std::bit_ceil(n);
}

// Repairs a layer instead of rejecting it, working on a copy. The asset index is left as it is,
// because only the build knows how many assets exist.
StreamedLayer StreamedLayer::sanitized() const noexcept {
  using sync::finite_or_clamp;
  StreamedLayer out = *this;
  out.tune = finite_or_clamp(tune, 0.0f, -100.0f, 100.0f);
  out.gain = finite_or_clamp(gain, 1.0f, 0.0f, 4.0f);
  out.amp_veltrack = finite_or_clamp(amp_veltrack, 100.0f, -100.0f, 100.0f);
  out.root = std::min<std::uint8_t>(root, 127);
  out.key_low = std::min<std::uint8_t>(key_low, 127);
  out.key_high = std::min<std::uint8_t>(key_high, 127);
  // A reversed range is turned round, not emptied: low 90 and high 40 become 40..90. The velocity
  // range below gets the same treatment.
  if (out.key_low > out.key_high) std::swap(out.key_low, out.key_high);
  out.velocity_low = std::min<std::uint8_t>(velocity_low, 127);
  out.velocity_high = std::min<std::uint8_t>(velocity_high, 127);
  if (out.velocity_low > out.velocity_high) std::swap(out.velocity_low, out.velocity_high);
  return out;
}

namespace {

// On overflow `out` still receives the wrapped value, so a caller must drop it when the result is
// false. `out` may be one of the inputs' variables, since those are passed by value.
bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

}  // namespace

std::expected<StreamedPianoBank, std::string> StreamedPianoBank::build(std::vector<StreamedAsset> assets,
                                                                       std::vector<StreamedLayer> layers,
                                                                       std::optional<PianoAuxiliaries> aux,
                                                                       StreamedPianoConfig config) {
  if (auto ok = validate_streamed_piano_config(config); !ok) return std::unexpected(ok.error());

  if (assets.empty()) return std::unexpected(std::string("streamed piano bank must contain at least one asset"));
  if (assets.size() >= 65536) return std::unexpected(fill("streamed piano bank has {} assets; maximum is {}", assets.size(), 65535));
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const StreamedAsset& asset = assets[i];
    const std::uint64_t have = asset.prefix ? asset.prefix->frame_count() : 0;
    const std::uint64_t rate = asset.sample_rate;
    // A quarter of a second of frames, rounded up: 44100 Hz needs 11025, 11025 Hz needs 2757.
    const std::uint64_t need = (rate + 3) / 4;
    // A missing prefix counts as 0 frames, but that alone would pass at rate 0, where `need` is 0
    // too; hence the separate null test. The memory sum further down dereferences every prefix on
    // the strength of this check.
    if (have < need || !asset.prefix || !asset.path) {
      return std::unexpected(
          fill("streamed piano asset {} attack prefix has {} frames; at {} Hz at least {} frames ({} ms) are required", i,
               have, rate, need, prefix::kPrefixMilliseconds));
    }
  }

  if (layers.empty()) return std::unexpected(std::string("streamed piano bank must contain at least one layer"));
  if (layers.size() > 65536) return std::unexpected(fill("streamed piano bank has {} layers; maximum is {}", layers.size(), 65536));
  // Done before sorting and routing, so both see clamped, ordered ranges.
  for (auto& layer : layers) layer = layer.sanitized();
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (layers[i].asset >= assets.size()) {
      return std::unexpected(fill("streamed piano layer {} references missing asset {}", i, layers[i].asset));
    }
  }

  if (aux) {
    const std::uint64_t total = aux->total_voices();
    // Equality fails too, so at least one voice is left over: with max_voices 64, 63 auxiliary
    // voices pass and 64 do not.
    if (total >= config.max_voices) {
      return std::unexpected(fill("{} auxiliary voices leave no room under max_voices={}", total, config.max_voices));
    }
    struct LayerList {
      const char* name;
      const std::vector<PianoAuxLayer>& list;
    } lists[] = {{"release", aux->release_layers()}, {"resonance", aux->resonance_layers()}};
    for (const LayerList& l : lists) {
      for (std::size_t i = 0; i < l.list.size(); ++i) {
        if (l.list[i].asset >= assets.size()) {
          return std::unexpected(fill("{} auxiliary layer {} references missing asset {}", l.name, i, l.list[i].asset));
        }
      }
    }
    struct PedalList {
      const char* name;
      const std::vector<PedalSample>& list;
    } pedals[] = {{"down", aux->pedal_down()}, {"up", aux->pedal_up()}};
    for (const PedalList& p : pedals) {
      for (std::size_t i = 0; i < p.list.size(); ++i) {
        if (p.list[i].asset >= assets.size()) {
          return std::unexpected(fill("pedal-{} sample {} references missing asset {}", p.name, i, p.list[i].asset));
        }
      }
    }
  }

  // Must come before routing, so that the table is built from the layers in the very order the
  // bank stores. Layers equal in all six keys, differing perhaps only in gain or tune, keep the
  // caller's order.
  std::stable_sort(layers.begin(), layers.end(), [](const StreamedLayer& a, const StreamedLayer& b) {
    return std::tie(a.key_low, a.key_high, a.velocity_low, a.velocity_high, a.root, a.asset) <
           std::tie(b.key_low, b.key_high, b.velocity_low, b.velocity_high, b.root, b.asset);
  });

  auto routing = std::make_shared<StreamedRoutingTable>();
  layer_routing::route(layers, *routing);

  StreamedBankMemory memory;
  for (const StreamedAsset& asset : assets) {
    std::uint64_t bytes;
    // Counts 8 bytes a frame, so 11025 frames add 88200 bytes. The sum runs per asset: a prefix
    // shared by two assets is counted twice.
    if (!checked_mul(asset.prefix->frame_count(), 8, bytes) || !checked_add(memory.prefix_bytes, bytes, memory.prefix_bytes)) {
      return std::unexpected(std::string("streamed piano attack-prefix memory overflow"));
    }
  }
  {
    std::uint64_t records = stream_ring_capacity(config.tail_ring_frames_per_voice);
    std::uint64_t bytes;
    // One ring per voice at 16 bytes a record, sized by the rounded capacity: 48000 frames and 64
    // voices make 65536 x 64 x 16 = 67108864 bytes. The ranges validated above keep this far below
    // overflow; the guards matter if those limits are widened.
    if (!checked_mul(records, config.max_voices, bytes) || !checked_mul(bytes, 16, bytes) || bytes > (std::uint64_t{1} << 60) - 1) {
      return std::unexpected(std::string("streamed piano tail-ring memory overflow"));
    }
    memory.tail_ring_bytes = bytes;
  }
  if (!checked_mul(stream_ring_capacity(config.command_capacity), 8, memory.command_ring_bytes)) {
    return std::unexpected(std::string("streamed piano command-ring memory overflow"));
  }
  if (!checked_add(memory.prefix_bytes, memory.tail_ring_bytes, memory.total_bytes) ||
      !checked_add(memory.total_bytes, memory.command_ring_bytes, memory.total_bytes)) {
    return std::unexpected(std::string("streamed piano total memory overflow"));
  }
  // Rounded ring sizes are what count here, so a request can exceed the ceiling although its
  // unrounded figures would fit. A total equal to the ceiling passes.
  if (memory.total_bytes > config.max_resident_bytes) {
    return std::unexpected(fill("streamed piano requires {} resident bytes but the configured ceiling is {}",
                                memory.total_bytes, config.max_resident_bytes));
  }

  // Every check that can refuse the input is behind us, so the inputs can be moved from; nothing
  // below reads `assets`, `layers` or `aux` again.
  StreamedPianoBank bank;
  bank.assets_ = std::make_shared<const std::vector<StreamedAsset>>(std::move(assets));
  bank.layers_ = std::make_shared<const std::vector<StreamedLayer>>(std::move(layers));
  bank.routing_ = std::move(routing);
  bank.stats_ = std::make_shared<PianoStreamStats>();
  bank.auxiliaries_ = std::move(aux);
  bank.config_ = config;
  bank.memory_ = memory;
  return bank;
}

}  // namespace corvina::synth
