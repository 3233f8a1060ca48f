#pragma once
// Font files built into the program (from Debian's fonts-inter and
// fonts-dejavu-core at build time).
#include <cstdint>
#include <span>

namespace corvina::kit::embedded {

std::span<const std::uint8_t> inter_regular();   // weight 400
std::span<const std::uint8_t> inter_medium();    // weight 500
std::span<const std::uint8_t> inter_semibold();  // weight 600
std::span<const std::uint8_t> dejavu_sans();
std::span<const std::uint8_t> dejavu_sans_mono();
std::span<const std::uint8_t> dejavu_sans_mono_bold();

}  // namespace corvina::kit::embedded
