#pragma once
// Resident attack prefixes: the first 250 ms of a sample file (plus one guard
// frame for interpolation), decoded once when the streamed bank is built so
// that a note sounds at once while its tail is still being fetched.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "sync/open_beneath.hpp"
#include "synth/sample/prepared_sample.hpp"

namespace corvina::synth::prefix {

inline constexpr std::uint32_t kMinSourceRate = 8000;
inline constexpr std::uint32_t kMaxSourceRate = 384000;
inline constexpr std::uint64_t kPrefixMilliseconds = 250;

// Any thread. ceil(rate / 4); rates outside 8000..=384000 are refused with
// "streamed piano source rate {} is outside {}..={}".
std::expected<std::uint64_t, std::string> attack_prefix_frames(std::uint32_t sample_rate);

// Any thread. The declared metadata of an asset: the rate as above, then
// "streamed piano asset has zero channels", then "... zero total frames".
std::expected<void, std::string> check_asset_sample_rate(std::uint64_t frames, std::uint32_t sample_rate,
                                                         std::uint16_t channels);

// Control thread; blocks on file input and allocates. Decodes the first
// requested + 1 frames of the file `relative` beneath the checked directory
// `root` (MediaSource::open_beneath) into a stereo sample; mono files give two
// equal channels, files of more channels give their first two. The bank
// build passes requested = attack_prefix_frames(rate), frame_limit =
// requested + 1 and byte_limit = (requested + 1) x 8.
std::expected<SharedPreparedSample, std::string> decode_attack_prefix(
    const sync::FileDescriptor& root, std::string_view relative, std::uint64_t declared_frames,
    std::uint32_t declared_rate, std::uint16_t declared_channels, std::uint64_t requested_frames,
    std::uint64_t frame_limit, std::uint64_t byte_limit);
// The same for a file named by a plain path (MediaSource::open).
std::expected<SharedPreparedSample, std::string> decode_attack_prefix(
    const std::filesystem::path& path, std::uint64_t declared_frames, std::uint32_t declared_rate,
    std::uint16_t declared_channels, std::uint64_t requested_frames, std::uint64_t frame_limit,
    std::uint64_t byte_limit);

}  // namespace corvina::synth::prefix
