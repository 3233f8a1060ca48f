#pragma once
// The About page: a kit modal over its scrim with an overview tab (artwork,
// version, capability tiles, the NOTICE button and its failure notice) and a
// tab of placeholder entries for other apps.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/context.hpp"
#include "ui/about/artwork.hpp"
#include "ui/palette.hpp"
#include "ui/texts.hpp"

namespace corvina::ui {

inline constexpr std::string_view kVersionText = "v0.1.8";
inline constexpr std::string_view kWebsiteUrl = "https://corvina.example/";
inline constexpr std::string_view kPrivacyUrl = "https://corvina.example/privacy";

struct AboutResult {
  std::optional<std::string> open_path;
  bool open = true;
};

namespace about_modal {
AboutResult show(kit::Context& ctx, const Palette& palette, const UiTexts& texts, std::size_t locale,
                 const AboutArtwork* artwork, const std::optional<std::string>& notice_path, bool notice_open_failed,
                 std::uint8_t& about_tab, std::uint8_t& products_category);
}  // namespace about_modal

namespace overview {
struct Result {
  std::optional<std::string> open_path;
  bool show_other_apps = false;
};
Result show(kit::Ui& ui, const Palette& palette, const UiTexts& texts, const AboutArtwork* artwork,
            const std::optional<std::string>& notice_path, bool notice_open_failed);

struct Grid {
  int columns;
  float tile_width;
};
Grid capability_grid(float available);
// The tile icon's colour: lightened a quarter towards white on a dark palette.
Rgba tile_icon_color(Rgba tile, bool dark);
std::string footer_line(const UiTexts& texts);
}  // namespace overview

}  // namespace corvina::ui
