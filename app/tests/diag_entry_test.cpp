// Process entry: which switch wins, and what the program prints and returns.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "entry.hpp"
#include "bank_fixture_support.hpp"

namespace corvina::app {
namespace {

using testing_bank::run_corvina;

// Folds "no mode" into the text "(window)", so that the table below can hold both outcomes as
// plain strings. A chosen mode is named by its own flag.
std::string selected(std::vector<std::string_view> args) {
  const auto mode = select_mode(args);
  return mode ? std::string(mode->flag) : "(window)";
}

// Order on the command line does not decide: "--smoke-audio --list-devices" and the reverse both
// give --list-devices. The rows agree with the order of diagnostic_modes() checked at the end. A
// switch must match in full and in case, so "--list-devices=1" leaves the window, and an unknown
// argument is passed over.
TEST(DiagEntry, SwitchTable) {
  struct Case {
    std::vector<std::string_view> args;
    std::string mode;
  } cases[] = {
      {{"corvina"}, "(window)"},
      {{"corvina", "--smoke-audio", "--list-devices"}, "--list-devices"},
      {{"corvina", "--list-devices", "--smoke-audio"}, "--list-devices"},
      {{"corvina", "--smoke-polyphony", "--verify-resources"}, "--verify-resources"},
      {{"corvina", "--LIST-DEVICES"}, "(window)"},
      {{"corvina", "-list-devices"}, "(window)"},
      {{"corvina", "--list-devices=1"}, "(window)"},
      {{"corvina", "unknown", "--smoke-startup-cancel", "more"}, "--smoke-startup-cancel"},
      {{"corvina", "--smoke-runtime", "--smoke-startup-cancel"}, "--smoke-runtime"},
      {{"--verify-resources"}, "--verify-resources"},  // argument zero counts
      {{"corvina", "--smoke-audio", "--smoke-audio"}, "--smoke-audio"},
  };
  for (const auto& c : cases) EXPECT_EQ(selected(c.args), c.mode) << c.args.size();
  // An assertion, since the loop below reads six entries by index and would run past the end of a
  // shorter table.
  ASSERT_EQ(diagnostic_modes().size(), 6u);
  const char* schemas[] = {"corvina.device-list.v1",     "corvina.resource-verification.v1", "corvina.audio-smoke.v1",
                           "corvina.polyphony-smoke.v1", "corvina.runtime-smoke.v1",         "corvina.startup-cancel-smoke.v1"};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(diagnostic_modes()[i].schema, schemas[i]);
}

// Without a switch no mode runs and the window is opened instead: with no
// display to open it on, the program says why, with the failure's kind and
// fields, and exits 1.
TEST(DiagEntry, WithoutASwitchTheWindowIsOpened) {
  const auto home = std::filesystem::temp_directory_path() / ("corvina-no-display-" + std::to_string(::getpid()));
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--LIST-DEVICES"}, {"-list-devices", "x"}}) {
    // SDL_VIDEODRIVER=x11 holds SDL to a driver that needs an X server, so the start fails the
    // same way on machines with other drivers. HOME and XDG_DATA_HOME keep the run away from the
    // user's own files.
    const auto r = run_corvina({"-DISPLAY", "-WAYLAND_DISPLAY", "SDL_VIDEODRIVER=x11", "HOME=" + home.string(),
                                "XDG_DATA_HOME=" + (home / "data").string()},
                               args, 60);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: VideoInit { driver: None, cause: \""), std::string::npos) << r.err;
    // The cause is what the video subsystem said when it failed, as logged.
    const std::string logged = "cannot start the video subsystem: ";
    const std::size_t at = r.err.find(logged);
    // npos has to stop the test here: the sums below would wrap around and cut the text out of the
    // wrong place.
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string said = r.err.substr(at + logged.size(), r.err.find('\n', at) - at - logged.size());
    EXPECT_NE(r.err.find("cause: \"" + said + "\" }\n"), std::string::npos) << r.err;
  }
  std::filesystem::remove_all(home);
}

// Nothing forces a driver here: SDL is left to pick one, and the drivers
// that show nothing do not count as a display. The program must end at once,
// before the actor starts or any settings are stored.
TEST(DiagEntry, NoDisplayEndsTheProgramWithoutForcingADriver) {
  const auto home = std::filesystem::temp_directory_path() / ("corvina-no-driver-" + std::to_string(::getpid()));
  const auto start = std::chrono::steady_clock::now();
  const auto r = run_corvina({"-DISPLAY", "-WAYLAND_DISPLAY", "-SDL_VIDEODRIVER", "HOME=" + home.string(),
                              "XDG_DATA_HOME=" + (home / "data").string()},
                             {}, 15);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The error may open the output or follow log lines; the newline in the second search makes sure
  // that it starts a line of its own. The driver's value is left open because SDL picks it, unlike
  // in the test above, which expects None.
  EXPECT_TRUE(r.err.starts_with("Error: VideoInit { driver: ") || r.err.find("\nError: VideoInit { driver: ") != std::string::npos)
      << r.err;
  // XDG_DATA_HOME points at this data directory, so settings stored before the failure would show
  // up here.
  EXPECT_FALSE(std::filesystem::exists(home / "data" / "org.corvina.corvina" / "corvina-v3.ron"));
  std::filesystem::remove_all(home);
}

// The window's way out ends the process without running static destructors,
// so a worker still running meets no destroyed global; the error line holds
// the failure as run_gui gave it.
TEST(DiagEntryDeathTest, WindowExitEndsWithoutStaticDestructors) {
  // The destructor writes to stderr, the stream whose text the death test matches. Both patterns
  // are anchored at start and end, so this one line would break either of them.
  struct LoudAtExit {
    ~LoudAtExit() { std::fputs("static destructor ran\n", stderr); }
  };
  struct Case {
    std::expected<void, std::string> ran;
    int status;
    const char* err;
  } cases[] = {
      {{}, 0, "^$"},
      {std::unexpected(std::string("VideoInit { driver: None, cause: \"x\" }")), 1,
       "^Error: VideoInit \\{ driver: None, cause: \"x\" \\}\n$"},
  };
  for (const auto& c : cases) {
    // The statement runs in a child process, so the static object is built there and not in the
    // parent. It has to be built before end_window_process is called: a local static that control
    // never reaches has no destructor to run, and the check would prove nothing.
    EXPECT_EXIT(
        {
          static LoudAtExit loud;
          (void)loud;
          end_window_process(c.ran);
        },
        ::testing::ExitedWithCode(c.status), c.err);
  }
}

TEST(DiagEntry, DeviceListWinsAndRunsOnce) {
  const auto r = run_corvina({}, {"--smoke-audio", "--list-devices", "--list-devices"});
  // No sequencer on this machine: the MIDI half fails, and with it the mode.
  EXPECT_EQ(r.status, 2);
  // parse() throws on text after the first value, so a second report would fail the test here.
  const auto report = nlohmann::json::parse(r.out);  // exactly one document
  EXPECT_EQ(report["schema"], "corvina.device-list.v1");
  EXPECT_TRUE(report["audio"]["ok"].is_boolean());
  EXPECT_EQ(report["midi"]["ok"], false);
  EXPECT_EQ(r.err, "");  // no discovery, no progress lines
}

// The output is compared byte for byte, which fixes the key order, the indent of two spaces and
// the newline at the end. render_report gives its text without that newline, as TextForm in the
// report tests shows, so it is added when the report is printed.
TEST(DiagEntry, VerifyResourcesWithoutABank) {
  const auto r = run_corvina({"-CORVINA_RESOURCE_DIR", "-APPDIR"}, {"--verify-resources"});
  EXPECT_EQ(r.status, 2);
  // Progress goes to stderr and the report to stdout, so stdout can be parsed as it is.
  EXPECT_EQ(r.err, "corvina resource verification:   1% resolving piano bank location\n");
  EXPECT_EQ(r.out,
            "{\n"
            "  \"bank\": {\n"
            "    \"kind\": \"built-in\"\n"
            "  },\n"
            "  \"label\": \"velmora modal piano fallback\",\n"
            "  \"ready\": false,\n"
            "  \"schema\": \"corvina.resource-verification.v1\",\n"
            "  \"status\": {\n"
            "    \"kind\": \"degraded\",\n"
            "    \"reason\": \"Salamander Grand V3 is not installed; using the built-in piano\",\n"
            "    \"source\": {\n"
            "      \"kind\": \"built-in\"\n"
            "    }\n"
            "  }\n"
            "}\n");
}

// A resource directory that is not UTF-8 lands in the failure reason: the
// mode still prints its report, the text replaced, and ends with its own status.
TEST(DiagEntry, VerifyResourcesReportsATextThatIsNotUtf8) {
  const std::string dir = "/tmp/corvina-no-bank-\xff";
  const auto r = run_corvina({"-APPDIR", "CORVINA_RESOURCE_DIR=" + dir}, {"--verify-resources"});
  EXPECT_EQ(r.status, 2) << r.err;
  // The parser rejects invalid UTF-8, so a raw 0xff passed through to stdout would already throw
  // here.
  const auto report = nlohmann::json::parse(r.out);
  EXPECT_EQ(report["ready"], false);
  // The two texts are treated differently: the root is replaced as a whole by a fixed sentence, as
  // path_text does it, while the reason keeps its wording and gets one U+FFFD for the one bad
  // byte.
  EXPECT_EQ(report["status"],
            (nlohmann::json{{"kind", "invalid"},
                            {"root", "path contains invalid UTF-8 characters"},
                            {"reason", "cannot inspect directory /tmp/corvina-no-bank-\uFFFD: No such file or directory"}}));
}

TEST(DiagEntry, SmokeModesWithoutABankReportIt) {
  for (const char* mode : {"--smoke-audio", "--smoke-polyphony"}) {
    const auto r = run_corvina({"-CORVINA_RESOURCE_DIR", "-APPDIR"}, {mode});
    EXPECT_EQ(r.status, 2) << mode;
    const auto report = nlohmann::json::parse(r.out);
    EXPECT_EQ(report["healthy"], false) << mode;
    // sourceReady tells a bank that is not there from one that loaded but failed the smoke run, as
    // in MiddleCLayerWithoutItsTuneIsAMappingFailure, where it is true.
    EXPECT_EQ(report["sourceReady"], false) << mode;
    EXPECT_EQ(report["smoke"]["error"], "the formal streamed Salamander bank is not ready") << mode;
  }
}

TEST(DiagEntry, ActorModesPrintTheirReports) {
  // The named output does not exist, so the result is the same with and without sound hardware.
  const std::vector<std::string> env = {"-CORVINA_RESOURCE_DIR", "-APPDIR", "CORVINA_AUDIO_DEVICE=corvina-no-such-output"};
  const auto runtime = run_corvina(env, {"--smoke-runtime"});
  EXPECT_EQ(runtime.status, 2);
  const auto report = nlohmann::json::parse(runtime.out);
  EXPECT_EQ(report["schema"], "corvina.runtime-smoke.v1");
  EXPECT_TRUE(report["startupError"].get<std::string>().starts_with(
      "audio device error: output device not found: corvina-no-such-output"))
      << runtime.out;
  const auto cancel = run_corvina(env, {"--smoke-startup-cancel"});
  EXPECT_EQ(nlohmann::json::parse(cancel.out)["schema"], "corvina.startup-cancel-smoke.v1");
}

TEST(BankFixtureEntry, VerifyResourcesOnTheGeneratedBank) {
  CORVINA_REQUIRE_TEST_BANK();
  const std::string bank = testing_bank::test_bank();
  const auto r = run_corvina({"CORVINA_RESOURCE_DIR=" + bank}, {"--verify-resources"});
  EXPECT_EQ(r.status, 0) << r.out;
  const auto report = nlohmann::json::parse(r.out);
  EXPECT_EQ(report["ready"], true);
  EXPECT_EQ(report["label"], "Salamander Grand Piano V3 \u00b7 Full concert grand");
  EXPECT_EQ(report["status"]["kind"], "ready");
  EXPECT_EQ(report["status"]["source"],
            (nlohmann::json{{"kind", "external-manifest"}, {"root", bank}, {"manifest", bank + "/corvina.bank.v1.json"}}));
  const auto& b = report["bank"];
  EXPECT_EQ(b["kind"], "streamed");
  // The counts below add up to the assets: 480 + 88 + 69 + 2 + 2 = 641.
  EXPECT_EQ(b["assets"], 641);
  EXPECT_EQ(b["sustainLayers"], 480);
  EXPECT_EQ(b["releaseLayers"], 88);
  EXPECT_EQ(b["resonanceLayers"], 69);
  EXPECT_EQ(b["pedalDownSamples"], 2);
  EXPECT_EQ(b["pedalUpSamples"], 2);
  EXPECT_EQ(b["maxVoices"], 64);
  for (const char* key : {"residentBytes", "attackPrefixBytes", "tailRingBytes"}) EXPECT_TRUE(b[key].is_number_unsigned()) << key;

  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < r.err.size()) {
    const std::size_t end = r.err.find('\n', start);
    lines.push_back(r.err.substr(start, end - start));
    start = end + 1;
  }
  // The lines up to index 168 are read below, so the count must hold first. 169 lines are more
  // than there are percents from 1 to 100, so one percent can stand on several lines.
  ASSERT_EQ(lines.size(), 169u);
  const std::string prefix = "corvina resource verification: ";
  EXPECT_EQ(lines[0], prefix + "  1% resolving piano bank location");
  EXPECT_EQ(lines[1], prefix + "  3% reading typed piano bank manifest");
  EXPECT_EQ(lines[3], prefix + "  6% hashing pinned Salamander audio");
  EXPECT_EQ(lines[83], prefix + " 44% hashing pinned Salamander audio");
  EXPECT_EQ(lines[165], prefix + " 92% decoding 250 ms attack prefixes");
  EXPECT_EQ(lines[166], prefix + " 93% building immutable SFZ routing tables");
  EXPECT_EQ(lines[167], prefix + " 99% allocating bounded stream voice tables");
  EXPECT_EQ(lines[168], prefix + "100% Salamander Grand V3 ready");
}

// One missing licence file is enough to refuse the whole bank. The label and the piano then fall
// back to the built-in one, while the status keeps the root and the reason; with no directory set
// the status is "degraded" instead.
TEST(BankFixtureEntry, InvalidBankIsReportedWithItsRoot) {
  CORVINA_REQUIRE_TEST_BANK();
  testing_bank::MutatedBank copy(testing_bank::test_bank());
  std::filesystem::remove(copy.at("LICENSE-CC-BY-3.0.txt"));
  const auto r = run_corvina({"CORVINA_RESOURCE_DIR=" + copy.root()}, {"--verify-resources"});
  EXPECT_EQ(r.status, 2);
  const auto report = nlohmann::json::parse(r.out);
  EXPECT_EQ(report["ready"], false);
  EXPECT_EQ(report["label"], "velmora modal piano fallback");
  EXPECT_EQ(report["bank"], (nlohmann::json{{"kind", "built-in"}}));
  EXPECT_EQ(report["status"],
            (nlohmann::json{{"kind", "invalid"},
                            {"root", copy.root()},
                            {"reason", "cannot inspect " + copy.root() + "/LICENSE-CC-BY-3.0.txt: No such file or directory"}}));
}

TEST(BankFixtureEntry, MiddleCLayerWithoutItsTuneIsAMappingFailure) {
  CORVINA_REQUIRE_TEST_BANK();
  testing_bank::MutatedBank copy(testing_bank::test_bank());
  copy.edit_manifest([](nlohmann::ordered_json& m) {
    // Every sustain region with root 60 is changed, whatever its velocity range, so the layer
    // picked for the test note is sure to have lost its tune. Opcode values are stored as text,
    // hence "0" in quotes.
    for (auto& r : m["regions"])
      if (r["category"] == "sustain" && r["keyRange"]["root"] == 60) r["opcodes"]["tune"] = "0";
  });
  const auto r = run_corvina({"CORVINA_RESOURCE_DIR=" + copy.root()}, {"--smoke-audio"});
  EXPECT_EQ(r.status, 2);
  const auto report = nlohmann::json::parse(r.out);
  EXPECT_EQ(report["sourceReady"], true);
  EXPECT_EQ(report["healthy"], false);
  EXPECT_EQ(report["smoke"], (nlohmann::json{{"error", "C4 sample mapping does not preserve the recorded middle-C pitch"},
                                             {"note", 60},
                                             {"rootPitch", 60},
                                             {"layerTuneCents", 0.0},
                                             {"pitchOffsetCents", 0.0}}));
  EXPECT_NE(r.err.find("corvina audio smoke:   1% resolving piano bank location\n"), std::string::npos);
}

TEST(BankFixtureEntry, SmokeModesOnTheGeneratedBank) {
  CORVINA_REQUIRE_TEST_BANK();
  const std::string env = std::string("CORVINA_RESOURCE_DIR=") + testing_bank::test_bank();

  const auto audio = run_corvina({env}, {"--smoke-audio"});
  EXPECT_EQ(audio.status, 0) << audio.out;
  const auto a = nlohmann::json::parse(audio.out);
  EXPECT_EQ(a["healthy"], true);
  EXPECT_EQ(a["sourceReady"], true);
  const auto& s = a["smoke"];
  EXPECT_EQ(s["rootPitch"], 60);
  // The generated bank's middle C layer carries a tune of -6 cents, the value that the test above
  // sets to 0 to provoke the failure.
  EXPECT_EQ(s["layerTuneCents"], -6.0);
  EXPECT_EQ(s["estimatedPitch"]["note"], "C4");
  EXPECT_NEAR(s["estimatedPitch"]["frequencyHz"].get<double>(), 261.62554931640625, 5.0);
  EXPECT_GT(s["workerDecodePackets"].get<std::uint64_t>(), 0u);
  for (const char* counter : {"nonWorkerDecodeAttempts", "decodeErrors", "underrunFrames", "droppedStarts", "droppedCancels"})
    EXPECT_EQ(s[counter], 0) << counter;
  EXPECT_NE(audio.err.find("corvina audio smoke: 100% Salamander Grand V3 ready\n"), std::string::npos);

  const auto poly = run_corvina({env}, {"--smoke-polyphony"});
  EXPECT_EQ(poly.status, 0) << poly.out;
  const auto p = nlohmann::json::parse(poly.out);
  EXPECT_EQ(p["healthy"], true);
  EXPECT_GE(p["smoke"]["maxActiveVoices"].get<std::uint64_t>(), 24u);
  EXPECT_NE(poly.err.find("corvina polyphony smoke:   1% resolving piano bank location\n"), std::string::npos);
}

}  // namespace
}  // namespace corvina::app
