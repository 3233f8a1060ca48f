/*
 * Keeps the list of font faces, each a size with a family, and hands it to the toolkit context to
 * prepare. The list is built on the first call and reused after that.
 */
#include "ui/window_faces.hpp"

#include <string>

#include "fonts/kit_fonts.hpp"

namespace corvina::ui {

std::span<const kit::FontId> window_faces() {
  using kit::FontFamily;
  // The families come first because the table below is built from them. Being static, the table
  // outlives the call, so the returned span stays valid.
  static const FontFamily prop = FontFamily::proportional(), mono = FontFamily::monospace(),
                          emphasis = FontFamily::named(std::string(kit::kEmphasisFamily)),
                          button = FontFamily::named(std::string(kit::kButtonFamily)),
                          strong_mono = FontFamily::named(std::string(kit::kStrongMonoFamily));
  // By family, in points; the pixel sizes follow the scale in force.
  static const kit::FontId faces[] = {
      {8.5f, prop},      {10, prop},        {10.5f, prop},     {11, prop},        {11.5f, prop},
      {12, prop},        {12.5f, prop},     {13, prop},        {15.5f, prop},     {22, prop},
      {8, mono},         {8.5f, mono},      {9, mono},         {9.5f, mono},      {10, mono},
      {10.5f, mono},     {11, mono},        {15.5f, mono},
      {9, emphasis},     {10, emphasis},    {10.5f, emphasis}, {11, emphasis},    {11.5f, emphasis},
      {12, emphasis},    {12.5f, emphasis}, {13, emphasis},    {14, emphasis},    {14.5f, emphasis},
      {15.5f, emphasis}, {20.5f, emphasis},
      {12, button},      {13.5f, button},
      {10.5f, strong_mono}, {11, strong_mono},
  };
  return faces;
}

// Sizes are listed per family, so 10.5 is passed four times, once for each family that has it.
void prepare_window_faces(kit::Context& ctx) { ctx.prepare_fonts(window_faces()); }

}  // namespace corvina::ui
