#pragma once
// The on/off switch: a 32 × 18 track with a sliding white knob, optionally
// followed by its label (otherwise the label is the hover text).
#include <cstdint>
#include <string_view>

#include "components/common.hpp"

namespace corvina::kit {

struct ToggleOptions {
  std::uint8_t* is_on = nullptr;  // the caller's flag, 0 or 1; flipped on activation
  std::string_view label{};
  std::uint8_t show_label = 1;
};

namespace toggle {
Response show(Ui& ui, const ToggleOptions& options);
}  // namespace toggle

}  // namespace corvina::kit
