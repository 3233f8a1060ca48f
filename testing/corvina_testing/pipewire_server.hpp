#pragma once
// A PipeWire server of a test's own: pipewire and wireplumber on a private
// runtime directory with a private session bus, one null sink that is the
// default sink, and no device monitors, so nothing of the machine's own sound
// is touched. A process plays through it with the ALSA "pipewire" plugin
// under a private ALSA configuration, and a recorder captures the sink's
// monitor. Everything it started ends with the object.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvina_testing/private_bus.hpp"

namespace corvina::testing {

// What the server needs on this machine, comma-separated; empty when all is there.
std::string missing_pipewire_needs(const std::filesystem::path& plugin_dir);

class PipeWireServer {
 public:
  static constexpr const char* kSinkName = "corvina-null";
  static constexpr std::uint32_t kRate = 48000;

  // Writes the configuration under `root`, which it owns from now on.
  explicit PipeWireServer(std::filesystem::path root);
  PipeWireServer(const PipeWireServer&) = delete;
  PipeWireServer& operator=(const PipeWireServer&) = delete;
  ~PipeWireServer();

  // Starts the server (and, the first time, its bus) and waits until the
  // null sink is the default sink. Gives what failed, or none.
  std::optional<std::string> start(std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Ends pipewire and wireplumber and waits for them; the bus stays.
  void stop();
  bool running() const { return pipewire_ > 0; }

  // Points this process at the server: its runtime directory, and an ALSA
  // configuration whose default device is the server, through the plugin in
  // `plugin_dir`. Call before the process first touches ALSA.
  void use_in_this_process(const std::filesystem::path& plugin_dir) const;

  // The environment of a process that talks to the server, as NAME=VALUE.
  std::vector<std::string> environment() const;
  const std::filesystem::path& root() const { return root_; }

 private:
  pid_t spawn(const std::vector<std::string>& argv, const std::string& log) const;
  std::filesystem::path root_;
  std::filesystem::path runtime_;
  std::filesystem::path config_;
  std::unique_ptr<PrivateBus> bus_;
  pid_t pipewire_ = -1;
  pid_t wireplumber_ = -1;
};

// pw-record of the null sink's monitor: 32-bit float stereo at 48 kHz.
class SinkRecorder {
 public:
  explicit SinkRecorder(const PipeWireServer& server) : server_(server) {}
  SinkRecorder(const SinkRecorder&) = delete;
  SinkRecorder& operator=(const SinkRecorder&) = delete;
  ~SinkRecorder() { stop(); }

  // Starts recording into `file` and waits until frames arrive.
  std::optional<std::string> start(std::filesystem::path file,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Ends the recording and waits for the recorder.
  void stop();
  // The left channel of what was recorded so far.
  std::vector<float> left() const;
  // Frames recorded so far.
  std::size_t frames() const;

 private:
  const PipeWireServer& server_;
  std::filesystem::path file_;
  pid_t recorder_ = -1;
};

}  // namespace corvina::testing
