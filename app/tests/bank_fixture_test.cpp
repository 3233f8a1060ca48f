// Discovery over the generated bank: the loaded outcome with its progress
// plan, every refusal on a mutated copy with its exact text, and cancellation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "audio/discovery.hpp"
#include "audio/paths.hpp"
#include "bank_fixture_support.hpp"

namespace corvina::app {
namespace {

using testing_bank::MutatedBank;
using json = nlohmann::ordered_json;

struct Report {
  int percent;
  // Owned text, because the callback receives only a view that need not outlive the call.
  std::string stage;
};

// An empty result means the load was cancelled. Reports are appended through the pointer while the
// load runs; with a null pointer the progress is dropped.
std::optional<BankOutcome> load(const std::string& root, std::vector<Report>* reports = nullptr,
                                CancelToken cancel = nullptr) {
  BankProgress progress = [reports](std::uint8_t percent, std::string_view stage) {
    if (reports) reports->push_back({percent, std::string(stage)});
  };
  return bank_discovery::load_bank(root, progress, cancel);
}

// Folds an outcome into one string, so that a table can expect success and refusals in the same
// column. The parentheses keep the states without a reason apart from real refusal texts. The
// empty case must be tested first, since the other branches dereference the outcome.
std::string reason_of(const std::optional<BankOutcome>& outcome) {
  if (!outcome) return "(cancelled)";
  if (const auto* invalid = std::get_if<BankInvalid>(&outcome->status)) return invalid->reason;
  if (std::holds_alternative<BankReady>(outcome->status)) return "(ready)";
  return "(other)";
}

TEST(BankFixtureDiscovery, LoadsTheGeneratedBank) {
  CORVINA_REQUIRE_TEST_BANK();
  std::vector<Report> reports;
  const std::string root = testing_bank::test_bank();
  const auto outcome = load(root, &reports);
  ASSERT_TRUE(outcome.has_value());
  // Must hold before the std::get calls below, which throw when the variant holds another
  // alternative.
  ASSERT_TRUE(outcome->is_ready_streamed()) << reason_of(outcome);
  EXPECT_EQ(outcome->label, "Salamander Grand Piano V3 \u00b7 Full concert grand");
  const auto& source = std::get<ExternalManifestSource>(std::get<BankReady>(outcome->status).source);
  EXPECT_EQ(source.root, root);
  EXPECT_EQ(source.manifest, root + "/corvina.bank.v1.json");
  const StreamedBankFigures& f = outcome->bank.streamed->figures;
  // The counts below add up to this one: 480 sustain + 88 release + 69 resonance + 2 pedal-down +
  // 2 pedal-up = 641. A change to one of them therefore has to be matched in the total.
  EXPECT_EQ(f.assets, 641u);
  EXPECT_EQ(f.sustain_layers, 480u);
  EXPECT_EQ(f.release_layers, 88u);
  EXPECT_EQ(f.resonance_layers, 69u);
  EXPECT_EQ(f.pedal_down_samples, 2u);
  EXPECT_EQ(f.pedal_up_samples, 2u);
  EXPECT_EQ(f.max_voices, 64u);
  EXPECT_GT(f.attack_prefix_bytes, 0u);

  // The progress plan: 3, 6, 81 hashing reports rising from 6 to 44, 45,
  // 81 decoding reports rising from 45 to 92, 93, 99, 100.
  ASSERT_EQ(reports.size(), 2u + 81u + 1u + 81u + 3u);
  // The size check above fixes 168 reports, so the literal indexes up to 167 are in range.
  EXPECT_EQ(reports[0].percent, 3);
  EXPECT_EQ(reports[0].stage, "reading typed piano bank manifest");
  EXPECT_EQ(reports[1].percent, 6);
  EXPECT_EQ(reports[1].stage, "verifying 641 pinned audio files");
  // Hashing fills indexes 2 to 82 and decoding 84 to 164, with the single report at 83 between
  // them. Changing the number of reports in a run shifts every later index.
  for (std::size_t i = 0; i < 81; ++i) {
    const Report& hashing = reports[2 + i];
    const Report& decoding = reports[84 + i];
    EXPECT_EQ(hashing.stage, "hashing pinned Salamander audio");
    EXPECT_EQ(decoding.stage, "decoding 250 ms attack prefixes");
    // Neighbours may be equal: 81 hashing reports share the 39 whole percentages from 6 to 44, so
    // some must repeat. The first report of each run is skipped because its predecessor belongs to
    // another stage.
    if (i > 0) { EXPECT_GE(hashing.percent, reports[1 + i].percent); }
    if (i > 0) { EXPECT_GE(decoding.percent, reports[83 + i].percent); }
  }
  EXPECT_EQ(reports[2].percent, 6);
  EXPECT_EQ(reports[82].percent, 44);
  EXPECT_EQ(reports[83].percent, 45);
  EXPECT_EQ(reports[83].stage, "decoding bounded resident attack prefixes");
  EXPECT_EQ(reports[84].percent, 45);
  EXPECT_EQ(reports[164].percent, 92);
  EXPECT_EQ(reports[165].percent, 93);
  EXPECT_EQ(reports[165].stage, "building immutable SFZ routing tables");
  EXPECT_EQ(reports[166].percent, 99);
  EXPECT_EQ(reports[166].stage, "allocating bounded stream voice tables");
  EXPECT_EQ(reports[167].percent, 100);
  EXPECT_EQ(reports[167].stage, "Salamander Grand V3 ready");
}

TEST(BankFixtureDiscovery, RefusalsOfMutatedCopies) {
  CORVINA_REQUIRE_TEST_BANK();
  // Rows that edit the first manifest entry and rows that edit this file on disk rely on the two
  // being the same sample.
  const std::string first = "samples/A0v1.ogg";  // the first declared file, a sustain sample
  struct Case {
    const char* name;
    std::function<void(const MutatedBank&)> mutate;
    // A function and not a string, because the text often holds the copy's temporary root, which
    // is known only once the copy exists. It is called after the mutation and the load, so it sees
    // the changed files.
    std::function<std::string(const MutatedBank&)> reason;
  } cases[] = {
      {"flipped sample byte",
       [&](const MutatedBank& b) {
         std::string bytes = b.bytes("bank/" + first);
         // One flipped bit leaves the length as declared, so the refusal has to come from the
         // digest.
         bytes[bytes.size() / 2] ^= 0x20;
         b.replace("bank/" + first, bytes);
       },
       [&](const MutatedBank& b) { return "bank file SHA-256 mismatch: " + b.root() + "/bank/" + first; }},
      {"truncated sample",
       [&](const MutatedBank& b) {
         std::string bytes = b.bytes("bank/" + first);
         b.replace("bank/" + first, bytes.substr(0, bytes.size() - 1));
       },
       [&](const MutatedBank& b) {
         // The file is already one byte short when this runs, so the declared length is size + 1.
         // A sample of 5000 bytes would give "expected 5000, found 4999".
         const auto size = std::filesystem::file_size(b.at("bank/" + first));
         return "bank file length mismatch for " + b.root() + "/bank/" + first + ": expected " + std::to_string(size + 1) +
                ", found " + std::to_string(size);
       }},
      {"sample replaced by a symbolic link",
       [&](const MutatedBank& b) {
         std::filesystem::remove(b.at("bank/" + first));
         // The link leads to the unaltered sample, so the content would pass; only the link itself
         // can cause the refusal.
         std::filesystem::create_symlink(b.source() / "bank" / first, b.at("bank/" + first));
       },
       [&](const MutatedBank& b) { return "symbolic links are not allowed in the bank: " + b.root() + "/bank/" + first; }},
      {"bank directory replaced by a symbolic link",
       [&](const MutatedBank& b) {
         // This removes the copy's names only. The source bank keeps its own links to the same
         // files.
         std::filesystem::remove_all(b.at("bank"));
         std::filesystem::create_directory_symlink(b.source() / "bank", b.at("bank"));
       },
       [&](const MutatedBank& b) { return "resource path must be a real directory: " + b.root() + "/bank"; }},
      {"deleted notice", [&](const MutatedBank& b) { std::filesystem::remove(b.at("NOTICE")); },
       [&](const MutatedBank& b) { return "cannot inspect " + b.root() + "/NOTICE: No such file or directory"; }},
      {"altered notice",
       [&](const MutatedBank& b) {
         std::string bytes = b.bytes("NOTICE");
         // Picks a letter that differs from the present one, so the notice is certain to change
         // while its length stays the same.
         bytes[0] = bytes[0] == 'X' ? 'Y' : 'X';
         b.replace("NOTICE", bytes);
       },
       [&](const MutatedBank& b) {
         return "legal artifact notice failed byte verification: bank file SHA-256 mismatch: " + b.root() + "/NOTICE";
       }},
      {"wrong Ogg prefix with a matching digest",
       [&](const MutatedBank& b) {
         std::string bytes = b.bytes("bank/" + first);
         bytes[0] = 'X';
         b.replace("bank/" + first, bytes);
         // The manifest gets the digest of the altered bytes, and the length has not changed, so
         // both of those checks pass and the load gets as far as the Ogg prefix. An Ogg stream
         // starts with "OggS", which the X has broken.
         b.edit_manifest([&](json& m) { m["files"][0]["sha256"] = paths::sha256_hex(bytes); });
       },
       [&](const MutatedBank& b) { return "invalid Ogg prefix: " + b.root() + "/bank/" + first; }},
      {"wrong schema", [](const MutatedBank& b) { b.edit_manifest([](json& m) { m["schema"] = "corvina.bank.v2"; }); },
       [](const MutatedBank&) { return std::string("piano bank manifest schema must be corvina.bank.v1"); }},
      {"640 files", [](const MutatedBank& b) { b.edit_manifest([](json& m) { m["files"].erase(640); }); },
       [](const MutatedBank&) { return std::string("piano bank must declare 641 audio files, found 640"); }},
      {"unsupported pitch_keytrack",
       [](const MutatedBank& b) { b.edit_manifest([](json& m) { m["regions"][0]["opcodes"]["pitch_keytrack"] = "99.9"; }); },
       [](const MutatedBank&) { return std::string("sustain region 0 requires unsupported pitch_keytrack=99.9"); }},
      {"three pedal-down regions",
       [](const MutatedBank& b) {
         b.edit_manifest([](json& m) {
           // Turns the first pedal region that triggers from controller value 0 into one that
           // triggers at 126 to 127, then stops. The two down and two up samples become three and
           // one, while the total stays at four.
           for (auto& r : m["regions"]) {
             // The category is tested first because operator[] on a mutable JSON object inserts a
             // missing key as null, which would add an opcode to regions that are not pedals.
             if (r["category"] == "pedal" && r["opcodes"]["on_locc64"] == "0") {
               r["opcodes"]["on_locc64"] = "126";
               r["opcodes"]["on_hicc64"] = "127";
               break;
             }
           }
         });
       },
       [](const MutatedBank&) { return std::string("pedal mechanism must contain two deterministic down and two up samples"); }},
      {"file categories miss the region's",
       [](const MutatedBank& b) { b.edit_manifest([](json& m) { m["files"][0]["categories"] = json::array({"release"}); }); },
       [&](const MutatedBank&) { return "file category metadata does not include sustain for " + first; }},
      {"capability mismatch",
       [](const MutatedBank& b) {
         b.edit_manifest([](json& m) { m["capabilities"]["sampleRates"] = json::array({48000, 44100}); });
       },
       [](const MutatedBank&) { return std::string("piano bank capabilities do not match the pinned acoustic contract"); }},
      {"manifest that is a symbolic link",
       [](const MutatedBank& b) {
         // The name has to be free before the link is made, as create_symlink fails on an existing
         // path.
         std::filesystem::remove(b.at("corvina.bank.v1.json"));
         std::filesystem::create_symlink(b.source() / "corvina.bank.v1.json", b.at("corvina.bank.v1.json"));
       },
       [](const MutatedBank& b) { return "symbolic links are not allowed in the bank: " + b.root() + "/corvina.bank.v1.json"; }},
      {"manifest that does not read", [](const MutatedBank& b) { b.replace("corvina.bank.v1.json", "{}"); },
       [](const MutatedBank&) { return std::string("invalid piano bank manifest: missing field `schema` at line 1 column 2"); }},
      {"manifest that is not UTF-8", [](const MutatedBank& b) { b.replace("corvina.bank.v1.json", "{\"\xff\"}"); },
       [](const MutatedBank& b) {
         // The byte 0xff cannot occur in UTF-8, so this is reported as a failed read and not as an
         // invalid manifest.
         return "cannot read " + b.root() + "/corvina.bank.v1.json: stream did not contain valid UTF-8";
       }},
      {"sample path holding NUL that climbs out of the sample directory",
       [&](const MutatedBank& b) {
         b.edit_manifest([&](json& m) {
           // The explicit length 9 keeps the NUL and what follows it; built from the bare literal,
           // the string would end after the two dots. The expected text below needs 29 for the
           // same reason: 20 characters of message plus these 9.
           const std::string climbing = std::string("..\0/bank/", 9) + first;
           for (auto& r : m["regions"])
             if (r["sample"] == first) r["sample"] = climbing;
           // The regions and the file entry get the same path, so they still agree with each other
           // and the path itself is what gets refused.
           m["files"][0]["path"] = climbing;
         });
       },
       [&](const MutatedBank&) { return std::string("unsafe sample path: ..\0/bank/", 29) + first; }},
      {"upper-case extension",
       [](const MutatedBank& b) { b.edit_manifest([](json& m) { m["files"][0]["path"] = "samples/A0v1.OGG"; }); },
       [](const MutatedBank&) { return std::string("unsafe or non-Ogg bank file path: samples/A0v1.OGG"); }},
      {"44100 Hz file", [](const MutatedBank& b) { b.edit_manifest([](json& m) { m["files"][0]["sampleRate"] = 44100; }); },
       [&](const MutatedBank&) { return "invalid audio metadata for " + first; }},
      {"12001 frames", [](const MutatedBank& b) { b.edit_manifest([](json& m) { m["files"][3]["frames"] = 12001; }); },
       [](const MutatedBank&) { return std::string("invalid audio metadata for samples/A0v4.ogg"); }},
      {"file declared twice", [](const MutatedBank& b) { b.edit_manifest([](json& m) { m["files"][1] = m["files"][0]; }); },
       [&](const MutatedBank&) { return "duplicate audio file declaration: " + first; }},
      {"a file that no region plays",
       [&](const MutatedBank& b) {
         // A byte-for-byte copy under a new name still fits the length and digest in the first
         // entry. The manifest also still declares 641 files, so what remains wrong is that no
         // region plays the new name and one region's sample is no longer declared.
         std::filesystem::copy_file(b.at("bank/" + first), b.at("bank/samples/extra.ogg"));
         b.edit_manifest([](json& m) { m["files"][0]["path"] = "samples/extra.ogg"; });
       },
       [](const MutatedBank&) { return std::string("audio files must exactly equal the default program's 641 samples"); }},
      {"SFZ documents of one program",
       [](const MutatedBank& b) { b.edit_manifest([](json& m) { m["sfzDocuments"][1]["program"] = m["sfzDocuments"][0]["program"]; }); },
       [](const MutatedBank&) { return std::string("SFZ document program tags must be unique"); }},
      {"missing SFZ document", [](const MutatedBank& b) { std::filesystem::remove(b.at("bank/SalamanderGrandPianoV3.sfz")); },
       [](const MutatedBank& b) {
         return "cannot inspect " + b.root() + "/bank/SalamanderGrandPianoV3.sfz: No such file or directory";
       }},
  };
  for (const auto& c : cases) {
    // Each row gets its own copy, deleted at the end of the pass, so mutations cannot add up.
    // Unchanged files share their data with the source bank, so a new row must replace or remove a
    // file and not write into it in place.
    MutatedBank copy(testing_bank::test_bank());
    c.mutate(copy);
    const auto outcome = load(copy.root());
    EXPECT_EQ(reason_of(outcome), c.reason(copy)) << c.name;
    if (outcome) {
      // A refused bank still has to leave something playable: the outcome carries the built-in
      // piano and its label beside the reason.
      EXPECT_EQ(outcome->label, "velmora modal piano fallback") << c.name;
      EXPECT_EQ(outcome->bank.kind, PianoSource::Kind::BuiltIn) << c.name;
      if (const auto* invalid = std::get_if<BankInvalid>(&outcome->status)) { EXPECT_EQ(invalid->root, copy.root()) << c.name; }
    }
  }
}

// A manifest past the cap is refused by its size before it is read, so a
// huge sparse file costs no memory; one at the cap is read (and here refused
// by the reader).
TEST(BankDiscovery, ManifestAboveTheSizeCapIsRefusedUnread) {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvina-manifest-cap-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, so it needs a mutable buffer. No
  // generated bank is required here, as the manifest is the only file the test makes.
  const std::string root = ::mkdtemp(pattern.data());
  const std::string manifest = root + "/corvina.bank.v1.json";
  struct Case {
    // The cap is 64 × 1024 × 1024 = 67108864 bytes, so the first row is the smallest refused size
    // and the last the largest accepted one. The type is 64 bits wide because the middle row is
    // 2^40.
    std::uint64_t bytes;
    std::string reason;
  } cases[] = {
      {kMaxManifestBytes + 1, "invalid piano bank manifest: manifest of 67108865 bytes exceeds the 67108864-byte limit"},
      {std::uint64_t{1} << 40, "invalid piano bank manifest: manifest of 1099511627776 bytes exceeds the 67108864-byte limit"},
      {kMaxManifestBytes, "(read)"},
  };
  for (const auto& c : cases) {
    // Truncating first drops the previous row's length, so each file consists only of the zeros
    // that the resize adds.
    std::ofstream(manifest, std::ios::trunc).close();
    std::filesystem::resize_file(manifest, c.bytes);  // sparse: no blocks written
    const std::string reason = reason_of(load(root));
    if (c.reason == "(read)") {
      // At the cap the content is all zero bytes, which is not JSON. The reader's own wording is
      // left open; it is enough that the size limit is not what it complains about.
      EXPECT_TRUE(reason.starts_with("invalid piano bank manifest: ")) << reason;
      EXPECT_EQ(reason.find("limit"), std::string::npos) << reason;
    } else {
      EXPECT_EQ(reason, c.reason) << c.bytes;
    }
  }
  std::filesystem::remove_all(root);
}

TEST(BankFixtureDiscovery, ResourceDirectoryRules) {
  CORVINA_REQUIRE_TEST_BANK();
  const std::string bank = testing_bank::test_bank();
  const std::string missing = bank + "-that-does-not-exist";
  // A directory holding piano-banks/salamander-grand-v3 loads from there.
  const std::filesystem::path holder = bank + "-holder";
  // Clears what an interrupted run may have left, since making the link below would fail on an
  // existing name.
  std::filesystem::remove_all(holder);
  std::filesystem::create_directories(holder / "piano-banks");
  std::filesystem::create_directory_symlink(bank, holder / "piano-banks" / "salamander-grand-v3");
  struct Case {
    std::string dir;
    // Compared only when the bank is refused, so the value in the ready row has no effect.
    std::string root;
    std::string reason;
  } cases[] = {
      {missing, missing, "cannot inspect directory " + missing + ": No such file or directory"},
      {bank, bank, "(ready)"},
      // Found through the link, refused for it.
      {holder.string(), (holder / "piano-banks" / "salamander-grand-v3").string(),
       "resource path must be a real directory: " + (holder / "piano-banks" / "salamander-grand-v3").string()},
  };
  for (const auto& c : cases) {
    ::setenv("CORVINA_RESOURCE_DIR", c.dir.c_str(), 1);
    std::vector<Report> reports;
    BankProgress progress = [&](std::uint8_t p, std::string_view s) { reports.push_back({p, std::string(s)}); };
    const auto outcome = bank_discovery::resolve_bank_location(progress, nullptr);
    ::unsetenv("CORVINA_RESOURCE_DIR");
    // The variable is unset before this line because a failing ASSERT leaves the test at once and
    // would otherwise pass the setting on to later tests.
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(reason_of(outcome), c.reason) << c.dir;
    if (const auto* invalid = std::get_if<BankInvalid>(&outcome->status)) { EXPECT_EQ(invalid->root, c.root); }
    ASSERT_FALSE(reports.empty());
    // Expected in every row, so the first report has to come before the directory is inspected,
    // even when it does not exist.
    EXPECT_EQ(reports[0].percent, 1);
    EXPECT_EQ(reports[0].stage, "resolving piano bank location");
  }
  // remove_all deletes the link without following it, so the generated bank stays.
  std::filesystem::remove_all(holder);
}

TEST(BankFixtureDiscovery, Cancellation) {
  CORVINA_REQUIRE_TEST_BANK();
  const std::string bank = testing_bank::test_bank();
  struct Case {
    const char* name;
    // 20 falls in the hashing range of 6 to 44 and 60 in the decoding range of 45 to 92. 93 is
    // first reported when the prefixes are done; a token that turns true there comes too late and
    // the bank still loads.
    int cancel_at_percent;  // the token answers true once a report reached this
    bool cancelled;
  } cases[] = {
      {"while hashing", 20, true},
      {"while decoding prefixes", 60, true},
      {"after the last prefix", 93, false},
  };
  for (const auto& c : cases) {
    int reached = 0;
    BankProgress progress = [&](std::uint8_t p, std::string_view) { reached = std::max<int>(reached, p); };
    // The token reads what the progress callback wrote, so cancellation starts at a known point of
    // the work and not after a delay. Both capture locals by reference, which outlive the call.
    CancelToken cancel = [&] { return reached >= c.cancel_at_percent; };
    const auto outcome = bank_discovery::load_bank(bank, progress, cancel);
    EXPECT_EQ(!outcome.has_value(), c.cancelled) << c.name;
    // The outcome is tested again because the EXPECT above does not stop the test, and an empty
    // one must not be dereferenced.
    if (!c.cancelled) { EXPECT_TRUE(outcome && outcome->is_ready_streamed()) << c.name; }
  }
  // Already cancelled: exactly one report.
  int reports = 0;
  // The token is true from the start, yet the first report is still made; the load must notice the
  // token before it makes a second.
  const auto outcome = bank_discovery::resolve_bank_location([&](std::uint8_t, std::string_view) { ++reports; },
                                                             [] { return true; });
  EXPECT_FALSE(outcome.has_value());
  EXPECT_EQ(reports, 1);
}

}  // namespace
}  // namespace corvina::app
