// The application's text records: structure over all ten languages, the
// English record in its order, the language table and the locale override
// that picks a record.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "settings_test_support.hpp"
#include "startup/env_overrides.hpp"
#include "sync/utf8.hpp"
#include "ui/texts.hpp"

using corvina::startup::AppSettings;
using corvina::startup::LocaleChoice;
using corvina::ui::all_ui_texts;
using corvina::ui::ui_texts_for;
using corvina::ui::UiTexts;

namespace {

// Reads the interface texts as flat lists of fields, so that one loop can hold each record to the
// same rules: filled, valid UTF-8, and different from English unless listed. Two numberings meet
// in these tests. The constants here count records from 0 with English first, as all_ui_texts()
// orders them, while ui_texts_for() takes a locale index in which 0 means the system's choice and
// English is 1. Fields are matched between records by position, which holds because each record
// has the same number of fields. The last tests go from a setting, the environment or a patch
// number to the text shown.
constexpr std::size_t kEnglish = 0, kSimplifiedChinese = 1, kTraditionalChinese = 2, kJapanese = 3,
                      kKorean = 4, kGerman = 5, kFrench = 6, kSpanish = 7, kPortuguese = 8, kRussian = 9;
// Indexed by the constants above, for failure messages. The loops run up to all_ui_texts().size(),
// so a new language needs its name here as well, at the same place.
constexpr const char* kLanguageNames[] = {"English", "Simplified Chinese", "Traditional Chinese",
                                          "Japanese", "Korean", "German", "French", "Spanish",
                                          "Portuguese", "Russian"};

// Takes a record number, which must be below all_ui_texts().size(). The table holds pointers, so
// the reference is to the shared record itself and its address can be compared, as the locale
// tests do.
const UiTexts& record(std::size_t language) { return *all_ui_texts()[language]; }

// A field's position in the record, for messages and for comparing records.
std::size_t position_of(const UiTexts& t, const std::string_view& field) {
  // Works by pointer subtraction, so the field must be a member of this very record: a copied
  // string_view, or a field of another record, would give a meaningless number. Callers pass
  // en.*m, which names the member in place.
  return static_cast<std::size_t>(&field - t.fields().data());
}

// Counts occurrences that do not overlap: "a · b · c" holds " · " twice. The part must not be
// empty, because the search moves on by its length and would otherwise stay at the same place for
// ever.
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

using Field = std::string_view (*)(const UiTexts&);

}  // namespace

TEST(UiTexts, EveryFieldIsFilledValidUtf8AndFreeOfPlaceholders) {
  // Stops here on any other count, because kLanguageNames has ten entries and the loop indexes it
  // for each record.
  ASSERT_EQ(all_ui_texts().size(), 10u);
  for (std::size_t lang = 0; lang < all_ui_texts().size(); ++lang) {
    auto fields = record(lang).fields();
    // Equal counts are what let the other tests compare two records position by position.
    ASSERT_EQ(fields.size(), corvina::ui::kUiTextFieldCount);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      SCOPED_TRACE(std::string(kLanguageNames[lang]) + " field " + std::to_string(i));
      EXPECT_FALSE(fields[i].empty());
      EXPECT_TRUE(corvina::sync::utf8::is_valid(fields[i]));
      EXPECT_EQ(corvina::sync::utf8::trim(fields[i]), fields[i]) << "stray white space";
      EXPECT_EQ(fields[i].find("{}"), std::string_view::npos);
      // A string_view can carry a zero byte in its middle, where a reader of C strings would stop.
      // The char overload matters: a "\0" literal would convert to an empty string, which find()
      // reports at position 0 in any text.
      EXPECT_EQ(fields[i].find('\0'), std::string_view::npos);
    }
  }
}

// Every translated record differs from English in every field except the few
// that are the same word in that language, or are kept in Latin letters as
// the language's own texts show (ON/OFF, Space, VOL/VEL in Japanese and
// Korean). The list must stay exact: an entry that is no longer identical is
// reported too, so it cannot hide a later untranslated copy.
TEST(UiTexts, NoEnglishLeftWhereATranslationIsExpected) {
  const UiTexts& en = record(kEnglish);
  using Member = std::string_view UiTexts::*;
  // These two are excused in every language here, and the next test requires them to equal the
  // English text.
  const std::vector<Member> everywhere = {&UiTexts::sample_set_credit, &UiTexts::website_link};
  struct Allowed {
    std::size_t language;
    std::vector<Member> same;
  } allowed[] = {
      {kJapanese,
       {&UiTexts::state_on, &UiTexts::state_off, &UiTexts::space_key, &UiTexts::vol_abbrev, &UiTexts::vel_abbrev}},
      {kKorean,
       {&UiTexts::state_on, &UiTexts::state_off, &UiTexts::space_key, &UiTexts::vol_abbrev, &UiTexts::vel_abbrev}},
      {kGerman,
       {&UiTexts::engine_label, &UiTexts::stream_label, &UiTexts::theme_system, &UiTexts::apps_category_audio}},
      {kFrench, {&UiTexts::octave, &UiTexts::notes_short, &UiTexts::volume_short, &UiTexts::vol_abbrev,
                 &UiTexts::apps_category_audio}},
      {kSpanish, {&UiTexts::state_on, &UiTexts::state_off, &UiTexts::vol_abbrev, &UiTexts::vel_abbrev,
                  &UiTexts::apps_category_audio}},
      {kPortuguese, {&UiTexts::state_on, &UiTexts::state_off, &UiTexts::vol_abbrev, &UiTexts::vel_abbrev,
                     &UiTexts::sustain, &UiTexts::volume_short}},
  };
  // Starts at 1, since record 0 is English and would match itself in every field.
  for (std::size_t lang = 1; lang < all_ui_texts().size(); ++lang) {
    SCOPED_TRACE(kLanguageNames[lang]);
    const UiTexts& t = record(lang);
    // Holds positions rather than members, because the final loop walks the fields by index. It is
    // rebuilt for each language, so a word allowed in German is not excused in French.
    std::set<std::size_t> may_match;
    for (Member m : everywhere) may_match.insert(position_of(en, en.*m));
    for (const auto& a : allowed) {
      // A language without an entry, such as Russian or either Chinese, is left with the two
      // shared fields only.
      if (a.language != lang) continue;
      for (Member m : a.same) {
        may_match.insert(position_of(en, en.*m));
        EXPECT_EQ(t.*m, en.*m) << "listed as the English word but translated: field " << position_of(en, en.*m);
      }
    }
    auto fields = t.fields();
    auto english = en.fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (may_match.count(i)) continue;
      EXPECT_NE(fields[i], english[i]) << "field " << i << " left in English";
    }
  }
}

TEST(UiTexts, UntranslatedWordsAndSharedTextsStayInEveryLanguage) {
  const UiTexts& en = record(kEnglish);
  struct Case {
    const char* field;
    // A function rather than a pointer to member, because patches[2].description lies inside an
    // array element that a member pointer of UiTexts cannot name. The lambdas capture nothing, so
    // they convert to this plain function type.
    Field get;
    // Each piece must occur somewhere in the text, with anything around it. The match is by bytes:
    // "Z–M" with a plain hyphen in place of the dash would not be found.
    std::vector<std::string_view> keep;
  } cases[] = {
      {"engine_piano", [](const UiTexts& t) { return t.engine_piano; }, {"velmora"}},
      {"engine_fm_electric_piano", [](const UiTexts& t) { return t.engine_fm_electric_piano; }, {"velmora", "FM"}},
      {"engine_additive", [](const UiTexts& t) { return t.engine_additive; }, {"velmora"}},
      {"patches[2].description", [](const UiTexts& t) { return t.patches[2].description; }, {"velmora", "FM"}},
      {"keybed_accessible_label", [](const UiTexts& t) { return t.keybed_accessible_label; }, {"Corvina", "88"}},
      {"midi_reconnect_hint", [](const UiTexts& t) { return t.midi_reconnect_hint; }, {"Corvina"}},
      {"keyboard_play_hint", [](const UiTexts& t) { return t.keyboard_play_hint; }, {"Z–M · Q–P"}},
      {"key_hints_hint", [](const UiTexts& t) { return t.key_hints_hint; }, {"Z–M", "Q–P"}},
      {"note_labels_hint", [](const UiTexts& t) { return t.note_labels_hint; }, {"A0", "C1–C8"}},
      {"keys_tile_detail", [](const UiTexts& t) { return t.keys_tile_detail; }, {"A0 — C8"}},
      {"keys_tile_title", [](const UiTexts& t) { return t.keys_tile_title; }, {"88"}},
      {"engines_tile_title", [](const UiTexts& t) { return t.engines_tile_title; }, {"4"}},
      {"cjk_font_unavailable",
       [](const UiTexts& t) { return t.cjk_font_unavailable; },
       {"CJK", "Noto Sans CJK", "Microsoft YaHei", "PingFang"}},
      {"open_notice", [](const UiTexts& t) { return t.open_notice; }, {"NOTICE"}},
      {"notice_open_failed", [](const UiTexts& t) { return t.notice_open_failed; }, {"NOTICE"}},
      {"midi_input", [](const UiTexts& t) { return t.midi_input; }, {"MIDI"}},
      {"midi_interrupted", [](const UiTexts& t) { return t.midi_interrupted; }, {"MIDI"}},
      {"input_tile_title", [](const UiTexts& t) { return t.input_tile_title; }, {"MIDI"}},
  };
  // Starts at 0, so the English texts are held to the same list of words.
  for (std::size_t lang = 0; lang < all_ui_texts().size(); ++lang) {
    const UiTexts& t = record(lang);
    SCOPED_TRACE(kLanguageNames[lang]);
    for (const auto& c : cases) {
      for (std::string_view word : c.keep) {
        EXPECT_NE(c.get(t).find(word), std::string_view::npos) << c.field << " lacks " << word << ": " << c.get(t);
      }
    }
    EXPECT_EQ(t.sample_set_credit, en.sample_set_credit);
    EXPECT_EQ(t.website_link, en.website_link);
    // Texts that name another control quote it as that control reads.
    EXPECT_NE(t.sustain_hint.find(t.space_key), std::string_view::npos) << t.sustain_hint;
    EXPECT_NE(t.retry_paused.find(t.retry_audio), std::string_view::npos) << t.retry_paused;
  }
}

// The screens join texts with " · " themselves, so a translation carries
// exactly the separators and ellipses its English text has, no more.
TEST(UiTexts, SeparatorsAndEllipsesMatchEnglish) {
  auto english = record(kEnglish).fields();
  for (std::size_t lang = 1; lang < all_ui_texts().size(); ++lang) {
    auto fields = record(lang).fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      SCOPED_TRACE(std::string(kLanguageNames[lang]) + " field " + std::to_string(i));
      // The count includes the spaces around the dot. "Z–M · Q–P play notes" has one such
      // separator, so every translation of that field must have exactly one too.
      EXPECT_EQ(count_of(fields[i], " · "), count_of(english[i], " · ")) << fields[i];
      // Counts the single ellipsis character, so three full stops count as none and a doubled "……"
      // as two.
      EXPECT_EQ(count_of(fields[i], "…"), count_of(english[i], "…")) << fields[i];
    }
  }
}

TEST(UiTexts, EnglishFieldsSitAtTheirPositions) {
  // This 1 is a locale index, which means English. As a record number it would be Simplified
  // Chinese.
  auto f = ui_texts_for(1).fields();
  struct Case {
    std::size_t pos;
    std::string_view text;
  } cases[] = {
      {0, "A piano, whenever inspiration arrives."},
      {28, "CJK font support is unavailable. Install Noto Sans CJK, Microsoft YaHei, or PingFang."},
      {58, "Panic"},
      {68, "Z–M · Q–P play notes"},
      {85, "velmora piano"},
      {92, "Corvina 88-key performance keyboard"},
      {97, "sustained"},
      {106, "FREE"},
      {109, "4 Sound Engines"},
      {116, "Complete app · No activation"},
      {121, "Choose a studio atmosphere or mirror your operating system."},
      {135, "Attention"},
      {136, "Studio Grand"},
      {139, "Balanced"},
      {146, "Velocity-responsive tine body from the velmora FM engine."},
      {151, "Luminous"},
  };
  // A field added, removed or moved shifts the ones after it, so the sampled positions beyond that
  // place then hold other texts and fail.
  for (const auto& c : cases) EXPECT_EQ(f[c.pos], c.text) << c.pos;
}

// Each locale index reaches its own language; both "system" and an index past
// the table read English.
TEST(UiTexts, LocaleIndexPicksItsLanguage) {
  struct Case {
    // What ui_texts_for() takes; the next member is the record number expected for it. From 1 to
    // 10 the index is the record number plus one, so 4 leads to record 3, Japanese.
    std::size_t index;
    std::size_t language;
    std::string_view tagline;
  } cases[] = {
      {0, kEnglish, "A piano, whenever inspiration arrives."},
      {1, kEnglish, "A piano, whenever inspiration arrives."},
      {2, kSimplifiedChinese, "灵感一来，随时就能弹。"},
      {3, kTraditionalChinese, "靈感一來，隨時就能彈。"},
      {4, kJapanese, "ひらめいた瞬間に、すぐ弾けるピアノ。"},
      {5, kKorean, "영감이 떠오르는 순간, 바로 연주하는 피아노."},
      {6, kGerman, "Ein Klavier, sobald die Inspiration kommt."},
      {7, kFrench, "Un piano, dès que l’inspiration arrive."},
      {8, kSpanish, "Un piano, en cuanto llega la inspiración."},
      {9, kPortuguese, "Um piano, sempre que a inspiração chegar."},
      {10, kRussian, "Фортепиано, как только приходит вдохновение."},
      {11, kEnglish, "A piano, whenever inspiration arrives."},
      {255, kEnglish, "A piano, whenever inspiration arrives."},
  };
  for (const auto& c : cases) {
    // Compares addresses, so the lookup has to return the record in the table and not an equal
    // copy.
    EXPECT_EQ(&ui_texts_for(c.index), &record(c.language)) << c.index;
    // The address alone would still match if two records had changed places in the table; the
    // tagline shows that the content is in the right language.
    EXPECT_EQ(ui_texts_for(c.index).tagline, c.tagline) << c.index;
  }
  std::set<const UiTexts*> distinct(all_ui_texts().begin(), all_ui_texts().end());
  // The set drops duplicates, so a record entered twice in the table would leave nine.
  EXPECT_EQ(distinct.size(), 10u);
}

TEST(UiTexts, ThemeAndLanguageSystemDifferWhereTheLanguagesDo) {
  // English and both Chinese records are left out, so equal texts for the two "system" choices are
  // not reported there.
  for (std::size_t lang : {kJapanese, kKorean, kGerman, kFrench, kSpanish, kPortuguese, kRussian}) {
    EXPECT_NE(record(lang).theme_system, record(lang).language_system) << kLanguageNames[lang];
  }
  EXPECT_EQ(record(kJapanese).about_title, "Corvina について");
  EXPECT_EQ(record(kGerman).space_key, "Leertaste");
  EXPECT_EQ(record(kRussian).patches[0].name, "Студийный рояль");
}

// CORVINA_LOCALE resolves through the same steps the application takes at
// start-up; it wins over the system's language, and "system" falls back to it.
TEST(UiTexts, LocaleOverrideFromTheEnvironmentShowsThatLanguage) {
  namespace st = corvina::startup;
  // Reads the environment anew on each call, so a test sets its variables first and then calls
  // this. The override is laid over default settings, the system's language is found separately,
  // and interface_language() decides between the two.
  auto shown = [] {
    st::OverriddenSettings s = st::apply_env_overrides(AppSettings{}, st::read_env_overrides());
    st::LocaleChoice system_language = st::detect_system_locale(LocaleChoice::System);
    return &ui_texts_for(static_cast<std::size_t>(st::interface_language(s.effective.locale, system_language)));
  };
  st::testing_support::ScopedEnv env;
  // With a Russian system, an override that was ignored would show Russian, which none of the
  // first nine codes expects.
  env.set("LC_ALL", "ru_RU.UTF-8");
  // In the order of the record numbers, since the loop uses one index for both. The spellings vary
  // on purpose: bare codes, codes with a region, upper case and a language's English name.
  const char* codes[] = {"en", "zh", "zh_TW", "ja", "ko", "de", "FR", "es", "pt_BR", "russian"};
  for (std::size_t lang = 0; lang < all_ui_texts().size(); ++lang) {
    if (lang == kRussian) env.set("LC_ALL", "de_DE.UTF-8");  // so Russian cannot come from the system
    env.set("CORVINA_LOCALE", codes[lang]);
    EXPECT_EQ(shown(), &record(lang)) << codes[lang];
  }
  // Each row gives the override, the system's language and the record expected. " Zh_TW " shows
  // that outer spaces and letter case do not matter, and Swedish, which has no record, ends in
  // English.
  struct Case {
    const char* override_value;
    const char* system;
    std::size_t language;
  } cases[] = {
      {"de_DE", "ja_JP.UTF-8", kGerman},
      {" Zh_TW ", "fr_FR.UTF-8", kTraditionalChinese},
      {"system", "ja_JP.UTF-8", kJapanese},
      {"system", "sv_SE.UTF-8", kEnglish},
      {"klingon", "ko_KR.UTF-8", kKorean},  // not a language: the system's stands
      {"simplified-chinese", "ko_KR.UTF-8", kKorean},  // the settings file's name is no override
  };
  for (const auto& c : cases) {
    // Both variables are set on every round, because the values of the round before are still in
    // place.
    env.set("CORVINA_LOCALE", c.override_value);
    env.set("LC_ALL", c.system);
    EXPECT_EQ(shown(), &record(c.language)) << c.override_value << " / " << c.system;
  }
}

// The two pianos share the piano engine; the electric piano and the glass
// piano have their own, in the record's language.
TEST(UiTexts, EngineLabelFollowsThePatch) {
  // A translated record shows that the label comes from the record passed in; with English, a
  // label fixed in English could go unnoticed.
  const UiTexts& de = record(kGerman);
  struct Case {
    std::size_t patch;
    std::string_view label;
  } cases[] = {{0, de.engine_piano}, {1, de.engine_piano}, {2, de.engine_fm_electric_piano}, {3, de.engine_additive}};
  for (const auto& c : cases) {
    // Compares the data pointers, not the characters, so the label must be a view of the record's
    // own field.
    EXPECT_EQ(corvina::ui::engine_label(de, c.patch).data(), c.label.data()) << c.patch;
  }
  // If two of these texts were equal, their literals could share one address and the pointer
  // checks above would not tell the engines apart.
  EXPECT_NE(de.engine_piano, de.engine_fm_electric_piano);
  EXPECT_NE(de.engine_fm_electric_piano, de.engine_additive);
}
