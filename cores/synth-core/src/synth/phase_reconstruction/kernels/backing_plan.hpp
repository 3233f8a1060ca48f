#pragma once
// What a program's phase sources need of shared backings, in the amounts the
// storage plan reserves: the bare identity head always; the kernel tables
// and the return coefficients (the kernel companion) once any source leaves
// the legacy point law; the prefilter kernel (the decimator tables) once any
// source uses moment20. Each backing is one allocation of its block size.
#include "dsp/memory/resources.hpp"

namespace corvina::synth {

struct PhaseSourceNeeds {
  bool reconstructed = false;  // any law other than legacy point
  bool moment = false;         // any moment20 source
};

// any thread; no alloc.
dsp::StorageSize shared_backing_layout(PhaseSourceNeeds needs) noexcept;

}  // namespace corvina::synth
