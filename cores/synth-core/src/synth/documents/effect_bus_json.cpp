/*
 * Serialises a set of effect buses to compact JSON bytes. The entry point walks the buses and
 * writes each one's identity and graph; the graph writer walks the nodes and leaves the shape of a
 * node's kind to a helper. All of them append to one shared JsonText in document order, so each
 * begin needs its matching end and each key must be followed by exactly one value. Errors surface
 * only in the final take().
 */
#include "synth/documents/effect_bus_json.hpp"

#include <array>

#include "synth/documents/json_text.hpp"

namespace corvina::synth::effect_bus_json {

// The enum's numeric value indexes the table, so the names must stay in the enum's order. A value
// past the end gives an empty view instead of reading out of bounds.
std::string_view json_name(fx::EqBandKind mode) noexcept {
  static constexpr std::array<std::string_view, 5> kNames = {"peak", "low_shelf", "high_shelf", "lowpass", "highpass"};
  const auto i = static_cast<std::size_t>(mode);
  return i < kNames.size() ? kNames[i] : std::string_view{};
}

std::string_view json_name(fx::SoftClipMode mode) noexcept {
  static constexpr std::array<std::string_view, 4> kNames = {"cubic", "tanh", "hard", "asymmetric"};
  const auto i = static_cast<std::size_t>(mode);
  return i < kNames.size() ? kNames[i] : std::string_view{};
}

namespace {

void write_kind(JsonText& out, const fx::EffectNodeKind& kind) {
  using fx::EffectKind;
  const std::string_view name = fx::kind_name(kind.kind);
  const bool has_settings = kind.kind == EffectKind::equalizer || kind.kind == EffectKind::echo ||
                            kind.kind == EffectKind::soft_clipper || kind.kind == EffectKind::phaser;
  // A kind without settings is a bare string. The others become an object with the kind's name as
  // its single key, as in {"phaser":{"stages":4}}.
  if (!has_settings) {
    out.string(name);
    return;
  }
  out.begin_object();
  out.key(name);
  out.begin_object();
  switch (kind.kind) {
    case EffectKind::equalizer:
      out.key("mode");
      out.string(json_name(kind.mode_eq));
      break;
    case EffectKind::echo:
      out.key("maximum_delay_ms");
      out.number_f32(kind.maximum_delay_ms);
      break;
    case EffectKind::soft_clipper:
      out.key("mode");
      out.string(json_name(kind.mode_clip));
      break;
    // Only the phaser gets here, as has_settings filters out the rest. A kind added to that test
    // needs its own case, or it would be written with "stages".
    default:
      out.key("stages");
      out.unsigned_integer(kind.stages);
      break;
  }
  out.end_object();
  out.end_object();
}

void write_graph(JsonText& out, const fx::EffectGraph& graph) {
  out.begin_object();
  out.key("schema_version");
  out.unsigned_integer(graph.schema_version);
  out.key("nodes");
  out.begin_array();
  // Nodes keep the order of the graph's container; nothing is sorted here, so reordering them
  // changes the output bytes.
  for (const fx::EffectNode& node : graph.nodes) {
    out.begin_object();
    out.key("id");
    out.unsigned_integer(node.id);
    out.key("kind");
    write_kind(out, node.kind);
    out.key("parameters");
    out.begin_object();
    for (const auto& [id, value] : node.parameters) {  // the map keeps ascending ids
      out.key(fx::parameter_key(id));
      out.number_f64(value);
    }
    out.end_object();
    out.key("inputs");
    out.begin_array();
    // The inputs array is written even when empty, so a node without connections still has the
    // key.
    for (const fx::EffectConnection& c : node.inputs) {
      out.begin_object();
      out.key("source");
      out.unsigned_integer(c.source);
      out.key("gain");
      out.number_f64(c.gain);
      out.end_object();
    }
    out.end_array();
    out.end_object();
  }
  out.end_array();
  out.key("output");
  out.unsigned_integer(graph.output);
  out.end_object();
}

}  // namespace

std::expected<std::vector<std::uint8_t>, JsonWriteError> to_json_bytes(const fx::EffectBusSet& set) {
  JsonText out(JsonText::Style::Compact);
  out.begin_object();
  out.key("buses");
  out.begin_array();
  for (const fx::EffectBus& bus : set.buses) {
    out.begin_object();
    out.key("bus");
    // The master bus is the string "master"; any other is an object with its track number, such as
    // {"track":3}.
    if (bus.bus.master) {
      out.string("master");
    } else {
      out.begin_object();
      out.key("track");
      out.unsigned_integer(bus.bus.track);
      out.end_object();
    }
    out.key("graph");
    write_graph(out, bus.graph);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  // Consumes the writer and returns its bytes or its error. An empty set still gives a full
  // document, {"buses":[]}.
  return std::move(out).take();
}

}  // namespace corvina::synth::effect_bus_json
