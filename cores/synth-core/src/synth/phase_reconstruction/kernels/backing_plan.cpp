/*
 * Adds up the bytes and allocations of the backings that a set of phase sources shares, starting
 * from the one that is always present.
 */
#include "synth/phase_reconstruction/kernels/backing_plan.hpp"

#include "synth/phase_reconstruction/decimator/halfband_cascade.hpp"
#include "synth/phase_reconstruction/kernels/kernels.hpp"
#include "synth/phase_reconstruction/prefilter/prefilter_kernel.hpp"

namespace corvina::synth {

dsp::StorageSize shared_backing_layout(PhaseSourceNeeds needs) noexcept {
  dsp::StorageSize size{dsp::EmptyBacking::block_size, 1};
  // A moment source needs the kernel tables even when reconstructed is false, so moment alone
  // gives four allocations.
  if (needs.reconstructed || needs.moment) {
    size.bytes += KernelTablesBacking::block_size + ReturnCoefficientsBacking::block_size;
    size.allocations += 2;
  }
  if (needs.moment) {
    size.bytes += PrefilterKernelBacking::block_size;
    size.allocations += 1;
  }
  return size;
}

}  // namespace corvina::synth
