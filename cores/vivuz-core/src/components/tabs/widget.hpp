#pragma once
// A horizontal strip of tabs, one selected: on a baseline with an accent bar
// under the chosen one, or inside a rounded box with the chosen one raised.
// The caller owns the items and the index.
#include <optional>
#include <span>
#include <string>

#include "components/common.hpp"
#include "icons/icon.hpp"

namespace corvina::kit {

struct TabItem {
  std::optional<std::string> badge{};
  std::string label{};
  IconKind icon = kNoIcon;
  std::uint8_t enabled = 1;
};

enum class TabsStyle : std::uint8_t { Underline = 0, Contained = 1 };

struct TabsOptions {
  std::span<const TabItem> items{};
  Id id_salt{};
  std::size_t* selected = nullptr;
  TabsStyle style = TabsStyle::Underline;
  std::uint8_t fill_width = 0;
};

namespace tabs {

Id strip_id(const Ui& ui, Id id_salt);
Id tab_id(Id strip, std::size_t index);

// Each tab's width for natural widths in a strip of the given width.
std::vector<float> tab_widths(std::span<const float> natural, float strip_width, TabsStyle style, bool fill_width);

Response show(const TabsOptions& options, Ui& ui);

}  // namespace tabs
}  // namespace corvina::kit
