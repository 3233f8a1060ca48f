/*
 * Runs a recording program as a child and takes the samples from its growing file. record ends an
 * earlier recording, starts the program and polls frames until the first sound has arrived. frames
 * judges by the file's size alone, while left reads and splits the whole file; both go by the file
 * and not the process, so they still answer after stop.
 */
#include "corvina_testing/monitor_recorder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "corvina_testing/child_process.hpp"

namespace corvina::testing {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kFrameBytes = 2 * sizeof(float);
// What a WAV recorder writes before the frames, near enough to count them.
constexpr std::size_t kWavHeaderBytes = 64;

// The bytes of the frames; in a WAV file those after the "data" tag, as the
// sizes in its header are written only when the recorder ends.
std::string frame_bytes(const std::filesystem::path& file, bool wav) {
  std::ifstream in(file, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  if (!wav) return raw;
  // The tag is 4 bytes and its size field 4 more: with the tag at byte 36 the frames begin at byte
  // 44. A header not yet written that far gives no frames.
  const std::size_t tag = raw.find("data");
  if (tag == std::string::npos || tag + 8 > raw.size()) return {};
  return raw.substr(tag + 8);
}

}  // namespace

std::optional<std::string> MonitorRecorder::record(std::filesystem::path file, const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds limit) {
  stop();
  file_ = std::move(file);
  // The size of a file left from before would count as frames and end the wait below at once.
  std::filesystem::remove(file_);
  const std::string& name = argv.front();
  const std::string log = (server_.root() / (name + ".log")).string();
  if (layout_ == Layout::Raw) {
    const int out = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return "cannot write " + file_.string();
    recorder_ = launch(argv, server_.environment(), log, out);
    close(out);
  } else {
    recorder_ = launch(argv, server_.environment(), log);
  }
  // 48000 / 20 is 2400 frames, or 50 ms: 19200 bytes of raw frames, 19264 in a WAV file.
  switch (wait_for([&] { return frames() >= SoundServerRoot::kRate / 20; }, recorder_,
                   std::chrono::steady_clock::now() + limit, 10ms)) {
    case Waited::Ready: return std::nullopt;
    case Waited::Ended: return name + " ended (see " + log + ")";
    case Waited::Late: break;
  }
  return name + " recorded nothing (see " + log + ")";
}

void MonitorRecorder::stop() { end_process(recorder_, SIGINT); }

std::size_t MonitorRecorder::frames() const {
  std::error_code error;
  const auto size = std::filesystem::file_size(file_, error);
  const std::size_t header = layout_ == Layout::Wav ? kWavHeaderBytes : 0;
  // A file that is missing or shorter than the header counts as 0 frames; without the size check
  // the unsigned subtraction would wrap.
  return error || size < header ? 0 : static_cast<std::size_t>((size - header) / kFrameBytes);
}

std::vector<float> MonitorRecorder::left() const {
  const std::string data = frame_bytes(file_, layout_ == Layout::Wav);
  std::vector<float> out;
  out.reserve(data.size() / kFrameBytes);
  // A frame the recorder has only partly written is left out: 20 bytes give two samples.
  for (std::size_t at = 0; at + kFrameBytes <= data.size(); at += kFrameBytes) {
    float v;
    std::memcpy(&v, data.data() + at, sizeof v);
    out.push_back(v);
  }
  return out;
}

}  // namespace corvina::testing
