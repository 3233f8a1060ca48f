/*
 * Turns output errors into display text and playback settings into an open request. An OutputError
 * holding plain text shows it unchanged; one holding an AudioOutputError delegates to that type,
 * which adds wording according to its kind.
 */
#include "input/devices.hpp"

#include "input/patches.hpp"
#include "sync/text.hpp"

namespace corvina::app {

std::string AudioOutputError::display() const {
  switch (kind) {
    case Kind::Device:
      return sync::fill("audio device error: {}", text);
    case Kind::Stream:
      return sync::fill("audio stream error: {}", text);
    case Kind::StartTimedOut:
      return sync::fill("audio stream start timed out after {} ms", millis);
  }
  // Reached when kind matches no case above; the text then appears without a prefix.
  return text;
}

bool OutputError::start_timed_out() const noexcept {
  // Null when the error is plain text, so such an error never counts as a timeout.
  const auto* audio = std::get_if<AudioOutputError>(&value);
  return audio && audio->kind == AudioOutputError::Kind::StartTimedOut;
}

std::string OutputError::display() const {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::get<AudioOutputError>(value).display();
}

OpenRequest build_open_request(const std::optional<std::string>& device, std::uint32_t buffer_frames,
                               float master_gain, PatchId selected, const PianoBank& bank) {
  OpenRequest request;
  request.tracks = patch_tracks(selected, bank.source);
  request.track_count = 96;
  request.master_gain = sanitize_master_gain(master_gain);
  request.command_capacity = 2048;
  request.stream.device = device;
  request.stream.sample_rate = std::nullopt;
  // Used as passed in, without snapping.
  request.stream.buffer_frames = buffer_frames;
  request.stream.realtime = true;
  return request;
}

}  // namespace corvina::app
