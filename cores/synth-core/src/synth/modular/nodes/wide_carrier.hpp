#pragma once
// The binary64 carrier of a voice whose graph signals are binary64: its
// signal cells, its input scratch (second-domain cells), the two binary32
// mirrors the binary64 dispatch hands to binary32 node algorithms, and the
// binary64 history ring of a timed loop, built to the program's layout and
// copied between twins at checkpoints. No separate timing plan is kept: a
// layout that asks for one stops with a fixed text.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "synth/modular/laws/wide_input.hpp"
#include "synth/modular/nodes/resources.hpp"

namespace corvina::synth {

// The counts a voice's staged layout gives its carrier.
struct WideCarrierLayout {
  std::uint64_t signal_slots = 0;
  std::uint64_t second_slots = 0;
  bool transport = false;
};

class WideCarrier {
 public:
  // Control thread; allocates the record and its zeroed cells, as many
  // blocks as voice_storage::required_layout counts. Fatal when the program
  // has no binary64 carrier or the layout disagrees with it.
  static std::unique_ptr<WideCarrier> make(const CarrierLayoutProgram& program, const WideCarrierLayout& layout,
                                           float sample_rate);
  // Audio thread; no alloc, no lock. Every length must match (fatal).
  static void copy_from(WideCarrier& destination, const WideCarrier& source) noexcept;

  std::span<double> signals() noexcept { return signals_; }
  std::span<double> seconds() noexcept { return seconds_; }
  // The binary32 mirrors of the input scratch and of the widest node's outputs.
  std::span<float> second_words() noexcept { return second_words_; }
  std::span<float> node_words() noexcept { return node_words_; }
  // The history ring of a timed loop; empty cells without one. The ring's
  // cursor advances once per graph step.
  WideTransport& transport() noexcept { return transport_; }
  std::span<double> transport_cells() noexcept { return transport_cells_; }
  bool has_transport() const noexcept { return has_transport_; }

 private:
  WideCarrier() = default;
  std::vector<double> signals_;              // one per graph signal slot
  std::vector<double> seconds_;              // one per second-domain slot
  std::vector<float> second_words_;  // one per second-domain slot
  std::vector<float> node_words_;    // the largest per-node cell count
  std::vector<double> transport_cells_;
  WideTransport transport_{};
  bool has_transport_ = false;
};

}  // namespace corvina::synth
