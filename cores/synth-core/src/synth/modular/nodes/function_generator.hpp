#pragma once
// The function generator node in two numeric forms with one behaviour:
// binary32 controls, segments and outputs over binary64 ramp arithmetic
// (FunctionGeneratorNode), or binary64 throughout (WideFunctionNode): 1..64 curved segments from wherever the output stands to
// each target, with a hold point, a loop, a release jump, and trigger, reset
// and freeze inputs. Zero-length segments complete in the sample they become
// current; a cycle of them stalls instead of spinning.
// Audio thread for render and the appliers; no alloc, no lock.
#include <array>
#include <cstdint>
#include <span>

#include "synth/envelope/contour_envelope.hpp"
#include "synth/modular/nodes/function_segment.hpp"

namespace corvina::synth {

inline constexpr std::size_t kFunctionSegments = 64;

enum class MsegState : std::uint8_t { Idle = 0, Running, Holding, Stalled, Finished };

template <class F>
struct FunctionHeaderOf {
  F initial = F(0);
  F multiplier = F(1);
  std::uint8_t loop_start = 0;
  std::uint8_t loop_end = 0;
  std::uint8_t release_segment = 0;
  std::uint8_t loop_mode = 0;  // 0 off, 1 while gate, 2 always
  bool hold_enabled = false;
  std::uint8_t hold_index = 0;
  bool restart_at_initial = true;

  // Controls 0..7 with the time modulation added to control 1.
  static FunctionHeaderOf from_controls(std::span<const F> controls, F time_modulation, std::size_t segments) noexcept;
  friend bool operator==(const FunctionHeaderOf&, const FunctionHeaderOf&) = default;
};
using FunctionHeader = FunctionHeaderOf<float>;

// Inputs: 0 gate, 1 trigger, 2 reset, 3 freeze, 4 time modulation.
// Outputs: 0 function, 1 level, 2 progress, 3 segment number, 4 active,
// 5 segment end, 6 loop, 7 finished, 8 stalled.
template <class F>
class FunctionGenerator {
 public:
  using value_type = F;
  // Control thread. Segments 1..64; rate 8000..1,536,000 (48000 when not finite).
  static FunctionGenerator make(bool release_jump, std::size_t segments, std::span<const F> controls,
                                float sample_rate) noexcept;
  void render(std::span<const F> inputs, std::span<const F> controls, std::span<F> outputs) noexcept;
  void apply_controls(std::span<const F> controls, F time_modulation) noexcept;
  void set_header(const FunctionHeaderOf<F>& header) noexcept;
  void set_segment(std::size_t i, FunctionSegment<F> segment) noexcept;
  void retrigger() noexcept;
  void reset(std::span<const F> controls) noexcept;
  // The checkpoint copy; fatal between engines of different segment counts.
  void copy_from(const FunctionGenerator& twin) noexcept;
  void set_gate_held(bool held) noexcept { gate_held_ = held; }

  MsegState state() const noexcept { return state_; }
  double level() const noexcept { return level_; }
  std::uint8_t index() const noexcept { return index_; }
  std::uint64_t elapsed() const noexcept { return elapsed_; }
  std::uint64_t length() const noexcept { return length_; }

 private:
  struct Flags {
    bool segment_end = false;
    bool loop = false;
  };
  void tick(bool gate, bool trigger, bool reset, bool freeze, Flags& flags) noexcept;
  std::uint64_t segment_length(std::size_t k) const noexcept;
  void enter(std::size_t k) noexcept;  // Running at k (or Finished at N), armed from the level
  void rearm_current() noexcept;
  void restart_stalled() noexcept;
  void advance_from(std::size_t k, Flags& flags) noexcept;
  void skip_completed(Flags& flags) noexcept;
  void release() noexcept;
  void clear_to_initial() noexcept;
  bool loop_active_always() const noexcept;

  SegmentRamp ramp_{};
  double sample_rate_ = 48000.0;
  double level_ = 0.0;
  std::uint64_t elapsed_ = 0;
  std::uint64_t length_ = 0;
  std::array<FunctionSegment<F>, kFunctionSegments> segment_{};
  std::uint8_t count_ = 1;
  FunctionHeaderOf<F> header_{};
  MsegState state_ = MsegState::Idle;
  std::uint8_t index_ = 0;
  bool release_jump_ = false;
  bool gate_held_ = false;
  bool previous_trigger_ = false;
  bool previous_reset_ = false;
  bool released_ = false;
};

using FunctionGeneratorNode = FunctionGenerator<float>;
using WideFunctionNode = FunctionGenerator<double>;

}  // namespace corvina::synth
