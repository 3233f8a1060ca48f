// Documents that once ended the process or played without a bound, each
// taken the whole way a user's patch goes (admission, both compile roads,
// the instrument, three notes, render and release): every one is refused
// with its text or plays, finite and within the voices' bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/modular_document_probe.hpp"
#include "support/modular_seed_patches.hpp"

namespace corvina::synth {
namespace {

using seed_patches::cable;
using seed_patches::node;

// performance 1 → `kind` 2 → output 3.
PatchDocument one_source(NodeKind kind) {
  PatchDocument d;
  d.nodes = {node(1, NodeKind::plain(NodeKindTag::Performance)), node(2, kind),
             node(3, NodeKind::plain(NodeKindTag::Output))};
  d.output = 3;
  d.cables = {cable(1, 0, 2, 0), cable(2, 0, 3, 0)};
  d.voice.envelope = AdsrSettings{2.0f, 100.0f, 0.8f, 100.0f};
  return d;
}

// performance 1 → saw 2 → comb resonator 3 tuned no lower than `minimum_hz`
// → output 4.
PatchDocument comb(std::uint16_t minimum_hz) {
  PatchDocument d;
  d.nodes = {node(1, NodeKind::plain(NodeKindTag::Performance)), node(2, NodeKind::oscillator(OscillatorWaveform::Saw)),
             node(3, NodeKind::comb_resonator(minimum_hz, CombResonatorMode::Feedback)),
             node(4, NodeKind::plain(NodeKindTag::Output))};
  d.output = 4;
  d.cables = {cable(1, 0, 2, 0), cable(2, 0, 3, 0), cable(3, 0, 4, 0)};
  return d;
}

PatchNode& node_of(PatchDocument& d, NodeId id) {
  for (PatchNode& n : d.nodes)
    if (n.id == id) return n;
  throw std::logic_error("no such node");
}

template <class E>
E raw(unsigned v) {
  return static_cast<E>(v);
}

// The assets seed at x2 with its wavetable (node 2) on `law` and its
// sample player (node 3) retagged as physical noise, keeping the bytes.
PatchDocument retagged_sample_player(PhaseSourceLaw law) {
  PatchDocument d = seed_patches::assets();
  d.quality = OversamplingFactor::X2;
  node_of(d, 2).phase_source_law = law;
  node_of(d, 3).kind.tag = NodeKindTag::PhysicalNoise;
  return d;
}

// One saw into the output through `n` parallel cables.
PatchDocument many_cables(std::size_t n) {
  PatchDocument d = one_source(NodeKind::oscillator(OscillatorWaveform::Saw));
  d.cables.assign(n, cable(2, 0, 3, 0, 1.0f / static_cast<float>(n)));
  d.cables.push_back(cable(1, 0, 2, 0));
  return d;
}

// `n` modulation routes from the performance's velocity onto the vca's gain.
PatchDocument many_modulations(std::size_t n) {
  PatchDocument d = seed_patches::subtractive(GraphPrecision::LegacyF32, OversamplingFactor::X1);
  d.modulations.assign(n, PatchModulation{{1, 1}, ParameterKey{8, *parameter_id_from_name("gain")},
                                          ParameterValue::f32(0.001f), ParameterValue::f32(0.0f)});
  return d;
}

PatchDocument scaled_cables(float scale) {
  PatchDocument d = seed_patches::subtractive(GraphPrecision::LegacyF32, OversamplingFactor::X1);
  for (PatchCable& c : d.cables) c.scale = ParameterValue::f32(scale);
  return d;
}

const std::string kPlays(test::kPlaysFinite);

struct Row {
  std::string name;
  std::function<PatchDocument()> document;
  std::string outcome;  // the refusal's text, or "plays, finite"
  test::ProbePlay play{};
};

std::vector<Row> rows() {
  const std::string comb_refused =
      "invalid modular patch: node 3 (comb_resonator): synthesis storage does not match a valid construction shape";
  std::vector<Row> r;
  // A comb resonator's delay line is sized by its lowest frequency.
  for (const std::uint16_t hz : {0, 1, 10, 19, 1001, 65535})
    r.push_back({"comb minimum " + std::to_string(hz) + " Hz", [hz] { return comb(hz); }, comb_refused});
  for (const std::uint16_t hz : {20, 1000})
    r.push_back({"comb minimum " + std::to_string(hz) + " Hz", [hz] { return comb(hz); }, kPlays});

  // Phase-source laws outside their names, on each kind that reads one.
  for (const unsigned law : {3u, 84u, 255u}) {
    const std::string v = std::to_string(law);
    r.push_back({"fm operator phase-source law " + v,
                 [law] {
                   PatchDocument d = seed_patches::fm_chain();
                   node_of(d, 3).phase_source_law = raw<PhaseSourceLaw>(law);
                   return d;
                 },
                 "invalid modular patch: node 3 (fm_operator) has an unknown phase_source_law " + v});
    r.push_back({"oscillator phase-source law " + v,
                 [law] {
                   PatchDocument d = one_source(NodeKind::oscillator(OscillatorWaveform::Saw));
                   node_of(d, 2).phase_source_law = raw<PhaseSourceLaw>(law);
                   return d;
                 },
                 "invalid modular patch: node 2 (oscillator) has an unknown phase_source_law " + v});
    r.push_back({"wavetable phase-source law " + v,
                 [law] {
                   PatchDocument d = seed_patches::assets();
                   node_of(d, 2).phase_source_law = raw<PhaseSourceLaw>(law);
                   return d;
                 },
                 "invalid modular patch: node 2 (wavetable) has an unknown phase_source_law " + v});
  }

  // Waveforms outside their four names; a kind that has no waveform
  // ignores the byte.
  for (const NodeKindTag tag : {NodeKindTag::SyncOscillator, NodeKindTag::Oscillator, NodeKindTag::Unison}) {
    NodeKind kind = tag == NodeKindTag::Unison ? NodeKind::unison(OscillatorWaveform::Saw, 3) : NodeKind::plain(tag);
    kind.waveform = raw<OscillatorWaveform>(4);
    r.push_back({std::string(node_type_name(tag)) + " waveform 4", [kind] { return one_source(kind); },
                 "invalid modular patch: node 2 (" + std::string(node_type_name(tag)) + ") has an unknown waveform 4"});
  }
  r.push_back({"multi_wave_oscillator with a waveform byte",
               [] {
                 NodeKind kind = NodeKind::plain(NodeKindTag::MultiWaveOscillator);
                 kind.waveform = raw<OscillatorWaveform>(200);
                 return one_source(kind);
               },
               kPlays});

  // A sample player retagged as physical noise beside a wavetable whose
  // law is outside its names: the law is refused before any plan is made
  // (the plan and the compiler once read it differently); with a named law
  // both play.
  r.push_back({"retagged sample player beside phase-source law 84",
               [] { return retagged_sample_player(raw<PhaseSourceLaw>(84)); },
               "invalid modular patch: node 2 (wavetable) has an unknown phase_source_law 84"});
  r.push_back({"retagged sample player beside a moment20 wavetable",
               [] { return retagged_sample_player(PhaseSourceLaw::Moment20); }, kPlays,
               // a moment20 voice costs a hundred times its audio time
               test::ProbePlay{.held_frames = 128, .released_frames = 64, .block = 64}});

  // Work that grows with the document.
  r.push_back({"a saw through a million cables", [] { return many_cables(1'000'000); },
               "invalid modular patch: patch has 1000001 cables; a voice evaluates at most 1024"});
  r.push_back({"a saw through 64 parallel cables", [] { return many_cables(64); }, kPlays});
  r.push_back({"a saw through 65 parallel cables", [] { return many_cables(65); },
               "invalid modular patch: input 0 of node 3 has 65 cables; at most 64 feed one input"});
  r.push_back({"a million modulation routes onto one gain", [] { return many_modulations(1'000'000); },
               "invalid modular patch: patch has 1000000 modulation routes; a voice evaluates at most 512"});

  // What reaches the speakers.
  r.push_back({"the performance node as the output",
               [] {
                 PatchDocument d = one_source(NodeKind::oscillator(OscillatorWaveform::Saw));
                 d.output = 1;
                 return d;
               },
               "invalid modular patch: output node 1 (performance) does not output audio"});
  r.push_back({"every cable scaled by a million", [] { return scaled_cables(1e6f); }, kPlays});
  r.push_back({"every cable offset by a million",
               [] {
                 PatchDocument d = scaled_cables(1.0f);
                 for (PatchCable& c : d.cables) c.offset = ParameterValue::f32(-1e6f);
                 return d;
               },
               kPlays});
  r.push_back({"every cable scaled beyond a million", [] { return scaled_cables(1.5e6f); },
               "invalid modular patch: mapping scalar precision must match its saved mapping law"});
  return r;
}

TEST(ModularBadDocuments, EachIsRefusedWithItsTextOrPlaysFinite) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(test::probe_document(row.document(), row.play), row.outcome);
  }
}

// The fuzzer mutates these; each plays as built.
TEST(ModularBadDocuments, TheSeedPatchesPlayFinite) {
  for (const auto& [name, document] : seed_patches::all()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test::probe_document(document), kPlays);
  }
}

}  // namespace
}  // namespace corvina::synth
