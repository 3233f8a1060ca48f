// Documents that once ended the process or played without a bound, each
// taken the whole way a user's patch goes (admission, both compile roads,
// the instrument, three notes, render and release): every one is refused
// with its text or plays, finite and within the voices' bound.
#include <gtest/gtest.h>

#include <cmath>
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
  // The envelope set here is shared by every row built on this shape. Rows change the middle node
  // either by position, as nodes[1], or by id, as node 2, so the order and the ids of the three
  // nodes must stay in step.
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

// Hands back a reference into the document's own node list, so an edit through it changes the
// patch; adding nodes afterwards may invalidate it. An id the seed lacks throws, so a changed seed
// fails the test instead of leaving the row unedited.
PatchNode& node_of(PatchDocument& d, NodeId id) {
  for (PatchNode& n : d.nodes)
    if (n.id == id) return n;
  throw std::logic_error("no such node");
}

// Makes an enum value that no enumerator has, as a damaged or hostile document could carry. The
// number must fit the enum's storage, or the refusal would print another value than the row
// expects.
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
  // This replaces both cables of the basic patch. Each parallel cable carries 1/n, 0.015625 for
  // 64, so the shares add up to one whatever the count.
  d.cables.assign(n, cable(2, 0, 3, 0, 1.0f / static_cast<float>(n)));
  // The assignment above dropped the performance cable, so it is put back here. The patch
  // therefore holds n + 1 cables: 1024 parallel ones make the 1025 that the refusal text names.
  d.cables.push_back(cable(1, 0, 2, 0));
  return d;
}

// `n` modulation routes from the performance's velocity onto the vca's gain.
PatchDocument many_modulations(std::size_t n) {
  PatchDocument d = seed_patches::subtractive(GraphPrecision::LegacyF32, OversamplingFactor::X1);
  // The seed's own routes are replaced, so the patch has exactly n. The refusal text relies on
  // node 8 being the one that owns the gain. The name lookup is dereferenced directly, so the name
  // must be a known parameter.
  d.modulations.assign(n, PatchModulation{{1, 1}, ParameterKey{8, *parameter_id_from_name("gain")},
                                          ParameterValue::f32(0.001f), ParameterValue::f32(0.0f)});
  return d;
}

PatchDocument scaled_cables(float scale) {
  PatchDocument d = seed_patches::subtractive(GraphPrecision::LegacyF32, OversamplingFactor::X1);
  // Only the scale is overwritten; each cable keeps the ends and the offset the seed gave it. No
  // cable is spared, so control cables take the extreme scale along with audio ones.
  for (PatchCable& c : d.cables) c.scale = ParameterValue::f32(scale);
  return d;
}

const std::string kPlays(test::kPlaysFinite);

// The assets seed with `edit` applied.
PatchDocument assets_with(const std::function<void(PatchDocument&)>& edit) {
  // A fresh seed is built on every call, so one row's edit can't leak into another.
  PatchDocument d = seed_patches::assets();
  edit(d);
  return d;
}

// A saw into the output tuned by `tuning`.
PatchDocument tuned(TuningDocument tuning) {
  PatchDocument d = one_source(NodeKind::oscillator(OscillatorWaveform::Saw));
  d.tuning = std::move(tuning);
  return d;
}

// A scale of `n` rising intervals (the last one an octave), mapped by `n`
// degrees that repeat the scale every `n` keys.
TuningDocument scale_of(std::size_t intervals, std::size_t degrees) {
  TuningDocument t;
  t.kind = TuningDocument::Kind::Scale;
  // Counting starts at 1, so the unison is not stored and the last interval is exactly 1200 cents.
  // With 12 intervals the steps are 100, 200 and so on to 1200; with 4096 they are about 0.29
  // cents apart.
  for (std::size_t i = 1; i <= intervals; ++i)
    t.scale.intervals.push_back(ScaleInterval{ScaleInterval::Kind::Cents, 1200.0 * static_cast<double>(i) /
                                                                             static_cast<double>(intervals)});
  // The modulo keeps each degree inside the scale, so a row with too many degrees is wrong in its
  // count alone: for 12 intervals and 4097 degrees the last entry is 4096 % 12 = 4. The interval
  // count must not be zero.
  for (std::size_t i = 0; i < degrees; ++i) t.mapping.degrees.push_back(static_cast<std::int32_t>(i % intervals));
  t.mapping.formal_octave = static_cast<std::int32_t>(intervals);
  return t;
}

TuningDocument key_frequencies(std::size_t n) {
  TuningDocument t;
  t.kind = TuningDocument::Kind::KeyFrequencies;
  // Equal temperament around key 69 at 440 Hz: key 57 gives 220 and key 81 gives 880. The highest
  // keys of a 4096-entry table reach about 440 times 2 to the 335th, far beyond hearing and beyond
  // a float, but still finite as a double.
  for (std::size_t key = 0; key < n; ++key) t.frequencies_hz.push_back(440.0 * std::exp2((static_cast<double>(key) - 69.0) / 12.0));
  return t;
}

MacroRoute route_to(NodeId node, const char* parameter) {
  return MacroRoute{ParameterKey{node, *parameter_id_from_name(parameter)}, ParameterValue::f32(0.01f)};
}

// One document and the exact text the probe must return for it. The last field has a default, so a
// row names its play lengths only when the usual ones don't suit it.
struct Row {
  std::string name;
  // A function rather than a finished patch, so each document is built when its row runs and freed
  // after it. Otherwise the million-cable patches and the samples of 2^25 floats, about 134 MB
  // each, would all be in memory at once.
  std::function<PatchDocument()> document;
  std::string outcome;  // the refusal's text, or "plays, finite"
  test::ProbePlay play{};
};

// Builds the whole table. The lambdas capture by value, helper lambdas included, because they are
// called after this function has returned and its locals are gone.
std::vector<Row> rows() {
  const std::string comb_refused =
      "invalid modular patch: node 3 (comb_resonator): synthesis storage does not match a valid construction shape";
  std::vector<Row> r;
  // A comb resonator's delay line is sized by its lowest frequency.
  for (const std::uint16_t hz : {0, 1, 10, 19, 1001, 65535})
    r.push_back({"comb minimum " + std::to_string(hz) + " Hz", [hz] { return comb(hz); }, comb_refused});
  // These are the two ends of the accepted range; 19 and 1001 in the refused list above sit just
  // outside them.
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
    // The unison constructor also takes a voice count, so it can't be built as a plain kind. The
    // waveform is overwritten after construction, which leaves the rest of the kind well formed.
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
  // With the performance cable the patch has 66 cables, far below 1024, so only the limit per
  // input can refuse it.
  r.push_back({"a saw through 65 parallel cables", [] { return many_cables(65); },
               "invalid modular patch: input 0 of node 3 has 65 cables; at most 64 feed one input"});
  // This also breaks the limit of 64 routes per parameter. The expected text names the total,
  // which pins down that the total is checked first.
  r.push_back({"a million modulation routes onto one gain", [] { return many_modulations(1'000'000); },
               "invalid modular patch: patch has 1000000 modulation routes; a voice evaluates at most 512"});

  // Every count of the document is bounded at admission, the refusal naming
  // the count and its bound; at the bound the patch plays.
  const auto nodes = [](std::size_t n) {
    PatchDocument d = one_source(NodeKind::oscillator(OscillatorWaveform::Saw));
    // The basic patch uses ids 1 to 3, so the added nodes start at 4: 128 nodes means 125 delays
    // with ids 4 to 128. They are connected to nothing and still count.
    for (NodeId id = 4; d.nodes.size() < n; ++id) d.nodes.push_back(node(id, NodeKind::plain(NodeKindTag::UnitDelay)));
    return d;
  };
  r.push_back({"128 nodes", [nodes] { return nodes(128); }, kPlays});
  r.push_back({"129 nodes", [nodes] { return nodes(129); },
               "invalid modular patch: patch has 129 nodes; a voice holds at most 128"});
  // All but one of these cables feed the same input, breaking the limit of 64 as well, and again
  // the total is the one reported.
  r.push_back({"1025 cables", [] { return many_cables(1024); },
               "invalid modular patch: patch has 1025 cables; a voice evaluates at most 1024"});
  r.push_back({"65 modulation routes onto one gain", [] { return many_modulations(65); },
               "invalid modular patch: parameter gain of node 8 has 65 modulation routes; at most 64 reach one parameter"});
  const auto macros = [](std::size_t n) {
    PatchDocument d = one_source(NodeKind::oscillator(OscillatorWaveform::Saw));
    for (std::uint32_t id = 0; id < n; ++id) d.macros.push_back(PatchMacro{id, "m", ParameterValue::f32(0.5f), {}});
    // One route is already present in every patch made here, which later rows must count. At least
    // one macro is needed for this index to exist.
    d.macros[0].routes = {route_to(2, "fine")};
    return d;
  };
  r.push_back({"8 macros", [macros] { return macros(8); }, kPlays});
  r.push_back({"9 macros", [macros] { return macros(9); },
               "invalid modular patch: patch has 9 macros; at most 8 fit the macro slots"});
  r.push_back({"257 macro routes",
               [macros] {
                 PatchDocument d = macros(2);
                 const char* targets[] = {"fine", "level", "coarse", "phase", "pulse_width"};
                 // Starting at 1 adds 256 routes to the one already there, making 257. Spreading
                 // them over five parameters leaves at most 52 on each, below 64, so only the
                 // limit on the total can refuse the patch.
                 for (std::size_t i = 1; i < 257; ++i) d.macros[i % 2].routes.push_back(route_to(2, targets[i % 5]));
                 return d;
               },
               "invalid modular patch: patch has 257 macro routes; a voice follows at most 256"});
  r.push_back({"65 macro routes onto one level from two macros",
               [macros] {
                 PatchDocument d = macros(2);
                 // Macro 0 gets 33 of these and macro 1 gets 32. Neither passes 64 alone, so the
                 // refusal depends on summing a parameter's routes across macros. The total of 66
                 // stays below 256.
                 for (std::size_t i = 0; i < 65; ++i) d.macros[i % 2].routes.push_back(route_to(2, "level"));
                 return d;
               },
               "invalid modular patch: parameter level of node 2 has 65 macro routes; at most 64 reach one parameter"});
  const auto entries = [](std::size_t n) {
    PatchDocument d = one_source(NodeKind::oscillator(OscillatorWaveform::Saw));
    // All n entries name the same parameter with the same value. The bound therefore counts
    // entries, not distinct parameters, and 4096 repeats of one parameter still play.
    d.nodes[1].parameters.binary32.assign(n, {*parameter_id_from_name("level"), 0.5f});
    return d;
  };
  r.push_back({"4096 parameter entries on one node", [entries] { return entries(4096); }, kPlays});
  r.push_back({"4097 parameter entries on one node", [entries] { return entries(4097); },
               "invalid modular patch: node 2 (oscillator) has 4097 parameter entries; a node holds at most 4096"});
  r.push_back({"17 wavetables",
               [] {
                 return assets_with([](PatchDocument& d) {
                   for (std::uint32_t id = 10; d.wavetables.size() < 17; ++id)
                     d.wavetables.push_back(WavetableAsset{id, {std::vector<float>(4)}});
                 });
               },
               "invalid modular patch: patch has 17 wavetables; a patch holds at most 16"});
  r.push_back({"a wavetable of 257 frames",
               [] {
                 return assets_with(
                     [](PatchDocument& d) { d.wavetables[0].frames.resize(257, d.wavetables[0].frames[0]); });
               },
               "invalid modular patch: wavetable 1 has 257 frames; a wavetable holds at most 256"});
  // 8192 is a power of two, so it is the upper limit and not the shape of the length that refuses
  // this frame.
  r.push_back({"a wavetable frame of 8192 samples",
               [] { return assets_with([](PatchDocument& d) { d.wavetables[0].frames = {std::vector<float>(8192)}; }); },
               "invalid modular patch: wavetable 1 frame 0 has 8192 samples; a frame holds a power of two from 4 to 4096"});
  const auto spectrum = [](std::size_t frames, std::size_t partials) {
    return assets_with([frames, partials](PatchDocument& d) {
      // Partial i holds i + 1 and 1 / (i + 1), so the first three pairs are 1 and 1, 2 and 0.5, 3
      // and about 0.33. Each frame is a copy of this one; the largest accepted case holds 256 *
      // 1024 = 262144 partials.
      std::vector<SpectrumPartial> frame;
      for (std::size_t i = 0; i < partials; ++i)
        frame.push_back({static_cast<float>(i + 1), 1.0f / static_cast<float>(i + 1), 0.0f});
      d.spectra[0].frames.assign(frames, frame);
    });
  };
  r.push_back({"a spectrum of 256 frames of 1024 partials", [spectrum] { return spectrum(256, 1024); }, kPlays});
  r.push_back({"a spectrum of 257 frames", [spectrum] { return spectrum(257, 4); },
               "invalid modular patch: spectrum 3 has 257 frames; a spectrum holds at most 256"});
  r.push_back({"a spectral frame of 1025 partials", [spectrum] { return spectrum(2, 1025); },
               "invalid modular patch: spectrum 3 frame 0 has 1025 partials; a frame holds at most 1024"});
  r.push_back({"17 spectra",
               [] {
                 return assets_with([](PatchDocument& d) {
                   for (std::uint32_t id = 10; d.spectra.size() < 17; ++id) d.spectra.push_back(SpectrumAsset{id, d.spectra[0].frames});
                 });
               },
               "invalid modular patch: patch has 17 spectra; a patch holds at most 16"});
  r.push_back({"1025 samples",
               [] {
                 return assets_with([](PatchDocument& d) {
                   for (std::uint32_t id = 10; d.samples.size() < 1025; ++id) {
                     d.samples.push_back(d.samples[0]);
                     // The copy would otherwise repeat the first sample's id; a new one keeps the
                     // count as the only thing wrong with the patch.
                     d.samples.back().id = id;
                   }
                 });
               },
               "invalid sampled source: patch has 1025 samples; a patch holds at most 1024"});
  r.push_back({"a sample of 2^25 + 1 frames",
               [] {
                 return assets_with([](PatchDocument& d) {
                   // With one channel, the number of stored values equals the number of frames, so
                   // the size below is the frame count in the refusal text.
                   d.samples[0].channels = 1;
                   d.samples[0].pcm.assign((std::size_t{1} << 25) + 1, 0.0f);
                 });
               },
               "invalid sampled source: sample 2 has 33554433 frames; a sample holds at most 33554432"});
  r.push_back({"samples of 2^25 + 1 frames together",
               [] {
                 return assets_with([](PatchDocument& d) {
                   d.samples[0].channels = 1;
                   d.samples[0].pcm.assign(std::size_t{1} << 24, 0.0f);
                   d.samples.push_back(d.samples[0]);
                   d.samples[1].id = 9;
                   // The second sample is one frame longer than the first: 2^24 + 2^24 + 1 =
                   // 33554433. Each is well within the limit for a single sample, so only their
                   // sum is over.
                   d.samples[1].pcm.push_back(0.0f);
                 });
               },
               "invalid sampled source: the patch's samples hold 33554433 frames; a patch holds at most 33554432"});
  r.push_back({"a scale of 4096 intervals mapped by 4096 degrees", [] { return tuned(scale_of(4096, 4096)); }, kPlays});
  r.push_back({"a scale of 4097 intervals", [] { return tuned(scale_of(4097, 12)); },
               "invalid modular patch: tuning scale has 4097 intervals; a scale holds at most 4096"});
  r.push_back({"a keyboard mapping of 4097 degrees", [] { return tuned(scale_of(12, 4097)); },
               "invalid modular patch: tuning mapping has 4097 degrees; a mapping holds at most 4096"});
  r.push_back({"4096 key frequencies", [] { return tuned(key_frequencies(4096)); }, kPlays});
  r.push_back({"4097 key frequencies", [] { return tuned(key_frequencies(4097)); },
               "invalid modular patch: tuning has 4097 key frequencies; a table holds at most 4096"});

  // What reaches the speakers.
  r.push_back({"the performance node as the output",
               [] {
                 PatchDocument d = one_source(NodeKind::oscillator(OscillatorWaveform::Saw));
                 // Node 3 stays in the patch with its cable; only the choice of output node
                 // changes.
                 d.output = 1;
                 return d;
               },
               "invalid modular patch: output node 1 (performance) does not output audio"});
  r.push_back({"every cable scaled by a million", [] { return scaled_cables(1e6f); }, kPlays});
  r.push_back({"every cable offset by a million",
               [] {
                 // The scale is set to one first, so the huge negative offset is the only extreme
                 // value on each cable.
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
  // The probe answers with one string for both endings, so a single comparison covers refusal and
  // play. A mismatch is reported with the row's name and the remaining rows still run.
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(test::probe_document(row.document(), row.play), row.outcome);
  }
}

// The fuzzer mutates these; each plays as built.
TEST(ModularBadDocuments, TheSeedPatchesPlayFinite) {
  // No play lengths are passed, so the seeds run with the probe's defaults. The rows above edit
  // several of these seeds, so a failure here points to the seed and not to a row's edit.
  for (const auto& [name, document] : seed_patches::all()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test::probe_document(document), kPlays);
  }
}

}  // namespace
}  // namespace corvina::synth
