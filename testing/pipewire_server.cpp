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

// Ends `pid` (SIGTERM, then SIGKILL after `grace`) and reaps it.
void end_process(pid_t& pid, int signal = SIGTERM, std::chrono::milliseconds grace = 3s) {
  if (pid <= 0) return;
  kill(pid, signal);
  const auto end = Clock::now() + grace;
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (Clock::now() >= end) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  pid = -1;
}

bool exited(pid_t pid) { return pid <= 0 || waitpid(pid, nullptr, WNOHANG) != 0; }

// Starts `argv` with exactly `env`, its standard output on `out` (or the log
// file `log`, appended) and its errors in `log` (or nowhere). The child ends
// with this process. Everything the child touches is made before the fork.
pid_t launch(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log,
             int out = -1) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* log_path = log.empty() ? "/dev/null" : log.c_str();
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    const int err = open(log_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (err >= 0) {
      dup2(out >= 0 ? out : err, 1);
      dup2(err, 2);
    }
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Runs `argv` to its end (at most `limit`) and gives what it printed.
std::optional<std::string> run_output(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                      std::chrono::milliseconds limit) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = launch(argv, env, "", out[1]);
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return std::nullopt;
  }
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::string text;
  const auto end = Clock::now() + limit;
  pid_t child = pid;
  for (;;) {
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (Clock::now() >= end) break;
    std::this_thread::sleep_for(5ms);
  }
  close(out[0]);
  end_process(child, SIGTERM, 1s);
  return text;
}

}  // namespace

std::string missing_pipewire_needs(const std::filesystem::path& plugin_dir) {
  std::string missing = missing_tools({"pipewire", "wireplumber", "pw-record", "pw-metadata", "dbus-daemon"});
  if (!std::filesystem::exists(plugin_dir / "libasound_module_pcm_pipewire.so")) {
    if (!missing.empty()) missing += ", ";
    missing += "the pipewire ALSA plugin in " + plugin_dir.string() + " (scripts/pipewire-alsa-plugin)";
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
  end_process(wireplumber_);
  end_process(pipewire_);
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

void ThreadCpuMeter::sample() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "tid (name) state ...": the name may hold spaces; fields follow its ")".
    const std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string name = line.substr(open + 1, close - open - 1);
    if (name.rfind(prefix_, 0) != 0) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    std::uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    const std::uint64_t ticks = utime + stime;
    bool known = false;
    for (Seen& s : seen_) {
      if (s.tid == tid) {
        s.last_ticks = ticks;
        known = true;
      }
    }
    // A thread born after the first sample counts its whole life.
    if (!known) seen_.push_back({tid, started_ ? 0 : ticks, ticks});
  }
  started_ = true;
}

std::chrono::milliseconds ThreadCpuMeter::used() const {
  const long hz = sysconf(_SC_CLK_TCK);
  std::uint64_t ticks = 0;
  for (const Seen& s : seen_) ticks += s.last_ticks - s.first_ticks;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ticks * 1000 / static_cast<std::uint64_t>(hz > 0 ? hz : 100)));
}

}  // namespace corvina::testing
