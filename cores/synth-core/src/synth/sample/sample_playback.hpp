#pragma once
// The playback engine of a sample player: a cursor moving through a region
// of a prepared sample in one of three loop modes (one shot, forward loop
// with an optional crossfaded overlap, ping pong), restarted by gate and
// trigger edges, frozen on demand and displaced live. A region or mode
// change never repositions: it clamps the cursor into the new region and
// keeps a ping-pong pass's direction.
#include <cstdint>

#include "synth/sample/sample_levels.hpp"

namespace corvina::synth {

enum class SampleLoopMode : std::uint8_t { OneShot = 0, Forward = 1, PingPong = 2 };

struct SampleRegionControls {
  float region_start = 0.0f;  // fractions of the sample
  float region_end = 1.0f;
  float note_start = 0.0f;    // fraction of the region
  float loop_overlap = 0.0f;  // ms
  float overlap_shape = 1.0f; // 0 linear .. 1 raised cosine
  SampleLoopMode mode = SampleLoopMode::OneShot;
  bool restart_on_note = true;
  bool freeze = false;
};

struct PlaybackFrame {
  double cursor = 0.0;  // before this frame's advance
  float left = 0.0f;
  float right = 0.0f;
  bool ended = false;   // before this frame's advance
};

struct SamplePlayback {
  std::uint64_t region_start = 0;
  std::uint64_t region_end = 0;
  double rate_ratio = 1.0;  // sample rate / output rate
  double cursor = 0.0;      // base frames
  double bounce = 0.0;      // ping-pong phase: 0 at the start, 2 x (length - 1) per round trip
  SharedSampleLevels levels;
  SampleLoopMode mode = SampleLoopMode::OneShot;
  bool positioned = false;
  bool ended = false;
  bool note_pending = false;  // set by the voice's note start
  bool prev_gate = false;
  bool prev_trigger = false;

  // Control thread; may allocate. Region [0, frames), unpositioned. Fatal
  // "prepared sample has frames" for an empty base.
  static SamplePlayback make(SharedSampleLevels levels, float output_rate);
  // Audio thread; no alloc, no lock.
  static PlaybackFrame step(SamplePlayback& playback, const SampleRegionControls& controls, bool gate, bool trigger,
                            double rate, float displacement) noexcept;
};

// A region of a sample of `frames` (>= 1) frames from two fractions: never
// empty; an end at or before the start gives a one-frame region.
struct SampleRegion {
  std::uint64_t start = 0;
  std::uint64_t end = 1;
};
SampleRegion sample_region(float start, float end, std::uint64_t frames) noexcept;

// The output rate as every sample node sees it: non-finite 48000, clamped
// to [8000, 1536000] Hz.
double sample_output_rate(float output_rate) noexcept;

}  // namespace corvina::synth
