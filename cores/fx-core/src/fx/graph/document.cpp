/*
 * Checks effect graph documents and works out what they need to run. EffectGraph::compile
 * validates the nodes, resolves connection ids to node indexes and derives a processing order, and
 * history_bytes adds up the delay memory at a given sample rate. EffectBusSet applies both to
 * every bus and puts limits on the whole set. Failures come back as EffectGraphError values, apart
 * from history layouts that cannot be addressed, which are fatal.
 */
#include "fx/graph/document.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <set>

#include "fx/delay/echo.hpp"
#include "fx/graph/catalogue.hpp"
#include "fx/modulation/chorus_phaser.hpp"
#include "fx/reverb/plate.hpp"
#include "sync/fatal.hpp"
#include "sync/saturating.hpp"

namespace corvina::fx {
namespace {

struct KindInfo {
  std::string_view name;
  std::uint32_t minimum_schema;
};
// Indexed by the EffectKind value, so the entries have to follow the order of that enumeration.
// The number is the lowest schema version in which compile accepts the kind.
constexpr std::array<KindInfo, kEffectKindCount> kKinds{{
    {"input", 1},
    {"gain", 1},
    {"mixer", 1},
    {"equalizer", 1},
    {"echo", 1},
    {"reverb", 1},
    {"stereo_width", 2},
    {"linked_bus_dynamics", 2},
    {"compressor", 3},
    {"soft_clipper", 2},
    {"chorus", 2},
    {"phaser", 2},
}};

// Indexed by the EffectParameterId value. The array would accept too few entries and leave the
// last keys empty, so a new id needs its key added at the matching position.
constexpr std::array<std::string_view, kEffectParameterIdCount> kKeys{
    "level",       "pan",        "frequency",  "gain_db",  "q",          "delay_ms",
    "feedback",    "mix",        "damping_hz", "slew_ms",  "ping_pong",  "decay",
    "damping",     "predelay_ms", "width",     "compressor_enabled",     "threshold_db",
    "ratio",       "attack_ms",  "release_ms", "knee_db",  "makeup_db",  "ceiling",
    "peak_release_ms", "drive_db", "lfo_rate_hz", "depth", "spread",    "voices",
    "base_delay_ms", "max_depth_ms"};

// The largest number of 8-byte frames, one binary32 sample per channel, whose byte count still
// fits in 64 bits.
constexpr std::uint64_t kAddressable = (std::uint64_t{1} << 61) - 1;

std::unexpected<EffectGraphError> fail(EffectGraphErrorKind kind) { return std::unexpected(EffectGraphError::of(kind)); }
std::unexpected<EffectGraphError> invalid(std::string_view message) {
  return std::unexpected(EffectGraphError::invalid(message));
}

}  // namespace

std::string_view kind_name(EffectKind kind) noexcept { return kKinds[static_cast<std::size_t>(kind)].name; }
std::uint32_t minimum_schema(EffectKind kind) noexcept {
  return kKinds[static_cast<std::size_t>(kind)].minimum_schema;
}
std::string_view parameter_key(EffectParameterId id) noexcept { return kKeys[static_cast<std::size_t>(id)]; }

bool effect_rate_valid(float sample_rate) noexcept {
  return std::isfinite(sample_rate) && sample_rate >= 8000.0f && sample_rate <= 384000.0f;
}

// Compares only the setting its kind uses, so leftover values in the other fields do not make two
// nodes differ. The echo capacity is compared by bits. Parameter values are left out, which lets a
// runtime keep its state when only those change.
bool EffectNodeKind::same_settings(const EffectNodeKind& other) const noexcept {
  if (kind != other.kind) return false;
  switch (kind) {
    case EffectKind::equalizer: return mode_eq == other.mode_eq;
    case EffectKind::soft_clipper: return mode_clip == other.mode_clip;
    case EffectKind::echo:
      return std::bit_cast<std::uint32_t>(maximum_delay_ms) == std::bit_cast<std::uint32_t>(other.maximum_delay_ms);
    case EffectKind::phaser: return stages == other.stages;
    default: return true;
  }
}

std::string EffectGraphError::text() const {
  switch (kind) {
    case EffectGraphErrorKind::Storage: return storage.text();
    case EffectGraphErrorKind::Layout: return std::string(dsp::text(layout));
    case EffectGraphErrorKind::Invalid: return "invalid effect graph: " + std::string(message);
    case EffectGraphErrorKind::LimitExceeded: return "effect graph exceeds its document/node/connection/history limit";
    case EffectGraphErrorKind::UnsupportedSchema: return "unsupported effect graph schema";
    case EffectGraphErrorKind::InvalidSampleRate: return "effect graph sample rate must be finite8..=384kHz";
    case EffectGraphErrorKind::UnequalStereoLengths: return "effect block has unequal stereo lengths";
  }
  return {};
}

// Works in three passes: check each node and index its id, resolve the connections, then sort. The
// index must be complete before the second pass because a connection may name a node further down
// the list. The first problem found is the one returned.
std::expected<CompiledEffectGraph, EffectGraphError> EffectGraph::compile() const {
  if (schema_version < 1 || schema_version > 3) return fail(EffectGraphErrorKind::UnsupportedSchema);
  if (nodes.empty() || nodes.size() > kGraphNodeLimit) return fail(EffectGraphErrorKind::LimitExceeded);

  std::map<std::uint32_t, std::size_t> index_of;
  std::size_t input_count = 0;
  std::size_t connections = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const EffectNode& node = nodes[i];
    if (schema_version < minimum_schema(node.kind.kind)) return fail(EffectGraphErrorKind::UnsupportedSchema);
    // emplace does not replace an existing entry, so a false second means the id was already
    // taken.
    if (!index_of.emplace(node.id, i).second) return invalid("duplicate node identity");
    if (node.kind.kind == EffectKind::echo) {
      const float ms = node.kind.maximum_delay_ms;
      if (!std::isfinite(ms) || ms < 1.0f || ms > 5000.0f) return invalid("echo capacity must be1..=5000ms");
    }
    if (node.kind.kind == EffectKind::phaser && (node.kind.stages < 2 || node.kind.stages > 12)) {
      return invalid("phaser stages must be 2..=12");
    }
    // The list reflects the node's own settings, so an echo delay above its capacity is refused
    // here even when it is below the table's 5000 ms.
    const std::vector<EffectParameterDescriptor> list = effect_parameters(node.kind);
    for (const auto& [id, value] : node.parameters) {
      const EffectParameterDescriptor* found = nullptr;
      for (const EffectParameterDescriptor& d : list) {
        if (d.id == id) {
          found = &d;
          break;
        }
      }
      if (!found) return invalid("parameter does not belong to node");
      // Values out of range are refused here, not clamped as fit does for a running control.
      if (!std::isfinite(value) || value < found->min || value > found->max) {
        return invalid("physical parameter outside domain");
      }
      if (found->stepped && value != std::trunc(value)) return invalid("physical parameter outside domain");
    }
    if (node.kind.kind == EffectKind::input) {
      if (!node.inputs.empty()) return invalid("input node cannot receive connections");
      ++input_count;
    } else {
      connections += node.inputs.size();
      // Tested while counting, so the limit holds before the second pass stores any connection.
      if (connections > 256) return fail(EffectGraphErrorKind::LimitExceeded);
    }
  }
  if (input_count != 1) return invalid("graph requires exactly one stereo input");
  const auto out = index_of.find(output);
  if (out == index_of.end()) return invalid("unknown output identity");

  CompiledEffectGraph compiled;
  compiled.output = out->second;
  // One input list per node, at the node's own index, including nodes that have no inputs.
  compiled.inputs.resize(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (const EffectConnection& c : nodes[i].inputs) {
      if (!std::isfinite(c.gain) || std::fabs(c.gain) > 4.0) return invalid("connection gain outside-4..=4");
      const auto source = index_of.find(c.source);
      if (source == index_of.end()) return invalid("unknown connection source");
      compiled.inputs[i].push_back({source->second, c.gain});
    }
  }

  // Kahn's method; the ready set is ordered by id so ties go to the smaller id.
  std::vector<std::size_t> pending(nodes.size());
  std::set<std::pair<std::uint32_t, std::size_t>> ready;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Counts connections and not distinct sources. A node fed twice by the same source starts at
    // 2, and the loop below takes off both when that source is removed.
    pending[i] = compiled.inputs[i].size();
    if (pending[i] == 0) ready.emplace(nodes[i].id, i);
  }
  while (!ready.empty()) {
    // With ids 7 and 3 both ready, 3 is taken first, so the order depends on the ids and
    // connections and not on the position in the document.
    const std::size_t removed = ready.begin()->second;
    ready.erase(ready.begin());
    compiled.order.push_back(removed);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      for (const CompiledEffectGraph::Input& in : compiled.inputs[i]) {
        // The decrement runs only when the source matches; reaching zero means all inputs of the
        // node are already in the order.
        if (in.source == removed && --pending[i] == 0) ready.emplace(nodes[i].id, i);
      }
    }
  }
  // Nodes on a cycle, and those fed by one, never reach zero and are missing from the order.
  if (compiled.order.size() != nodes.size()) return invalid("graph contains a cycle");
  return compiled;
}

// Adds up the history bytes of all nodes without compiling the graph, so the limits compile
// enforces have to be checked separately. Kinds without a case of their own count as zero.
std::expected<std::uint64_t, EffectGraphError> EffectGraph::history_bytes(float sample_rate) const {
  if (!effect_rate_valid(sample_rate)) return fail(EffectGraphErrorKind::InvalidSampleRate);
  // 60 ms of history per channel: 2880 frames at 48000, which the chorus case turns into (2880 +
  // 8) * 8 = 23104 bytes.
  const std::uint64_t chorus_frames = sync::sat_cast<std::uint64_t>(std::ceil(60.0f * sample_rate / 1000.0f));
  std::uint64_t total = 0;
  for (const EffectNode& node : nodes) {
    std::uint64_t bytes = 0;
    switch (node.kind.kind) {
      case EffectKind::echo: {
        const std::uint64_t frames = echo_history_frames(node.kind.maximum_delay_ms, sample_rate);
        // A compiled graph stays far from this, since its capacity is at most 5000 ms, or 1920000
        // frames at 384 kHz.
        if (frames == 0) sync::fatal("echo histories must have an addressable storage layout");
        // Two channels of 4-byte samples: 16804 frames take 134432 bytes.
        bytes = frames * 8;
        break;
      }
      case EffectKind::reverb: {
        const auto layout = ReverbLayout::make(sample_rate);
        if (!layout) sync::fatal("reverb histories must have addressable storage layouts");
        bytes = layout->history_bytes();
        break;
      }
      case EffectKind::chorus:
        if (chorus_frames > kAddressable - 8) {
          return std::unexpected(EffectGraphError::of_layout(dsp::StorageLayoutError::CapacityOverflow));
        }
        bytes = (chorus_frames + 8) * 8;
        break;
      case EffectKind::phaser:
        // Repeated from compile because this method can be called on a graph that was not
        // compiled.
        if (node.kind.stages < 2 || node.kind.stages > 12) {
          return std::unexpected(EffectGraphError::of_layout(dsp::StorageLayoutError::InvalidShape));
        }
        bytes = std::uint64_t{node.kind.stages} * 32;
        break;
      default: break;
    }
    // total never exceeds the limit, so the subtraction cannot wrap, whereas total + bytes could
    // overflow before the comparison.
    if (bytes > kGraphHistoryLimit - total) return fail(EffectGraphErrorKind::LimitExceeded);
    total += bytes;
  }
  return total;
}

// Each graph is compiled only to see whether it is valid and the result is dropped. The node limit
// applies to the sum over all buses, on top of the limit for each graph.
std::expected<void, EffectGraphError> EffectBusSet::validate(std::size_t track_count) const {
  if (buses.size() > 257) return fail(EffectGraphErrorKind::LimitExceeded);
  std::set<EffectBusTarget> seen;
  std::size_t node_total = 0;
  for (const EffectBus& bus : buses) {
    if (!seen.insert(bus.bus).second) return invalid("duplicate effect bus");
    // The track number matters only for a bus that is not the master.
    if (!bus.bus.master && bus.bus.track >= track_count) return invalid("unknown effect track");
    if (auto compiled = bus.graph.compile(); !compiled) return std::unexpected(compiled.error());
    node_total += bus.graph.nodes.size();
    if (node_total > 1024) return fail(EffectGraphErrorKind::LimitExceeded);
  }
  return {};
}

// Validates the whole set before sizing anything, so history_bytes sees only graphs that compile.
// Returns the total bytes of all buses.
std::expected<std::uint64_t, EffectGraphError> EffectBusSet::validate_storage(std::size_t track_count,
                                                                              float sample_rate) const {
  if (auto ok = validate(track_count); !ok) return std::unexpected(ok.error());
  std::uint64_t total = 0;
  for (const EffectBus& bus : buses) {
    if (auto compiled = bus.graph.compile(); !compiled) return std::unexpected(compiled.error());
    const auto bytes = bus.graph.history_bytes(sample_rate);
    if (!bytes) return std::unexpected(bytes.error());
    // A second limit for the whole set: graphs that each pass their own limit can still be too
    // large together.
    if (*bytes > kBusSetHistoryLimit - total) return fail(EffectGraphErrorKind::LimitExceeded);
    total += *bytes;
  }
  return total;
}

}  // namespace corvina::fx
