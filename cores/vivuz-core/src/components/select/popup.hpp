#pragma once
// The select's pop-up list, run inside the pop-up's frame.
#include <optional>

#include "components/select/select.hpp"

namespace corvina::kit::select {

struct PopupRun {
  const SelectConfig& config;
  std::span<const SelectOption> options;
  Id select;
  float popup_width = 0.0f;
  bool just_opened = false;
  std::optional<std::size_t>& current;  // the working selection, updated in place
  bool changed = false;                 // the pop-up changed the selection this frame
};

void popup_contents(Ui& ui, PopupRun& run);

}  // namespace corvina::kit::select
