#pragma once
// One input port of a compiled node: the cables into it, or what it reads
// when nothing is connected.
#include <cstdint>
#include <vector>

#include "synth/modular/laws/wide_input.hpp"

namespace corvina::synth {

enum class InputDefault : std::uint8_t { Zero = 0, Frequency = 1, Gate = 2, One = 3, CopyInput = 4 };

struct CompiledInput {
  std::vector<WideInputTerm> terms;  // sources are signal slots, in cable order
  InputDefault fallback = InputDefault::Zero;
  std::uint8_t copy_index = 0;  // CopyInput: the input of the same node it copies
};

}  // namespace corvina::synth
