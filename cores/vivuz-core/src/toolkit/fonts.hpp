#pragma once
// Font definitions: named font data (a face with optional variation
// coordinates) and families, each an ordered fallback list of those names.
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace corvina::kit {

struct FontFamily {
  enum class Kind : std::uint8_t { Proportional, Monospace, Named };
  Kind kind = Kind::Proportional;
  std::string name;  // only for Named

  static FontFamily proportional() { return {Kind::Proportional, {}}; }
  static FontFamily monospace() { return {Kind::Monospace, {}}; }
  static FontFamily named(std::string n) { return {Kind::Named, std::move(n)}; }
  friend auto operator<=>(const FontFamily&, const FontFamily&) = default;
  friend bool operator==(const FontFamily&, const FontFamily&) = default;
};

struct FontId {
  float size = 12.5f;  // points
  FontFamily family;
  friend bool operator==(const FontId&, const FontId&) = default;
};

struct VariationCoord {
  std::uint32_t tag = 0;  // four ASCII bytes, first letter in the high byte
  float value = 0.0f;
  friend bool operator==(VariationCoord, VariationCoord) = default;
};

struct FontData {
  // The face's bytes; static data is referenced, not copied.
  std::span<const std::uint8_t> bytes;
  std::shared_ptr<const void> owned;  // keeps loaded files (read or mapped) alive
  int index = 0;
  std::vector<VariationCoord> variations;
  // Extra code point ranges (pairs, inclusive) beyond the default scripts,
  // e.g. for a CJK fallback face.
  std::vector<std::uint32_t> extra_ranges;
  // Outlines thickened by the rasteriser: a bold face made of a regular one.
  bool embolden = false;
  friend bool operator==(const FontData& a, const FontData& b) {
    return a.bytes.data() == b.bytes.data() && a.bytes.size() == b.bytes.size() &&
           a.index == b.index && a.variations == b.variations && a.extra_ranges == b.extra_ranges &&
           a.embolden == b.embolden;
  }
};

struct FontDefinitions {
  std::map<std::string, FontData> font_data;
  std::map<FontFamily, std::vector<std::string>> families;

  // The toolkit's own defaults: DejaVu Sans for proportional text, DejaVu
  // Sans Mono for monospace, each falling back on the other.
  static FontDefinitions defaults();
  friend bool operator==(const FontDefinitions&, const FontDefinitions&) = default;
};

enum class TextStyle : std::uint8_t { Small, Body, Monospace, Button, Heading };

}  // namespace corvina::kit
