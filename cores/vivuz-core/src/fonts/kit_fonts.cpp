/*
 * Registers the kit's faces and builds the font families that its text styles refer to.
 * `install_fonts` takes the fallback faces from the existing proportional and monospace families
 * and places a kit face ahead of them. `embolden_in_strong_families` then edits two of the
 * resulting lists, so it has to run again after each install, which rebuilds them. The
 * `text_style` functions connect styles and font ids to these families by name.
 */
#include "fonts/kit_fonts.hpp"

#include <algorithm>

#include "sync/fatal.hpp"
#include "toolkit/embedded.hpp"
#include "toolkit/ui.hpp"

namespace corvina::kit {

bool is_valid_variation_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > 4 || tag.front() == ' ') return false;
  bool padding = false;
  for (char c : tag) {
    // Bytes above 0x7E are refused whether `char` is signed or not: as negative values they fail
    // the first comparison, otherwise the second.
    if (c < 0x20 || c > 0x7E) return false;
    // After the first space only spaces may follow, so "ab " passes and "a b" does not.
    if (c == ' ') padding = true;
    else if (padding) return false;
  }
  return true;
}

std::uint32_t variation_tag(std::string_view tag) {
  if (!is_valid_variation_tag(tag)) sync::fatal("Invalid variation axis tag");
  std::uint32_t v = 0;
  // The first character ends up in the highest byte: "wght" becomes 0x77676874, and "ab" is padded
  // to 0x61622020.
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | std::uint8_t(i < tag.size() ? tag[i] : ' ');
  return v;
}

// Debian ships Inter as static instances; the coordinates name the instance
// each entry stands for, and the nearest static face supplies the outlines.
FontData kit_font_data(float weight) {
  // The limits lie halfway between the weights 400, 500 and 600; exactly 450 already takes the
  // medium face.
  FontData d;
  d.bytes = weight < 450.0f ? embedded::inter_regular()
            : weight < 550.0f ? embedded::inter_medium()
                              : embedded::inter_semibold();
  d.index = 0;
  d.variations = {{variation_tag("wght"), weight}, {variation_tag("opsz"), 14.0f}};
  return d;
}

void install_fonts(FontDefinitions& defs, Style& style) {
  defs.font_data.insert_or_assign(std::string(kInterRegular), kit_font_data(400.0f));
  defs.font_data.insert_or_assign(std::string(kInterButton), kit_font_data(500.0f));
  defs.font_data.insert_or_assign(std::string(kInterEmphasis), kit_font_data(600.0f));
  auto& prop = defs.families[FontFamily::proportional()];
  // Removed before being put back in front, so a second install does not list the face twice.
  std::erase(prop, std::string(kInterRegular));
  std::vector<std::string> fallback;
  // Collected before the regular face is inserted, so the button and emphasis families hold no
  // other kit face. From [A, B] come [regular, A, B], [button, A, B] and [emphasis, A, B].
  for (const auto& name : prop)
    if (name != kInterButton && name != kInterEmphasis) fallback.push_back(name);
  prop.insert(prop.begin(), std::string(kInterRegular));
  std::vector<std::string> button{std::string(kInterButton)};
  button.insert(button.end(), fallback.begin(), fallback.end());
  std::vector<std::string> emphasis{std::string(kInterEmphasis)};
  emphasis.insert(emphasis.end(), fallback.begin(), fallback.end());
  defs.families.insert_or_assign(FontFamily::named(std::string(kButtonFamily)), std::move(button));
  defs.families.insert_or_assign(FontFamily::named(std::string(kEmphasisFamily)), std::move(emphasis));
  defs.font_data.insert_or_assign(std::string(kMonoBold), FontData{embedded::dejavu_sans_mono_bold(), {}, 0, {}, {}});
  std::vector<std::string> strong_mono{std::string(kMonoBold)};
  for (const auto& name : defs.families[FontFamily::monospace()])
    if (name != kMonoBold) strong_mono.push_back(name);
  defs.families.insert_or_assign(FontFamily::named(std::string(kStrongMonoFamily)), std::move(strong_mono));
  text_style::apply_kit_families(style);
}

std::string strong_face_name(std::string_view face) { return std::string(face) + "-strong"; }

void embolden_in_strong_families(FontDefinitions& defs, std::string_view face) {
  const auto regular = defs.font_data.find(std::string(face));
  if (regular == defs.font_data.end()) return;
  const std::string strong = strong_face_name(face);
  // A separate copy, so the face under its own name stays regular for the other families.
  FontData bold = regular->second;
  bold.embolden = true;
  defs.font_data.insert_or_assign(strong, std::move(bold));
  for (std::string_view family : {kEmphasisFamily, kStrongMonoFamily}) {
    auto it = defs.families.find(FontFamily::named(std::string(family)));
    if (it == defs.families.end()) continue;
    // Replacing in place keeps the fallback order. On a repeated call the plain name is no longer
    // in the list and nothing changes.
    std::replace(it->second.begin(), it->second.end(), std::string(face), strong);
  }
}

namespace text_style {

// Only the family is changed: sizes stay as they are, and a style that is absent is not added.
void apply_kit_families(Style& style) {
  if (auto it = style.text_styles.find(TextStyle::Button); it != style.text_styles.end())
    it->second.family = FontFamily::named(std::string(kButtonFamily));
  if (auto it = style.text_styles.find(TextStyle::Heading); it != style.text_styles.end())
    it->second.family = FontFamily::named(std::string(kEmphasisFamily));
}

// The first source found supplies the family only, as the size is always the caller's. Once the
// kit's families are applied, the Heading entry gives the emphasis family, unless an override is
// set.
FontId font_id(const Ui& ui, float size) {
  const Style& s = *ui.style();
  if (s.override_font_id) return {size, s.override_font_id->family};
  if (auto it = s.text_styles.find(TextStyle::Heading); it != s.text_styles.end()) return {size, it->second.family};
  if (auto it = s.text_styles.find(TextStyle::Body); it != s.text_styles.end()) return {size, it->second.family};
  return {size, FontFamily::proportional()};
}

FontId strong_monospace(float size) { return {size, FontFamily::named(std::string(kStrongMonoFamily))}; }

}  // namespace text_style
}  // namespace corvina::kit
