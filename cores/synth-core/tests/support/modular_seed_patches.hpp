#pragma once
// Patch documents that play: the benchmark's subtractive-like and FM chain
// patches, a monophonic patch driven by a sequencer, a patch of assets
// (wavetable, sample, spectrum) and a patch with one node of every kind.
// The bad-document table and the mutation fuzzer start from them, and
// bench_modular times the first two.
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "synth/modular/compiler/port_layouts.hpp"
#include "synth/modular/patch/patch_document.hpp"

namespace corvina::synth::seed_patches {

inline PatchNode node(NodeId id, NodeKind kind) {
  PatchNode n;
  n.id = id;
  n.kind = kind;
  return n;
}

inline PatchCable cable(NodeId from, std::uint8_t port, NodeId to, std::uint8_t input, float scale = 1.0f) {
  return PatchCable{{from, port}, {to, input}, ParameterValue::f32(scale), ParameterValue::f32(0.0f)};
}

// performance 1 → saws 2 and 3 (3 a little sharp) → mixer 4 → filter 5 →
// vca 8 → output 9; envelope 6 drives the vca, envelope 7 the cutoff.
inline PatchDocument subtractive(GraphPrecision precision, OversamplingFactor quality) {
  PatchDocument d;
  d.nodes = {node(1, NodeKind::plain(NodeKindTag::Performance)),
             node(2, NodeKind::oscillator(OscillatorWaveform::Saw)),
             node(3, NodeKind::oscillator(OscillatorWaveform::Saw)),
             node(4, NodeKind::plain(NodeKindTag::Mixer)),
             node(5, NodeKind::plain(NodeKindTag::Filter)),
             node(6, NodeKind::plain(NodeKindTag::Envelope)),
             node(7, NodeKind::plain(NodeKindTag::Envelope)),
             node(8, NodeKind::plain(NodeKindTag::Vca)),
             node(9, NodeKind::plain(NodeKindTag::Output))};
  d.output = 9;
  d.cables = {cable(1, 0, 2, 0),        cable(1, 0, 3, 0, 1.004f), cable(2, 0, 4, 0, 0.5f), cable(3, 0, 4, 1, 0.5f),
              cable(4, 0, 5, 0),        cable(5, 0, 8, 0),         cable(6, 0, 8, 1),       cable(8, 0, 9, 0)};
  d.modulations = {PatchModulation{{7, 0}, ParameterKey{5, *parameter_id_from_name("cutoff")},
                                   ParameterValue::f32(3000.0f), ParameterValue::f32(0.0f)}};
  d.voice.envelope = AdsrSettings{2.0f, 100.0f, 0.8f, 300.0f};
  d.signal_precision = precision;
  d.quality = quality;
  return d;
}

// Every precision and numeric law of the document and its nodes at binary64.
inline PatchDocument full_binary64(PatchDocument d) {
  d.control_precision = ControlPrecision::Precise;
  d.signal_precision = d.parameter_precision = d.target_precision = d.mapping_precision = GraphPrecision::Binary64;
  d.voice_envelope_law = EnvelopeLawSelection::Accurate;
  for (PatchNode& n : d.nodes) {
    if (n.kind.tag == NodeKindTag::Oscillator) {
      n.oscillator_phase_law = PhaseLaw::Accurate;
      n.oscillator_tuning_law = OscillatorTuningLaw::Binary64;
      n.oscillator_precision = NumericsLaw::Binary64;
    }
    if (n.kind.tag == NodeKindTag::FmOperator) n.fm_numerics = NumericsLaw::Binary64;
    n.envelope_law = EnvelopeLawSelection::Accurate;
    n.parameters.precision = Precision::Binary64;
    for (const auto& [id, v] : n.parameters.binary32) n.parameters.binary64.emplace_back(id, v);
    n.parameters.binary32.clear();
  }
  const auto widen = [](ParameterValue& v) { v = ParameterValue::f64(v.wide()); };
  for (PatchCable& c : d.cables) widen(c.scale), widen(c.offset);
  for (PatchModulation& m : d.modulations) widen(m.scale), widen(m.offset);
  for (PatchMacro& m : d.macros) {
    widen(m.value);
    for (MacroRoute& r : m.routes) widen(r.depth);
  }
  return d;
}

// FM operators 5 → 4 → 3 → 2 → output 6 at ratios 1, 3, 2, 1, as the FM
// model's first routing plays them.
inline PatchDocument fm_chain() {
  PatchDocument d;
  d.nodes = {node(1, NodeKind::plain(NodeKindTag::Performance)), node(2, NodeKind::plain(NodeKindTag::FmOperator)),
             node(3, NodeKind::plain(NodeKindTag::FmOperator)),  node(4, NodeKind::plain(NodeKindTag::FmOperator)),
             node(5, NodeKind::plain(NodeKindTag::FmOperator)),  node(6, NodeKind::plain(NodeKindTag::Output))};
  d.output = 6;
  d.cables = {cable(1, 0, 2, 0),       cable(1, 0, 3, 0, 2.0f), cable(1, 0, 4, 0, 3.0f), cable(1, 0, 5, 0),
              cable(5, 0, 4, 3, 0.7f), cable(4, 0, 3, 3, 0.5f), cable(3, 0, 2, 3, 0.9f), cable(2, 0, 6, 0)};
  d.voice.envelope = AdsrSettings{2.0f, 100.0f, 0.8f, 300.0f};
  return d;
}

// One monophonic gliding voice: a musical clock steps a four-step control
// sequencer whose first row, slewed, bends a saw through a state-variable
// filter; a contour envelope opens the vca; a macro moves the cutoff.
inline PatchDocument sequenced_mono() {
  PatchDocument d;
  d.nodes = {node(1, NodeKind::plain(NodeKindTag::Performance)),
             node(2, NodeKind::plain(NodeKindTag::MusicalClock)),
             node(3, NodeKind::counted(NodeKindTag::ControlSequencer, 4)),
             node(4, NodeKind::with_mode(NodeKindTag::Slew, 0)),
             node(5, NodeKind::oscillator(OscillatorWaveform::Saw)),
             node(6, NodeKind::plain(NodeKindTag::StateVariableFilter)),
             node(7, NodeKind::plain(NodeKindTag::ContourEnvelope)),
             node(8, NodeKind::plain(NodeKindTag::Vca)),
             node(9, NodeKind::plain(NodeKindTag::Output))};
  d.output = 9;
  d.cables = {cable(1, 0, 5, 0), cable(2, 0, 3, 0), cable(3, 0, 4, 0), cable(4, 0, 5, 1, 12.0f),
              cable(5, 0, 6, 0), cable(6, 1, 8, 0), cable(7, 0, 8, 1), cable(8, 0, 9, 0)};
  d.macros = {PatchMacro{2, "brightness", ParameterValue::f32(0.5f),
                         {MacroRoute{ParameterKey{6, *parameter_id_from_name("cutoff")}, ParameterValue::f32(2000.0f)}}}};
  d.play_mode.monophonic = true;
  d.play_mode.config.glide = GlideLaw{GlideLaw::Kind::Linear, 48.0f, 36.0f};
  d.play_mode.config.priority = VoicePriority::HighestKey;
  d.voice.envelope = AdsrSettings{1.0f, 200.0f, 0.7f, 150.0f};
  return d;
}

// 64 frames of a sine, and the same a fifth up.
inline std::vector<float> sine_frame(double cycles) {
  std::vector<float> frame(64);
  for (std::size_t n = 0; n < frame.size(); ++n)
    frame[n] = static_cast<float>(std::sin(2.0 * 3.141592653589793 * cycles * static_cast<double>(n) / 64.0));
  return frame;
}

// The assets every source kind reads: wavetable 1, sample 2, spectrum 3.
inline void add_assets(PatchDocument& d) {
  d.wavetables = {WavetableAsset{1, {sine_frame(1.0), sine_frame(3.0)}}};
  SampleAsset sample;
  sample.id = 2;
  sample.root_frequency = 220.0f;
  for (int n = 0; n < 4800; ++n) sample.pcm.push_back(0.5f * static_cast<float>(std::sin(n * 0.0287979)));
  d.samples = {sample};
  d.spectra = {SpectrumAsset{3, {{{1.0f, 0.8f, 0.0f}, {2.0f, 0.4f, 0.0f}, {3.0f, 0.2f, 0.0f}, {4.0f, 0.1f, 0.0f}},
                                 {{1.0f, 0.5f, 0.0f}, {2.0f, 0.5f, 0.0f}, {3.0f, 0.5f, 0.0f}, {4.0f, 0.5f, 0.0f}}}}};
}

// The asset sources, mixed: wavetable, sample player, granular cloud,
// spectral morph and additive partials.
inline PatchDocument assets() {
  PatchDocument d;
  d.nodes = {node(1, NodeKind::plain(NodeKindTag::Performance)),
             node(2, NodeKind::wavetable(1)),
             node(3, NodeKind::sample_player(2)),
             node(4, NodeKind::granular(2, 4)),
             node(5, NodeKind::spectral_morph(4, 3, SpectralInterpolation::Polar)),
             node(6, NodeKind::counted(NodeKindTag::Additive, 4)),
             node(7, NodeKind::plain(NodeKindTag::Mixer)),
             node(8, NodeKind::plain(NodeKindTag::Output))};
  d.output = 8;
  d.cables = {cable(1, 0, 2, 0), cable(2, 0, 7, 0, 0.3f), cable(3, 0, 7, 1, 0.3f), cable(4, 0, 7, 2, 0.3f),
              cable(5, 0, 7, 3, 0.3f), cable(6, 0, 7, 3, 0.3f), cable(7, 0, 8, 0)};
  add_assets(d);
  d.voice.envelope = AdsrSettings{2.0f, 100.0f, 0.8f, 200.0f};
  return d;
}

// One node of each of the 38 kinds, ids 1..38 in kind order, each one's
// first output cabled into the next one's first input, and the last audio
// of the chain into the output kind's right input.
inline PatchDocument every_kind() {
  PatchDocument d;
  for (std::size_t k = 0; k < kNodeKindCount; ++k) {
    const auto tag = static_cast<NodeKindTag>(k);
    NodeKind kind = NodeKind::plain(tag);
    switch (tag) {
      case NodeKindTag::Oscillator:
      case NodeKindTag::SyncOscillator: kind.waveform = OscillatorWaveform::Saw; break;
      case NodeKindTag::CombResonator: kind = NodeKind::comb_resonator(40, CombResonatorMode::Feedback); break;
      case NodeKindTag::Unison: kind = NodeKind::unison(OscillatorWaveform::Pulse, 3); break;
      case NodeKindTag::Additive:
      case NodeKindTag::SequentialSwitch:
      case NodeKindTag::SampleHoldBank:
      case NodeKindTag::TriggerDelay: kind = NodeKind::counted(tag, 3); break;
      case NodeKindTag::ColoredNoise:
      case NodeKindTag::PhysicalNoise:
      case NodeKindTag::ControlSequencer: kind = NodeKind::counted(tag, 4); break;
      case NodeKindTag::Wavetable: kind = NodeKind::wavetable(1); break;
      case NodeKindTag::Lfo:
      case NodeKindTag::Filter:
      case NodeKindTag::LadderFilter:
      case NodeKindTag::Math:
      case NodeKindTag::Slew: kind = NodeKind::with_mode(tag, 1); break;
      case NodeKindTag::FunctionGenerator: kind = NodeKind::function_generator(3, FunctionGeneratorMode::Gated); break;
      case NodeKindTag::SpectralMorph: kind = NodeKind::spectral_morph(3, 3, SpectralInterpolation::Cartesian); break;
      case NodeKindTag::SamplePlayer: kind = NodeKind::sample_player(2); break;
      case NodeKindTag::Granular: kind = NodeKind::granular(2, 4); break;
      default: break;
    }
    d.nodes.push_back(node(static_cast<NodeId>(k + 1), kind));
  }
  // Each node with an input reads the latest node before it with an output;
  // the output takes the last sounding node before it on the left and the
  // chain's last on the right.
  const NodeId output = static_cast<NodeId>(NodeKindTag::Output) + 1;
  d.output = output;
  NodeId latest = 0;
  NodeId left = 0;
  for (const PatchNode& n : d.nodes) {
    if (n.id == output) continue;
    const PortLayout ports = port_layout(n);
    if (latest != 0 && !ports.inputs.empty()) d.cables.push_back(cable(latest, 0, n.id, 0, 0.5f));
    if (ports.outputs == 0) continue;
    latest = n.id;
    if (n.id < output && outputs_audio(n.kind.tag)) left = n.id;
  }
  d.cables.push_back(cable(left, 0, output, 0));
  d.cables.push_back(cable(latest, 0, output, 1));
  d.modulations = {PatchModulation{{11, 0}, ParameterKey{13, *parameter_id_from_name("cutoff")},
                                   ParameterValue::f32(500.0f), ParameterValue::f32(0.0f)}};
  add_assets(d);
  d.voice.envelope = AdsrSettings{2.0f, 100.0f, 0.8f, 200.0f};
  return d;
}

// The fuzzer's seeds, by name.
inline std::vector<std::pair<std::string, PatchDocument>> all() {
  using P = GraphPrecision;
  using Q = OversamplingFactor;
  PatchDocument wide_kinds = every_kind();
  wide_kinds.signal_precision = P::Binary64;
  return {{"subtractive binary32", subtractive(P::LegacyF32, Q::X1)},
          {"subtractive binary64", full_binary64(subtractive(P::Binary64, Q::X2))},
          {"fm binary32", fm_chain()},
          {"fm binary64", full_binary64(fm_chain())},
          {"sequenced mono", sequenced_mono()},
          {"assets", assets()},
          {"every kind", every_kind()},
          {"every kind, binary64 signals", wide_kinds}};
}

}  // namespace corvina::synth::seed_patches
