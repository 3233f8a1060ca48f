#pragma once
// One-run overrides of the appearance settings from the environment, and the
// interface language when the locale setting is "system". Read once, when
// the application object is built.
#include <optional>
#include <string>
#include <string_view>

#include "startup/settings.hpp"

namespace corvina::startup {

struct EnvOverrides {
  std::optional<ThemeChoice> theme;    // CORVINA_THEME
  std::optional<LocaleChoice> locale;  // CORVINA_LOCALE
  std::optional<float> ui_scale;       // CORVINA_UI_SCALE, snapped later
};

struct OverriddenSettings {
  AppSettings effective;  // stored + overrides, sanitised
  AppSettings persisted;  // stored, untouched
};

// The variable's value trimmed of Unicode white space; none when unset, not
// valid UTF-8 or empty after trimming.
std::optional<std::string> read_env_trimmed(const char* name);

EnvOverrides read_env_overrides();
OverriddenSettings apply_env_overrides(const AppSettings& stored, const EnvOverrides& overrides);

// The texts each variable accepts; none for anything else.
std::optional<ThemeChoice> parse_theme_override(std::string_view value);
std::optional<LocaleChoice> parse_locale_override(std::string_view value);
std::optional<float> parse_scale_override(std::string_view value);

// The language a locale text such as "zh_TW.UTF-8" or "sr_RS@latin" names;
// english for anything unrecognised.
LocaleChoice locale_from_system_text(std::string_view text);

// The operating system's own locale query; none on Linux, where the
// variables below are the source.
std::optional<std::string> os_locale_query();

// `choice` itself unless it is "system"; then the language of the OS query,
// else of LC_ALL or LC_MESSAGES (set and not blank), else of LANG (even
// empty). Never gives "system".
LocaleChoice detect_system_locale(LocaleChoice choice);
LocaleChoice detect_system_locale(LocaleChoice choice, const std::optional<std::string>& os_locale);

// The language the interface shows: the effective locale, or the system
// language detected at start-up when that is "system".
LocaleChoice interface_language(LocaleChoice effective_locale, LocaleChoice system_language);

}  // namespace corvina::startup
