/*
 * Two-level lookup from code point to glyph: the constructor fills both tables, and find only
 * reads them.
 */
#include "toolkit/glyph_index.hpp"

namespace corvina::kit {

GlyphIndex::GlyphIndex(std::span<const std::uint32_t> codepoints) {
  // Stopping short of kNone keeps a real glyph number from looking like an empty entry.
  for (std::size_t i = 0; i < codepoints.size() && i < kNone; ++i) {
    const std::uint32_t c = codepoints[i];
    if (c > 0xFFFF) continue;
    if (page_.empty()) page_.assign(256, 0);
    std::uint16_t& slot = page_[c >> 8];
    if (slot == 0) {
      entries_.resize(entries_.size() + 256, kNone);
      // Stored one too high, since 0 means no page: the first page gives 256 / 256 = 1, and
      // lookups subtract one to reach offset 0.
      slot = std::uint16_t(entries_.size() / 256);
    }
    entries_[std::size_t(slot - 1) * 256 + (c & 0xFF)] = std::uint16_t(i);
  }
  entries_.shrink_to_fit();
}

std::optional<std::uint16_t> GlyphIndex::find(std::uint32_t codepoint) const noexcept {
  if (codepoint > 0xFFFF || page_.empty()) return std::nullopt;
  const std::uint16_t slot = page_[codepoint >> 8];
  if (slot == 0) return std::nullopt;
  const std::uint16_t glyph = entries_[std::size_t(slot - 1) * 256 + (codepoint & 0xFF)];
  if (glyph == kNone) return std::nullopt;
  return glyph;
}

std::uint64_t GlyphIndex::bytes() const noexcept {
  return (page_.capacity() + entries_.capacity()) * sizeof(std::uint16_t);
}

}  // namespace corvina::kit
