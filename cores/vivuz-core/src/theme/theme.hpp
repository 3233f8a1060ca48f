#pragma once
// The kit's theme record, its installation into the toolkit style, the
// theme in force for a region, and the colour rules every widget uses.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "toolkit/context.hpp"
#include "toolkit/ui.hpp"

namespace corvina::kit {

struct Theme {
  Color32 background;
  Color32 surface;
  Color32 raised_surface;
  Color32 text;
  Color32 muted_text;
  Color32 border;
  Color32 accent;
  Color32 accent_strong;
  Color32 on_accent;
  Color32 selection_fill;
  Color32 hover_fill;
  Color32 danger;
  Color32 success;
  Color32 warning;
  std::uint8_t reduced_motion = 0;
  std::uint8_t dark = 0;
  std::uint8_t comfortable_density = 0;
  friend bool operator==(const Theme&, const Theme&) = default;
};

// A theme and the toolkit style that was in force when it was recorded.
struct InstalledTheme {
  std::shared_ptr<const Style> style;
  Theme theme;
};

inline constexpr std::string_view kInstalledThemeKey = "vivuz-theme";
inline constexpr std::string_view kScopedThemeTag = "vivuz-scoped-theme";

void install_theme(const Theme& theme, Context& ctx);
Theme current_theme(const Ui& ui);
Theme current_context_theme(const Context& ctx);
// 0 dark, 1 light, 2 follow the system.
void set_theme_preference(Context& ctx, std::uint8_t preference);

// Runs contents in a child region carrying the theme; returns its response.
Response with_scoped_theme(Ui& ui, const Theme& theme, const std::function<void(Ui&)>& contents);
template <class F>
auto with_scoped_theme_result(Ui& ui, const Theme& theme, F&& contents) {
  using R = std::invoke_result_t<F&, Ui&>;
  std::optional<R> result;
  Response r = with_scoped_theme(ui, theme, [&](Ui& child) { result.emplace(contents(child)); });
  return std::pair<R, Response>{std::move(*result), r};
}

Theme derive_theme(const Style& style);
Theme refresh_theme(const Theme& theme, const Style& recorded, const Style& current);
std::optional<InstalledTheme> read_installed_theme(const Context& ctx);
void build_toolkit_style(const Theme& theme, Style& style);

Color32 mix_color(Color32 a, Color32 b, float t);
Color32 shade_color(Color32 colour, bool toward_black, float amount);
double contrast_ratio(Color32 a, Color32 b);
Color32 readable_text_color(Color32 background, Color32 preferred, Color32 fallback);
// Alpha-over of premultiplied colours.
Color32 blend(Color32 bottom, Color32 top);

}  // namespace corvina::kit
