#pragma once
// The kit's widget gallery: every widget in its variants and sizes, and the
// product's icons, at fixed logical positions so a screenshot can be
// sampled.
#include <span>

#include "components/common.hpp"
#include "icons/icon.hpp"

namespace corvina::kit::gallery {

inline constexpr Vec2 kSize{1200, 980};
inline constexpr float kButtonRowTop = 40;  // first of the four size rows
inline constexpr float kButtonRowStep = 44;
inline constexpr float kLeft = 20;

Theme gallery_theme(bool dark);
// Fonts and the theme, once per context.
void setup(Context& ctx, bool dark);
void paint(Context& ctx);
// The second page: selects (one shown opened), search fields, tabs and
// stat tiles.
void paint_choosers(Context& ctx);
// The third page: a dialog over its scrim, above a few widgets.
void paint_modal(Context& ctx);

// The icon sheet: every kind with its number and name, at 36, 20 and 14 px,
// in rows of kSheetColumns cells.
inline constexpr int kSheetColumns = 12;
inline constexpr Vec2 kSheetCell{100, 76};
inline constexpr Pos2 kSheetOrigin{20, 44};
inline constexpr Vec2 kSheetSize{2 * 20 + kSheetColumns * 100, 44 + 20 * 76 + 20};
// The 36-px square of a kind's large drawing on the sheet.
Rect sheet_icon_rect(IconKind kind);
void paint_icon_sheet(Context& ctx);

// The icon kinds the product's screens and the kit's widgets name.
std::span<const IconKind> product_icons();

}  // namespace corvina::kit::gallery
