#pragma once
// A drop-down with free content: the select's closed field showing a text,
// and under it a scrolling pop-up in which the caller lays out whatever it
// lists (rows, headers, buttons). Content closes the drop-down with
// `combo_box::close`. A text wider than the field ends in "…". The menu items below are what such content is made of.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "components/common.hpp"
#include "icons/icon.hpp"

namespace corvina::kit {

struct ComboConfig {
  Id id_salt{};
  float width = 180.0f;  // the field's exact width (at least 1)
  float max_height = 300.0f;  // of the pop-up's scrolling list
  std::string_view text{};
  std::optional<Color32> text_color{};  // the theme's text colour when absent
  ControlSize size = ControlSize::Medium;
  // The name a reader gives the field (its row's title); `text` is then its
  // value. Empty: `text` is the name.
  std::string_view accessible_label{};
  // Hover text of the closed field; a shown text cut to fit adds the whole
  // text on a line below it.
  std::string_view tooltip{};
};

namespace combo_box {

Id field_id(const Ui& ui, Id salt);
Id popup_id(Id field);
// The field's response; `contents` runs in the pop-up while it is open.
Response show(Ui& ui, const ComboConfig& config, const std::function<void(Ui&)>& contents);
// Closes the drop-down whose content is running.
void close(Ui& content);

}  // namespace combo_box

namespace menu_item {

// A full-width row of at least the style's interactive height; the chosen
// row is tinted and carries the accent bar. A text wider than the row ends
// in "…". Hovering shows `tooltip`, with the whole text on a line below it
// when the row had to shorten it.
Response selectable(Ui& ui, Id id, std::string_view text, bool selected, std::string_view tooltip = {});
// A header that opens and closes its body; the state is kept per id and
// starts as `default_open`.
bool collapsing_header(Ui& ui, Id id, std::string_view text, float font_size, Color32 color, bool default_open,
                       const std::function<void(Ui&)>& body);
// A turning arc of `size` points; keeps the frames coming while shown.
void spinner(Ui& ui, float size, Color32 color);
// A 1-point rule across the region.
void separator(Ui& ui, Color32 color);

}  // namespace menu_item
}  // namespace corvina::kit
