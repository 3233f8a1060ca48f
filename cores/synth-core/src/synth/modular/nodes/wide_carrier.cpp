#include "synth/modular/nodes/wide_carrier.hpp"

#include <algorithm>

#include "sync/fatal.hpp"

namespace corvina::synth {

namespace {

template <class T>
void copy_cells(std::vector<T>& destination, const std::vector<T>& source, std::string_view text) noexcept {
  sync::ensure(destination.size() == source.size(), text);
  std::copy(source.begin(), source.end(), destination.begin());
}

}  // namespace

std::unique_ptr<WideCarrier> WideCarrier::make(const CarrierLayoutProgram& program, const WideCarrierLayout& layout,
                                               float sample_rate) {
  (void)sample_rate;  // read by the timing plan, not part of this build
  sync::ensure(program.wide_carrier, "compiled wide carrier domain");
  sync::ensure(layout.signal_slots == program.signal_slots, "wide carrier signal slots");
  sync::ensure(layout.second_slots == program.second_slots, "wide carrier second slots");
  if (layout.transport) {
    sync::ensure(program.timing_kind != 3, "wide timing plan");
    sync::fatal("internal error: entered unreachable code: wide transport is not part of this build");
  }
  if (program.timing_kind != 3)
    sync::fatal("internal error: entered unreachable code: wide timing plan is not part of this build");
  std::unique_ptr<WideCarrier> carrier(new WideCarrier);
  carrier->signals_.assign(program.signal_slots, 0.0);
  carrier->seconds_.assign(program.second_slots, 0.0);
  carrier->second_words_.assign(program.second_slots, 0u);
  carrier->node_words_.assign(program.node_cells, 0u);
  return carrier;
}

void WideCarrier::copy_from(WideCarrier& destination, const WideCarrier& source) noexcept {
  copy_cells(destination.signals_, source.signals_, "checkpoint wide signal cells");
  copy_cells(destination.seconds_, source.seconds_, "checkpoint wide second cells");
  copy_cells(destination.second_words_, source.second_words_, "checkpoint wide second words");
  copy_cells(destination.node_words_, source.node_words_, "checkpoint wide node words");
}

}  // namespace corvina::synth
