/*
 * Allocates the binary64 signal storage of one voice and copies its contents to a twin. make
 * checks the layout against the compiled program before it allocates anything, then sizes every
 * vector from the program's counts. Those sizes stay fixed, because copy_from only overwrites
 * cells and stops on any length mismatch.
 */
#include "synth/modular/nodes/wide_carrier.hpp"

#include <algorithm>

#include "sync/fatal.hpp"

namespace corvina::synth {

namespace {

template <class T>
void copy_cells(std::vector<T>& destination, const std::vector<T>& source, std::string_view text) noexcept {
  // Equal lengths keep the copy inside the destination. The vector is not resized to fit, since
  // that could allocate on the audio thread.
  sync::ensure(destination.size() == source.size(), text);
  std::copy(source.begin(), source.end(), destination.begin());
}

}  // namespace

std::unique_ptr<WideCarrier> WideCarrier::make(const CarrierLayoutProgram& program, const WideCarrierLayout& layout,
                                               float sample_rate) {
  (void)sample_rate;  // the ring counts graph steps, not seconds
  sync::ensure(program.wide_carrier, "compiled wide carrier domain");
  sync::ensure(layout.signal_slots == program.signal_slots, "wide carrier signal slots");
  sync::ensure(layout.second_slots == program.second_slots, "wide carrier second slots");
  if (layout.transport) sync::ensure(program.transport, "wide timing plan");
  if (program.timing_kind != 3)
    sync::fatal("internal error: entered unreachable code: wide timing plan is not part of this build");
  std::unique_ptr<WideCarrier> carrier(new WideCarrier);
  carrier->signals_.assign(program.signal_slots, 0.0);
  carrier->seconds_.assign(program.second_slots, 0.0);
  carrier->second_words_.assign(program.second_slots, 0.0f);
  carrier->node_words_.assign(program.node_cells, 0.0f);
  if (layout.transport) {
    // A power of two lets the frame count less one serve as a mask: 8 frames give mask 7. Zero
    // would also pass the bit test, so it is excluded separately.
    sync::ensure(program.transport_frames != 0 && (program.transport_frames & (program.transport_frames - 1)) == 0,
                 "compiled transport frame count");
    carrier->transport_cells_.assign(program.transport_cells, 0.0);
    carrier->transport_ = WideTransport{carrier->transport_cells_, 0, program.transport_frames - 1};
    carrier->has_transport_ = true;
  }
  return carrier;
}

void WideCarrier::copy_from(WideCarrier& destination, const WideCarrier& source) noexcept {
  copy_cells(destination.signals_, source.signals_, "checkpoint wide signal cells");
  copy_cells(destination.seconds_, source.seconds_, "checkpoint wide second cells");
  copy_cells(destination.second_words_, source.second_words_, "checkpoint wide second words");
  copy_cells(destination.node_words_, source.node_words_, "checkpoint wide node words");
  if (destination.has_transport_ != source.has_transport_)
    sync::fatal("internal error: entered unreachable code: compiled signal domain binds transport");
  copy_cells(destination.transport_cells_, source.transport_cells_, "checkpoint wide transport cells");
  // Cursor and mask are copied singly instead of assigning the whole record, so its first member
  // stays as make set it from this carrier's own cells.
  destination.transport_.cursor = source.transport_.cursor;
  destination.transport_.mask = source.transport_.mask;
}

}  // namespace corvina::synth
