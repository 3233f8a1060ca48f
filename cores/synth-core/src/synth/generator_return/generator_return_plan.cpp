/*
 * Copies the designed filter kernels into fixed arrays, widening each coefficient to double.
 */
#include "synth/generator_return/generator_return_plan.hpp"

#include "filter/fir.hpp"
#include "sync/fatal.hpp"

namespace corvina::synth {

GeneratorReturnPlan GeneratorReturnPlan::build() {
  GeneratorReturnPlan plan;
  const auto halfband = filter::halfband_kernel_24();
  for (std::size_t i = 0; i < halfband.size(); ++i) plan.halfband[i] = static_cast<double>(halfband[i]);
  const auto lowpass = filter::lowpass_kernel_79();
  // Checked before copying, since the loop below runs over the kernel's length and a longer one
  // would write past the array.
  sync::ensure(lowpass.size() == plan.lowpass.size(), "generator return lowpass kernel must have 79 taps");
  for (std::size_t i = 0; i < lowpass.size(); ++i) plan.lowpass[i] = static_cast<double>(lowpass[i]);
  return plan;
}

}  // namespace corvina::synth
