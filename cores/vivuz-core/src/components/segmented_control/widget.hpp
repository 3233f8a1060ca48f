#pragma once
// A row of mutually exclusive choices in one rounded track, with a raised
// pill on the chosen segment that fades when the choice moves.
#include <optional>
#include <span>
#include <string>

#include "components/common.hpp"
#include "icons/icon.hpp"

namespace corvina::kit {

struct SegmentedConfig {
  std::optional<float> width{};
  Id id_salt{};
  std::uint8_t focus_on_click = 1;
  ControlSize size = ControlSize::Auto;
  // The name a reader gives the group of segments (the row's title).
  std::optional<std::string> group_label{};
};

struct Segment {
  std::string label{};
  IconKind icon = kNoIcon;
  std::uint8_t enabled = 1;
};

struct SegmentedMetrics {
  float height, text_size, r;
};
SegmentedMetrics segmented_metrics(ControlSize size, const Theme& theme);

namespace segmented_control {

// The control's id: the parent region's id with the caller's salt.
Id control_id(const Ui& ui, const SegmentedConfig& config);
Id segment_id(Id control, std::size_t index);

Response show(const SegmentedConfig& config, Ui& ui, std::size_t& selected, std::span<const Segment> segments);

}  // namespace segmented_control
}  // namespace corvina::kit
