/*
 * Moves a node row's control values towards their targets frame by frame, using one dirty bit per
 * smoother to skip work when nothing moves. build must run first: it sizes the value arrays, the
 * smoothers and the bitset that later calls fill in place. advance_frame then picks the path by
 * whether the row holds binary64 values; on that path they are the source and controls32 is
 * narrowed from them. settle and refresh rewrite the values outside the frame loop and mark the
 * row dirty.
 */
#include "synth/modular/nodes/control_state.hpp"

#include <algorithm>

#include "sync/fatal.hpp"

namespace corvina::synth {

namespace {

// Stops at the shorter span because the binary32 mirror may cover fewer controls than the binary64
// array.
void narrow_into(std::span<float> out, std::span<const double> in) noexcept {
  const std::size_t n = std::min(out.size(), in.size());
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]);
}

}  // namespace

// Smoothers 0 to 63 have their bits in dirty_first, later ones in dirty_words, and bit w of
// dirty_summary stands for word w. With 70 smoothers and one extra word, dirty_first is all ones,
// the word holds 6 set bits (63) and the summary is 1.
void ControlRecurrence::mark_all_dirty(NodeStorageRow& row) noexcept {
  const std::uint64_t n = row.smoother_count;
  // Shifting a 64-bit value by 64 is undefined, so a full word is written as all ones instead.
  row.dirty_first = n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
  const std::size_t words = row.dirty_words.size();
  for (std::size_t w = 0; w < words; ++w) {
    const std::uint64_t covered = n - 64 - 64 * w;  // at least 1 for every planned word
    row.dirty_words[w] = covered >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << covered) - 1;
  }
  row.dirty_summary = words >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << words) - 1;
}

void ControlRecurrence::build(NodeStorageRow& row, const NodeKind& kind, std::span<const ParameterValue> authored,
                              const NodePlanRecord& plan, float sample_rate) {
  sync::ensure(authored.size() == plan.parameter_count, "complete control catalog");
  row.smoothers = SmootherStorage::make(kind.parameter_catalog(), authored, plan.smoother_layout, sample_rate);
  row.smoother_count = row.smoothers.count();
  const std::size_t mirror = std::min<std::size_t>(plan.mirror_count, authored.size());
  row.controls32.assign(mirror, 0.0f);
  for (std::size_t i = 0; i < mirror; ++i)
    row.controls32[i] = authored[i].is_binary64() ? static_cast<float>(authored[i].binary64) : authored[i].binary32;
  row.controls64.clear();
  if (plan.binary64_parameters) {
    row.controls64.reserve(authored.size());
    for (const ParameterValue& v : authored) row.controls64.push_back(v.wide());
  }
  row.controls32.shrink_to_fit();
  row.controls64.shrink_to_fit();
  // The word count follows from smoother_count, and mark_all_dirty reads both, so this order
  // matters.
  row.dirty_words = modular_storage::bitset_words(row.smoother_count);
  mark_all_dirty(row);
}

void ParameterSmoothers::advance(NodeStorageRow& row) noexcept { row.smoothers.advance_f32(row.controls32, row.dirty()); }

void ControlRecurrence::advance_wide(NodeStorageRow& row) noexcept {
  sync::ensure(row.has_controls64(), "compiled wide parameters");
  // dirty_first and the summary together cover every word, so an idle row skips the smoothers and
  // the narrowing.
  if (row.dirty_first == 0 && row.dirty_summary == 0) return;
  row.smoothers.advance_f64(row.controls64, row.dirty());
  narrow_into(row.controls32, row.controls64);
}

bool ControlRecurrence::advance_frame(NodeStorageRow& row) noexcept {
  // Read before the advance, which may clear bits, so the frame in which the last smoother arrives
  // still reports a change.
  const bool changed = row.dirty_first != 0 || row.dirty_summary != 0;
  if (row.has_controls64()) advance_wide(row);
  else if (changed) ParameterSmoothers::advance(row);
  return changed;
}

void ControlRecurrence::settle(NodeStorageRow& row) noexcept {
  if (row.has_controls64()) {
    row.smoothers.snap_f64(row.controls64);
    narrow_into(row.controls32, row.controls64);
  } else {
    row.smoothers.snap_f32(row.controls32);
  }
  // The next advance_frame therefore returns true even when no value moves any further.
  mark_all_dirty(row);
}

void ControlRecurrence::refresh(NodeStorageRow& row) noexcept {
  if (row.has_controls64()) {
    row.smoothers.read_f64(row.controls64);
    narrow_into(row.controls32, row.controls64);
  } else {
    row.smoothers.read_f32(row.controls32);
  }
  mark_all_dirty(row);
}

// Arrays are copied in place between equal sizes, so nothing reallocates; each size check guards
// the std::copy after it from writing past the end.
void ControlRecurrence::copy_from(NodeStorageRow& destination, const NodeStorageRow& source) noexcept {
  constexpr std::string_view kLength = "internal error: entered unreachable code: checkpoint control length";
  SmootherStorage::copy_checkpoint(destination.smoothers, source.smoothers);
  sync::ensure(destination.controls32.size() == source.controls32.size(), kLength);
  std::copy(source.controls32.begin(), source.controls32.end(), destination.controls32.begin());
  sync::ensure(destination.has_controls64() == source.has_controls64(),
               "internal error: entered unreachable code: checkpoint parameter domain");
  sync::ensure(destination.controls64.size() == source.controls64.size(), kLength);
  std::copy(source.controls64.begin(), source.controls64.end(), destination.controls64.begin());
  destination.smoother_count = source.smoother_count;
  destination.dirty_first = source.dirty_first;
  sync::ensure(destination.dirty_words.size() == source.dirty_words.size(), kLength);
  std::copy(source.dirty_words.begin(), source.dirty_words.end(), destination.dirty_words.begin());
  destination.dirty_summary = source.dirty_summary;
}

namespace patch_parameters {

SegmentValue segment_value(std::span<const ParameterValue> values, std::size_t n) noexcept {
  // Tests the highest of the three indices: segment 2 reads 16, 17 and 18 and needs at least 19
  // values.
  sync::ensure(12 + 3 * n < values.size(), "internal error: entered unreachable code: segment parameter index");
  return {values[10 + 3 * n].wide(), values[11 + 3 * n].wide(), values[12 + 3 * n].wide()};
}

}  // namespace patch_parameters

}  // namespace corvina::synth
