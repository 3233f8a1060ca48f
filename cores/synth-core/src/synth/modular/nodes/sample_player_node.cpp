/*
 * Turns one set of controls and inputs into a loop region, a playback rate and a gain, steps the
 * playback once, and writes one stereo frame with its cursor position and end flag. The node has
 * to come from make with levels present, since render reads their base length.
 */
#include "synth/modular/nodes/sample_player_node.hpp"

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"

namespace corvina::synth {

SamplePlayerNode SamplePlayerNode::make(SharedSampleLevels levels, double root_frequency, float output_rate) {
  SamplePlayerNode node;
  node.root_frequency = root_frequency;
  node.playback = SamplePlayback::make(std::move(levels), output_rate);
  return node;
}

void SamplePlayerNode::render(std::span<const float> in, std::span<const float> c, std::span<float> out) noexcept {
  sync::ensure(c.size() >= 15 && in.size() >= 10 && out.size() >= 4,
               "index out of bounds: the sample player needs 15 controls, 10 inputs and 4 outputs");
  // Clamped before the cast, because converting an out-of-range float to a byte is undefined. The
  // cast truncates: 1.9 is Forward, 2 and above PingPong.
  const float mode_value = sync::min_num(255.0f, sync::max_num(0.0f, c[8]));
  const auto mode_byte = static_cast<std::uint8_t>(mode_value);
  SampleRegionControls region;
  region.region_start = c[5];
  region.region_end = c[6];
  region.note_start = c[7];
  region.loop_overlap = c[9] + in[7];
  region.overlap_shape = c[10];
  region.mode = mode_byte == 0 ? SampleLoopMode::OneShot : mode_byte == 1 ? SampleLoopMode::Forward
                                                                          : SampleLoopMode::PingPong;
  region.restart_on_note = c[11] >= 0.5f;
  region.freeze = c[12] >= 0.5f || in[9] >= 0.5f;

  const float f = tuning_law::frequency_hz(tuning, in, c);
  const double speed = static_cast<double>(sync::min_num(4.0f, sync::max_num(-4.0f, c[4] + in[3])));
  // At speed 1 a 880 Hz note on a 440 Hz root gives rate 2; a negative speed makes the rate
  // negative.
  const double rate = speed * (static_cast<double>(f) / root_frequency);
  const float displacement = in[4] * c[14] + c[13];
  const PlaybackFrame frame = SamplePlayback::step(playback, region, in[5] >= 0.5f, in[6] >= 0.5f, rate, displacement);

  const float g = c[3] * in[8];
  out[0] = frame.left * g;
  out[1] = g * frame.right;
  const double last = static_cast<double>(playback.levels->base->frame_count()) - 1.0;
  // The inner maximum avoids dividing by zero for a one-frame sample. With 48001 frames, cursor
  // 24000 reads 0.5.
  out[2] = static_cast<float>(sync::min_num(1.0, sync::max_num(0.0, frame.cursor / sync::max_num(last, 1.0))));
  out[3] = frame.ended ? 1.0f : 0.0f;
}

}  // namespace corvina::synth
