#pragma once
// A node's control state inside its row: the authored values in binary32
// (and binary64 when the patch's parameters are), their smoothers and the
// dirty bits, advanced once per frame before the node is evaluated.
#include <span>

#include "synth/modular/nodes/storage_record.hpp"

namespace corvina::synth {

struct ControlRecurrence {
  // Control thread; allocates. Fatal "complete control catalog" when the
  // authored values do not match the plan's control count.
  static void build(NodeStorageRow& row, const NodeKind& kind, std::span<const ParameterValue> authored,
                    const NodePlanRecord& plan, float sample_rate);
  // Audio thread; no alloc, no lock. The binary64 frame update of a row
  // without modulation overlay: dirty smoothers into the binary64 values,
  // then the binary32 mirror. Fatal "compiled wide parameters" without
  // binary64 values.
  static void advance_wide(NodeStorageRow& row) noexcept;
  // Voice reset and note start: values from the smoothers' current values,
  // every smoother marked dirty.
  static void refresh(NodeStorageRow& row) noexcept;
  // Checkpoint copy of the control state; the shapes must match (fatal).
  static void copy_from(NodeStorageRow& destination, const NodeStorageRow& source) noexcept;
  // Voice reset and an idle voice's note start: every smoother snapped onto
  // its target, the values refreshed from them, every smoother marked dirty
  // (so the next advance confirms the values and clears the bits).
  static void settle(NodeStorageRow& row) noexcept;
  // Every smoother of the row marked moving.
  static void mark_all_dirty(NodeStorageRow& row) noexcept;
  // Audio thread; no alloc, no lock. The frame's control update of a row
  // without modulation overlay; returns controls_changed (something was
  // dirty before the advance).
  static bool advance_frame(NodeStorageRow& row) noexcept;
};

struct ParameterSmoothers {
  // Audio thread; no alloc, no lock. The dirty binary32 smoothers, one frame.
  static void advance(NodeStorageRow& row) noexcept;
};

namespace patch_parameters {
// Segment n's (time, level, curve): controls 10 + 3n, 11 + 3n, 12 + 3n
// (fatal index check beyond the row).
struct SegmentValue {
  double time, level, curve;
};
SegmentValue segment_value(std::span<const ParameterValue> values, std::size_t n) noexcept;
}  // namespace patch_parameters

}  // namespace corvina::synth
