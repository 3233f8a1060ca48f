/*
 * Turns each kind of error into one line of display text, filled with the message or the
 * milliseconds that the kind carries.
 */
#include "audio_output/output_error.hpp"

#include "sync/text.hpp"

namespace corvina::audio {

std::string AudioOutputError::display() const {
  switch (kind) {
    case Kind::Device: return sync::fill("audio device error: {}", text);
    case Kind::Stream: return sync::fill("audio stream error: {}", text);
    case Kind::StartTimedOut: return sync::fill("audio stream start timed out after {} ms", milliseconds);
  }
  return {};
}

}  // namespace corvina::audio
