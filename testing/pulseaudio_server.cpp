#include "corvina_testing/pulseaudio_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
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

std::filesystem::path socket_of(const std::filesystem::path& runtime) { return runtime / "native"; }

}  // namespace

std::string missing_pulseaudio_needs(const std::filesystem::path& server_dir) {
  std::string missing = missing_tools({"parec", "pactl"});
  for (const char* file : {"pulseaudio", "modules/module-null-sink.so", "libasound_module_pcm_pulse.so"}) {
    if (std::filesystem::exists(server_dir / file)) continue;
    if (!missing.empty()) missing += ", ";
    missing += (server_dir / file).string() + " (scripts/install-deps)";
  }
  return missing;
}

PulseAudioServer::PulseAudioServer(std::filesystem::path root, std::filesystem::path server_dir)
    : root_(std::move(root)), server_dir_(std::move(server_dir)), runtime_(root_ / "runtime") {
  std::filesystem::create_directories(runtime_);
  chmod(runtime_.c_str(), 0700);
  std::filesystem::create_directories(root_ / "home");
  std::filesystem::create_directories(root_ / "state");
  // No default.pa of the machine's: a null sink driven by its own timer, and
  // the native protocol on a socket of ours.
  write_file(root_ / "corvina.pa",
             std::string("load-module module-null-sink sink_name=") + kSinkName +
                 " rate=48000 channels=2 format=float32le\n"
                 "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                 socket_of(runtime_).string() + "\nset-default-sink " + kSinkName + "\n");
  write_file(root_ / "client.conf", "autospawn = no\n");
}

PulseAudioServer::~PulseAudioServer() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::vector<std::string> PulseAudioServer::environment() const {
  std::vector<std::string> env;
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path ? path : "/usr/local/bin:/usr/bin:/bin"));
  env.push_back("HOME=" + (root_ / "home").string());
  env.push_back("XDG_RUNTIME_DIR=" + runtime_.string());
  env.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
  env.push_back("XDG_STATE_HOME=" + (root_ / "state").string());
  env.push_back("PULSE_RUNTIME_PATH=" + runtime_.string());
  env.push_back("PULSE_STATE_PATH=" + (root_ / "state").string());
  env.push_back("PULSE_CLIENTCONFIG=" + (root_ / "client.conf").string());
  env.push_back("PULSE_SERVER=unix:" + socket_of(runtime_).string());
  // No session bus to find: nothing is autolaunched on the machine's display.
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root_ / "no-bus").string());
  return env;
}

std::optional<std::string> PulseAudioServer::start(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  std::filesystem::remove(socket_of(runtime_));
  std::vector<std::string> env = environment();
  // The daemon's core library and modules are in the unpacked copy, not in
  // the system's library path its binary names.
  env.push_back("LD_LIBRARY_PATH=" + (server_dir_ / "lib").string() + ":" + (server_dir_ / "modules").string());
  const std::string log = (root_ / "pulseaudio.log").string();
  daemon_ = launch({(server_dir_ / "pulseaudio").string(), "-n", "-F", (root_ / "corvina.pa").string(),
                    "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--system=no",
                    "--dl-search-path=" + (server_dir_ / "modules").string(), "--log-target=stderr"},
                   env, log);
  for (;;) {
    if (std::filesystem::exists(socket_of(runtime_))) {
      auto shown = run_output({"pactl", "get-default-sink"}, environment(), 2s);
      if (shown && shown->find(kSinkName) != std::string::npos) return std::nullopt;
    }
    if (exited(daemon_)) {
      daemon_ = -1;
      return "pulseaudio ended (see " + log + ")";
    }
    if (Clock::now() >= end) return "pulseaudio did not start (see " + log + ")";
    std::this_thread::sleep_for(20ms);
  }
}

void PulseAudioServer::stop() { end_process(daemon_, SIGTERM); }

void PulseAudioServer::use_in_this_process() const {
  std::ostringstream alsa;
  alsa << "pcm_type.pulse { lib \"" << (server_dir_ / "libasound_module_pcm_pulse.so").string() << "\" }\n"
       << "ctl_type.pulse { lib \"" << (server_dir_ / "libasound_module_ctl_pulse.so").string() << "\" }\n"
       << "pcm.!default { type pulse hint { show on description \"Corvina test PulseAudio server\" } }\n"
       << "ctl.!default { type pulse }\n";
  write_file(root_ / "config" / "alsa" / "asoundrc", alsa.str());
  for (const std::string& entry : environment()) {
    const std::size_t eq = entry.find('=');
    setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
}

std::optional<std::string> PulseRecorder::start(std::filesystem::path file, std::chrono::milliseconds limit) {
  stop();
  file_ = std::move(file);
  std::filesystem::remove(file_);
  const int out = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return "cannot write " + file_.string();
  const std::string log = (server_.root() / "parec.log").string();
  recorder_ = launch({"parec", std::string("--device=") + PulseAudioServer::kSinkName + ".monitor",
                      "--format=float32le", "--rate=48000", "--channels=2", "--latency-msec=20"},
                     server_.environment(), log, out);
  close(out);
  const auto end = Clock::now() + limit;
  while (frames() < PulseAudioServer::kRate / 20) {
    if (exited(recorder_)) {
      recorder_ = -1;
      return "parec ended (see " + log + ")";
    }
    if (Clock::now() >= end) return "parec recorded nothing (see " + log + ")";
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

void PulseRecorder::stop() { end_process(recorder_, SIGINT); }

std::size_t PulseRecorder::frames() const {
  std::error_code error;
  const auto size = std::filesystem::file_size(file_, error);
  return error ? 0 : static_cast<std::size_t>(size / 8);
}

std::vector<float> PulseRecorder::left() const {
  std::ifstream in(file_, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> out;
  out.reserve(raw.size() / 8);
  for (std::size_t at = 0; at + 8 <= raw.size(); at += 8) {
    float v;
    std::memcpy(&v, raw.data() + at, sizeof v);
    out.push_back(v);
  }
  return out;
}

}  // namespace corvina::testing
