/*
 * Runs a PulseAudio daemon from an unpacked folder with a null sink as its default output, and
 * records what is played into that sink. The constructor writes the daemon's script and a client
 * configuration under a private root, and start launches the daemon and waits until pactl reports
 * the sink. The same environment list that points pactl at the private socket can be put into the
 * test process, together with an ALSA configuration that sends its default device there.
 */
#include "corvina_testing/pulseaudio_server.hpp"

#include <signal.h>

#include <sstream>

#include "corvina_testing/child_process.hpp"
#include "corvina_testing/needs.hpp"

namespace corvina::testing {

namespace {

using namespace std::chrono_literals;

std::filesystem::path socket_of(const std::filesystem::path& runtime) { return runtime / "native"; }

}  // namespace

// An empty result means that nothing is missing. Otherwise tools come first and files after them,
// separated by commas, each file with the script that fetches it.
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
    : SoundServerRoot(std::move(root)), server_dir_(std::move(server_dir)) {
  // No default.pa of the machine's: a null sink driven by its own timer, and
  // the native protocol on a socket of ours.
  write_text(this->root() / "corvina.pa",
             std::string("load-module module-null-sink sink_name=") + kSinkName +
                 " rate=48000 channels=2 format=float32le\n"
                 "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                 socket_of(runtime()).string() + "\nset-default-sink " + kSinkName + "\n");
  // Without this a client that finds no server could start a daemon of its own.
  write_text(this->root() / "client.conf", "autospawn = no\n");
}

// Runs before the base class destructor, so the daemon has been ended by the time its root folder
// is deleted.
PulseAudioServer::~PulseAudioServer() { stop(); }

std::vector<std::string> PulseAudioServer::environment() const {
  std::vector<std::string> env = SoundServerRoot::environment();
  env.push_back("PULSE_RUNTIME_PATH=" + runtime().string());
  env.push_back("PULSE_STATE_PATH=" + state().string());
  env.push_back("PULSE_CLIENTCONFIG=" + (root() / "client.conf").string());
  env.push_back("PULSE_SERVER=unix:" + socket_of(runtime()).string());
  // No session bus to find: nothing is autolaunched on the machine's display.
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root() / "no-bus").string());
  return env;
}

std::optional<std::string> PulseAudioServer::start(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // A socket left by an earlier run would pass the existence test below before the new daemon
  // listens.
  std::filesystem::remove(socket_of(runtime()));
  std::vector<std::string> env = environment();
  // The daemon's core library and modules are in the unpacked copy, not in
  // the system's library path its binary names.
  env.push_back("LD_LIBRARY_PATH=" + (server_dir_ / "lib").string() + ":" + (server_dir_ / "modules").string());
  const std::string log = (root() / "pulseaudio.log").string();
  daemon_ = launch({(server_dir_ / "pulseaudio").string(), "-n", "-F", (root() / "corvina.pa").string(),
                    "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--system=no",
                    "--dl-search-path=" + (server_dir_ / "modules").string(), "--log-target=stderr"},
                   env, log);
  // The script names the default sink in its last line, so once pactl shows it, both modules have
  // been loaded. The cheap socket test spares a pactl process on early polls.
  const auto default_sink = [&] {
    if (!std::filesystem::exists(socket_of(runtime()))) return false;
    // Takes the plain environment, not env: pactl is the system's own and must not load the
    // daemon's unpacked libraries.
    auto shown = run_output({"pactl", "get-default-sink"}, environment(), 2s);
    return shown && shown->find(kSinkName) != std::string::npos;
  };
  switch (wait_for(default_sink, daemon_, end, 20ms)) {
    case Waited::Ready: return std::nullopt;
    case Waited::Ended: return "pulseaudio ended (see " + log + ")";
    case Waited::Late: break;
  }
  return "pulseaudio did not start (see " + log + ")";
}

void PulseAudioServer::stop() { end_process(daemon_, SIGTERM); }

void PulseAudioServer::use_in_this_process() const {
  std::ostringstream alsa;
  // The library paths let ALSA find plugins outside its system folder, and the "!" replaces an
  // existing default instead of merging with it.
  alsa << "pcm_type.pulse { lib \"" << (server_dir_ / "libasound_module_pcm_pulse.so").string() << "\" }\n"
       << "ctl_type.pulse { lib \"" << (server_dir_ / "libasound_module_ctl_pulse.so").string() << "\" }\n"
       << "pcm.!default { type pulse hint { show on description \"Corvina test PulseAudio server\" } }\n"
       << "ctl.!default { type pulse }\n";
  set_in_this_process(alsa.str());
}

std::optional<std::string> PulseRecorder::start(std::filesystem::path file, std::chrono::milliseconds limit) {
  return record(std::move(file),
                {"parec", std::string("--device=") + PulseAudioServer::kSinkName + ".monitor", "--format=float32le",
                 "--rate=48000", "--channels=2", "--latency-msec=20"},
                limit);
}

}  // namespace corvina::testing
