/*
 * Turns loose text from the environment into typed appearance settings and picks the interface
 * language. Raw values are read and checked as UTF-8, normalised to one spelling, then matched
 * against fixed tables or parsed as a number; text that does not match gives an empty optional,
 * which later leaves the stored setting alone. Two separate paths handle locales: the override
 * accepts exact aliases only, while system locale text is split into parts and ends in English
 * when nothing fits. The functions share no mutable state, so their results depend on their
 * arguments and the process environment.
 */
#include "startup/env_overrides.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <vector>

#include "sync/utf8.hpp"

namespace corvina::startup {

namespace {

// Unset and non-UTF-8 values count as unset.
std::optional<std::string> read_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  // The copy detaches the text from the environment's own storage, which a later setenv or putenv
  // may change. An empty value survives as an empty string, which is not the same as unset.
  std::string text(value);
  if (!sync::utf8::is_valid(text)) return std::nullopt;
  return text;
}

struct LocaleAlias {
  std::string_view text;
  LocaleChoice locale;
};

// Keys must be lower case and use dashes, because the lookup normalises the input that way before
// comparing; an entry such as "zh_CN" could never match. "system" is a real choice here, so it can
// override a stored concrete language.
constexpr LocaleAlias kLocaleAliases[] = {
    {"system", LocaleChoice::System},
    {"english", LocaleChoice::English},
    {"en", LocaleChoice::English},
    {"en-us", LocaleChoice::English},
    {"en-gb", LocaleChoice::English},
    {"chinese", LocaleChoice::SimplifiedChinese},
    {"zh", LocaleChoice::SimplifiedChinese},
    {"zh-cn", LocaleChoice::SimplifiedChinese},
    {"zh-hans", LocaleChoice::SimplifiedChinese},
    {"zh-tw", LocaleChoice::TraditionalChinese},
    {"zh-hk", LocaleChoice::TraditionalChinese},
    {"zh-mo", LocaleChoice::TraditionalChinese},
    {"zh-hant", LocaleChoice::TraditionalChinese},
    {"japanese", LocaleChoice::Japanese},
    {"ja", LocaleChoice::Japanese},
    {"jp", LocaleChoice::Japanese},
    {"ja-jp", LocaleChoice::Japanese},
    {"korean", LocaleChoice::Korean},
    {"ko", LocaleChoice::Korean},
    {"kr", LocaleChoice::Korean},
    {"ko-kr", LocaleChoice::Korean},
    {"german", LocaleChoice::German},
    {"de", LocaleChoice::German},
    {"de-de", LocaleChoice::German},
    {"french", LocaleChoice::French},
    {"fr", LocaleChoice::French},
    {"fr-fr", LocaleChoice::French},
    {"spanish", LocaleChoice::Spanish},
    {"es", LocaleChoice::Spanish},
    {"es-es", LocaleChoice::Spanish},
    {"portuguese", LocaleChoice::Portuguese},
    {"pt", LocaleChoice::Portuguese},
    {"pt-br", LocaleChoice::Portuguese},
    {"pt-pt", LocaleChoice::Portuguese},
    {"russian", LocaleChoice::Russian},
    {"ru", LocaleChoice::Russian},
    {"ru-ru", LocaleChoice::Russian},
};

// Lower-cases A to Z only.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 sequences lie outside this range and pass through unchanged, and
    // the result does not depend on the C locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string underscores_to_dashes(std::string text) {
  for (char& c : text) {
    if (c == '_') c = '-';
  }
  return text;
}

}  // namespace

std::optional<std::string> read_env_trimmed(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return sync::utf8::trimmed_text(value);
}

// The position of a name in kThemeNames is cast straight to ThemeChoice, so the table and the
// enumerators must keep the same order. Names in the table must be lower case to be found, since
// the key is.
std::optional<ThemeChoice> parse_theme_override(std::string_view value) {
  std::string key = ascii_lower(sync::utf8::trim(value));
  for (std::size_t i = 0; i < kThemeNames.size(); ++i) {
    if (kThemeNames[i] == key) return static_cast<ThemeChoice>(i);
  }
  return std::nullopt;
}

std::optional<LocaleChoice> parse_locale_override(std::string_view value) {
  // Trims, then swaps underscores, then lower-cases: " ZH_Hant " becomes "zh-hant". The whole key
  // has to equal an alias, so "zh_TW.UTF-8" gives none here although locale_from_system_text
  // understands it.
  std::string key = ascii_lower(underscores_to_dashes(std::string(sync::utf8::trim(value))));
  for (const auto& alias : kLocaleAliases) {
    if (alias.text == key) return alias.locale;
  }
  return std::nullopt;
}

std::optional<float> parse_scale_override(std::string_view value) {
  std::string_view text = sync::utf8::trim(value);
  // A decimal number, optionally signed; "inf" and "nan" spell themselves.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars takes no leading plus, so one was removed above; a second one, as in "++1", is
  // refused, and so is a lone "+".
  if (text.empty() || text.front() == '+') return std::nullopt;
  float parsed = 0.0f;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // Trailing text such as "1.5x" stops the parse early and is refused. This also catches text with
  // no number at all, where ptr stays at the start. A range error still moves ptr past the whole
  // number, so it gets through to the next test.
  if (ptr != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Out of range for a float: the parse still stands, as an infinity or zero.
    double wide = 0.0;
    // A range error does not say which end was passed, so the text is read again as a double:
    // "1e39" fits there and is above 1, giving infinity, while "1e-60" is below 1 and gives zero.
    auto wide_result = std::from_chars(text.data(), text.data() + text.size(), wide);
    bool huge;
    if (wide_result.ec == std::errc()) {
      huge = std::fabs(wide) > 1.0;
    } else {
      // Too extreme even for a double, so the sign of the exponent decides: "1e400" becomes
      // infinity and "1e-400" zero.
      std::size_t e = text.find_first_of("eE");
      huge = e == std::string_view::npos || e + 1 >= text.size() || text[e + 1] != '-';
    }
    bool negative = text.front() == '-';
    float magnitude = huge ? std::numeric_limits<float>::infinity() : 0.0f;
    parsed = negative ? -magnitude : magnitude;
    return parsed;
  }
  if (ec != std::errc()) return std::nullopt;
  return parsed;
}

EnvOverrides read_env_overrides() {
  EnvOverrides out;
  // A value that fails to parse leaves its field empty, exactly as if the variable were unset, and
  // has no effect on the other two.
  if (auto theme = read_env("CORVINA_THEME")) out.theme = parse_theme_override(*theme);
  if (auto locale = read_env("CORVINA_LOCALE")) out.locale = parse_locale_override(*locale);
  if (auto scale = read_env("CORVINA_UI_SCALE")) out.ui_scale = parse_scale_override(*scale);
  return out;
}

OverriddenSettings apply_env_overrides(const AppSettings& stored, const EnvOverrides& overrides) {
  AppSettings effective = stored;
  if (overrides.theme) effective.theme = *overrides.theme;
  if (overrides.locale) effective.locale = *overrides.locale;
  if (overrides.ui_scale) effective.ui_scale = *overrides.ui_scale;
  // Runs after the overrides are laid on top, so a value from the environment passes through the
  // same clean-up as a stored one.
  effective.sanitize();
  return {std::move(effective), stored};
}

// Traced for "zh_TW.UTF-8": the cut at the first "." or "@" leaves "zh_TW", normalising gives
// "zh-tw", and the parts "zh" and "tw" select Traditional Chinese. Text without either mark is
// kept whole.
LocaleChoice locale_from_system_text(std::string_view text) {
  std::string_view cut = sync::utf8::trim(text);
  cut = cut.substr(0, cut.find_first_of("@."));
  std::string normal = ascii_lower(underscores_to_dashes(std::string(sync::utf8::trim(cut))));
  std::vector<std::string_view> parts;
  // The parts are views into `normal`, which must stay alive and unmodified while they are used.
  std::string_view rest = normal;
  while (true) {
    std::size_t dash = rest.find('-');
    // Pushing before the test for the last dash means there is at least one part, even for empty
    // text, so parts.front() below is valid.
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  auto any = [&](std::string_view wanted) {
    // Starts at 1 because part 0 is the language itself.
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (parts[i] == wanted) return true;
    }
    return false;
  };
  std::string_view first = parts.front();
  if (first == "zh") {
    // The script outranks the region: "zh-Hans-HK" is Simplified although "hk" alone would mean
    // Traditional.
    if (any("hant")) return LocaleChoice::TraditionalChinese;
    if (any("hans")) return LocaleChoice::SimplifiedChinese;
    if (any("tw") || any("hk") || any("mo")) return LocaleChoice::TraditionalChinese;
    return LocaleChoice::SimplifiedChinese;
  }
  if (first == "ja" || first == "jp") return LocaleChoice::Japanese;
  if (first == "ko" || first == "kr") return LocaleChoice::Korean;
  if (first == "de") return LocaleChoice::German;
  if (first == "fr") return LocaleChoice::French;
  if (first == "es") return LocaleChoice::Spanish;
  if (first == "pt") return LocaleChoice::Portuguese;
  if (first == "ru") return LocaleChoice::Russian;
  return LocaleChoice::English;
}

std::optional<std::string> os_locale_query() { return std::nullopt; }

LocaleChoice detect_system_locale(LocaleChoice choice) { return detect_system_locale(choice, os_locale_query()); }

// The first source that is present decides, even if its text names no known language; later ones
// are not consulted. With no OS locale, a blank LC_ALL and LC_MESSAGES unset, LANG "de_DE.UTF-8"
// gives German. With no source at all, the empty text ends up as English.
LocaleChoice detect_system_locale(LocaleChoice choice, const std::optional<std::string>& os_locale) {
  if (choice != LocaleChoice::System) return choice;
  std::string source;
  if (os_locale) {
    source = *os_locale;
  } else if (auto all = read_env_trimmed("LC_ALL")) {
    source = *all;
  } else if (auto messages = read_env_trimmed("LC_MESSAGES")) {
    source = *messages;
  } else if (auto lang = read_env("LANG")) {
    source = *lang;
  }
  return locale_from_system_text(source);
}

// Expects `system_language` to be a concrete language, as detect_system_locale returns; System
// passed there would come straight back out.
LocaleChoice interface_language(LocaleChoice effective_locale, LocaleChoice system_language) {
  return effective_locale == LocaleChoice::System ? system_language : effective_locale;
}

}  // namespace corvina::startup
