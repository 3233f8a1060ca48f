#pragma once
// A PulseAudio server of a test's own: Debian's daemon, run from the copy
// that scripts/install-deps unpacked (linked into `server_dir` by
// scripts/pulseaudio-server), on a private runtime directory with one null
// sink as its default sink, no device detection, no D-Bus, no autospawn, so
// nothing of the machine's own sound is touched. A process plays through it
// with the ALSA "pulse" plugin under a private ALSA configuration, as a
// desktop user's ALSA programs do, and a recorder captures the sink's
// monitor. Everything it started ends with the object.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvina_testing/monitor_recorder.hpp"
#include "corvina_testing/sound_server_root.hpp"

namespace corvina::testing {

// What the server needs on this machine, comma-separated; empty when all is there.
std::string missing_pulseaudio_needs(const std::filesystem::path& server_dir);

class PulseAudioServer : public SoundServerRoot {
 public:
  // Writes the configuration under `root`, which it owns from now on.
  PulseAudioServer(std::filesystem::path root, std::filesystem::path server_dir);
  ~PulseAudioServer() override;

  // Starts the daemon and waits until its null sink is the default sink.
  // Gives what failed, or none.
  std::optional<std::string> start(std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Ends the daemon and waits for it.
  void stop();
  bool running() const { return daemon_ > 0; }

  // Points this process at the server: an ALSA configuration whose default
  // device is the server through the "pulse" plugin, and the server's
  // address. Call before the process first touches ALSA.
  void use_in_this_process() const;

  std::vector<std::string> environment() const override;

 private:
  std::filesystem::path server_dir_;
  pid_t daemon_ = -1;
};

// parec of the null sink's monitor: raw frames.
class PulseRecorder : public MonitorRecorder {
 public:
  explicit PulseRecorder(const PulseAudioServer& server) : MonitorRecorder(server, Layout::Raw) {}

  // Starts recording into `file` and waits until frames arrive.
  std::optional<std::string> start(std::filesystem::path file,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10));
};

}  // namespace corvina::testing
