// Parameter ids, values, descriptors and the node parameter catalogue.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "synth/node_kind.hpp"
#include "synth/parameter.hpp"

namespace corvina::synth {
namespace {

// Checks parameter ids, the clamping of values and the node catalogue against literal tables and a
// tab-separated golden text. Kinds up to 170 are fixed and ignore their index byte, while kinds
// from 171 carry an index with a bound per family. The golden text is split into rows, each
// heading is mapped to a node kind and count byte, and the catalogue found that way is compared
// field by field. Later tests go the other way, from an id back to its slot, and check that
// catalogues and lookups agree.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(ModularParameterId, DocumentAndDiagnosticNames) {
  struct Case {
    ParameterId id;
    const char* document;
    const char* diagnostic;
  };
  // Document names count from one with at least two digits, while diagnostic names show the raw
  // index: {185, 15} is unison_ratio_16 in one and UnisonRatio(15) in the other.
  const Case cases[] = {
      {{4, 0}, "pulse_width", "PulseWidth"},
      {{35, 0}, "band01", "Band01"},
      {{48, 0}, "band14", "Band14"},
      {{73, 0}, "step01", "Step01"},
      {{104, 0}, "step32", "Step32"},
      {{156, 0}, "offset1", "Offset1"},
      {{170, 0}, "sync_strength", "SyncStrength"},
      {{15, 7}, "cutoff", "Cutoff"},  // a fixed kind ignores its index byte
      {{171, 0}, "partial_ratio_01", "PartialRatio(0)"},
      {{185, 15}, "unison_ratio_16", "UnisonRatio(15)"},
      {{185, 0}, "unison_ratio_01", "UnisonRatio(0)"},
      {{188, 15}, "unison_pan_16", "UnisonPan(15)"},
      {{195, 0}, "stage_value1_01", "StageValue1(0)"},
      {{201, 2}, "trigger_delay_03", "TriggerDelayMs(2)"},
      {{202, 0}, "trigger_width_01", "TriggerWidthMs(0)"},
      {{210, 31}, "capture_gain_32", "CaptureGain(31)"},
      {{212, 0}, "capture_reset_value_01", "CaptureResetValue(0)"},
      {{171, 99}, "partial_ratio_100", "PartialRatio(99)"},  // names carry no bound check
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.id.document_name(), c.document);
    EXPECT_EQ(c.id.diagnostic_name(), c.diagnostic);
  }
}

TEST(ModularParameterId, NamesAreDistinctAndReadBack) {
  std::set<std::string> names;
  for (int kind = 0; kind <= kLastParameterKind; ++kind) {
    ParameterId first{static_cast<std::uint8_t>(kind), 0};
    std::vector<ParameterId> ids{first};
    // Indexed kinds are tried at both ends of their range; with a bound of 64 the second id has
    // index 63.
    if (first.indexed()) ids.push_back({first.kind, static_cast<std::uint8_t>(first.index_bound() - 1)});
    for (ParameterId id : ids) {
      const std::string name = id.document_name();
      // Inserting into the set fails on a name already seen, which catches two kinds that share a
      // name.
      EXPECT_TRUE(names.insert(name).second) << name;
      const auto back = parameter_id_from_name(name);
      ASSERT_TRUE(back.has_value()) << name;
      EXPECT_EQ(back->kind, id.kind);
      // A name holds no index for a fixed kind, so reading it back must give index 0.
      EXPECT_EQ(back->index, id.indexed() ? id.index : 0);
    }
  }
  // Kinds 0 to 170 give one name each and the 42 indexed kinds, 171 to 212, give two, 255 in
  // total.
  EXPECT_EQ(names.size(), 171u + 2 * 42u);
  // Numbering starts at 01, so 00 has no index to stand for, and a single digit is not the written
  // form.
  EXPECT_FALSE(parameter_id_from_name("partial_ratio_00"));
  EXPECT_FALSE(parameter_id_from_name("partial_ratio_1"));
  EXPECT_FALSE(parameter_id_from_name("no_such_parameter"));
}

TEST(ModularParameterId, IndexBoundsByFamily) {
  struct Case {
    std::uint8_t kind;
    std::uint8_t bound;
  };
  // First and last kind of every family.
  const Case cases[] = {{171, 64}, {184, 64}, {185, 16}, {190, 16}, {191, 64}, {193, 64}, {194, 16},
                        {195, 32}, {200, 32}, {201, 32}, {206, 32}, {207, 32}, {212, 32}, {170, 0}};
  for (const Case& c : cases) {
    const ParameterId id{c.kind, 0};
    EXPECT_EQ(id.index_bound(), c.bound) << int(c.kind);
    if (c.bound == 0) {
      // A bound of 0 marks a fixed kind, whose index is ignored, so even 255 is within bound.
      EXPECT_TRUE((ParameterId{c.kind, 255}.within_bound()));
      continue;
    }
    EXPECT_TRUE((ParameterId{c.kind, static_cast<std::uint8_t>(c.bound - 1)}.within_bound()));
    // The bound is exclusive: for a bound of 16, index 15 passes and 16 fails.
    EXPECT_FALSE((ParameterId{c.kind, c.bound}.within_bound()));
  }
}

TEST(ModularParameterId, EqualityIgnoresTheIndexOfFixedKinds) {
  // The index matters only for indexed kinds, so code that compares ids must go through eq and not
  // compare the raw bytes.
  EXPECT_TRUE(ParameterId::eq({3, 5}, {3, 0}));
  EXPECT_FALSE(ParameterId::eq({171, 5}, {171, 0}));
  EXPECT_TRUE(ParameterId::eq({171, 5}, {171, 5}));
  EXPECT_FALSE(ParameterId::eq({3, 0}, {4, 0}));
  EXPECT_EQ((ParameterKey{3, {15, 0}}).debug(), "ParameterKey { node: 3, parameter: Cutoff }");
  EXPECT_EQ((ParameterKey{7, {188, 2}}).debug(), "ParameterKey { node: 7, parameter: UnisonPan(2) }");
}

const ParameterSpec& filter_cutoff() {
  // The static is a reference into the catalogue, bound on the first call, so the catalogue's
  // storage must outlive the span it was taken from.
  static const ParameterSpec& spec = NodeKind::parameter_catalog(NodeKindTag::Filter, 0)[0];
  return spec;
}

// The ceiling is 0.45 of the rate: 44100 gives 19845. Rates below 8000 count as 8000, so both 4000
// and 0 give 3600. At 96000 the ceiling is 43200 and the descriptor's own 20000 is the limit.
TEST(ModularParameterSpec, FrequencyCeilingFollowsTheRate) {
  ASSERT_EQ(filter_cutoff().label, "Cutoff");
  ASSERT_EQ(filter_cutoff().max, 20000.0f);
  struct Case {
    float rate;
    float expected;
  };
  // At a non-finite rate the ceiling is 21600 Hz, above this descriptor's
  // own 20000 Hz maximum, which therefore holds.
  const Case cases[] = {{44100.0f, 19845.0f}, {8000.0f, 3600.0f}, {4000.0f, 3600.0f}, {0.0f, 3600.0f},
                        {kNaN, 20000.0f},     {kInf, 20000.0f},   {96000.0f, 20000.0f}};
  for (const Case& c : cases) {
    EXPECT_EQ(filter_cutoff().clamp_value(ParameterValue::f32(30000.0f), c.rate).binary32, c.expected) << c.rate;
    // The binary64 form must reach the same limit and stay binary64, so clamping does not change
    // how a value is stored.
    const ParameterValue wide = filter_cutoff().clamp_value(ParameterValue::f64(30000.0), c.rate);
    EXPECT_TRUE(wide.is_binary64());
    EXPECT_EQ(wide.binary64, static_cast<double>(c.expected)) << c.rate;
  }
  // A hertz maximum above the ceiling, or none at all, stops at the ceiling.
  for (float top : {30000.0f, kNaN}) {
    const ParameterSpec wide_band{"Band", 1.0f, top, 100.0f, 5.0f, {}, ParameterUnit::kHertz, kScaleLogarithmic};
    EXPECT_EQ(wide_band.clamp_value(ParameterValue::f32(1e9f), kNaN).binary32, 21600.0f);
    EXPECT_EQ(wide_band.clamp_value(ParameterValue::f64(1e9), 48000.0f).binary64, 21600.0);
    // Very high rates are capped at 384000, which puts the ceiling at 172800. The 30000 maximum
    // lies below that and holds, while a NaN maximum leaves only the ceiling.
    EXPECT_EQ(wide_band.clamp_value(ParameterValue::f32(1e9f), 1e6f).binary32, std::isnan(top) ? 0.45f * 384000.0f : top);
  }
  // A non-finite rate is treated as 48000, and 0.45 of that is 21600.
  EXPECT_EQ(frequency_ceiling(kNaN), 21600.0f);
  // A plain (non-hertz) maximum ignores the rate.
  const ParameterSpec& ratio = NodeKind::parameter_catalog(NodeKindTag::Oscillator, 0)[0];
  // An input of 100 stops at the maximum of 64 although the rate is only 8000.
  EXPECT_EQ(ratio.clamp_value(ParameterValue::f32(100.0f), 8000.0f).binary32, 64.0f);
}

TEST(ModularParameterSpec, NonFiniteValuesTakeTheDefaultInTheirForm) {
  const ParameterValue wide_nan = filter_cutoff().clamp_value(ParameterValue::f64(std::nan("")), 48000.0f);
  EXPECT_TRUE(wide_nan.is_binary64());
  EXPECT_EQ(wide_nan.binary64, 1200.0);
  // An infinity does not go to the nearest limit: plus infinity gives the default 1200, not 20000,
  // and minus infinity gives 1200, not 20.
  EXPECT_EQ(filter_cutoff().clamp_value(ParameterValue::f32(kInf), 48000.0f).binary32, 1200.0f);
  EXPECT_EQ(filter_cutoff().clamp_value(ParameterValue::f32(-kInf), 48000.0f).binary32, 1200.0f);
  // Below the minimum; and a binary64 value inside the range keeps every bit.
  EXPECT_EQ(filter_cutoff().clamp_value(ParameterValue::f32(1.0f), 48000.0f).binary32, 20.0f);
  // No float holds 1000.1 exactly, so a detour through binary32 would change the value and fail
  // here.
  EXPECT_EQ(filter_cutoff().clamp_value(ParameterValue::f64(1000.1), 48000.0f).binary64, 1000.1);
}

TEST(ModularParameterSpec, SteppedValuesRoundHalfAwayFromZero) {
  const ParameterSpec stepped{"Choice", -4.0f, 4.0f, 0.0f, 0.0f, {}, ParameterUnit::kChoice, kScaleStepped};
  // 2.5 must give 3, where rounding half to even would give 2, and -0.5 must give -1. An input of
  // 9 is also held to the maximum of 4.
  const std::pair<float, float> cases[] = {{1.5f, 2.0f}, {-1.5f, -2.0f}, {2.5f, 3.0f}, {0.49f, 0.0f},
                                           {-0.5f, -1.0f}, {9.0f, 4.0f}};
  for (auto [in, out] : cases) {
    EXPECT_EQ(stepped.clamp_value(ParameterValue::f32(in), 48000.0f).binary32, out) << in;
    EXPECT_EQ(stepped.clamp_value(ParameterValue::f64(in), 48000.0f).binary64, out) << in;
  }
  const ParameterSpec linear{"Plain", -4.0f, 4.0f, 0.0f, 0.0f, {}, ParameterUnit::kPlain, kScaleLinear};
  // Only the stepped scale rounds; the same range with a linear scale keeps 1.5.
  EXPECT_EQ(linear.clamp_value(ParameterValue::f32(1.5f), 48000.0f).binary32, 1.5f);
}

// ---- catalogue against its second transcription ---------------------------

const char* const kGolden =
#include "data/node_catalog_golden.inc"
    ;

// Splits each line at its tabs and keeps the lines whose first field equals the tag. Empty fields
// between tabs are kept, so column numbers stay fixed. The text is parsed anew on each call.
std::vector<std::vector<std::string>> golden_lines(const std::string& tag) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(kGolden);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
      const std::size_t tab = line.find('\t', start);
      // When no tab is left, the rest of the line is the last field. A blank line therefore still
      // gives one empty field, and reading fields[0] below is valid.
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (fields[0] == tag) out.push_back(fields);
  }
  return out;
}

std::optional<ParameterUnit> unit_from_text(const std::string& text) {
  const std::map<std::string, ParameterUnit> units = {
      {"Hz", ParameterUnit::kHertz},      {"ms", ParameterUnit::kMilliseconds},   {"st", ParameterUnit::kSemitones},
      {"ct", ParameterUnit::kCents},      {"-", ParameterUnit::kPlain},           {"cyc", ParameterUnit::kCycles},
      {"idx", ParameterUnit::kPmIndex},   {"int", ParameterUnit::kChoice},        {"dB", ParameterUnit::kDecibels},
      {"dB/oct", ParameterUnit::kDecibelsPerOctave}, {"Q", ParameterUnit::kQ}, {"st/s", ParameterUnit::kSemitonesPerSecond}};
  const auto it = units.find(text);
  // An unknown unit gives no value, which compares unequal to any real unit, so the row fails its
  // check instead of throwing.
  if (it == units.end()) return std::nullopt;
  return it->second;
}

// Which catalogue each table shows: counted tables with one member show
// count 1, the tables "shown for n = 2" count 2.
struct TableRef {
  NodeKindTag tag;
  // This is the catalogue's selector byte. For comb_resonator and slew it holds the mode or law,
  // not a number of members.
  std::uint8_t count;
};
std::optional<TableRef> table_for(const std::string& heading) {
  const std::map<std::string, TableRef> special = {
      {"comb_resonator in mode feedback", {NodeKindTag::CombResonator, 0}},
      {"comb_resonator in the modes decay_positive and decay_negative", {NodeKindTag::CombResonator, 1}},
      {"slew with the linear law", {NodeKindTag::Slew, 0}},
      {"slew with the exponential law", {NodeKindTag::Slew, 1}},
      {"sequential_switch", {NodeKindTag::SequentialSwitch, 2}},
      {"control_sequencer", {NodeKindTag::ControlSequencer, 2}},
      {"function_generator", {NodeKindTag::FunctionGenerator, 2}},
  };
  // Special headings are tried first: sequential_switch and control_sequencer could also match by
  // type name below, but would then be given count 1 and a shorter table.
  if (auto it = special.find(heading); it != special.end()) return it->second;
  for (std::size_t k = 0; k < kNodeKindCount; ++k) {
    const auto tag = static_cast<NodeKindTag>(k);
    if (node_type_name(tag) == heading) return TableRef{tag, 1};
  }
  return std::nullopt;
}

TEST(ModularNodeCatalog, EveryRowMatchesTheSecondTranscription) {
  const auto rows = golden_lines("row");
  ASSERT_EQ(rows.size(), 401u);
  std::map<std::string, std::size_t> rows_per_table;
  for (const auto& f : rows) {
    // The columns are tag, heading, slot, label, minimum, maximum, default, smoothing, unit, scale
    // and document name. The assertion stops the test before a short row is indexed.
    ASSERT_EQ(f.size(), 11u);
    const auto table = table_for(f[1]);
    ASSERT_TRUE(table.has_value()) << f[1];
    const auto catalog = NodeKind::parameter_catalog(table->tag, table->count);
    const std::size_t slot = std::stoul(f[2]);
    ++rows_per_table[f[1]];
    // Asserted, not merely expected, because the next line indexes the catalogue with this slot.
    ASSERT_LT(slot, catalog.size()) << f[1];
    const ParameterSpec& spec = catalog[slot];
    const std::string where = f[1] + " slot " + f[2];
    EXPECT_EQ(spec.label, f[3]) << where;
    // Parsing the text to float and comparing exactly works because both sides are the nearest
    // float to the same decimal.
    EXPECT_EQ(spec.min, std::stof(f[4])) << where;
    EXPECT_EQ(spec.max, std::stof(f[5])) << where;
    EXPECT_EQ(spec.default_value, std::stof(f[6])) << where;
    EXPECT_EQ(spec.smoothing_ms, std::stof(f[7])) << where;
    EXPECT_EQ(unit_from_text(f[8]), spec.unit) << where;
    EXPECT_EQ(std::to_string(spec.scale), f[9]) << where;
    EXPECT_EQ(spec.id.document_name(), f[10]) << where;
  }
  // Every shown table is the whole catalogue for its count.
  for (const auto& [heading, count] : rows_per_table) {
    const auto table = table_for(heading);
    // The loop above looks only at rows that are present; comparing the totals also catches a
    // catalogue that has grown beyond its table.
    EXPECT_EQ(NodeKind::parameter_catalog(table->tag, table->count).size(), count) << heading;
  }
  // A kind shown in two modes, such as slew, counts as two tables.
  EXPECT_EQ(rows_per_table.size(), 37u);
}

// "7", "11 + 6n", "9; the table of ..." with the count range "n ..., 1..16".
TEST(ModularNodeCatalog, LengthsFollowTheLengthTable) {
  const auto lines = golden_lines("length");
  ASSERT_EQ(lines.size(), kNodeKindCount);
  for (const auto& f : lines) {
    const auto tag = static_cast<NodeKindTag>(std::stoi(f[1]));
    EXPECT_EQ(node_type_name(tag), f[2]);
    const std::string& formula = f[3];
    const std::size_t plus = formula.find(" + ");
    if (plus == std::string::npos) {
      // stoul stops at the first character that is not a digit, so trailing words in the formula
      // do no harm: "9; the table of ..." reads as 9.
      const std::size_t fixed = std::stoul(formula);
      // A fixed-length kind must ignore the count byte altogether, including 0 and 255.
      for (std::uint8_t count : {0, 1, 2, 3, 255})
        EXPECT_EQ(NodeKind::parameter_catalog(tag, count).size(), fixed) << f[2] << " count " << int(count);
      continue;
    }
    const std::size_t fixed = std::stoul(formula.substr(0, plus));
    const std::string per = formula.substr(plus + 3);
    // A bare "n" means one slot per member, since it has no digits for stoul to read; "6n" reads
    // as 6.
    const std::size_t group = per == "n" ? 1 : std::stoul(per);
    const std::size_t dots = f[4].find("..");
    ASSERT_NE(dots, std::string::npos) << f[2];
    // Takes the number after the two dots, so a range of 1..16 gives 16.
    const std::size_t max = std::stoul(f[4].substr(dots + 2));
    EXPECT_TRUE(NodeKind::parameter_catalog(tag, 0).empty()) << f[2];
    // Counts outside the range, on either side, give an empty catalogue and are not clamped to the
    // nearest valid one.
    EXPECT_TRUE(NodeKind::parameter_catalog(tag, static_cast<std::uint8_t>(max + 1)).empty()) << f[2];
    for (std::size_t n = 1; n <= max; ++n)
      EXPECT_EQ(NodeKind::parameter_catalog(tag, static_cast<std::uint8_t>(n)).size(), fixed + group * n)
          << f[2] << " n " << n;
  }
  // Seven shared slots and 14 per partial: 7 + 14 * 64 = 903.
  EXPECT_EQ(NodeKind::parameter_catalog(NodeKindTag::Additive, 64).size(), 903u);
}

// Returns the first match, or null when the label is absent. The pointer refers to the catalogue's
// storage and not to the span, so callers may pass a temporary span and keep the result.
const ParameterSpec* find_label(std::span<const ParameterSpec> catalog, std::string_view label) {
  for (const ParameterSpec& spec : catalog)
    if (spec.label == label) return &spec;
  return nullptr;
}

TEST(ModularNodeCatalog, CountedRangesAndDefaults) {
  const auto fg = NodeKind::parameter_catalog(NodeKindTag::FunctionGenerator, 3);
  ASSERT_EQ(fg.size(), 19u);
  struct Case {
    const char* label;
    float min, max, def;
  };
  // With three segments the zero-based loop limits end at 2. The hold and release settings run to
  // 3, because hold uses 0 for off and release uses the count itself for completion.
  const Case fg_cases[] = {{"First loop segment (zero based)", 0, 2, 0},
                           {"Last loop segment (inclusive)", 0, 2, 2},
                           {"Hold after segment: 0 off, 1..count", 0, 3, 0},
                           {"Release segment (count completes)", 0, 3, 2}};
  for (const Case& c : fg_cases) {
    const ParameterSpec* spec = find_label(fg, c.label);
    ASSERT_NE(spec, nullptr) << c.label;
    EXPECT_EQ(spec->min, c.min) << c.label;
    EXPECT_EQ(spec->max, c.max) << c.label;
    EXPECT_EQ(spec->default_value, c.def) << c.label;
  }
  EXPECT_EQ(fg[18].id.document_name(), "segment_curve_03");

  const ParameterSpec* reset = find_label(NodeKind::parameter_catalog(NodeKindTag::SequentialSwitch, 16), "Reset stage (zero-based)");
  ASSERT_NE(reset, nullptr);
  // Stages are counted from zero here, so 16 stages end at 15, while the active steps below are a
  // quantity and run to the full 32.
  EXPECT_EQ(reset->max, 15.0f);
  const ParameterSpec* active = find_label(NodeKind::parameter_catalog(NodeKindTag::ControlSequencer, 32), "Active steps");
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->max, 32.0f);
  EXPECT_EQ(active->default_value, 32.0f);

  // Additive partial c: frequency ratio c + 1, only the first partial sounds.
  const auto additive = NodeKind::parameter_catalog(NodeKindTag::Additive, 64);
  for (std::size_t c = 0; c < 64; ++c) {
    // Partial c occupies slots 7 + 14c to 20 + 14c, with its ratio first and its level second. For
    // c = 2 the ratio is slot 35, the level slot 36 and the last one slot 48.
    const ParameterSpec& ratio = additive[7 + 14 * c];
    const ParameterSpec& level = additive[8 + 14 * c];
    EXPECT_EQ(ratio.id.kind, 171);
    EXPECT_EQ(ratio.id.index, c);
    EXPECT_EQ(ratio.default_value, static_cast<float>(c + 1));
    EXPECT_EQ(level.default_value, c == 0 ? 1.0f : 0.0f);
    EXPECT_EQ(additive[20 + 14 * c].id.document_name(), ParameterId({184, static_cast<std::uint8_t>(c)}).document_name());
  }
  // Unison members repeat the same defaults with their own index.
  const auto unison = NodeKind::parameter_catalog(NodeKindTag::Unison, 16);
  // Member 16 has index 15, so its group starts at slot 11 + 6 * 15 = 101.
  EXPECT_EQ(unison[11 + 6 * 15].id.document_name(), "unison_ratio_16");
  EXPECT_EQ(unison[11 + 6 * 15].default_value, 1.0f);
  // Comb: slot 3 by mode.
  EXPECT_EQ(NodeKind::parameter_catalog(NodeKindTag::CombResonator, 0)[3].label, "Signed loop feedback");
  // Both decay modes share one table; only the feedback mode puts a different parameter in slot 3.
  for (std::uint8_t mode : {1, 2})
    EXPECT_EQ(NodeKind::parameter_catalog(NodeKindTag::CombResonator, mode)[3].label, "Fundamental decay target");
}

TEST(ModularNodeCatalog, StaticInvariantsHold) {
  for (std::size_t k = 0; k < kNodeKindCount; ++k) {
    const auto tag = static_cast<NodeKindTag>(k);
    // Runs to 65, one past the largest bound of 64. Counts that a kind does not accept give an
    // empty catalogue, and the inner loop then checks nothing.
    for (int count = 0; count <= 65; ++count) {
      for (const ParameterSpec& spec : NodeKind::parameter_catalog(tag, static_cast<std::uint8_t>(count))) {
        EXPECT_LE(spec.min, spec.max) << spec.label;
        // Written as two comparisons so that a NaN default fails as well.
        EXPECT_TRUE(spec.default_value >= spec.min && spec.default_value <= spec.max) << spec.label;
        if (spec.unit == ParameterUnit::kHertz) {
          // The lowest frequency ceiling is 3600 Hz, so a minimum of at most 20 Hz keeps the range
          // from turning inside out at low rates.
          EXPECT_LE(spec.min, 20.0f) << spec.label;
        }
        EXPECT_TRUE(spec.id.within_bound()) << spec.label;
      }
    }
  }
}

TEST(ModularNodeCatalog, SlotLookups) {
  struct Case {
    NodeKindTag tag;
    std::uint8_t count;
    ParameterId id;
    // No value means that the catalogue for this count does not hold the id.
    std::optional<std::uint32_t> slot;
  };
  const std::optional<std::uint32_t> none;
  // For a counted kind the slot is the shared slots, plus the group size times the index, plus the
  // place in the group. Unison {188, 3} is 11 + 6 * 3 + 3 = 32, and with only three members index
  // 3 is not found. A count out of range hides the shared parameters too, as Unison with 0 or 17
  // shows. The index of a fixed kind is ignored, so Filter {15, 9} is slot 0.
  const Case cases[] = {
      {NodeKindTag::Unison, 4, {188, 3}, 32},
      {NodeKindTag::Unison, 3, {188, 3}, none},
      {NodeKindTag::Unison, 4, {140, 0}, 10},
      {NodeKindTag::Unison, 0, {0, 0}, none},
      {NodeKindTag::Unison, 17, {0, 0}, none},
      {NodeKindTag::Additive, 1, {180, 0}, 16},
      {NodeKindTag::Additive, 1, {1, 0}, 1},
      {NodeKindTag::Additive, 1, {5, 0}, none},
      {NodeKindTag::Additive, 0, {1, 0}, none},
      {NodeKindTag::Additive, 65, {1, 0}, none},
      {NodeKindTag::Additive, 2, {171, 2}, none},
      {NodeKindTag::SampleHoldBank, 2, {8, 0}, 0},
      {NodeKindTag::SampleHoldBank, 2, {207, 0}, 1},
      {NodeKindTag::SampleHoldBank, 2, {212, 1}, 12},
      {NodeKindTag::SampleHoldBank, 2, {212, 2}, none},
      {NodeKindTag::SampleHoldBank, 33, {8, 0}, none},
      {NodeKindTag::TriggerDelay, 2, {203, 1}, 10},
      {NodeKindTag::TriggerDelay, 2, {159, 0}, 0},
      {NodeKindTag::TriggerDelay, 2, {8, 0}, 1},
      {NodeKindTag::TriggerDelay, 1, {203, 1}, none},
      {NodeKindTag::SpectralMorph, 1, {113, 0}, 10},
      {NodeKindTag::SpectralMorph, 64, {113, 0}, 10},
      {NodeKindTag::SpectralMorph, 1, {173, 0}, 13},
      {NodeKindTag::SpectralMorph, 1, {8, 0}, 6},
      {NodeKindTag::SpectralMorph, 1, {173, 1}, none},
      {NodeKindTag::CombResonator, 1, {19, 0}, 3},
      {NodeKindTag::CombResonator, 1, {17, 0}, none},
      {NodeKindTag::CombResonator, 0, {17, 0}, 3},
      {NodeKindTag::FunctionGenerator, 3, {193, 2}, 18},
      {NodeKindTag::FunctionGenerator, 3, {149, 0}, 4},
      {NodeKindTag::FunctionGenerator, 3, {193, 3}, none},
      {NodeKindTag::ControlSequencer, 2, {200, 1}, 25},
      {NodeKindTag::ControlSequencer, 2, {71, 0}, 1},
      {NodeKindTag::SequentialSwitch, 16, {194, 15}, 23},
      {NodeKindTag::SequentialSwitch, 15, {194, 15}, none},
      {NodeKindTag::StepSequencer, 0, {104, 0}, 34},
      {NodeKindTag::FilterBank, 0, {60, 0}, 33},
      {NodeKindTag::Filter, 0, {15, 9}, 0},
      {NodeKindTag::Performance, 0, {0, 0}, none},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NodeKind::parameter_slot(c.tag, c.count, c.id), c.slot)
        << node_type_name(c.tag) << " " << int(c.count) << " " << c.id.document_name();
}

// Every descriptor is found again at its own slot, for every kind and count.
TEST(ModularNodeCatalog, EverySlotIsFoundByItsId) {
  for (std::size_t k = 0; k < kNodeKindCount; ++k) {
    const auto tag = static_cast<NodeKindTag>(k);
    for (int count = 0; count <= 64; ++count) {
      // If one catalogue held the same id twice, a single lookup could not give both slots, so
      // this round trip also proves that ids are unique within a catalogue.
      const auto catalog = NodeKind::parameter_catalog(tag, static_cast<std::uint8_t>(count));
      for (std::size_t s = 0; s < catalog.size(); ++s)
        ASSERT_EQ(NodeKind::parameter_slot(tag, static_cast<std::uint8_t>(count), catalog[s].id), s)
            << node_type_name(tag) << " count " << count << " slot " << s;
    }
  }
}

TEST(ModularNodeKind, EqualityComparesOnlyTheKindsSettings) {
  NodeKind vca = NodeKind::plain(NodeKindTag::Vca);
  NodeKind vca_noise = vca;
  // A plain Vca does not use these two fields, so whatever is left in them must not make two equal
  // kinds differ.
  vca_noise.count = 9;
  vca_noise.asset = 4;
  EXPECT_EQ(vca, vca_noise);
  EXPECT_NE(NodeKind::oscillator(OscillatorWaveform::Saw), NodeKind::oscillator(OscillatorWaveform::Sine));
  // The waveform is the same in both, so the tag itself must take part in the comparison.
  EXPECT_NE(NodeKind::oscillator(OscillatorWaveform::Saw), NodeKind::sync_oscillator(OscillatorWaveform::Saw));
  EXPECT_NE(NodeKind::comb_resonator(20, CombResonatorMode::Feedback), NodeKind::comb_resonator(30, CombResonatorMode::Feedback));
  EXPECT_NE(NodeKind::function_generator(3, FunctionGeneratorMode::Gated),
            NodeKind::function_generator(3, FunctionGeneratorMode::OneShot));
  EXPECT_NE(NodeKind::spectral_morph(4, 1, SpectralInterpolation::Polar),
            NodeKind::spectral_morph(4, 1, SpectralInterpolation::Cartesian));
  EXPECT_EQ(NodeKind::granular(3, 8), NodeKind::granular(3, 8));
  EXPECT_NE(NodeKind::granular(3, 8), NodeKind::granular(3, 9));
  // The catalogue follows the kind's own count byte.
  EXPECT_EQ(NodeKind::function_generator(3, FunctionGeneratorMode::Gated).parameter_catalog().size(), 19u);
  // The mode selects the table here just as a count does elsewhere: law 1 gives slew its time
  // constants.
  EXPECT_EQ(NodeKind::with_mode(NodeKindTag::Slew, 1).parameter_catalog()[0].label, "Rise time constant");
  EXPECT_EQ(NodeKind::comb_resonator(20, CombResonatorMode::DecayNegative).parameter_catalog()[3].label,
            "Fundamental decay target");
  // The member call supplies the kind's own count of 4, and so finds the same slot 32 as the
  // static lookup.
  EXPECT_EQ(NodeKind::unison(OscillatorWaveform::Saw, 4).parameter_slot({188, 3}), 32u);
}

}  // namespace
}  // namespace corvina::synth
