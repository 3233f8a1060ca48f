#pragma once
// The latency the window tells, in one place for the rail footer, the audio
// page's signal path and buffer cards, and the Diagnostics note. While the
// output runs the figures are the stream's own: the buffer size in use is
// the device's period, whoever chose it (the setting, the environment
// override, a sound server's smallest period), and the latency is the whole
// device buffer over the stream's rate, four periods through a server.
// Without a running stream there is no device to ask: the setting's size,
// as the frames it names.
#include <cstdint>

#include "input/status.hpp"

namespace corvina::ui {

struct StreamLatency {
  std::uint32_t frames;  // the buffer size in use
  std::uint32_t held;    // the frames between a key and its sound
  double rate;           // Hz the latency is figured at: the running rate, else 48 kHz
};
StreamLatency stream_latency(const app::AudioState& audio, std::uint32_t setting_frames);

// What a buffer preset would hold on the device that runs now.
std::uint32_t preset_held_frames(const app::AudioState& audio, std::uint32_t preset_frames);

// The size the output was asked for (the setting or the environment
// override); the setting while none runs.
std::uint32_t requested_buffer_frames(const app::AudioState& audio, std::uint32_t setting_frames);

}  // namespace corvina::ui
