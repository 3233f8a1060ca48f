#pragma once
// The completion's view of one sample's control channels: each channel with
// its lazily filled product table, the error bounds, level 0's first frame,
// the sample's moment-matrix cell and the packed flag; plus the three panel
// evaluations the completion uses. Lives for one sample; audio thread only.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "synth/phase_reconstruction/integration/affine/frame_record.hpp"
#include "synth/phase_reconstruction/integration/controls/control_channels.hpp"

namespace corvina::synth {

struct BernsteinMomentCell;

struct ChannelProductTables {
  std::array<ChannelProductTable, 4> tables{};
};

struct ValidatedChannel {
  const ControlChannel* channel = nullptr;
  ChannelProductTable* table = nullptr;
  std::uint64_t degree = 0;

  ChannelView<ChannelProductTable> view() const noexcept { return {&channel->coefficients, table, degree}; }
};

struct ValidatedControls {
  std::array<ValidatedChannel, 4> channels{};
  std::array<Interval, 4> error_bounds{};
  const FrameRecord* first_frame = nullptr;
  BernsteinMomentCell* moment_matrix = nullptr;
  std::uint8_t packed = 0;

  static void index_channels(ChannelProductTables& tables, const ControlChannelSet& set,
                             const ChannelValueSlots& amplitude_values) noexcept;
  static ValidatedControls build(ChannelProductTables& tables, const ControlChannelSet& set,
                                 const ChannelValueSlots& amplitude_values, const FrameRecord& first_frame,
                                 BernsteinMomentCell& moment_matrix, std::uint8_t packed) noexcept;

  static std::optional<Interval> amplitude_on_panel(const ValidatedControls& view, std::uint64_t i, double t0,
                                                    double t1) noexcept;
  // (frequency, table position)
  static std::optional<std::pair<Interval, Interval>> frequency_and_position_on_panel(const ValidatedControls& view,
                                                                                      std::uint64_t i, double t0,
                                                                                      double t1) noexcept;
  // (phase, amplitude)
  static std::optional<std::pair<Interval, Interval>> phase_and_amplitude_on_panel(const ValidatedControls& view,
                                                                                   std::uint64_t i, double t0, double t1,
                                                                                   double step) noexcept;
};

}  // namespace corvina::synth
