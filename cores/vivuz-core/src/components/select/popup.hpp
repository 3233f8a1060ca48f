#pragma once
// The select's pop-up list, run inside the pop-up's frame.
#include <memory>
#include <optional>
#include <string_view>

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
  bool reveal_selected = false;         // scroll the chosen row into view (opening, stepping)
};

void popup_contents(Ui& ui, PopupRun& run);

// A list row's back: the hover or focus fill, or the chosen row's tint and
// accent bar.
void paint_row_back(Painter& painter, Rect rect, const Response& row, bool selected, const Theme& theme);

// The closed field: fill, border, focus glow, icon, text and chevron.
struct FieldLook {
  Rect rect;
  Id id;
  const Response& response;
  std::string_view text;
  IconKind icon;
  Color32 ink;
  SelectMetrics metrics;
  bool open = false;
  bool enabled = true;
  bool fit_text = false;  // end a text too wide for the field in "…" instead of clipping it
};
// Returns whether the text was shortened to fit.
bool paint_field(Ui& ui, const FieldLook& look);

// The pop-up frame's look over the style the field runs in.
std::shared_ptr<const Style> popup_style(const Style& base, const Theme& theme);

}  // namespace corvina::kit::select
