/*
 * Holds the two fixed colour sets, each filled by position in the order of the Palette fields. All
 * nineteen share one type, so a new or moved field must be changed in both lists alike. The dark
 * background's red is 12 and the light one's 245, either side of is_dark's limit of 100.
 */
#include "ui/palette.hpp"

namespace corvina::ui {

Palette Palette::dark() {
  return {Rgba::hex(0x0C0D12), Rgba::hex(0x13151C), Rgba::hex(0x1A1D27), Rgba::hex(0x1F232F), Rgba::hex(0xF4F5FB),
          Rgba::hex(0xA3A9BC), Rgba::hex(0x979DB2), Rgba::hex(0x686F84), Rgba::hex(0x8B5CF6), Rgba::hex(0xC4B5FD),
          Rgba::hex(0xFFFFFF), Rgba::hex(0x272B39), Rgba::hex(0x3B4154), Rgba::hex(0xFB7185), Rgba::hex(0xFBBF24),
          Rgba::hex(0x7DD3FC), Rgba::hex(0x34D399), Rgba::hex(0xF9F8F5), Rgba::hex(0x12141B)};
}

Palette Palette::light() {
  return {Rgba::hex(0xF5F6FB), Rgba::hex(0xEBEDF5), Rgba::hex(0xE3E6F1), Rgba::hex(0xFFFFFF), Rgba::hex(0x151721),
          Rgba::hex(0x52586A), Rgba::hex(0x565C6E), Rgba::hex(0x8E95A9), Rgba::hex(0x7C3AED), Rgba::hex(0x6D28D9),
          Rgba::hex(0xFFFFFF), Rgba::hex(0xD9DDEA), Rgba::hex(0xBCC3D6), Rgba::hex(0xBE123C), Rgba::hex(0x92400E),
          Rgba::hex(0x0284C7), Rgba::hex(0x057A55), Rgba::hex(0xFFFEFB), Rgba::hex(0x171922)};
}

}  // namespace corvina::ui
