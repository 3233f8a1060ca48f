#pragma once
// A recorder of the null sink's monitor on a test's own sound server: the
// server's recording program writing 32-bit float stereo at the sink's rate
// into a file, read back as it grows. Ended with the object.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvina_testing/sound_server_root.hpp"

namespace corvina::testing {

class MonitorRecorder {
 public:
  MonitorRecorder(const MonitorRecorder&) = delete;
  MonitorRecorder& operator=(const MonitorRecorder&) = delete;
  ~MonitorRecorder() { stop(); }

  // Ends the recording and waits for the recorder.
  void stop();
  // The left channel of what was recorded so far.
  std::vector<float> left() const;
  // Frames recorded so far.
  std::size_t frames() const;

 protected:
  enum class Layout {
    Raw,  // frames from the first byte, on the program's standard output
    Wav,  // frames after a WAV header whose sizes come only at the end
  };
  MonitorRecorder(const SoundServerRoot& server, Layout layout) : server_(server), layout_(layout) {}

  // Starts `argv` recording into `file` and waits until frames arrive.
  // Gives what failed, or none.
  std::optional<std::string> record(std::filesystem::path file, const std::vector<std::string>& argv,
                                    std::chrono::milliseconds limit);

 private:
  const SoundServerRoot& server_;
  Layout layout_;
  std::filesystem::path file_;
  pid_t recorder_ = -1;
};

}  // namespace corvina::testing
