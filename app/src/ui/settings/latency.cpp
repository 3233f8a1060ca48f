#include "ui/settings/latency.hpp"

#include "audio_output/layer.hpp"

namespace corvina::ui {

StreamLatency stream_latency(const app::AudioState& audio, std::uint32_t setting_frames) {
  const auto* r = audio.ready();
  if (!r) return {setting_frames, setting_frames, 48000.0};
  const double rate = r->sample_rate == 0 ? 48000.0 : double(r->sample_rate);
  const std::uint32_t asked = r->buffer_frames != 0 ? r->buffer_frames : setting_frames;
  // A layer that cannot tell what the device holds: what was asked of it.
  if (r->device_period_frames == 0 || r->device_buffer_frames == 0) return {asked, asked, rate};
  return {r->device_period_frames, r->device_buffer_frames, rate};
}

std::uint32_t preset_held_frames(const app::AudioState& audio, std::uint32_t preset_frames) {
  const auto* r = audio.ready();
  if (!r || r->device_period_frames == 0 || r->device_buffer_frames == 0) return preset_frames;
  const audio::StreamLayout planned = audio::planned_layout(preset_frames, r->direct_hardware);
  // The device may have granted other than was planned: for the period it
  // runs at, what it holds.
  if (planned.period_frames == r->device_period_frames) return r->device_buffer_frames;
  return planned.buffer_frames;
}

std::uint32_t requested_buffer_frames(const app::AudioState& audio, std::uint32_t setting_frames) {
  const auto* r = audio.ready();
  return r && r->buffer_frames != 0 ? r->buffer_frames : setting_frames;
}

}  // namespace corvina::ui
