// The effect bus set's compact JSON, and its place in the scene bytes.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "synth/documents/effect_bus_json.hpp"
#include "synth/documents/scene.hpp"

namespace corvina::synth {
namespace {

using fx::EffectKind;
using fx::EffectNodeKind;
using P = fx::EffectParameterId;

// A failed encoding is recorded as a test failure and gives an empty string, so callers can
// compare the result without checking it first.
std::string text(const fx::EffectBusSet& set) {
  const auto bytes = effect_bus_json::to_json_bytes(set);
  EXPECT_TRUE(bytes);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(EffectBusJson, SetsBusesAndGraphs) {
  EXPECT_EQ(text({}), R"({"buses":[]})");
  fx::EffectBusSet master;
  // The master bus is written as a bare string, whereas a track bus becomes an object that holds
  // its number.
  master.buses.push_back({fx::EffectBusTarget::master_bus(), fx::EffectGraph{1, {}, 0}});
  EXPECT_EQ(text(master), R"({"buses":[{"bus":"master","graph":{"schema_version":1,"nodes":[],"output":0}}]})");

  fx::EffectBusSet track;
  fx::EffectGraph graph{3, {}, 2};
  fx::EffectNode input{1, EffectNodeKind::plain(EffectKind::input), {}, {}};
  // The gain of this connection is NaN, which JSON cannot express as a number, so null is expected
  // in its place.
  fx::EffectNode gain{2, EffectNodeKind::plain(EffectKind::gain), {}, {{1, std::numeric_limits<double>::quiet_NaN()}}};
  // Set in the order mix, level, but expected as level, mix: the text does not follow the order of
  // assignment.
  gain.parameters[P::mix] = 0.5;
  gain.parameters[P::level] = 1.0;
  graph.nodes = {input, gain};
  track.buses.push_back({fx::EffectBusTarget::track_bus(12), graph});
  EXPECT_EQ(text(track),
            R"({"buses":[{"bus":{"track":12},"graph":{"schema_version":3,"nodes":[)"
            R"({"id":1,"kind":"input","parameters":{},"inputs":[]},)"
            R"({"id":2,"kind":"gain","parameters":{"level":1.0,"mix":0.5},"inputs":[{"source":1,"gain":null}]}],)"
            R"("output":2}}]})");
}

TEST(EffectBusJson, KindsAndParameterNames) {
  struct Case {
    EffectNodeKind kind;
    const char* text;
  };
  const Case cases[] = {
      {EffectNodeKind::plain(EffectKind::input), R"("input")"},
      {EffectNodeKind::plain(EffectKind::gain), R"("gain")"},
      {EffectNodeKind::plain(EffectKind::mixer), R"("mixer")"},
      {EffectNodeKind::equalizer(fx::EqBandKind::low_shelf), R"({"equalizer":{"mode":"low_shelf"}})"},
      {EffectNodeKind::echo(1500.0f), R"({"echo":{"maximum_delay_ms":1500.0}})"},
      {EffectNodeKind::plain(EffectKind::reverb), R"("reverb")"},
      {EffectNodeKind::plain(EffectKind::stereo_width), R"("stereo_width")"},
      {EffectNodeKind::plain(EffectKind::linked_bus_dynamics), R"("linked_bus_dynamics")"},
      {EffectNodeKind::plain(EffectKind::compressor), R"("compressor")"},
      {EffectNodeKind::soft_clipper(fx::SoftClipMode::asymmetric), R"({"soft_clipper":{"mode":"asymmetric"}})"},
      {EffectNodeKind::plain(EffectKind::chorus), R"("chorus")"},
      {EffectNodeKind::phaser(6), R"({"phaser":{"stages":6}})"},
  };
  // A kind added to the enumeration stops the build here until it has a row in the table.
  static_assert(std::size(cases) == fx::kEffectKindCount);
  for (const Case& c : cases) {
    fx::EffectBusSet set;
    set.buses.push_back({fx::EffectBusTarget::master_bus(), fx::EffectGraph{1, {{0, c.kind, {}, {}}}, 0}});
    const std::string t = text(set);
    // The trailing comma makes the match cover the whole value of the kind, up to the start of the
    // next member.
    const std::string expected = std::string(R"("kind":)") + c.text + ",";
    EXPECT_NE(t.find(expected), std::string::npos) << t;
  }
  // The position in this list is the numeric parameter id: "level" is 0 and "mix" is 7. Reordering
  // the list or the enumeration breaks the pairing.
  const char* const names[] = {"level", "pan", "frequency", "gain_db", "q", "delay_ms", "feedback", "mix",
                               "damping_hz", "slew_ms", "ping_pong", "decay", "damping", "predelay_ms", "width",
                               "compressor_enabled", "threshold_db", "ratio", "attack_ms", "release_ms", "knee_db",
                               "makeup_db", "ceiling", "peak_release_ms", "drive_db", "lfo_rate_hz", "depth",
                               "spread", "voices", "base_delay_ms", "max_depth_ms"};
  static_assert(std::size(names) == fx::kEffectParameterIdCount);
  fx::EffectNode node;
  // Inserts from the highest id down, so ascending output cannot be a result of insertion order.
  // The decrement sits in the condition, which lets the unsigned counter reach 0 and stop without
  // wrapping. Each value equals its id, so a name attached to the wrong id is noticed.
  for (std::size_t i = fx::kEffectParameterIdCount; i-- > 0;) node.parameters[static_cast<P>(i)] = double(i);
  fx::EffectBusSet set;
  set.buses.push_back({fx::EffectBusTarget::master_bus(), fx::EffectGraph{1, {node}, 0}});
  std::string expected = R"("parameters":{)";
  // Builds "level":0.0,"pan":1.0 and so on, with a comma before each entry but the first.
  for (std::size_t i = 0; i < std::size(names); ++i)
    expected += std::string(i ? "," : "") + "\"" + names[i] + "\":" + std::to_string(i) + ".0";
  EXPECT_NE(text(set).find(expected + "}"), std::string::npos) << text(set);
  EXPECT_EQ(effect_bus_json::json_name(fx::EqBandKind::highpass), "highpass");
  EXPECT_EQ(effect_bus_json::json_name(fx::SoftClipMode::tanh), "tanh");
}

TEST(EffectBusJson, SceneBytesCarryTheTextAfterContractTwo) {
  SceneDocument scene;
  EngineConfig config;
  config.effect_buses.buses.push_back({fx::EffectBusTarget::master_bus(), fx::EffectGraph{1, {}, 0}});
  const auto out = SceneBytes::encode(scene, config, 48000, 23);
  ASSERT_TRUE(out);
  const auto& b = out->bytes;
  EXPECT_EQ(b[8], 2u);
  EXPECT_EQ(b[12], 2u);
  const std::string json = text(config.effect_buses);
  // Sums the widths of what precedes the text, giving 34: the length field takes bytes 34 to 37
  // and the text starts at 38. A change to an earlier field of the scene bytes must be repeated in
  // this sum.
  const std::size_t at = 8 + 16 + 4 + 4 + 1 + 1;
  // Compares one byte of the length field with the full size, which works because this text has 79
  // characters and so fits in the low byte.
  EXPECT_EQ(b[at], json.size());
  EXPECT_EQ(std::string(b.begin() + at + 4, b.begin() + at + 4 + json.size()), json);
}

}  // namespace
}  // namespace corvina::synth
