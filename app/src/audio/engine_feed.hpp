#pragma once
// The one path from the device callback to the engine: the output worker's
// callback asks the feed for frames, and the feed runs the engine's output
// renderer in place; the scope sink copies what was played for the window.
#include <memory>

#include "audio_output/callback.hpp"
#include "pcm/waveform_capture.hpp"
#include "synth/api/output.hpp"

namespace corvina::app {

std::unique_ptr<audio::CallbackFeed> make_engine_feed(synth::OutputFeed feed);
std::unique_ptr<audio::CaptureSink> make_scope_sink(std::shared_ptr<pcm::WaveformCapture> capture);

}  // namespace corvina::app
