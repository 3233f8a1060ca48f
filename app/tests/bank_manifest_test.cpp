// Reading the manifest: record forms, field rules and the exact messages and
// positions of every kind of failure.
#include <gtest/gtest.h>

#include <string>

#include "audio/manifest.hpp"

namespace corvina::app {
namespace {

// Feeds JSON text to parse_bank_manifest and checks either the records that come back or the text
// of the failure. Most inputs come from manifest(), which wraps fixed capability and provenance
// objects around two spliced arrays, and region() builds a one-element array for the regions slot.
// The accepting tests look into the parsed records, while the refusing ones go through error_of(),
// which turns both outcomes into a string. Expected failures are compared as prefixes, so a case
// may name the message alone or the message with its line and column.
const std::string kCapabilities =
    R"({"audioEncoding":"Ogg Vorbis","channelCounts":[2],"sampleRates":[48000],"pedalSamples":4,)"
    R"("releaseSamples":88,"resonanceSamples":69,"sustainSamples":480,"releaseTrigger":true,)"
    R"("sustainPedalControl":true,"untouchedAudio":true})";
// The artifact carries no source URL key. ReadsEveryRecord relies on that when it expects an empty
// optional there, so adding the key would break that check.
const std::string kProvenance =
    R"({"title":"t","originalAuthor":"a","contributors":[{"name":"n","role":"r"}],"landingPage":"l",)"
    R"("archive":{"url":"u","fileName":"f","bytes":1,"sha256":"s"},)"
    R"("license":{"expression":"e","name":"n","url":"u","legalCode":"c","notice":"NOTICE",)"
    R"("artifacts":[{"role":"notice","path":"NOTICE","bytes":3,"sha256":"x"}]}})";

// A manifest that reads, with `regions` and `files` spliced in.
std::string manifest(const std::string& regions = "[]", const std::string& files = "[]") {
  return R"({"schema":"corvina.bank.v1","bank":{"id":"i","name":"n","version":"3","defaultProgram":"p"},)"
         R"("programs":[{"id":"p","name":"Piano","document":"a.sfz","default":true}],)"
         R"("sfzDocuments":[{"path":"a.sfz","program":"p","regionCount":1,"bytes":2,"sha256":"h"}],)"
         R"("files":)" + files + R"(,"regions":)" + regions + R"(,"capabilities":)" + kCapabilities +
         R"(,"provenance":)" + kProvenance + "}";
}

// The entry is spliced between "sample" and "velocity" with no separator of its own, so it must be
// empty or end in a comma. It may hold several members or undeclared keys, not just a key range.
// The result already has the enclosing brackets and fits the regions argument of manifest()
// directly.
std::string region(const std::string& key_range_entry, const std::string& opcodes = "{}") {
  return R"([{"index":0,"program":"p","document":"a.sfz","category":"sustain","sample":"s.ogg",)" + key_range_entry +
         R"("velocity":{"low":1,"high":2},"opcodes":)" + opcodes + "}]";
}

// Success becomes "(read)", a text that no expected message equals, so a case that is wrongly
// accepted shows up as a plain string mismatch.
std::string error_of(const std::string& text) {
  auto result = parse_bank_manifest(text);
  if (result) return "(read)";
  return result.error().display();
}

TEST(ManifestRead, ReadsEveryRecord) {
  const auto m = parse_bank_manifest(manifest(region(R"("keyRange":{"low":21,"high":108,"root":60},)", R"({"tune":"-6"})"),
                                              R"([{"path":"s.ogg","bytes":10,"sha256":"d","sampleRate":48000,)"
                                              R"("channels":2,"frames":12002,"categories":["sustain"]}])"));
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->schema, "corvina.bank.v1");
  EXPECT_EQ(m->bank.default_program, "p");
  ASSERT_EQ(m->programs.size(), 1u);
  EXPECT_TRUE(m->programs[0].is_default);
  EXPECT_EQ(m->sfz_documents[0].region_count, 1u);
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files[0].frames, 12002u);
  EXPECT_EQ(m->files[0].categories, std::vector<std::string>{"sustain"});
  ASSERT_EQ(m->regions.size(), 1u);
  // The expected value is positional: low, high, root. The JSON names the same three numbers by
  // key.
  EXPECT_EQ(m->regions[0].key_range, (KeyRange{21, 108, 60}));
  EXPECT_EQ(m->regions[0].velocity, (VelocityRange{1, 2}));
  // Opcode values stay text at this stage. "-6" is not turned into a number by the reader, and a
  // JSON number in this place is refused ("opcode number" below).
  EXPECT_EQ(m->regions[0].opcodes.at("tune"), "-6");
  EXPECT_EQ(m->capabilities.sample_rates, std::vector<std::uint32_t>{48000});
  EXPECT_TRUE(m->capabilities.untouched_audio);
  EXPECT_EQ(m->provenance.contributors[0].role, "r");
  ASSERT_EQ(m->provenance.license.artifacts.size(), 1u);
  // A missing source URL reads as an empty optional, unlike a missing "schema", which is an error.
  EXPECT_FALSE(m->provenance.license.artifacts[0].source_url.has_value());
}

TEST(ManifestRead, AcceptedForms) {
  // An empty tune means the case does not look at opcodes. The cases mark where the reader is
  // lenient: a null key range equals an absent one, an array gives low, high, root by position,
  // and a repeated opcode keeps the later value because opcodes form a map. "Keyrange" differs
  // from the declared key in one letter's case and is therefore skipped, and the undeclared
  // "extra" may appear twice. The whitespace case also puts root first, so {1, 0, 2} in text order
  // must still land as KeyRange{0, 2, 1}.
  struct Case {
    const char* name;
    std::string text;
    std::optional<KeyRange> key_range;
    std::string tune;
  } cases[] = {
      {"key range absent", manifest(region("")), std::nullopt, ""},
      {"key range null", manifest(region(R"("keyRange":null,)")), std::nullopt, ""},
      {"key range as array", manifest(region(R"("keyRange":[21, 108, 60],)")), KeyRange{21, 108, 60}, ""},
      {"later opcode wins", manifest(region("", R"({"tune":"1","tune":"2"})")), std::nullopt, "2"},
      {"undeclared keys skipped however deep",
       manifest(region(R"("Keyrange":[[[[[[[[[[{"a":[1,2.5e3,-0,true,null,"\u00e9"]}]]]]]]]]]],"extra":{},"extra":1,)")),
       std::nullopt, ""},
      {"whitespace everywhere", " \n\t\r" + manifest(region(R"( "keyRange" : { "root" : 1 , "low" : 0 , "high" : 2 } , )")) + " \n",
       KeyRange{0, 2, 1}, ""},
  };
  for (const auto& c : cases) {
    const auto m = parse_bank_manifest(c.text);
    ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().display();
    // Reads regions[0] unchecked, so a case added here needs a manifest with at least one region.
    EXPECT_EQ(m->regions[0].key_range, c.key_range) << c.name;
    // Without the test for an empty tune, at() would throw for the cases whose opcodes object is
    // empty.
    EXPECT_EQ(c.tune.empty() ? "" : m->regions[0].opcodes.at("tune"), c.tune) << c.name;
  }
}

TEST(ManifestRead, WholeManifestInArrayFormAndEscapes) {
  // In array form the fields are matched by position: schema, bank, the four lists, capabilities,
  // provenance. Bank itself is an array too, so the form also works nested. The literal is raw,
  // which hands the backslash escapes to the parser undecoded.
  const std::string text =
      R"(["corvina.bank.v1",["i","Salamander \"Grand\"\u00b7\ud83c\udfb9\/\n","3","p"],[],[],[],[],)" + kCapabilities + "," +
      kProvenance + "]";
  const auto m = parse_bank_manifest(text);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->bank.name, "Salamander \"Grand\"\u00b7\U0001F3B9/\n");
}

TEST(ManifestRead, RefusalsWithTheirPositions) {
  // A null still counts as an appearance of the field. The second key range is therefore a
  // duplicate, although the first one left no value behind.
  const std::string two_key_ranges = manifest(region(R"("keyRange":null,"keyRange":{"low":1,"high":2,"root":3},)"));
  // Lines count from 1, and the column is the number of bytes taken on the current line, so empty
  // input fails at column 0. A missing field is reported at the closing brace:
  // {"Schema":"corvina.bank.v1"} is 28 bytes long, hence column 28. Integers that do not fit keep
  // their own wording, but 18446744073709551616 is one above the largest 64-bit value and is
  // reported as floating point, as is -0. Cases spliced into manifest() mostly leave the position
  // out, since it would move with any change to the fixed text.
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"only whitespace", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"empty object", "{}", "missing field `schema` at line 1 column 2"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"capital key is undeclared", R"({"Schema":"corvina.bank.v1"})", "missing field `schema` at line 1 column 28"},
      {"missing field on a later line", "{\n\"schema\": \"x\"\n}", "missing field `bank` at line 3 column 1"},
      {"bank null", R"({"bank":null})", "invalid type: null, expected struct BankDescriptor at line 1 column 12"},
      {"programs map", R"({"programs":{}})", "invalid type: map, expected a sequence at line 1 column 12"},
      {"schema number", R"({"schema":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {"duplicate key range after null", two_key_ranges, ""},
      {"key range low 300", manifest(region(R"("keyRange":{"low":300,"high":1,"root":1},)")),
       "invalid value: integer `300`, expected u8"},
      {"key range low -1", manifest(region(R"("keyRange":{"low":-1,"high":1,"root":1},)")),
       "invalid value: integer `-1`, expected u8"},
      {"key range low 60.0", manifest(region(R"("keyRange":{"low":60.0,"high":1,"root":1},)")),
       "invalid type: floating point `60.0`, expected u8"},
      {"key range low 6e1", manifest(region(R"("keyRange":{"low":6e1,"high":1,"root":1},)")),
       "invalid type: floating point `60.0`, expected u8"},
      {"key range low -0", manifest(region(R"("keyRange":{"low":-0,"high":1,"root":1},)")),
       "invalid type: floating point `-0.0`, expected u8"},
      {"key range low true", manifest(region(R"("keyRange":{"low":true,"high":1,"root":1},)")),
       "invalid type: boolean `true`, expected u8"},
      {"key range low text", manifest(region(R"("keyRange":{"low":"a\"b","high":1,"root":1},)")),
       "invalid type: string \"a\\\"b\", expected u8"},
      {"key range of two", manifest(region(R"("keyRange":[21, 108],)")),
       "invalid length 2, expected struct KeyRange with 3 elements"},
      {"key range of four", manifest(region(R"("keyRange":[21, 108, 60, 1],)")), "trailing characters"},
      {"key range trailing comma", manifest(region(R"("keyRange":[21, 108, 60,],)")), "trailing comma"},
      {"opcode number", manifest(region("", R"({"tune":5})")), "invalid type: integer `5`, expected a string"},
      {"channels 65536",
       manifest("[]", R"([{"path":"s","bytes":1,"sha256":"d","sampleRate":1,"channels":65536,"frames":1,"categories":[]}])"),
       "invalid value: integer `65536`, expected u16"},
      {"index -1", manifest(R"([{"index":-1}])"), "invalid value: integer `-1`, expected usize"},
      {"bytes beyond 64 bits",
       manifest("[]", R"([{"path":"s","bytes":18446744073709551616,"sha256":"d","sampleRate":1,"channels":1,"frames":1,"categories":[]}])"),
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"second value after the manifest", manifest() + " {}", "trailing characters"},
      {"number out of range", manifest("[]", R"([{"path":"s","bytes":1e400}])"), "number out of range"},
      {"leading zero", R"({"schema":01})", "invalid number at line 1 column 12"},
      {"bare minus", R"({"schema":-})", "invalid number"},
      {"misspelled null", R"({"bank":nul})", "expected ident"},
      {"misspelled true in skipped value", R"({"x":tru})", "expected ident"},
      {"no colon", R"({"schema" "x"})", "expected `:` at line 1 column 11"},
      {"key not a string", R"({"schema":"x",5:1})", "key must be a string at line 1 column 15"},
      {"object trailing comma", R"({"schema":"x",})", "trailing comma at line 1 column 15"},
      {"object missing comma", R"({"schema":"x" "bank":1})", "expected `,` or `}` at line 1 column 15"},
      {"list missing comma", R"({"capabilities":{"channelCounts":[2 1]}})", "expected `,` or `]` at line 1 column 37"},
      {"skipped list missing comma", R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {"skipped list trailing comma", R"({"x":[1,]})", "trailing comma at line 1 column 9"},
      {"eof in object", R"({"schema":"x")", "EOF while parsing an object at line 1 column 13"},
      {"eof in list", R"({"programs":[)", "EOF while parsing a list at line 1 column 13"},
      {"eof in string", R"({"schema":"x)", "EOF while parsing a string at line 1 column 12"},
      {"raw control character", "{\"schema\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"unknown escape", R"({"schema":"\q"})", "invalid escape"},
      {"bad hex escape", R"({"schema":"\u12G4"})", "invalid escape"},
      {"trailing surrogate alone", R"({"schema":"\udc00"})", "lone leading surrogate in hex escape"},
      {"leading surrogate then letter", R"({"schema":"\ud800x"})", "unexpected end of hex escape"},
      {"leading surrogate then other escape", R"({"schema":"\ud800\u0041"})", "lone leading surrogate in hex escape"},
      {"malformed skipped value", R"({"x":[1,{"a":}]})", "expected value"},
  };
  for (const auto& c : cases) {
    const std::string got = error_of(c.text);
    // An empty expectation asks just for a refusal. The one case that uses it has its message
    // checked after the loop.
    if (c.error.empty()) {
      EXPECT_NE(got, "(read)") << c.name;
      continue;
    }
    // substr clamps the length, so a message shorter than the expected prefix gives a mismatch and
    // not an exception.
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.name << ": " << got;
  }
  // 26 is the length of the expected text, which cuts off the position that follows it.
  EXPECT_EQ(error_of(two_key_ranges).substr(0, 26), "duplicate field `keyRange`");
}

TEST(ManifestRead, DeepSkippedValueNeitherRecursesNorHitsTheLimit) {
  // With 100000 levels, a skipper that called itself once per level would risk running out of
  // stack. The expected column proves the whole value was passed over: 5 bytes of {"x": plus
  // 200000 brackets plus the closing brace make 200006.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(error_of(R"({"x":)" + deep + "}"), "missing field `schema` at line 1 column 200006");
}

}  // namespace
}  // namespace corvina::app
