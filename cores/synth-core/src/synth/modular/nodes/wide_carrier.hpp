#pragma once
// The binary64 carrier of a voice whose graph signals are binary64: its
// signal cells, second-domain cells and two 32-bit work sequences, built to
// the program's layout and copied between twins at checkpoints. The voice's
// binary64 transport and its timing plan are not part of this build: a
// layout that needs either stops with a fixed text.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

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
  std::span<std::uint32_t> second_words() noexcept { return second_words_; }
  std::span<std::uint32_t> node_words() noexcept { return node_words_; }

 private:
  WideCarrier() = default;
  std::vector<double> signals_;              // one per graph signal slot
  std::vector<double> seconds_;              // one per second-domain slot
  std::vector<std::uint32_t> second_words_;  // one per second-domain slot
  std::vector<std::uint32_t> node_words_;    // the largest per-node cell count
};

}  // namespace corvina::synth
