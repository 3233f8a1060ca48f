#pragma once
// Keyboard hints: one key, or a row of keys, as small rounded caps.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "components/common.hpp"

namespace corvina::kit {

// A single text wins over the sequence.
struct KeyCapKeys {
  std::optional<std::string> single{};
  std::vector<std::string> sequence{};
};

namespace keycap {
Response show(const KeyCapKeys& keys, Ui& ui);
}  // namespace keycap

}  // namespace corvina::kit
