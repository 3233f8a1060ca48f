#include "synth/modular/compiler/work_model.hpp"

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

}  // namespace

WorkModel build_work_model(const PatchDocument& document) noexcept {
  using D = WorkDimension;
  const PhaseMixtureBudget moment_budget{};
  WorkModel step;  // one graph step
  add(step, D::GraphSamples, 1);
  add(step, D::NodeEvaluations, document.nodes.size());
  add(step, D::CableEvaluations, document.cables.size());
  add(step, D::CableEvaluations, document.modulations.size());
  for (const PatchNode& node : document.nodes) {
    const NodeKind& kind = node.kind;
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
  }
  WorkModel frame = scaled(step, steps_per_frame(document.quality));
  add(frame, D::EnvelopeSteps, 1);  // the voice envelope steps once per output frame
  return frame;
}

}  // namespace corvina::synth
