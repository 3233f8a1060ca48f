/*
 * Checks one complete message in stages (status, length, then data bytes) and packs it into one
 * word, returning the untouched Invalid default at the first stage that fails.
 */
#include "midi/channel/message.hpp"

namespace corvina::midi {

ChannelMessage ChannelMessage::decode(std::span<const std::uint8_t> bytes) noexcept {
  ChannelMessage invalid;
  if (bytes.empty()) return invalid;
  const std::uint8_t status = bytes[0];
  if (status < 0x80 || status > 0xEF) return invalid;
  const std::uint8_t nibble = status >> 4;
  const std::size_t length = (nibble == 0xC || nibble == 0xD) ? 2 : 3;
  if (bytes.size() != length) return invalid;
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    if (bytes[i] >= 0x80) return invalid;
  }
  const std::uint32_t kind = nibble - 0x8;
  const std::uint32_t channel = status & 0x0F;
  std::uint32_t word = kind | (channel << 8);
  if (kind == static_cast<std::uint32_t>(ChannelKind::PitchBend)) {
    // The low seven bits arrive first, so data bytes 0x00, 0x40 give 0 + 128 x 64 = 8192, the
    // middle of 0..16383.
    word |= (static_cast<std::uint32_t>(bytes[1]) + 128u * bytes[2]) << 16;
  } else {
    word |= static_cast<std::uint32_t>(bytes[1]) << 16;
    if (length == 3) word |= static_cast<std::uint32_t>(bytes[2]) << 24;
  }
  return ChannelMessage{word};
}

}  // namespace corvina::midi
