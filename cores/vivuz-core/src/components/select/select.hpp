#pragma once
// The drop-down chooser: a closed field showing the chosen option and a
// pop-up list under it with an optional search box, arrow stepping over
// the enabled rows and a scrolling list. The caller owns the index, the
// options and the search text.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "components/common.hpp"
#include "icons/icon.hpp"

namespace corvina::kit {

struct SelectConfig {
  std::optional<float> width{};
  std::optional<float> popup_width{};
  Id id_salt{};
  std::optional<std::string> placeholder{};
  std::string* search_query = nullptr;  // absent: no search box, nothing filtered
  std::string search_placeholder{};
  std::optional<std::string> empty_text{};
  std::optional<std::string> clear_label{};
  ControlSize size = ControlSize::Auto;
  IconKind icon = kNoIcon;
  // The name a reader gives the field (its row's title); the shown choice
  // is then its value. Absent: the shown choice is the name.
  std::optional<std::string> accessible_label{};
};

struct SelectOption {
  std::optional<std::string> detail{};
  std::string label{};
  IconKind icon = kNoIcon;
  std::uint8_t enabled = 1;
};

struct SelectMetrics {
  float height, text_size, r;
};
SelectMetrics select_metrics(ControlSize size, const Theme& theme);

namespace select {

Id select_id(const Ui& ui, const SelectConfig& config);
Id popup_id(Id select);
Id option_id(Id select, std::size_t index);

// The field's width for a wanted width in `available` points.
float field_width(std::optional<float> wanted, float available);
// The pop-up's width in a window whose content is `window_width` wide.
float popup_width(std::optional<float> wanted, float field_width, float window_width);

// The query without Unicode white space at its ends, fully lower-cased.
std::string filter_text(std::string_view query);
// Full Unicode lower-casing (final sigma included) of UTF-8 text.
std::string lower_case(std::string_view text);
// The indices of the options the filter lists, in their order.
std::vector<std::size_t> listed_options(std::string_view filter, std::span<const SelectOption> options);
// The new selection after an arrow step (+1 down, -1 up) over the enabled
// listed indices; absent when there is nothing to step to.
std::optional<std::size_t> step_selection(std::optional<std::size_t> current, std::span<const std::size_t> stepping,
                                          int step);

Response show(const SelectConfig& config, Ui& ui, std::size_t& selected, std::span<const SelectOption> options);

}  // namespace select
}  // namespace corvina::kit
