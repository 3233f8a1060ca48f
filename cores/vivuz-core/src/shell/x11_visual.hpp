#pragma once
// The visual with an alpha channel (32-bit TrueColor), which a compositor
// blends with what lies under the window.
#include <cstdint>
#include <optional>

namespace corvina::kit {

// The visual id on the default screen of the display SDL opens (DISPLAY),
// or none when the server offers no such visual or cannot be reached.
std::optional<std::uint32_t> x11_alpha_visual();

}  // namespace corvina::kit
