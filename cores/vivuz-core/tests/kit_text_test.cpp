// The kit's texts: the catalogue and its fall-backs, value formatting,
// eliding to a width and shortcut labels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "kit_test_support.hpp"
#include "primitives/numeric.hpp"
#include "sync/utf8.hpp"
#include "text/text_fitting.hpp"
#include "texts/text_catalog.hpp"

namespace corvina::kit {
namespace {

TEST(TextCatalog, AllTenTablesHoldTheSameKeysInTheSameOrder) {
  const auto en = TextCatalog::english();
  // The count is fixed on purpose: adding or removing a text means changing this number, and the
  // last key below if the end of the table moves.
  ASSERT_EQ(en.size(), 121u);
  std::set<std::string_view> keys;
  for (const TextEntry& e : en) {
    EXPECT_TRUE(keys.insert(e.key).second) << "duplicate key " << e.key;
    ASSERT_TRUE(e.text.has_value()) << e.key;
    EXPECT_TRUE(sync::utf8::is_valid(*e.text)) << e.key;
  }
  EXPECT_EQ(en.front().key, "window.close");
  EXPECT_EQ(en.back().key, "roll.strip");
  const auto tables = TextCatalog::translated();
  ASSERT_EQ(tables.size(), 9u);
  for (std::size_t t = 0; t < tables.size(); ++t) {
    // English is language 0 and has no table here, so table t belongs to language t + 1.
    EXPECT_EQ(std::uint8_t(tables[t].language), t + 1) << "tables run from language 1 to 9 in order";
    // Must stop the test on a mismatch, because the loop below reads both tables with one index.
    ASSERT_EQ(tables[t].entry_count, en.size());
    for (std::size_t i = 0; i < en.size(); ++i) {
      EXPECT_EQ(tables[t].entries[i].key, en[i].key) << "table " << t + 1 << " row " << i;
      // An entry may lack its text as far as this test goes; the next test is the one that
      // requires it.
      if (tables[t].entries[i].text) {
        EXPECT_TRUE(sync::utf8::is_valid(*tables[t].entries[i].text));
      }
    }
  }
}

// The "{name}" placeholders of a text, in order.
std::vector<std::string_view> placeholders(std::string_view text) {
  // Collects views into the given text, braces included, so that text must outlive the result. The
  // search goes on one character after each opening brace, and an opening brace that is never
  // closed ends it.
  std::vector<std::string_view> out;
  for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
    const std::size_t close = text.find('}', open);
    if (close == std::string_view::npos) break;
    out.push_back(text.substr(open, close - open + 1));
  }
  return out;
}

TEST(TextCatalog, EveryTranslationIsWrittenWithTheEnglishPlaceholders) {
  const auto en = TextCatalog::english();
  // The keys whose translations are fixed for every language.
  const std::set<std::string_view> fixed = {"select.prompt", "select.empty", "search.clear"};
  for (const TranslatedTable& t : TextCatalog::translated()) {
    const int lang = int(t.language);
    for (std::size_t i = 0; i < t.entry_count; ++i) {
      const TextEntry& e = t.entries[i];
      ASSERT_TRUE(e.text.has_value()) << "language " << lang << " lacks " << e.key;
      EXPECT_FALSE(e.text->empty()) << lang << " " << e.key;
      // Rows are paired by index, which relies on the equal key order checked above. The
      // comparison also covers order, so a translation may not swap two placeholders even where
      // its grammar would prefer it.
      EXPECT_EQ(placeholders(*e.text), placeholders(*en[i].text)) << lang << " " << e.key << ": " << *e.text;
      if (fixed.contains(e.key)) { EXPECT_NE(*e.text, *en[i].text) << lang << " " << e.key; }
    }
  }
  // Tries the helper itself: the dash between the first two placeholders takes several bytes in
  // UTF-8 and must not disturb the search.
  EXPECT_EQ(placeholders("{start}–{end} of {total}"), (std::vector<std::string_view>{"{start}", "{end}", "{total}"}));
}

TEST(TextCatalog, LooksUpTheActiveLanguageThenEnglishThenTheKey) {
  struct Case {
    std::uint8_t language;
    std::string_view key, expected;
  };
  const Case cases[] = {
      {5, "select.empty", "Keine passenden Optionen"},
      {1, "select.prompt", "请选择…"},
      {9, "search.clear", "Очистить поиск"},
      {0, "select.prompt", "Select…"},
      {10, "select.empty", "No matching options"},
      {42, "select.empty", "No matching options"},
      {5, "window.close", "Schließen"},
      {3, "command.count.other", "{count} 件のコマンド"},
      {5, "no.such.key", "no.such.key"},
      {0, "", ""},
      {0, "page.summary", "{start}–{end} of {total}"},  // placeholders stay as written
  };
  // Languages 10 and 42 have no table and fall back to English. A key that no table knows comes
  // back as it was given, so a missing text shows up on screen as its key.
  for (const Case& c : cases)
    EXPECT_EQ(TextCatalog(KitLanguage(c.language)).text(c.key), c.expected) << int(c.language) << " " << c.key;
}

TEST(TextCatalog, ActiveLanguageComesFromTheContextMemory) {
  Context ctx;
  EXPECT_EQ(active_kit_language(ctx), kNoKitLanguage);
  EXPECT_EQ(TextCatalog::for_context(ctx).text("select.prompt"), "Select…");
  // Switching the language takes no more than storing a value under this key; for_context looks it
  // up when it is called, so the same context now gives German.
  ctx.memory().insert_temp(Id::make(kActiveLanguageKey), KitLanguage::German);
  EXPECT_EQ(active_kit_language(ctx), KitLanguage::German);
  EXPECT_EQ(TextCatalog::for_context(ctx).text("select.prompt"), "Auswählen…");
}

TEST(NumericFormat, FixedDecimalsTiesToEvenSignAndUnit) {
  struct Case {
    double value;
    unsigned decimals;
    std::string_view unit;
    // Asks for a plus sign on positive values. The sign follows the value before rounding: 0.0005
    // gets none, while 0.0006 prints as +0.00, and a small negative or a negative zero keeps its
    // minus.
    bool sign;
    std::string_view expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // A value exactly halfway goes to the even digit, so 0.25 gives 0.2, 2.5 gives 2 and 3.5 gives
  // 4. Values such as 1.005 are stored slightly below the half and go down without being a tie.
  const Case cases[] = {
      {0.25, 1, "", false, "0.2"},
      {0.35, 1, "", false, "0.3"},  // 0.35 is stored just below the tie
      {2.5, 0, "", false, "2"},
      {3.5, 0, "", false, "4"},
      {1.005, 2, "dB", false, "1.00 dB"},
      {0.0004, 2, "", true, "0.00"},
      {0.0005, 2, "", true, "0.00"},
      {0.0006, 2, "", true, "+0.00"},
      {12.345, 1, "ms", true, "+12.3 ms"},
      {-0.001, 2, "", true, "-0.00"},
      {-0.0, 2, "", true, "-0.00"},
      {0.0, 0, "", true, "0"},
      {-3.0, 0, "dB", true, "-3 dB"},
      {inf, 1, "", true, "+inf"},
      {inf, 1, "dB", false, "inf dB"},
      {-inf, 1, "", true, "-inf"},
      {std::nan(""), 2, "", true, "NaN"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(numeric::format_value(c.value, c.decimals, c.unit, c.sign), c.expected) << c.value << " " << c.decimals;
}

TEST(NumericFormat, AFormatterReplacesTheWholeText) {
  auto f = [](double v) { return "<" + std::to_string(int(v)) + ">"; };
  // The formatter gets the raw 3.7 and cuts it to 3. Decimals, unit and sign are all passed here
  // and none of them may show in the result.
  EXPECT_EQ(numeric::format_value(3.7, 2, "dB", true, f), "<3>");
}

struct Fitting : ::testing::Test {
  Context ctx;
  FontId font{13, FontFamily::proportional()};
  // Built from ctx, so it must stay declared after it. The clip is unbounded, which leaves the
  // width passed to elide_text as the only limit.
  Painter painter{ctx, LayerId::background(), Rect::everything()};
  // Measures with the same font the tests cut with, so the widths can be compared with those of
  // the shortened texts.
  float width(std::string s) { return ctx.layout(std::move(s), font, Color32::white())->size.x; }
};

TEST_F(Fitting, TextThatFitsComesBackWhole) {
  const float w = width("Velocity");
  // Up to half a point too wide still counts as fitting, which keeps rounding in the measured
  // width from cutting a label; at 0.6 the text is shortened.
  for (float max : {w, w - 0.5f, w + 10.0f}) {
    const ElidedText e = elide_text(painter, "Velocity", font, max);
    EXPECT_FALSE(e.shortened) << max;
    EXPECT_EQ(e.galley->text, "Velocity");
  }
  const ElidedText cut = elide_text(painter, "Velocity", font, w - 0.6f);
  EXPECT_TRUE(cut.shortened);
}

TEST_F(Fitting, NarrowerThanTheEllipsisGivesTheEllipsisAlone) {
  // The ellipsis is the least that is shown, even where it does not fit itself; a negative width
  // gives the same.
  const float ell = width("…");
  for (std::string_view text : {"Master output level", "WWW"}) {
    const ElidedText e = elide_text(painter, text, font, ell - 0.1f);
    EXPECT_TRUE(e.shortened);
    EXPECT_EQ(e.galley->text, "…");
  }
  EXPECT_EQ(elide_text(painter, "", font, -5.0f).galley->text, "…");
}

TEST_F(Fitting, LongLabelsAreCutOnCharacterBoundariesAndFit) {
  // Two-, three- and four-byte characters, and a stray continuation byte.
  const std::string text = "Grüße 音色 🎹 Flügel \x80 end";
  const float whole = width(text);
  // Goes from room for the ellipsis alone up to the whole text in steps of 3, so the cut falls at
  // many places, also next to the longer characters.
  for (float max = width("…"); max < whole; max += 3.0f) {
    const ElidedText e = elide_text(painter, text, font, max);
    ASSERT_TRUE(e.shortened) << max;
    const std::string& got = e.galley->text;
    ASSERT_TRUE(got.ends_with("…")) << got;
    // The ellipsis is three bytes long in UTF-8.
    const std::string prefix = got.substr(0, got.size() - 3);
    EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << got;
    // The prefix ends on a character boundary of the original text.
    if (prefix.size() < text.size()) {
      // Bytes of the form 10xxxxxx continue a character, so the byte after the cut must not be
      // one. The stray 0x80 is the exception: it has that form but counts as a character of its
      // own.
      const unsigned char next = static_cast<unsigned char>(text[prefix.size()]);
      EXPECT_TRUE((next & 0xC0) != 0x80 || prefix.size() == text.find('\x80')) << got;
    }
    EXPECT_LE(e.galley->size.x, max + 0.5f) << got;
    // The longest such prefix: one more character would not fit.
    const auto d = sync::utf8::decode(text, prefix.size());
    // Adds the next whole character, or a single byte where the text does not decode, and expects
    // the result to be too wide. This catches a cut that fits but gives away room.
    const std::string longer = text.substr(0, prefix.size() + (d ? d->length : 1)) + "…";
    EXPECT_GT(width(longer), max + 0.5f) << got;
  }
}

// A text far longer than its room costs what its visible part costs: the
// same cut as for its first hundred characters, and no layout of the rest.
TEST_F(Fitting, ATextOfAnyLengthCostsOnlyItsVisiblePart) {
  struct Case {
    std::string unit;  // repeated to a mebibyte
    float max;
  };
  const Case cases[] = {{"hw:CARD=PCH,DEV=0 ", 200.0f}, {"音色", 120.0f}, {"W", 1.0f}, {"\n", 80.0f},
                        {"\x80", 60.0f}};
  for (const Case& c : cases) {
    std::string huge;
    while (huge.size() < (1u << 20)) huge += c.unit;
    // A hundred units are enough to overrun the room in each case, so this shorter text must be
    // cut at the same place as the huge one.
    std::string start;
    while (start.size() < 100 * c.unit.size()) start += c.unit;
    SCOPED_TRACE(::testing::PrintToString(c.unit));
    const ElidedText shown = elide_text(painter, start, font, c.max);
    // Read after the short text was handled, so that the difference counts the bytes laid out for
    // the huge text alone.
    const std::uint64_t before = ctx.bytes_laid_out();
    const ElidedText e = elide_text(painter, huge, font, c.max);
    const std::uint64_t cost = ctx.bytes_laid_out() - before;
    const std::string got = e.galley->text.substr(0, 200);
    EXPECT_TRUE(e.shortened);
    // Compared inside EXPECT_TRUE, so that a failure prints at most the 200 bytes in got and not a
    // text that may be a mebibyte long.
    EXPECT_TRUE(e.galley->text == shown.galley->text) << got;
    // A layout per halving of the visible characters, each no longer than
    // what can show.
    EXPECT_LE(cost, 64 * (e.galley->text.size() + 16)) << got;
  }
}

TEST(ShortcutLabel, ArrowsShowAsArrowsOtherKeysKeepTheToolkitText) {
  Context ctx;
  struct Case {
    KeyboardShortcut s;
    std::string_view expected;
  };
  const Case cases[] = {
      {{.ctrl = true, .key = Key::ArrowUp}, "Ctrl+↑"},
      {{.key = Key::ArrowDown}, "↓"},
      {{.alt = true, .shift = true, .key = Key::ArrowLeft}, "Alt+Shift+←"},
      {{.command = true, .key = Key::ArrowRight}, "Ctrl+→"},
      {{.ctrl = true, .key = Key::S}, "Ctrl+S"},
      {{.shift = true, .key = Key::Space}, "Shift+Space"},
      {{.key = Key::F5}, "F5"},
      {{.ctrl = true, .key = Key::Minus}, "Ctrl+Minus"},
  };
  // Only the four arrow keys are replaced by symbols; Minus stays a word, and the command modifier
  // reads as Ctrl here.
  for (const Case& c : cases) EXPECT_EQ(format_shortcut_label(ctx, c.s), c.expected) << c.expected;
  EXPECT_EQ(shortcut_text({.ctrl = true, .key = Key::ArrowUp}), "Ctrl+⏶") << "the toolkit's own symbol differs";
}

}  // namespace
}  // namespace corvina::kit
