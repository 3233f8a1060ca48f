#include "corvina_testing/pipewire_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "corvina_testing/child_process.hpp"
#include "corvina_testing/needs.hpp"

namespace corvina::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The sink is its own driver, so the graph runs on its timer; nothing else
// of the default configuration's devices exists here.
const char* kNullSink = R"(context.objects = [
  { factory = adapter
    args = {
      factory.name = support.null-audio-sink
      node.name = "corvina-null"
      node.description = "Corvina test sink"
      media.class = "Audio/Sink"
      audio.position = [ FL FR ]
      audio.rate = 48000
      object.linger = true
      node.driver = true
    }
  }
]
)";

// No monitor of the machine's sound cards, cameras or Bluetooth.
const char* kNoMonitors = "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n";
const char* kNoBluetooth = "bluez_monitor.enabled = false\n";

}  // namespace

std::string missing_pipewire_needs(const std::filesystem::path& plugin_dir) {
  std::string missing = missing_tools({"pipewire", "wireplumber", "pw-record", "pw-metadata", "dbus-daemon"});
  if (!std::filesystem::exists(plugin_dir / "libasound_module_pcm_pipewire.so")) {
    if (!missing.empty()) missing += ", ";
    missing += "the pipewire ALSA plugin in " + plugin_dir.string() + " (scripts/install-deps)";
  }
  return missing;
}

PipeWireServer::PipeWireServer(std::filesystem::path root)
    : root_(std::move(root)), runtime_(root_ / "runtime"), config_(root_ / "config") {
  std::filesystem::create_directories(runtime_);
  chmod(runtime_.c_str(), 0700);
  write_file(config_ / "pipewire" / "pipewire.conf.d" / "90-corvina-null-sink.conf", kNullSink);
  write_file(config_ / "wireplumber" / "main.lua.d" / "90-corvina-no-monitors.lua", kNoMonitors);
  write_file(config_ / "wireplumber" / "bluetooth.lua.d" / "90-corvina-no-bluetooth.lua", kNoBluetooth);
  std::filesystem::create_directories(root_ / "home");
  std::filesystem::create_directories(root_ / "state");
}

PipeWireServer::~PipeWireServer() {
  stop();
  bus_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::vector<std::string> PipeWireServer::environment() const {
  std::vector<std::string> env;
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path ? path : "/usr/local/bin:/usr/bin:/bin"));
  env.push_back("XDG_RUNTIME_DIR=" + runtime_.string());
  env.push_back("PIPEWIRE_RUNTIME_DIR=" + runtime_.string());
  env.push_back("XDG_CONFIG_HOME=" + config_.string());
  env.push_back("XDG_STATE_HOME=" + (root_ / "state").string());
  env.push_back("XDG_DATA_HOME=" + (root_ / "state").string());
  env.push_back("HOME=" + (root_ / "home").string());
  if (bus_) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_->address());
  return env;
}

pid_t PipeWireServer::spawn(const std::vector<std::string>& argv, const std::string& log) const {
  return launch(argv, environment(), (root_ / log).string());
}

std::optional<std::string> PipeWireServer::start(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  if (!bus_) {
    bus_ = std::make_unique<PrivateBus>();
    if (!bus_->start()) return "could not start a private session bus";
  }
  std::filesystem::remove(runtime_ / "pipewire-0");
  pipewire_ = spawn({"pipewire"}, "pipewire.log");
  while (!std::filesystem::exists(runtime_ / "pipewire-0")) {
    if (exited(pipewire_) || Clock::now() >= end) return "pipewire did not start (see " + (root_ / "pipewire.log").string() + ")";
    std::this_thread::sleep_for(10ms);
  }
  wireplumber_ = spawn({"wireplumber"}, "wireplumber.log");
  // The session manager is up once it has chosen the null sink as the default.
  for (;;) {
    auto shown = run_output({"pw-metadata", "-n", "default", "0", "default.audio.sink"}, environment(), 2s);
    if (shown && shown->find(kSinkName) != std::string::npos) return std::nullopt;
    if (exited(wireplumber_) || Clock::now() >= end) {
      return "wireplumber did not choose the null sink (see " + (root_ / "wireplumber.log").string() + ")";
    }
    std::this_thread::sleep_for(50ms);
  }
}

void PipeWireServer::stop() {
  end_process(wireplumber_, SIGTERM);
  end_process(pipewire_, SIGTERM);
}

void PipeWireServer::use_in_this_process(const std::filesystem::path& plugin_dir) const {
  std::ostringstream alsa;
  alsa << "pcm_type.pipewire { lib \"" << (plugin_dir / "libasound_module_pcm_pipewire.so").string() << "\" }\n"
       << "ctl_type.pipewire { lib \"" << (plugin_dir / "libasound_module_ctl_pipewire.so").string() << "\" }\n"
       << "pcm.!default { type pipewire playback_node \"-1\" capture_node \"-1\" "
          "hint { show on description \"Corvina test PipeWire server\" } }\n"
       << "ctl.!default { type pipewire }\n";
  write_file(config_ / "alsa" / "asoundrc", alsa.str());
  for (const std::string& entry : environment()) {
    const std::size_t eq = entry.find('=');
    setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
}

std::optional<std::string> SinkRecorder::start(std::filesystem::path file, std::chrono::milliseconds limit) {
  stop();
  file_ = std::move(file);
  std::filesystem::remove(file_);
  const std::string log = (server_.root() / "pw-record.log").string();
  recorder_ = launch({"pw-record", "--target", PipeWireServer::kSinkName, "-P", "{ stream.capture.sink = true }",
                      "--format", "f32", "--rate", "48000", "--channels", "2", file_.string()},
                     server_.environment(), log);
  const auto end = Clock::now() + limit;
  while (frames() < PipeWireServer::kRate / 20) {
    if (exited(recorder_)) {
      recorder_ = -1;
      return "pw-record ended (see " + log + ")";
    }
    if (Clock::now() >= end) return "pw-record recorded nothing (see " + log + ")";
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

void SinkRecorder::stop() { end_process(recorder_, SIGINT); }

namespace {

// The samples after the WAV header's "data" tag; the sizes in the header are
// written only when the recorder ends, so the file's length decides.
std::string wav_data(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  const std::size_t tag = raw.find("data");
  if (tag == std::string::npos || tag + 8 > raw.size()) return {};
  return raw.substr(tag + 8);
}

}  // namespace

std::size_t SinkRecorder::frames() const {
  std::error_code error;
  const auto size = std::filesystem::file_size(file_, error);
  return error || size < 64 ? 0 : static_cast<std::size_t>((size - 64) / 8);
}

std::vector<float> SinkRecorder::left() const {
  const std::string data = wav_data(file_);
  std::vector<float> out;
  out.reserve(data.size() / 8);
  for (std::size_t at = 0; at + 8 <= data.size(); at += 8) {
    float v;
    std::memcpy(&v, data.data() + at, sizeof v);
    out.push_back(v);
  }
  return out;
}

}  // namespace corvina::testing
