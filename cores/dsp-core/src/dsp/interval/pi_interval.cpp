/*
 * Builds one shared constant from two consecutive bit patterns and returns it by reference.
 */
#include "dsp/interval/pi_interval.hpp"

#include "dsp/numerics/float_bits.hpp"

namespace corvina::dsp {

const PiInterval& pi_interval() noexcept {
  static const PiInterval pi{1, {from_bits(0x400921FB54442D18ull), from_bits(0x400921FB54442D19ull)}};
  return pi;
}

}  // namespace corvina::dsp
