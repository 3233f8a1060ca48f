// The report's text form, progress lines, and the device-list and
// verification reports built from given inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/diagnostics.hpp"
#include "app/report.hpp"

namespace corvina::app {
namespace {

// Keys come out in byte order, not in the order given: "B" before "a", and "schema" last although
// it was first. NaN has no form in JSON and becomes null, 60.0 keeps its fraction, and 0.9f is
// widened to double, which gives 0.8999999761581421. Empty arrays and objects stay on one line,
// and there is no newline at the end.
TEST(DiagReport, TextForm) {
  DiagnosticReport report = {{"schema", "x"},
                             {"b", DiagnosticReport::array()},
                             {"a", DiagnosticReport::object()},
                             {"c", {1, {{"z", 0.9f}, {"y", std::nan("")}, {"w", 60.0}}}},
                             {"B", "\u00b7\"q\""}};
  EXPECT_EQ(render_report(report, "test report is serializable"),
            "{\n"
            "  \"B\": \"\u00b7\\\"q\\\"\",\n"
            "  \"a\": {},\n"
            "  \"b\": [],\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"w\": 60.0,\n"
            "      \"y\": null,\n"
            "      \"z\": 0.8999999761581421\n"
            "    }\n"
            "  ],\n"
            "  \"schema\": \"x\"\n"
            "}");
}

// Text from outside (a reason holding a path, an ALSA PCM name from the
// user's configuration) may be any bytes; the report is still written, with
// each invalid sequence replaced, wherever the text stands.
TEST(DiagReport, TextThatIsNotUtf8IsWrittenReplaced) {
  // The number of U+FFFD follows from how the bytes break the rules. 0xff and 0xfe can start
  // nothing, so each gets its own. 0xe2 0x82 is the correct start of a three-byte sequence cut
  // short and gets one for both. 0xed 0xa0 0x80 would encode a surrogate; 0xed may not be followed
  // by 0xa0, so all three bytes are replaced one by one.
  struct Case {
    const char* name;
    DiagnosticReport report;
    std::string text;
  } cases[] = {
      {"value", {{"reason", "cannot inspect /bank/\xff\xfe: No such file or directory"}},
       "{\n  \"reason\": \"cannot inspect /bank/\uFFFD\uFFFD: No such file or directory\"\n}"},
      {"cut sequence in an array", {{"devices", {"hw:\xe2\x82", "default"}}},
       "{\n  \"devices\": [\n    \"hw:\uFFFD\",\n    \"default\"\n  ]\n}"},
      {"key", {{"a\xc0", {{"name", "\xed\xa0\x80"}}}},
       "{\n  \"a\uFFFD\": {\n    \"name\": \"\uFFFD\uFFFD\uFFFD\"\n  }\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_report(c.report, "test report is serializable"), c.text) << c.name;
}

// The percent is padded to three columns, so the stage text starts in the same column for 1, 44
// and 100. It is a uint8_t, which a C++ stream would print as a character, so it has to be written
// as a number.
TEST(DiagReport, ProgressLines) {
  struct Case {
    std::uint8_t percent;
    const char* line;
  } cases[] = {{1, "corvina audio smoke:   1% resolving piano bank location\n"},
               {44, "corvina audio smoke:  44% resolving piano bank location\n"},
               {100, "corvina audio smoke: 100% resolving piano bank location\n"}};
  for (const auto& c : cases)
    EXPECT_EQ(progress_line("corvina audio smoke: ", c.percent, "resolving piano bank location"), c.line);
}

// A path gets no replacement characters: one bad byte turns the whole text into the fixed
// sentence, since a path with replaced bytes would name another file.
TEST(DiagReport, PathsThatAreNotText) {
  EXPECT_EQ(path_text("/a/b"), "/a/b");
  EXPECT_EQ(path_text("/a/\xff"), "path contains invalid UTF-8 characters");
}

// The listers are passed in as functions, so no row touches real devices. The two halves are
// independent: a failure of one still leaves the other listed. An empty list is a success, and ok
// needs both halves to succeed.
TEST(DiagReport, DeviceListForms) {
  struct Case {
    const char* name;
    DeviceListers listers;
    DiagnosticReport audio, midi;
    bool ok;
  } cases[] = {
      {"both listed",
       {[] { return std::expected<std::vector<AudioDeviceEntry>, std::string>(std::vector<AudioDeviceEntry>{{"default", true}, {"hw:0", false}}); },
        [] { return std::expected<std::vector<MidiPortListing>, std::string>(std::vector<MidiPortListing>{{"midi:X", "X 20:0"}}); }},
       {{"ok", true}, {"devices", {{{"default", true}, {"name", "default"}}, {{"default", false}, {"name", "hw:0"}}}}},
       {{"ok", true}, {"devices", {{{"id", "midi:X"}, {"name", "X 20:0"}}}}},
       true},
      {"no outputs, MIDI fails",
       {[] { return std::expected<std::vector<AudioDeviceEntry>, std::string>(std::vector<AudioDeviceEntry>{}); },
        [] { return std::expected<std::vector<MidiPortListing>, std::string>(std::unexpected(std::string("could not enumerate MIDI devices: e"))); }},
       {{"ok", true}, {"devices", DiagnosticReport::array()}},
       {{"ok", false}, {"error", "could not enumerate MIDI devices: e"}},
       false},
      {"audio fails, MIDI still listed",
       {[] { return std::expected<std::vector<AudioDeviceEntry>, std::string>(std::unexpected(std::string("audio device error: x"))); },
        [] { return std::expected<std::vector<MidiPortListing>, std::string>(std::vector<MidiPortListing>{}); }},
       {{"ok", false}, {"error", "audio device error: x"}},
       {{"ok", true}, {"devices", DiagnosticReport::array()}},
       false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so a report that never sets ok fails.
    bool ok = !c.ok;
    const DiagnosticReport report = device_list_report(c.listers, ok);
    EXPECT_EQ(report, (DiagnosticReport{{"schema", "corvina.device-list.v1"}, {"audio", c.audio}, {"midi", c.midi}})) << c.name;
    EXPECT_EQ(ok, c.ok) << c.name;
  }
}

TEST(DiagReport, VerificationForms) {
  auto streamed = std::make_shared<StreamedBank>();
  // The figures are filled by position, in the order in which the "ready" row lists them, from
  // assets to tailRingBytes. The last three differ (300, 200, 100), so a swap between them would
  // show.
  streamed->figures = {641, 480, 88, 69, 2, 2, 64, 300, 200, 100};
  const BankOutcome ready{PianoSource{PianoSource::Kind::Streamed, streamed}, "Salamander Grand Piano V3 \u00b7 P",
                          BankReady{ExternalManifestSource{"/r", "/r/corvina.bank.v1.json"}}};
  const BankOutcome invalid{PianoSource{}, std::string(kFallbackLabel), BankInvalid{"/r", "why"}};
  // The null bank is allowed because the report for this kind gives only the kind and no figures.
  const BankOutcome loading{PianoSource{PianoSource::Kind::ResidentSampled, nullptr}, "l", BankLoading{"stage", 7}};
  const BankOutcome builtin_ready{PianoSource{}, "l", BankReady{BuiltInSource{}}};
  struct Case {
    const char* name;
    const BankOutcome& outcome;
    bool ready;
    DiagnosticReport status, bank;
  } cases[] = {
      {"ready", ready, true,
       {{"kind", "ready"}, {"source", {{"kind", "external-manifest"}, {"root", "/r"}, {"manifest", "/r/corvina.bank.v1.json"}}}},
       {{"kind", "streamed"}, {"assets", 641}, {"sustainLayers", 480}, {"releaseLayers", 88}, {"resonanceLayers", 69},
        {"pedalDownSamples", 2}, {"pedalUpSamples", 2}, {"maxVoices", 64}, {"residentBytes", 300},
        {"attackPrefixBytes", 200}, {"tailRingBytes", 100}}},
      {"invalid", invalid, false, {{"kind", "invalid"}, {"root", "/r"}, {"reason", "why"}}, {{"kind", "built-in"}}},
      {"loading", loading, false, {{"kind", "loading"}, {"progressPercent", 7}, {"stage", "stage"}}, {{"kind", "resident-sampled"}}},
      {"ready but built in", builtin_ready, false, {{"kind", "ready"}, {"source", {{"kind", "built-in"}}}}, {{"kind", "built-in"}}},
  };
  for (const auto& c : cases) {
    const DiagnosticReport report = verification_report(c.outcome);
    EXPECT_EQ(report["schema"], "corvina.resource-verification.v1") << c.name;
    // Ready takes a ready status and a streamed piano together: the row with BankReady over the
    // built-in piano reports the status "ready" but ready as false.
    EXPECT_EQ(report["ready"], c.ready) << c.name;
    EXPECT_EQ(report["label"], c.outcome.label) << c.name;
    EXPECT_EQ(report["status"], c.status) << c.name;
    EXPECT_EQ(report["bank"], c.bank) << c.name;
  }
}

}  // namespace
}  // namespace corvina::app
