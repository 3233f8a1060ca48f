#pragma once
// The process-wide enclosure of π, for every certified bound that needs it
// (the Cauchy tail bounds, the sine and cosine enclosures, the geometry of
// the periodic sources). Set once, on first use, under the one-time
// initialisation of a function-local static; after that any thread reads
// it without a lock.
#include <cstdint>

#include "dsp/interval/interval.hpp"

namespace corvina::dsp {

struct PiInterval {
  std::uint64_t present = 0;
  Interval value{};
};
// π between the binary64 neighbours around it.
const PiInterval& pi_interval() noexcept;

}  // namespace corvina::dsp
