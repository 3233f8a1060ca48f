/*
 * Brings up a private PipeWire server in steps that each need the one before: the bus, then
 * pipewire until its socket exists, then wireplumber until the null sink is the default. The
 * constructor only writes configuration; the two waits in start share one deadline, and stop ends
 * both daemons but keeps the bus for the next start. The daemons, the pw-metadata probe and the
 * recorder all get their variables from environment(), which is how they reach the same server.
 */
#include "corvina_testing/pipewire_server.hpp"

#include <signal.h>

#include <sstream>

#include "corvina_testing/child_process.hpp"
#include "corvina_testing/needs.hpp"

namespace corvina::testing {

namespace {

using namespace std::chrono_literals;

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
// Separate from kNoMonitors because it is written to bluetooth.lua.d, the others to main.lua.d.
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

PipeWireServer::PipeWireServer(std::filesystem::path root, std::filesystem::path plugin_dir)
    : SoundServerRoot(std::move(root)), plugin_dir_(std::move(plugin_dir)) {
  write_text(config() / "pipewire" / "pipewire.conf.d" / "90-corvina-null-sink.conf", kNullSink);
  write_text(config() / "wireplumber" / "main.lua.d" / "90-corvina-no-monitors.lua", kNoMonitors);
  write_text(config() / "wireplumber" / "bluetooth.lua.d" / "90-corvina-no-bluetooth.lua", kNoBluetooth);
}

// The daemons end here, then bus_ is destroyed as a member, and the base class comes last, when
// nothing uses its directories any more.
PipeWireServer::~PipeWireServer() { stop(); }

std::vector<std::string> PipeWireServer::environment() const {
  std::vector<std::string> env = SoundServerRoot::environment();
  env.push_back("PIPEWIRE_RUNTIME_DIR=" + runtime().string());
  env.push_back("XDG_DATA_HOME=" + state().string());
  // Before the first start there is no bus, and the variable is left out.
  if (bus_) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_->address());
  return env;
}

// The environment is built anew for each program, so the bus must exist before the first spawn.
// launch appends to the log, so a restart adds to the earlier text.
pid_t PipeWireServer::spawn(const std::vector<std::string>& argv, const std::string& log) const {
  return launch(argv, environment(), (root() / log).string());
}

std::optional<std::string> PipeWireServer::start(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  if (!bus_) {
    bus_ = std::make_unique<PrivateBus>();
    if (!bus_->start()) return "could not start a private session bus";
  }
  const std::filesystem::path socket = runtime() / "pipewire-0";
  // A socket file left by an earlier run would satisfy the wait before the new server listens.
  std::filesystem::remove(socket);
  pipewire_ = spawn({"pipewire"}, "pipewire.log");
  if (wait_for([&] { return std::filesystem::exists(socket); }, pipewire_, end, 10ms) != Waited::Ready) {
    return "pipewire did not start (see " + (root() / "pipewire.log").string() + ")";
  }
  wireplumber_ = spawn({"wireplumber"}, "wireplumber.log");
  // The session manager is up once it has chosen the null sink as the default.
  const auto default_sink = [&] {
    // Each probe is a program of its own with up to 2 s to finish, and the deadline is looked at
    // only between probes. No output, or output without the sink's name, means not yet.
    auto shown = run_output({"pw-metadata", "-n", "default", "0", "default.audio.sink"}, environment(), 2s);
    return shown && shown->find(kSinkName) != std::string::npos;
  };
  // When this fails pipewire is left running, and running() stays true until stop or the
  // destructor ends it.
  if (wait_for(default_sink, wireplumber_, end, 50ms) != Waited::Ready) {
    return "wireplumber did not choose the null sink (see " + (root() / "wireplumber.log").string() + ")";
  }
  return std::nullopt;
}

void PipeWireServer::stop() {
  // The reverse of the starting order: the session manager is a client of pipewire, so it goes
  // first.
  end_process(wireplumber_, SIGTERM);
  end_process(pipewire_, SIGTERM);
}

void PipeWireServer::use_in_this_process() const {
  std::ostringstream alsa;
  // The plugins are named by full path, so they need not be in ALSA's own plugin directory. The
  // "!" in "!default" replaces an existing default instead of merging with it.
  alsa << "pcm_type.pipewire { lib \"" << (plugin_dir_ / "libasound_module_pcm_pipewire.so").string() << "\" }\n"
       << "ctl_type.pipewire { lib \"" << (plugin_dir_ / "libasound_module_ctl_pipewire.so").string() << "\" }\n"
       << "pcm.!default { type pipewire playback_node \"-1\" capture_node \"-1\" "
          "hint { show on description \"Corvina test PipeWire server\" } }\n"
       << "ctl.!default { type pipewire }\n";
  set_in_this_process(alsa.str());
}

std::optional<std::string> SinkRecorder::start(std::filesystem::path file, std::chrono::milliseconds limit) {
  // Copied first, because file is moved from in the call below, where the order of evaluating the
  // arguments is not fixed.
  const std::string path = file.string();
  // Format, rate and channels must match what MonitorRecorder counts on: 8-byte frames at kRate.
  // The stream.capture.sink property makes pw-record take the sink's monitor and not a source.
  return record(std::move(file),
                {"pw-record", "--target", PipeWireServer::kSinkName, "-P", "{ stream.capture.sink = true }",
                 "--format", "f32", "--rate", "48000", "--channels", "2", path},
                limit);
}

}  // namespace corvina::testing
