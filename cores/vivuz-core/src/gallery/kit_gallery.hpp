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

// The icon kinds the product's screens and the kit's widgets name.
std::span<const IconKind> product_icons();

}  // namespace corvina::kit::gallery
