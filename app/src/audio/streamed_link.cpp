// The streamed piano is not part of this build yet: the prefix decode and the
// final builds refuse with a clear text, so a bank that passes every other
// check is reported as refused for that reason rather than as ready.
#include "audio/streamed_link.hpp"

#include "sync/text.hpp"

namespace corvina::app::streamed_link {
namespace {
constexpr const char* kMissing = "the streamed piano is not part of this build";
}

std::expected<std::uint64_t, std::string> attack_prefix_frames(std::uint32_t sample_rate) {
  if (sample_rate < 8000 || sample_rate > 384000)
    return std::unexpected(sync::fill("streamed piano source rate {} is outside {}..={}", sample_rate, 8000, 384000));
  const std::uint64_t scaled = std::uint64_t{sample_rate} * 250;
  return scaled / 1000 + (scaled % 1000 != 0 ? 1 : 0);
}

std::expected<void, std::string> check_asset_sample_rate(std::uint64_t, std::uint32_t, std::uint16_t) {
  return std::unexpected(std::string(kMissing));
}

std::expected<DecodedPrefix, std::string> decode_attack_prefix(const std::string&, std::uint64_t, std::uint32_t,
                                                               std::uint16_t, std::uint64_t, std::uint64_t,
                                                               std::uint64_t) {
  return std::unexpected(std::string(kMissing));
}

std::expected<std::shared_ptr<const void>, std::string> build_auxiliaries(const RoutingTables&) {
  return std::unexpected(std::string(kMissing));
}

std::expected<StreamedBank, std::string> build_bank(std::vector<StreamedAssetInput>, const RoutingTables&,
                                                    std::shared_ptr<const void>) {
  return std::unexpected(std::string(kMissing));
}

}  // namespace corvina::app::streamed_link
