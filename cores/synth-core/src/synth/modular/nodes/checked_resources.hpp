#pragma once
// The voice's work area for checked sources: handed unchanged to every node
// of a checked graph step. It holds the scratch of one moment proposal (too
// large for the stack of the audio thread), the work the frame's checked
// samples did, and the record of the last failure.
// Built on the control side; used on the audio thread without allocation.
#include <cstdint>

#include "synth/instrument/render_outcome.hpp"
#include "synth/phase_reconstruction/source/moment_source.hpp"

namespace corvina::synth {

struct CheckedResources {
  MomentSampleProposal proposal;
  GraphWork work{};
  // The last failed sample: its proposal or precondition failure (codes
  // 0..14) or the stored bank failure's reason byte (code 15).
  MomentSampleFailure failure{};
  std::uint8_t bank_failure = 0;
};

}  // namespace corvina::synth
