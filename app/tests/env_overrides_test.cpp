/*
 * Checks how environment text becomes settings. Parsers turn text into optional values, where an
 * empty optional means no override. apply_env_overrides then combines those values with the stored
 * settings into an effective copy for use and a persisted copy that keeps what was stored. The
 * later tests follow the separate path that picks an interface language from an explicit choice,
 * an operating system answer or the locale variables. Tests that change the process environment do
 * so through a ScopedEnv object.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "settings_test_support.hpp"
#include "startup/env_overrides.hpp"

namespace corvina::startup {
namespace {

using testing_support::ScopedEnv;

// Case and surrounding blanks are ignored, but the rest must be exactly one known word: "dark
// mode" gives no override instead of matching its first word.
TEST(EnvOverrideParse, Theme) {
  struct Case {
    const char* text;
    std::optional<ThemeChoice> theme;
  };
  const Case cases[] = {{" Dark\t", ThemeChoice::Dark}, {"LIGHT", ThemeChoice::Light},
                        {"system", ThemeChoice::System}, {"night", std::nullopt},
                        {"", std::nullopt},              {"dark mode", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_theme_override(c.text), c.theme) << c.text;
}

// Underscore and hyphen are interchangeable and case is ignored, yet only listed forms count.
// "de-DE" is accepted while "de_AT" gives nothing, which is stricter than locale_from_system_text
// below, where "de_AT" means German.
TEST(EnvOverrideParse, Locale) {
  using L = LocaleChoice;
  struct Case {
    const char* text;
    std::optional<L> locale;
  };
  const Case cases[] = {
      {"zh_TW", L::TraditionalChinese},   {"ZH-Hans", L::SimplifiedChinese}, {"pt_BR", L::Portuguese},
      {"simplified-chinese", std::nullopt}, {"system", L::System},           {" en_GB ", L::English},
      {"Chinese", L::SimplifiedChinese},  {"zh-hant", L::TraditionalChinese}, {"zh_MO", L::TraditionalChinese},
      {"jp", L::Japanese},                {"KR", L::Korean},                 {"de-DE", L::German},
      {"fr", L::French},                  {"es_ES", L::Spanish},             {"ru", L::Russian},
      {"de_AT", std::nullopt},            {"klingon", std::nullopt},         {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_locale_override(c.text), c.locale) << c.text;
}

// Parsing and snapping are separate steps: the parser only decides whether the text is a number,
// and applying the overrides moves that number to a supported scale.
TEST(EnvOverrideParse, ScaleAndItsEffectiveSnap) {
  struct Case {
    const char* text;
    std::optional<float> effective;  // after the overrides are applied
  };
  // 1.1 lies 0.1 from 1.0 and 0.15 from 1.25, so it snaps down, while 1.2 snaps up to 1.25 and 2
  // is held at 1.5. "nan" and the two overflowing numbers still count as overrides and end at 1.0,
  // not at the stored scale. 1e-60 is too small for a float and ends at 0.8. Trailing text, as in
  // "1.2x", voids the whole value.
  const Case cases[] = {{"1.1", 1.0f}, {"1.2", 1.25f}, {"2", 1.5f},          {" +0.8 ", 0.8f},
                        {"abc", std::nullopt}, {"1.2x", std::nullopt}, {"", std::nullopt},
                        {"nan", 1.0f}, {"1e400", 1.0f}, {"-1e400", 1.0f}, {"1e-60", 0.8f}};
  for (const auto& c : cases) {
    EnvOverrides overrides;
    overrides.ui_scale = parse_scale_override(c.text);
    EXPECT_EQ(overrides.ui_scale.has_value(), c.effective.has_value()) << c.text;
    AppSettings stored;
    // A stored scale other than 1.0 keeps two outcomes apart: an ignored override leaves 1.25,
    // while a non-finite one gives 1.0.
    stored.ui_scale = 1.25f;
    OverriddenSettings copies = apply_env_overrides(stored, overrides);
    EXPECT_EQ(copies.effective.ui_scale, c.effective.value_or(1.25f)) << c.text;
    EXPECT_EQ(copies.persisted.ui_scale, 1.25f) << c.text;
  }
}

TEST(EnvOverrides, ReadFromTheEnvironmentAndAppliedToTheEffectiveCopyOnly) {
  ScopedEnv env;
  env.set("CORVINA_THEME", "  Dark ");
  env.set("CORVINA_LOCALE", "zh_TW");
  env.set("CORVINA_UI_SCALE", "1.2");
  EnvOverrides overrides = read_env_overrides();
  EXPECT_EQ(overrides.theme, std::optional<ThemeChoice>(ThemeChoice::Dark));
  EXPECT_EQ(overrides.locale, std::optional<LocaleChoice>(LocaleChoice::TraditionalChinese));
  ASSERT_TRUE(overrides.ui_scale.has_value());
  // Reading keeps the number as typed; it becomes 1.25 only in the effective copy below.
  EXPECT_EQ(*overrides.ui_scale, 1.2f);

  AppSettings stored;
  stored.theme = ThemeChoice::Light;
  stored.locale = LocaleChoice::German;
  stored.ui_scale = 0.8f;
  // No variable overrides this field, so its padding shows that the effective copy is also tidied
  // where nothing was overridden, while the persisted copy keeps the spaces.
  stored.preferred_midi_port = std::string(" port ");
  OverriddenSettings copies = apply_env_overrides(stored, overrides);
  EXPECT_EQ(copies.effective.theme, ThemeChoice::Dark);
  EXPECT_EQ(copies.effective.locale, LocaleChoice::TraditionalChinese);
  EXPECT_EQ(copies.effective.ui_scale, 1.25f);
  EXPECT_EQ(copies.effective.preferred_midi_port, std::optional<std::string>("port"));
  EXPECT_EQ(copies.persisted, stored);

  // An unknown word, an unset variable and a byte that is not valid UTF-8 all end the same way, as
  // no override.
  env.set("CORVINA_THEME", "night");
  env.unset("CORVINA_LOCALE");
  env.set("CORVINA_UI_SCALE", "\xFF");
  EnvOverrides none = read_env_overrides();
  EXPECT_EQ(none.theme, std::nullopt);
  EXPECT_EQ(none.locale, std::nullopt);
  EXPECT_EQ(none.ui_scale, std::nullopt);
}

TEST(EnvTrimmed, UnsetBlankAndNonUtf8GiveNothing) {
  ScopedEnv env;
  // The three escaped bytes are the UTF-8 form of the ideographic space U+3000, so trimming has to
  // cover Unicode blanks as well as ASCII ones.
  env.set("CORVINA_TEST_VALUE", " \xE3\x80\x80 hw:0 \t");
  EXPECT_EQ(read_env_trimmed("CORVINA_TEST_VALUE"), std::optional<std::string>("hw:0"));
  env.set("CORVINA_TEST_VALUE", "  ");
  EXPECT_EQ(read_env_trimmed("CORVINA_TEST_VALUE"), std::nullopt);
  // 0xC3 opens a two-byte sequence that the string never completes. The whole value is dropped,
  // not just the broken byte.
  env.set("CORVINA_TEST_VALUE", "bad\xC3");
  EXPECT_EQ(read_env_trimmed("CORVINA_TEST_VALUE"), std::nullopt);
  env.unset("CORVINA_TEST_VALUE");
  EXPECT_EQ(read_env_trimmed("CORVINA_TEST_VALUE"), std::nullopt);
}

// Unlike the override parser, this mapping has no empty result: a language it does not know, "C"
// and empty text all become English.
TEST(SystemLocale, TextsMapToLanguages) {
  using L = LocaleChoice;
  struct Case {
    const char* text;
    L locale;
  };
  // For Chinese, a script tag outranks the region: "zh_Hant_CN" is Traditional and "zh_Hans_TW" is
  // Simplified. The region decides only when no script is given. The language part must match as a
  // whole, so "deu_DE" is not taken for "de". Encoding and modifier suffixes do not affect the
  // result.
  const Case cases[] = {
      {"zh_TW.UTF-8", L::TraditionalChinese}, {"zh_CN.UTF-8", L::SimplifiedChinese},
      {"zh_Hant_CN", L::TraditionalChinese},  {"zh_Hans_TW", L::SimplifiedChinese},
      {"zh_HK", L::TraditionalChinese},       {"zh", L::SimplifiedChinese},
      {"sr_RS@latin", L::English},            {"C", L::English},
      {"de_AT", L::German},                   {"ja_JP.eucJP", L::Japanese},
      {"ko_KR", L::Korean},                   {"fr_CA", L::French},
      {"es_MX", L::Spanish},                  {"pt_BR", L::Portuguese},
      {"ru_UA.KOI8-U", L::Russian},           {"deu_DE", L::English},
      {"", L::English},                       {" de_CH.UTF-8@euro ", L::German},
  };
  for (const auto& c : cases) EXPECT_EQ(locale_from_system_text(c.text), c.locale) << c.text;
}

// LC_ALL comes before LC_MESSAGES, which comes before LANG. A blank value counts as unset, so "
// " in LC_ALL lets "fr_FR.UTF-8" decide.
TEST(SystemLocale, DetectionOrderOfTheVariables) {
  using L = LocaleChoice;
  struct Case {
    std::optional<std::string> lc_all, lc_messages, lang;
    L expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "zh_TW.UTF-8", L::TraditionalChinese},
      {std::nullopt, std::nullopt, "de_AT", L::German},
      {"   ", "fr_FR.UTF-8", "de_DE", L::French},
      {"ru_RU", "fr_FR", "de_DE", L::Russian},
      {"", "", "ja_JP", L::Japanese},
      {std::nullopt, std::nullopt, "", L::English},
      {std::nullopt, std::nullopt, std::nullopt, L::English},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    auto put = [&](const char* name, const std::optional<std::string>& value) {
      if (value) {
        env.set(name, *value);
      } else {
        // Without this, a locale variable inherited from the shell that runs the tests could
        // decide the result.
        env.unset(name);
      }
    };
    put("LC_ALL", c.lc_all);
    put("LC_MESSAGES", c.lc_messages);
    put("LANG", c.lang);
    EXPECT_EQ(detect_system_locale(L::System), c.expected) << c.lang.value_or("<unset>");
  }
}

// An explicit choice beats everything, then comes the text passed in from the operating system,
// then the variables. With no such text, LC_ALL decides and gives German.
TEST(SystemLocale, ChosenLocaleAndOsQueryWin) {
  ScopedEnv env;
  env.set("LC_ALL", "de_DE");
  EXPECT_EQ(detect_system_locale(LocaleChoice::Korean), LocaleChoice::Korean);
  EXPECT_EQ(detect_system_locale(LocaleChoice::System, std::string("pt_PT")), LocaleChoice::Portuguese);
  EXPECT_EQ(detect_system_locale(LocaleChoice::System, std::nullopt), LocaleChoice::German);
  // The detected language is used only when the setting is System; otherwise the setting itself is
  // returned.
  EXPECT_EQ(interface_language(LocaleChoice::System, LocaleChoice::German), LocaleChoice::German);
  EXPECT_EQ(interface_language(LocaleChoice::French, LocaleChoice::German), LocaleChoice::French);
}

}  // namespace
}  // namespace corvina::startup
