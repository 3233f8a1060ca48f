/*
 * Turns bytes into Unicode scalar values and back, and builds checking, repair, trimming and
 * cutting of text on that. decode judges one position at a time, and its callers step by the
 * length it reports; where it refuses, is_valid fails, to_valid writes U+FFFD and the Unicode
 * trims stop. The trims and head return views into the caller's bytes, which must outlive the
 * result. The ASCII functions at the end work byte by byte and never decode.
 */
#include "sync/utf8.hpp"

namespace corvina::sync::utf8 {

std::optional<Decoded> decode(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t count;
  char32_t value;
  char32_t minimum;  // the smallest value that needs `count` bytes
  if ((lead & 0xE0) == 0xC0) {
    count = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    count = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    count = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // Checked before the loop so that it cannot read past the end; since pos < text.size(), the
  // subtraction cannot wrap.
  if (count > text.size() - pos) return std::nullopt;
  for (std::size_t i = 1; i < count; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    value = (value << 6) | (next & 0x3F);
  }
  // The bit patterns alone let bad values through: C0 AF yields 0x2F, which is below the two-byte
  // minimum of 0x80 and so overlong.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return Decoded{value, count};
}

bool is_valid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto scalar = decode(text, pos);
    if (!scalar) return false;
    pos += scalar->length;
  }
  return true;
}

namespace {

// Bytes of the longest start of a well-formed sequence at `pos` (at least 1),
// for a position where `decode` refused: the lead byte and every following
// byte that lies in the range its place in the sequence allows.
std::size_t maximal_subpart(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t count;
  // Only the second byte can have a narrower range: below A0 after E0 or below 90 after F0 is
  // overlong, above 9F after ED is a surrogate, above 8F after F4 is past U+10FFFF.
  unsigned char second_low = 0x80, second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    count = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    count = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return 1;
  }
  // E2 82 41 takes two bytes here, so to_valid writes one U+FFFD and goes on at the 41; ED A0 80
  // takes one byte at a time and becomes three.
  std::size_t taken = 1;
  while (taken < count && pos + taken < text.size()) {
    const auto next = static_cast<unsigned char>(text[pos + taken]);
    const unsigned char low = taken == 1 ? second_low : 0x80;
    const unsigned char high = taken == 1 ? second_high : 0xBF;
    if (next < low || next > high) break;
    ++taken;
  }
  return taken;
}

}  // namespace

std::string to_valid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (const auto scalar = decode(text, pos)) {
      out.append(text.substr(pos, scalar->length));
      pos += scalar->length;
    } else {
      append(out, 0xFFFD);
      // At least 1, so the loop always moves forward.
      pos += maximal_subpart(text, pos);
    }
  }
  return out;
}

void append(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    out += static_cast<char>(0xC0 | (scalar >> 6));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    // U+FFFD splits into F, 3F and 3D, giving EF BF BD.
    out += static_cast<char>(0xE0 | (scalar >> 12));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (scalar >> 18));
    out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  while (!text.empty()) {
    const auto c = decode(text, 0);
    if (!c || !is_white_space(c->scalar)) break;
    text.remove_prefix(c->length);
  }
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    // The last character starts at most three continuation bytes back.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto c = decode(text, start);
    // The character must end exactly where the text does. For a space followed by a stray 80,
    // start backs up to the space, whose length of 1 leaves the 80 over, so nothing is trimmed.
    if (!c || start + c->length != text.size() || !is_white_space(c->scalar)) break;
    text.remove_suffix(c->length);
  }
  return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string_view head(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // A character that would be cut starts at most three bytes back.
  for (std::size_t start = end; start > 0 && end - start < 3;) {
    --start;
    // Decodes from the whole text, so a character crossing the cut is seen complete. For 61 E2 82
    // AC and a limit of 3, byte 2 does not decode, byte 1 gives length 3 and reaches 4, and the
    // cut moves back to 1.
    const auto c = decode(text, start);
    if (c) {
      if (start + c->length > end) end = start;
      break;
    }
    // A broken lead byte belongs to no well-formed character, so the cut stays at the limit.
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  return text.substr(0, end);
}

std::optional<std::string> trimmed_text(std::string_view raw) {
  // Checked before trimming, because trim would just stop at a bad byte and keep it.
  if (!is_valid(raw)) return std::nullopt;
  const std::string_view trimmed = trim(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

namespace {
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Independent of the locale; bytes of multi-byte characters are 0x80 or above and pass unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  // Lowering never changes a length, so unequal sizes settle it.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace corvina::sync::utf8
