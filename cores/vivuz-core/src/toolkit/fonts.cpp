/*
 * Builds the default font set from the two embedded DejaVu faces; the names in each family's
 * fallback list must match the keys in font_data.
 */
#include "toolkit/fonts.hpp"

#include "toolkit/embedded.hpp"

namespace corvina::kit {

FontDefinitions FontDefinitions::defaults() {
  FontDefinitions d;
  d.font_data["dejavu-sans"] = FontData{embedded::dejavu_sans(), nullptr, 0, {}, {}};
  d.font_data["dejavu-sans-mono"] = FontData{embedded::dejavu_sans_mono(), nullptr, 0, {}, {}};
  d.families[FontFamily::proportional()] = {"dejavu-sans", "dejavu-sans-mono"};
  d.families[FontFamily::monospace()] = {"dejavu-sans-mono", "dejavu-sans"};
  return d;
}

}  // namespace corvina::kit
