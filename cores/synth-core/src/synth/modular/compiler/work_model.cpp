#include "synth/modular/compiler/work_model.hpp"

#include <array>

#include "synth/instrument/work_model.hpp"
#include "synth/phase_reconstruction/records/phase_mixture.hpp"

namespace corvina::synth {
namespace {

// Filter-bank bands, each a cascade of two state-variable stages.
constexpr std::uint64_t kFilterBankSvfSteps = 14 * 2;

void add(WorkModel& model, WorkDimension dimension, std::uint64_t count) noexcept {
  WorkModel one;
  one.counters[static_cast<std::size_t>(dimension)] = count;
  add_saturating(model, one);
}

std::uint64_t steps_per_frame(OversamplingFactor quality) noexcept {
  switch (quality) {
    case OversamplingFactor::X1: return 1;
    case OversamplingFactor::X2: return 2;
    case OversamplingFactor::X4: return 4;
  }
  return 1;
}

// One node's own work in one graph step.
WorkModel node_step_work(const PatchNode& node) noexcept {
  using D = WorkDimension;
  const PhaseMixtureBudget moment_budget{};
  const NodeKind& kind = node.kind;
  WorkModel step;
  add(step, D::NodeEvaluations, 1);
  add(step, D::ParameterSlots, kind.parameter_catalog().size());
  if (node.phase_source_law == PhaseSourceLaw::Moment20) {
    add(step, D::MomentSteps, 1);
    add(step, D::MomentCandidateLimit, moment_budget.candidate_panel_budget);
    add(step, D::MomentComponentLimit, moment_budget.component_budget);
  }
  switch (kind.tag) {
    case NodeKindTag::Filter:
    case NodeKindTag::StateVariableFilter: add(step, D::SvfSteps, 1); break;
    case NodeKindTag::FilterBank: add(step, D::SvfSteps, kFilterBankSvfSteps); break;
    case NodeKindTag::LadderFilter: add(step, D::LadderSteps, 1); break;
    case NodeKindTag::FmOperator: add(step, D::FmSteps, 1); break;
    case NodeKindTag::Wavetable: add(step, D::WavetableSteps, 1); break;
    case NodeKindTag::Additive: add(step, D::AdditiveSteps, kind.count); break;
    case NodeKindTag::SpectralMorph: add(step, D::MorphSteps, kind.count); break;
    case NodeKindTag::Envelope:
    case NodeKindTag::ContourEnvelope:
    case NodeKindTag::FunctionGenerator: add(step, D::EnvelopeSteps, 1); break;
    case NodeKindTag::SamplePlayer: add(step, D::SampleSteps, 1); break;
    case NodeKindTag::Granular: add(step, D::GrainSteps, kind.count); break;
    case NodeKindTag::Unison: add(step, D::UnisonSteps, kind.count); break;
    case NodeKindTag::Slew: add(step, D::SlewSteps, 1); break;
    case NodeKindTag::Noise:
    case NodeKindTag::ColoredNoise:
    case NodeKindTag::PhysicalNoise: add(step, D::NoiseSteps, 1); break;
    default: break;
  }
  return step;
}

// ---- prices -----------------------------------------------------------------
//
// Nanoseconds of one core of the reference processor (this project's 8-core
// build machine at 2.1 GHz with AVX-512; bench_modular's voice_cost rows
// measure a voice against these, bench_nodes each node alone). Each figure
// is the dearer of the binary32 and binary64 paths, so that an estimate
// errs towards refusing.

// A node's step: a fixed part, and a part per unit of its count (unison
// oscillators, partials, grains, noise sections, channels, lanes, steps,
// segments).
struct StepPrice {
  double base;
  double per_count;
};

constexpr std::array<StepPrice, kNodeKindCount> kStepPrices = [] {
  std::array<StepPrice, kNodeKindCount> p{};
  const auto set = [&p](NodeKindTag tag, double base, double per_count = 0.0) {
    p[static_cast<std::size_t>(tag)] = {base, per_count};
  };
  using T = NodeKindTag;
  set(T::Performance, 10);
  set(T::Oscillator, 100);
  set(T::SyncOscillator, 270);
  set(T::MultiWaveOscillator, 500);
  set(T::Wavefolder, 60);
  set(T::CombResonator, 90);
  set(T::Unison, 20, 15);
  set(T::FmOperator, 60);
  set(T::Additive, 30, 27);
  set(T::Wavetable, 110);
  set(T::Lfo, 60);
  set(T::Envelope, 30);
  set(T::Filter, 25);
  set(T::StateVariableFilter, 45);
  set(T::LadderFilter, 380);
  set(T::FilterBank, 145);
  set(T::Mixer, 20);
  set(T::Vca, 16);
  set(T::Math, 15);
  set(T::Noise, 31);
  set(T::ColoredNoise, 10, 5);
  set(T::PhysicalNoise, 10, 13);
  set(T::SampleHold, 18);
  set(T::SampleHoldBank, 10, 18);
  set(T::TriggerDelay, 10, 16);
  set(T::Slew, 23);
  set(T::StepSequencer, 25);
  set(T::MusicalClock, 45);
  set(T::SequentialSwitch, 10, 15);
  set(T::ControlSequencer, 20, 9);
  set(T::UnitDelay, 33);
  set(T::Constant, 10);
  set(T::Output, 10);
  set(T::ContourEnvelope, 60);
  set(T::FunctionGenerator, 20, 19);
  set(T::SpectralMorph, 30, 27);
  set(T::SamplePlayer, 210);
  set(T::Granular, 30, 340);
  return p;
}();
static_assert(kStepPrices.size() == kNodeKindCount, "one step price per node kind");

// What the laws a node may carry add to its step.
constexpr double kBinary64LadderStep = 660;    // the wide ladder's solve
constexpr double kReconstructedStep = 2400;   // a "reconstructed20" source
constexpr double kMomentStep = 25000;         // a "moment20" source, one steady frame

// What the graph adds around the nodes, per graph step: each parameter slot
// restored and smoothed, each cable or route term, and the step itself; and
// per output frame the voice's envelope, level and return.
constexpr double kParameterSlot = 1.0;
constexpr double kTerm = 3.0;
constexpr double kGraphStep = 40;
constexpr double kVoiceFrame = 60;

double node_step_price(const PatchNode& node) {
  const StepPrice price = kStepPrices[static_cast<std::size_t>(node.kind.tag)];
  double ns = price.base + price.per_count * static_cast<double>(node.kind.count);
  if (node.kind.tag == NodeKindTag::LadderFilter && node.filter_numerics == NumericsLaw::Binary64)
    ns += kBinary64LadderStep;
  if (node.phase_source_law == PhaseSourceLaw::Reconstructed20) ns += kReconstructedStep;
  if (node.phase_source_law == PhaseSourceLaw::Moment20) ns += kMomentStep;
  return ns + static_cast<double>(node.kind.parameter_catalog().size()) * kParameterSlot;
}

}  // namespace

WorkModel build_work_model(const PatchDocument& document) noexcept {
  using D = WorkDimension;
  WorkModel step;  // one graph step
  add(step, D::GraphSamples, 1);
  add(step, D::CableEvaluations, document.cables.size());
  add(step, D::CableEvaluations, document.modulations.size());
  for (const PatchNode& node : document.nodes) add_saturating(step, node_step_work(node));
  WorkModel frame = scaled(step, steps_per_frame(document.quality));
  add(frame, D::EnvelopeSteps, 1);  // the voice envelope steps once per output frame
  return frame;
}

VoiceCost build_voice_cost(const PatchDocument& document) noexcept {
  const double steps = static_cast<double>(steps_per_frame(document.quality));
  std::array<double, kNodeKindCount> by_kind{};
  double nodes = 0.0;
  for (const PatchNode& node : document.nodes) {
    const auto tag = static_cast<std::size_t>(node.kind.tag);
    if (tag >= kNodeKindCount) continue;  // admission refuses such tags
    const double ns = steps * node_step_price(node);
    by_kind[tag] += ns;
    nodes += ns;
  }
  const double terms = static_cast<double>(document.cables.size() + document.modulations.size());
  const double graph = steps * (kGraphStep + terms * kTerm);
  VoiceCost cost;
  cost.frame_nanoseconds = nodes + graph + kVoiceFrame;
  for (std::size_t k = 0; k < kNodeKindCount; ++k)
    if (by_kind[k] > cost.heaviest_nanoseconds) {
      cost.heaviest_nanoseconds = by_kind[k];
      cost.heaviest = node_type_name(static_cast<NodeKindTag>(k));
    }
  return cost;
}

}  // namespace corvina::synth
