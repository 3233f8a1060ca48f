#pragma once
// A PipeWire server of a test's own: pipewire and wireplumber on a private
// runtime directory with a private session bus, one null sink that is the
// default sink, and no device monitors, so nothing of the machine's own sound
// is touched. A process plays through it with the ALSA "pipewire" plugin
// (from `plugin_dir`) under a private ALSA configuration, and a recorder
// captures the sink's monitor. Everything it started ends with the object.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvina_testing/monitor_recorder.hpp"
#include "corvina_testing/private_bus.hpp"
#include "corvina_testing/sound_server_root.hpp"

namespace corvina::testing {

// What the server needs on this machine, comma-separated; empty when all is there.
std::string missing_pipewire_needs(const std::filesystem::path& plugin_dir);

class PipeWireServer : public SoundServerRoot {
 public:
  // Writes the configuration under `root`, which it owns from now on.
  PipeWireServer(std::filesystem::path root, std::filesystem::path plugin_dir);
  ~PipeWireServer() override;

  // Starts the server (and, the first time, its bus) and waits until the
  // null sink is the default sink. Gives what failed, or none.
  std::optional<std::string> start(std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Ends pipewire and wireplumber and waits for them; the bus stays.
  void stop();
  bool running() const { return pipewire_ > 0; }

  // Points this process at the server: its runtime directory, and an ALSA
  // configuration whose default device is the server, through the plugin.
  // Call before the process first touches ALSA.
  void use_in_this_process() const;

  std::vector<std::string> environment() const override;

 private:
  pid_t spawn(const std::vector<std::string>& argv, const std::string& log) const;
  std::filesystem::path plugin_dir_;
  std::unique_ptr<PrivateBus> bus_;
  pid_t pipewire_ = -1;
  pid_t wireplumber_ = -1;
};

// pw-record of the null sink's monitor, into a WAV file.
class SinkRecorder : public MonitorRecorder {
 public:
  explicit SinkRecorder(const PipeWireServer& server) : MonitorRecorder(server, Layout::Wav) {}

  // Starts recording into `file` and waits until frames arrive.
  std::optional<std::string> start(std::filesystem::path file,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10));
};

}  // namespace corvina::testing
