// Manifest validation, the provenance check and the routing tables, on
// in-memory manifests changed one field at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>

#include "audio/bank.hpp"
#include "audio/pinned.hpp"
#include "audio/validation.hpp"

namespace corvina::app {
namespace {

// Builds a manifest in memory that passes validation, damages one copy per case and compares the
// resulting error text in full. region() and pinned_manifest() lay out 641 regions of four
// categories in a fixed order, and the cases address them by position. A change is passed as a
// callback: validation_error() applies it to a fresh manifest and validates, while routes() goes
// one step further, numbers the samples and builds the routing tables. Validation has to succeed
// before routing starts, so a routing case must leave the manifest valid.
RegionDescriptor region(std::size_t index, const std::string& category) {
  RegionDescriptor r;
  r.index = index;
  r.program = "full";
  r.document = "full.sfz";
  r.category = category;
  r.sample = "s/" + std::to_string(index) + ".ogg";
  // Validation refuses a pedal region that has a key range, and a region of the release category
  // that lacks one, so the two kinds must be built differently.
  if (category != "pedal") r.key_range = KeyRange{60, 60, 60};
  r.velocity = {0, 127};
  if (category == "pedal") {
    // The pedal regions get indices 637 to 640. Even ones become pedal down (126..127) and odd
    // ones pedal up (0..1), which gives the two of each that routing demands.
    const bool down = index % 2 == 0;
    r.opcodes = {{"on_locc64", down ? "126" : "0"}, {"on_hicc64", down ? "127" : "1"}};
  }
  return r;
}

// A manifest that passes validation.
BankManifest pinned_manifest() {
  BankManifest m;
  m.schema = pinned::kSchema;
  m.bank = {std::string(pinned::kBankId), std::string(pinned::kBankName), std::string(pinned::kBankVersion), "full"};
  m.programs = {{"full", "Full concert grand", "full.sfz", true}, {"lite", "Lite", "lite.sfz", false}};
  // The region count of the default document must equal the sum of the add() calls below: 480 + 88
  // + 69 + 4 = 641. The count of 3 for the other program is not held against any regions.
  m.sfz_documents = {{"full.sfz", "full", 641, 10, std::string(64, 'a')}, {"lite.sfz", "lite", 3, 10, std::string(64, 'b')}};
  std::size_t i = 0;
  // The counter i lives outside the lambda, so indices run on from call to call: sustain 0 to 479,
  // release 480 to 567, resonance 568 to 636, pedal 637 to 640. The cases below rely on these
  // ranges (480 is the first release, 600 a resonance), so the order and sizes of the calls must
  // not change.
  auto add = [&](const std::string& category, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k, ++i) {
      m.regions.push_back(region(i, category));
      // Each region gets one file at the same position with the same sample and category, so
      // files[n] can be changed to match regions[n].
      m.files.push_back({m.regions.back().sample, 100, std::string(64, 'c'), 48000, 2, 24000, {category}});
    }
  };
  add("sustain", 480);
  add("release", 88);
  add("resonance", 69);
  add("pedal", 4);
  // Positional values in the order pedal, release, resonance, sustain, which is the reverse of
  // neither the add() calls nor their order, so take care when editing.
  m.capabilities = {std::string(pinned::kAudioEncoding), {2}, {48000}, 4, 88, 69, 480, true, true, true};
  ProvenanceDescriptor& p = m.provenance;
  p.title = pinned::kTitle;
  p.original_author = pinned::kOriginalAuthor;
  p.contributors = {{std::string(pinned::kContributorName), std::string(pinned::kContributorRole)}};
  p.landing_page = pinned::kLandingPage;
  p.archive = {std::string(pinned::kArchiveUrl), std::string(pinned::kArchiveFileName), pinned::kArchiveBytes,
               std::string(pinned::kArchiveSha256)};
  p.license = {std::string(pinned::kLicenseExpression), std::string(pinned::kLicenseName), std::string(pinned::kLicenseUrl),
               std::string(pinned::kLegalCodePath), std::string(pinned::kNoticePath), {}};
  for (const auto& row : pinned::kLegalArtifacts) {
    LegalArtifactDescriptor a{std::string(row.role), std::string(row.path), std::nullopt, row.bytes, std::string(row.sha256)};
    // A row without a source address leaves the optional unset. Validation tells the two apart:
    // the notice must have no source, and the legal code must have one.
    if (!row.source_url.empty()) a.source_url = std::string(row.source_url);
    p.license.artifacts.push_back(std::move(a));
  }
  return m;
}

std::string validation_error(const std::function<void(BankManifest&)>& change) {
  // Each call starts from a new manifest, so a change made by one case cannot reach the next.
  BankManifest m = pinned_manifest();
  change(m);
  auto v = bank_validation::validate_manifest(m);
  return v ? "(valid)" : v.error();
}

TEST(BankValidation, PinnedManifestIsValid) {
  auto v = bank_validation::validate_manifest(pinned_manifest());
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->program_name, "Full concert grand");
  EXPECT_EQ(v->regions.size(), 641u);
  // One sample per region and none shared, so the set of samples is as large as the list of
  // regions.
  EXPECT_EQ(v->samples.size(), 641u);
  EXPECT_EQ(*v->samples.begin(), "s/0.ogg");  // byte order, not numeric
}

TEST(BankValidation, Refusals) {
  using M = BankManifest;
  // Cases with two faults fix the order of the checks, and the message must come from the earlier
  // one. Others replace one element by a copy of its neighbour, so that counts stay right and the
  // duplicate itself is what fails. For the sample path holding NUL the lengths are explicit: 11
  // characters for the path, and 20 + 11 = 31 with the message.
  struct Case {
    const char* name;
    std::function<void(M&)> change;
    std::string error;
  } cases[] = {
      {"schema v2", [](M& m) { m.schema = "corvina.bank.v2"; }, "piano bank manifest schema must be corvina.bank.v1"},
      {"version 3.0", [](M& m) { m.bank.version = "3.0"; }, "piano bank identity/version does not match the pinned bank"},
      {"three programs", [](M& m) { m.programs.push_back(m.programs[1]); },
       "piano bank must contain the two pinned, typed SFZ programs"},
      {"one SFZ document before the file count",
       [](M& m) {
         // Both lists are now one short. The expected message is about programs and documents, so
         // that check must run ahead of the file count.
         m.sfz_documents.pop_back();
         m.files.pop_back();
       },
       "piano bank must contain the two pinned, typed SFZ programs"},
      {"640 files", [](M& m) { m.files.pop_back(); }, "piano bank must declare 641 audio files, found 640"},
      {"same program ids", [](M& m) { m.programs[1].id = "full"; },
       "program IDs must be unique and document paths must be safe"},
      {"unsafe document", [](M& m) { m.programs[1].document = "../x.sfz"; },
       "program IDs must be unique and document paths must be safe"},
      {"two defaults", [](M& m) { m.programs[1].is_default = true; },
       "bank.defaultProgram must identify the sole default program"},
      {"no default", [](M& m) { m.programs[0].is_default = false; },
       "bank.defaultProgram must identify the sole default program"},
      {"default names another", [](M& m) { m.bank.default_program = "lite"; },
       "bank.defaultProgram must identify the sole default program"},
      {"document typed for the other program", [](M& m) { m.sfz_documents[0].program = "lite"; },
       "default program has no matching typed SFZ document"},
      {"region count", [](M& m) { m.sfz_documents[0].region_count = 640; }, "default SFZ must contain 641 regions, found 640"},
      {"channel counts 2 and 1", [](M& m) { m.capabilities.channel_counts = {2, 1}; },
       "piano bank capabilities do not match the pinned acoustic contract"},
      {"sample rates 48000 and 44100", [](M& m) { m.capabilities.sample_rates = {48000, 44100}; },
       "piano bank capabilities do not match the pinned acoustic contract"},
      {"altered audio", [](M& m) { m.capabilities.untouched_audio = false; },
       "piano bank capabilities do not match the pinned acoustic contract"},
      {"two contributors", [](M& m) { m.provenance.contributors.push_back(m.provenance.contributors[0]); },
       "piano bank provenance does not match the pinned upstream archive"},
      {"archive digest in capitals",
       [](M& m) {
         // The digest in the provenance is compared letter for letter, unlike the digest of a bank
         // file, where capitals are accepted.
         for (char& c : m.provenance.archive.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "piano bank provenance does not match the pinned upstream archive"},
      {"licence url", [](M& m) { m.provenance.license.url = "https://creativecommons.org/licenses/by/4.0/"; },
       "piano bank license metadata does not match the pinned CC BY 3.0 contract"},
      {"four artifacts", [](M& m) { m.provenance.license.artifacts.push_back(m.provenance.license.artifacts[0]); },
       "piano bank license metadata does not match the pinned CC BY 3.0 contract"},
      {"two notices", [](M& m) { m.provenance.license.artifacts[1] = m.provenance.license.artifacts[0]; },
       "duplicate legal artifact role: notice"},
      {"readme role", [](M& m) { m.provenance.license.artifacts[2].role = "readme"; },
       "unexpected legal artifact role: readme"},
      {"notice with a source", [](M& m) { m.provenance.license.artifacts[0].source_url = "https://x.invalid/"; },
       "legal artifact notice differs from the pinned byte identity"},
      {"legal code without its source", [](M& m) { m.provenance.license.artifacts[1].source_url.reset(); },
       "legal artifact legal-code differs from the pinned byte identity"},
      {"notice digest", [](M& m) { m.provenance.license.artifacts[0].sha256[0] ^= 1; },
       "legal artifact notice differs from the pinned byte identity"},
      {"missing regions", [](M& m) { m.regions.pop_back(); }, "default program must expose 641 regions, found 640"},
      {"index gap", [](M& m) { m.regions[5].index = 900; }, "default-program region indices/documents are not canonical"},
      {"index repeated", [](M& m) { m.regions[5].index = 4; }, "default-program region indices/documents are not canonical"},
      {"other document", [](M& m) { m.regions[5].document = "lite.sfz"; },
       "default-program region indices/documents are not canonical"},
      {"unsafe sample", [](M& m) { m.regions[7].sample = "s/../7.ogg"; }, "unsafe sample path: s/../7.ogg"},
      {"sample path holding NUL", [](M& m) { m.regions[7].sample = std::string("..\0/s/7.ogg", 11); },
       std::string("unsafe sample path: ..\0/s/7.ogg", 31)},
      {"velocity reversed before the category",
       [](M& m) {
         // Region 3 now has two faults, and the velocity must be reported because it is checked
         // before the category.
         m.regions[3].velocity = {100, 90};
         m.regions[3].category = "bogus";
       },
       "invalid velocity range in region 3"},
      {"velocity beyond MIDI", [](M& m) { m.regions[3].velocity = {0, 128}; }, "invalid velocity range in region 3"},
      {"release without key range", [](M& m) { m.regions[480].key_range.reset(); }, "region 480 requires a key range"},
      {"pedal with key range", [](M& m) { m.regions[637].key_range = KeyRange{1, 2, 3}; },
       "unsupported piano region category: pedal"},
      {"key range reversed", [](M& m) { m.regions[2].key_range = KeyRange{61, 60, 60}; }, "invalid key range in region 2"},
      {"root beyond MIDI", [](M& m) { m.regions[2].key_range = KeyRange{60, 60, 128}; }, "invalid key range in region 2"},
      {"category case", [](M& m) { m.regions[2].category = "Sustain"; }, "unsupported piano region category: Sustain"},
      {"sample twice", [](M& m) { m.regions[9].sample = m.regions[8].sample; }, "sample is mapped more than once: s/8.ogg"},
      {"481 sustain and 87 release",
       [](M& m) {
         // Region 480 is the first release. Its file entry changes along with it and the total
         // stays 641, so the split of 481 and 87 is the fault left to find.
         m.regions[480].category = "sustain";
         m.files[480].categories = {"sustain"};
       },
       "default program category/sample counts are not the pinned 480/88/69/4 layout"},
  };
  for (const auto& c : cases) EXPECT_EQ(validation_error(c.change), c.error) << c.name;
}

TEST(BankValidation, IgnoresTheOtherProgramAndSortsByIndex) {
  EXPECT_EQ(validation_error([](BankManifest& m) {
              // The order in the manifest changes but the indices still cover 0 to 640 once each.
              // This is accepted, so position in the list is not what makes the indices canonical.
              std::swap(m.regions[0], m.regions[640]);
              RegionDescriptor junk;
              // The extra region belongs to the other program. Its unknown category and reversed
              // velocity would each be refused in the default program, and it does not count
              // towards the 641.
              junk.program = "lite";
              junk.category = "anything";
              junk.velocity = {200, 3};
              m.regions.push_back(junk);
            }),
            "(valid)");
  EXPECT_EQ(validation_error([](BankManifest& m) { m.provenance.license.artifacts[1].source_url.reset(); }),
            "legal artifact legal-code differs from the pinned byte identity");
}

// ---- routing tables ------------------------------------------------------------

std::expected<RoutingTables, std::string> routes(const std::function<void(BankManifest&)>& change) {
  BankManifest m = pinned_manifest();
  change(m);
  auto v = bank_validation::validate_manifest(m);
  // The prefix keeps a validation failure apart from a routing refusal, so a case cannot pass by
  // failing too early.
  if (!v) return std::unexpected("validation: " + v.error());
  std::map<std::string, std::size_t> asset_of;
  std::size_t k = 0;
  // Numbers the samples in the order the set yields them, which is byte order of the path and not
  // region order. TablesAndDefaults depends on this numbering.
  for (const auto& s : v->samples) asset_of[s] = k++;
  return bank::build_routing_tables(*v, asset_of);
}

std::function<void(BankManifest&)> opcode(std::size_t region, std::string name, std::string value) {
  // Captures by value because name and value are parameters that are gone by the time the callback
  // runs. The assignment adds the opcode or replaces one already there.
  return [=](BankManifest& m) { m.regions[region].opcodes[name] = value; };
}

TEST(BankRouting, OpcodeRefusals) {
  // The index picks the category and with it the rules: 0 and 1 are sustain, 480 release, 600
  // resonance, 637 onwards pedal. Range comes before support, as keytrack 1300 is reported as out
  // of range while 99.9 is within range and refused as unsupported. NaN parses as a number but
  // lies in no range, so it gets the range message and not the parse message. Messages quote the
  // opcode as written: "0.5e3" is 500, above the limit of 100, and appears in its original
  // spelling.
  struct Case {
    const char* name;
    std::function<void(BankManifest&)> change;
    std::string error;
  } cases[] = {
      {"keytrack 99.9", opcode(0, "pitch_keytrack", "99.9"), "sustain region 0 requires unsupported pitch_keytrack=99.9"},
      {"keytrack beyond range", opcode(0, "pitch_keytrack", "1300"),
       "region 0 opcode pitch_keytrack=1300 is outside -1200..=1200"},
      {"release tune 150", opcode(480, "tune", "150"), "region 480 opcode tune=150 is outside -100..=100"},
      {"release tune text", opcode(480, "tune", "abc"), "region 480 opcode tune=abc: invalid float literal"},
      {"release tune NaN", opcode(480, "tune", "NaN"), "region 480 opcode tune=NaN is outside -100..=100"},
      {"empty volume", opcode(600, "volume", ""), "region 600 opcode volume=: cannot parse float from empty string"},
      {"resonance decay", opcode(600, "rt_decay", "-1"), "region 600 opcode rt_decay=-1 is outside 0..=200"},
      {"sustain veltrack", opcode(1, "amp_veltrack", "0.5e3"), "region 1 opcode amp_veltrack=0.5e3 is outside -100..=100"},
      {"pedal missing hicc",
       [](BankManifest& m) { m.regions[637].opcodes.erase("on_hicc64"); }, "region 637 is missing opcode on_hicc64"},
      {"pedal 126..126", opcode(638, "on_hicc64", "126"), "pedal region 638 has unsupported CC64 range 126..=126"},
      {"pedal cc text", opcode(637, "on_locc64", "x1"), "region 637 opcode on_locc64=x1: invalid digit found in string"},
      {"pedal cc too large", opcode(637, "on_locc64", "40000"),
       "region 637 opcode on_locc64=40000: number too large to fit in target type"},
      {"three pedal downs",
       [](BankManifest& m) {
         // Region 637 is normally a pedal up. With this range, 637, 638 and 640 are down and just
         // 639 is up, so each region is valid alone and the totals fail.
         m.regions[637].opcodes = {{"on_locc64", "126"}, {"on_hicc64", "127"}};
       },
       "pedal mechanism must contain two deterministic down and two up samples"},
  };
  for (const auto& c : cases) {
    auto r = routes(c.change);
    EXPECT_EQ(r ? "(routed)" : r.error(), c.error) << c.name;
  }
}

TEST(BankRouting, TablesAndDefaults) {
  auto r = routes([](BankManifest& m) {
    // 100.0000001 is closer to 100 than a float can tell and is accepted, where 99.9 is refused.
    // The assignment replaces all opcodes of region 0.
    m.regions[0].opcodes = {{"pitch_keytrack", "100.0000001"}, {"volume", "-6"}, {"tune", "-6"}};
    m.regions[638].opcodes["volume"] = "-6";  // the first pedal-down region
    // A leading plus sign is accepted, so "+126" still makes this a 126..127 pedal down.
    m.regions[638].opcodes["on_locc64"] = "+126";
  });
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->sustain.size(), 480u);
  EXPECT_EQ(r->release.size(), 88u);
  EXPECT_EQ(r->resonance.size(), 69u);
  // Asserted, not just expected, because the first row is read further down.
  ASSERT_EQ(r->pedal_down.size(), 2u);
  EXPECT_EQ(r->pedal_up.size(), 2u);
  // The volume of -6 dB is stored as a linear factor: 10^(-6/20) is about 0.501187.
  EXPECT_NEAR(r->sustain[0].gain, 0.501187, 1e-5);
  EXPECT_EQ(r->sustain[0].tune, -6.0f);
  EXPECT_EQ(r->sustain[1].amp_veltrack, 100.0f);  // absent: 100
  EXPECT_EQ(r->release[0].rt_decay, 0.0f);        // absent: 0
  EXPECT_EQ(r->release[0].pitch_keytrack, 100.0f);
  // Pedal rows keep the volume in decibels, unlike the sustain gain above. The first row is region
  // 638, the lowest even pedal index.
  EXPECT_EQ(r->pedal_down[0].volume_db, -6.0f);
  // Asset indices follow the byte order of the sample paths: "s/0.ogg",
  // "s/1.ogg", "s/10.ogg", "s/100.ogg", ...
  EXPECT_EQ(r->sustain[0].asset, 0u);
  EXPECT_EQ(r->sustain[1].asset, 1u);
  // Ahead of "s/2.ogg" come "s/0.ogg", "s/1.ogg", the ten names from 10 to 19 and the hundred from
  // 100 to 199: 1 + 1 + 10 + 100 = 112.
  EXPECT_EQ(r->sustain[2].asset, 112u);
}

}  // namespace
}  // namespace corvina::app
