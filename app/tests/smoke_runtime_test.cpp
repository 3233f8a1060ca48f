// The actor-driven diagnostic modes and the device list, run as the real
// program under a generated ALSA configuration. The cases that need the
// generated piano bank run under the bank fixture (CORVINA_TEST_BANK) and
// skip without it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "alsa_test_config.hpp"
#include "app/diagnostics.hpp"
#include "smoke/runtime_entry.hpp"
#include "corvina_testing/needs.hpp"

namespace corvina::app {
namespace {

// What one run of the program left behind. A status of -1 means that no ordinary exit code was
// obtained, either because the pipe could not be opened or because the shell did not exit
// normally.
struct ProgramRun {
  int status = -1;
  std::string out;
  nlohmann::json report;
};

// The environment variable wins over the path compiled in through the macro of the same name, so
// the tests can be pointed at another build without recompiling.
std::string binary() {
  if (const char* b = std::getenv("CORVINA_BINARY")) return b;
  return CORVINA_BINARY;
}

// popen hands the command to a shell; the quotes keep a path with spaces in one word.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Runs the program with `mode` and the given environment additions.
ProgramRun run(const std::string& mode, const std::filesystem::path& config_root, const std::string& resource_dir,
        const std::string& extra = "") {
  // The -u options drop device choices inherited from the caller's environment, so only the test
  // decides them. The text in extra comes after them and can therefore set CORVINA_AUDIO_DEVICE
  // again. It is left unquoted, as is mode, because the shell has to see assignments and options
  // there. Standard error is discarded so that log lines stay out of the captured output.
  const std::string command = "env -u CORVINA_AUDIO_DEVICE -u CORVINA_MIDI_DEVICE -u CORVINA_AUDIO_BUFFER_FRAMES "
                              "-u APPDIR XDG_CONFIG_HOME=" + quoted(config_root.string()) +
                              " HOME=" + quoted(config_root.string()) + " CORVINA_RESOURCE_DIR=" + quoted(resource_dir) +
                              " " + extra + " " + quoted(binary()) + " " + mode + " 2>/dev/null";
  ProgramRun r;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
  // Closed only after the loop has read to the end of the output, so the program is not cut off
  // while still writing. WEXITSTATUS has a meaning only when WIFEXITED holds.
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The false turns off exceptions: output that is not JSON gives a discarded value, which the
  // tests check first and then print the raw text.
  r.report = nlohmann::json::parse(r.out, nullptr, false);
  return r;
}

// Gives each test its own directory with a generated ALSA configuration, which run() passes to the
// program as both HOME and XDG_CONFIG_HOME.
class ProgramOnAlsa : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel out of each other's
    // directories.
    root_ = std::filesystem::temp_directory_path() /
            ("corvina-smoke-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    audio::testing::write_alsa_test_config(root_);
    // Only the path is built here; no directory is made for it, so it serves as a resource
    // directory without a bank.
    no_bank_ = (root_ / "no-bank").string();
  }
  // Also runs when a derived SetUp stops before root_ is set; removing an empty path then does
  // nothing.
  void TearDown() override { std::filesystem::remove_all(root_); }

  static std::string bank() {
    const char* b = std::getenv("CORVINA_TEST_BANK");
    return b ? b : "";
  }

  std::filesystem::path root_;
  std::string no_bank_;
};

class BankFixtureProgramOnAlsa : public ProgramOnAlsa {
 protected:
  void SetUp() override {
    // Checked before the base SetUp, so a test that cannot run writes no configuration. bank()
    // gives an empty string when the variable is unset, and that is the condition tested here.
    CORVINA_NEEDS(!bank().empty(), "the generated bank in CORVINA_TEST_BANK (ctest's bank_fixture_tests sets it)");
    ProgramOnAlsa::SetUp();
  }
};

// The one case that expects exit status 0 from a full run, so it also requires real work: blocks
// rendered, packets streamed, and no note left after the release.
TEST_F(BankFixtureProgramOnAlsa, RuntimeSmokeIsHealthyOnThePacedDefaultDevice) {
  const ProgramRun r = run("--smoke-runtime", root_, bank());
  ASSERT_FALSE(r.report.is_discarded()) << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.report["schema"], "corvina.runtime-smoke.v1");
  EXPECT_EQ(r.report["healthy"], true) << r.out;
  EXPECT_TRUE(r.report["startupError"].is_null()) << r.out;
  EXPECT_EQ(r.report["audio"]["state"], "ready");
  EXPECT_EQ(r.report["audio"]["device"], "default");
  EXPECT_EQ(r.report["sourceReady"], true);
  EXPECT_EQ(r.report["observedPressedNote"], true);
  EXPECT_EQ(r.report["performanceNotesAfterRelease"], 0);
  EXPECT_EQ(r.report["diagnostics"]["overrunBlocks"], 0);
  EXPECT_GT(r.report["diagnostics"]["blocksRendered"].get<std::uint64_t>(), 0u);
  EXPECT_GT(r.report["diagnostics"]["streamWorkerPackets"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(r.report["shutdown"]["acknowledged"], true);
}

TEST_F(BankFixtureProgramOnAlsa, RuntimeSmokeIsUnhealthyOnTheNullDevice) {
  // The bank is ready before the output is lost, so the note is played; the
  // final audio state depends on where the reopening stands.
  const ProgramRun r = run("--smoke-runtime", root_, bank(), "CORVINA_AUDIO_DEVICE=unpaced");
  ASSERT_FALSE(r.report.is_discarded()) << r.out;
  // An unhealthy run still prints a complete report and still shuts down in order; only the exit
  // status and the healthy flag tell it apart.
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.report["healthy"], false);
  EXPECT_EQ(r.report["shutdown"]["acknowledged"], true);
}

TEST_F(ProgramOnAlsa, RuntimeSmokeWithoutABankEndsOnTheNullDevicesError) {
  // The built-in piano is never "ready", so the audio error ends the wait.
  const ProgramRun r = run("--smoke-runtime", root_, no_bank_, "CORVINA_AUDIO_DEVICE=unpaced");
  ASSERT_FALSE(r.report.is_discarded()) << r.out;
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.report["startupError"], "audio output device is consuming samples without a playback clock") << r.out;
  // The audio error is compared with startupError, so both places must carry the same text.
  EXPECT_EQ(r.report["audio"], (nlohmann::json{{"state", "error"}, {"error", r.report["startupError"]}}));
  EXPECT_EQ(r.report["observedPressedNote"], false);
  EXPECT_EQ(r.report["sourceReady"], false);
}

// Shared by both cancel tests. The 1000 ms bound is the one behind the report's own healthy flag.
// A failed ASSERT leaves only this helper, which is enough because the callers do nothing after
// it.
void expect_prompt_cancel(const ProgramRun& r) {
  ASSERT_FALSE(r.report.is_discarded()) << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.report["schema"], "corvina.startup-cancel-smoke.v1");
  EXPECT_EQ(r.report["acknowledged"], true);
  EXPECT_EQ(r.report["healthy"], true);
  EXPECT_LT(r.report["elapsedMillis"].get<std::uint64_t>(), 1000u);
}

TEST_F(ProgramOnAlsa, StartupCancelIsAcknowledgedWithoutABank) { expect_prompt_cancel(run("--smoke-startup-cancel", root_, no_bank_)); }

TEST_F(BankFixtureProgramOnAlsa, StartupCancelIsAcknowledgedDuringBankDiscovery) {
  expect_prompt_cancel(run("--smoke-startup-cancel", root_, bank()));
}

TEST_F(ProgramOnAlsa, DeviceListHasTheOutputsButNoSequencer) {
  const ProgramRun r = run("--list-devices", root_, no_bank_);
  ASSERT_FALSE(r.report.is_discarded()) << r.out;
  // The audio half succeeds and the MIDI half fails, and one failed half is enough for exit status
  // 2. Each half carries its own ok flag, so the working list is still usable.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.report["schema"], "corvina.device-list.v1");
  ASSERT_EQ(r.report["audio"]["ok"], true) << r.out;
  const auto& devices = r.report["audio"]["devices"];
  ASSERT_FALSE(devices.empty());
  EXPECT_EQ(devices[0]["name"], "default");
  EXPECT_EQ(devices[0]["default"], true);
  std::vector<std::string> rest;
  // Starts at 1 because the default device is pinned to the front, outside the sorted order of the
  // others.
  for (std::size_t i = 1; i < devices.size(); ++i) {
    rest.push_back(devices[i]["name"]);
    EXPECT_EQ(devices[i]["default"], false);
  }
  EXPECT_TRUE(std::is_sorted(rest.begin(), rest.end())) << r.out;
  EXPECT_NE(std::find(rest.begin(), rest.end(), "paced_capture"), rest.end()) << r.out;
  EXPECT_EQ(r.report["midi"]["ok"], false);
  EXPECT_TRUE(r.report["midi"]["error"].get<std::string>().starts_with("could not enumerate MIDI devices: ")) << r.out;
  EXPECT_FALSE(r.report["midi"].contains("devices"));
}

// A sequencer client that answers with the ports it was given, so the listing can be tested
// without a MIDI system.
class FixedClient final : public app::SequencerClient {
 public:
  explicit FixedClient(std::vector<app::SequencerPort> ports) : ports_(std::move(ports)) {}
  std::vector<app::SequencerPort> input_ports() override { return ports_; }

 private:
  std::vector<app::SequencerPort> ports_;
};

TEST(DeviceListReport, MidiPortsAreListedByLabelAndName) {
  // Both ports have the same label and differ only in the address at the end. The id leaves the
  // address out, so the second one needs "#2" to stay unique, while the name keeps the full text.
  std::vector<app::SequencerPort> ports = {{24, 0, "USB Keyboard:USB Keyboard MIDI 1 24:0"},
                                             {28, 0, "USB Keyboard:USB Keyboard MIDI 1 28:0"}};
  DeviceListers listers;
  listers.audio_outputs = [] {
    return std::expected<std::vector<AudioDeviceEntry>, std::string>(std::vector<AudioDeviceEntry>{{"default", true}});
  };
  // The lambda refers to the local ports, which must outlive each use of the lister. Every call
  // hands a new client its own copy of them.
  listers.midi_inputs = smoke::midi_lister([&](const std::string& name) {
    EXPECT_EQ(name, "Corvina discovery");
    return std::expected<std::unique_ptr<app::SequencerClient>, std::string>(std::make_unique<FixedClient>(ports));
  });
  bool ok = false;
  const DiagnosticReport report = device_list_report(listers, ok);
  EXPECT_TRUE(ok);
  const nlohmann::json expected = {{"ok", true},
                                   {"devices",
                                    {{{"id", "midi:USB Keyboard:USB Keyboard MIDI 1"},
                                      {"name", "USB Keyboard:USB Keyboard MIDI 1 24:0"}},
                                     {{"id", "midi:USB Keyboard:USB Keyboard MIDI 1#2"},
                                      {"name", "USB Keyboard:USB Keyboard MIDI 1 28:0"}}}}};
  EXPECT_EQ(report["midi"], expected);

  listers.midi_inputs = smoke::midi_lister([](const std::string&) {
    return std::expected<std::unique_ptr<app::SequencerClient>, std::string>(std::unexpected(std::string("No such file or directory")));
  });
  // ok is still true from the first report, so the check below shows that the call clears it. The
  // audio lister is unchanged and still succeeds, which leaves the MIDI failure as the cause.
  const DiagnosticReport failed = device_list_report(listers, ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(failed["midi"], (nlohmann::json{{"ok", false}, {"error", "could not enumerate MIDI devices: No such file or directory"}}));
}

}  // namespace
}  // namespace corvina::app
