#pragma once
// Code point → glyph of one face, for the text layout. The atlas library
// keeps a flat table per face as long as the face's highest code point (six
// bytes each), so one far glyph (a full-width comma of a CJK fallback)
// costs every face and size some 380 KiB. This one keeps a page of 256
// entries only where the face has glyphs.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvina::kit {

class GlyphIndex {
 public:
  GlyphIndex() = default;
  // `codepoints[i]` is glyph i's; where one repeats, the later glyph wins.
  // Code points above U+FFFF and glyphs past the 65535th are left out.
  explicit GlyphIndex(std::span<const std::uint32_t> codepoints);
  std::optional<std::uint16_t> find(std::uint32_t codepoint) const noexcept;
  std::uint64_t bytes() const noexcept;

 private:
  static constexpr std::uint16_t kNone = 0xFFFF;
  std::vector<std::uint16_t> page_;     // by high byte: page slot + 1, 0 for none
  std::vector<std::uint16_t> entries_;  // slot * 256 + low byte: glyph or kNone
};

}  // namespace corvina::kit
