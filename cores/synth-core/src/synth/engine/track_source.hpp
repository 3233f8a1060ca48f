#pragma once
// One track source (an instrument with its alignment delay and level) for one
// segment, added into a stereo output range. rendering thread; no alloc, no lock
#include <span>

#include "fx/smoother.hpp"
#include "synth/instrument/instrument.hpp"
#include "synth/latency/alignment.hpp"

namespace corvina::synth {

struct StereoView {
  std::span<float> left;
  std::span<float> right;
};

struct ConstStereoView {
  std::span<const float> left;
  std::span<const float> right;
};

// Adds the source into the output through the level (per frame) and the
// alignment. An idle source only flushes the delay with silence, unscaled.
void mix_source(bool idle, AlignmentDelay* alignment, fx::OnePoleSmoother64& level, ConstStereoView source,
                StereoView output);

// Renders the instrument into the scratch and mixes it; an idle instrument
// with a drained delay is not rendered and only moves its level.
void render_source(Instrument& instrument, AlignmentDelay* alignment, fx::OnePoleSmoother64& level,
                   StereoView scratch, StereoView output);

// As render_source, but a staged-block host contributes its staged frames.
void render_source_staged(Instrument& instrument, AlignmentDelay* alignment, fx::OnePoleSmoother64& level,
                          StereoView scratch, StereoView output);

}  // namespace corvina::synth
