#pragma once
// The kit's typeface: Inter at weights 400, 500 and 600 registered as the
// first proportional font and as two named families for buttons and
// emphasis; and DejaVu Sans Mono Bold as the strong monospace family.
#include <string>
#include <string_view>

#include "toolkit/fonts.hpp"
#include "toolkit/style.hpp"

namespace corvina::kit {

class Ui;

inline constexpr std::string_view kInterRegular = "vivuz-inter-regular";
inline constexpr std::string_view kInterButton = "vivuz-inter-button";
inline constexpr std::string_view kInterEmphasis = "vivuz-inter-emphasis";
inline constexpr std::string_view kButtonFamily = "vivuz-button";
inline constexpr std::string_view kEmphasisFamily = "vivuz-emphasis";
inline constexpr std::string_view kMonoBold = "vivuz-dejavu-mono-bold";
inline constexpr std::string_view kStrongMonoFamily = "vivuz-mono-strong";

// True for an OpenType tag: one to four printable ASCII bytes, spaces only
// as trailing padding.
bool is_valid_variation_tag(std::string_view tag);
// The tag as a 32-bit value, padded with spaces; an invalid tag is a fatal
// programming error.
std::uint32_t variation_tag(std::string_view tag);

// One entry of the embedded face for the weight, with "wght" = weight and
// "opsz" = 14.
FontData kit_font_data(float weight);

// Adds the kit's faces and families; installing twice gives the same result.
void install_fonts(FontDefinitions& definitions, Style& style);

// The name of the emboldened copy of a fallback face.
std::string strong_face_name(std::string_view face);
// For a fallback face whose script the kit's strong faces lack (a CJK font
// of the system): the emphasis and strong monospace families take an
// emboldened copy of it in its place, so that strong text stays strong in
// that script. Call after `install_fonts`; nothing without that face.
void embolden_in_strong_families(FontDefinitions& definitions, std::string_view face);

namespace text_style {
void apply_kit_families(Style& style);
FontId font_id(const Ui& ui, float size);
// Monospace in the bold face, for figures that stand out ("Octave 4").
FontId strong_monospace(float size);
}  // namespace text_style

}  // namespace corvina::kit
