#pragma once
// 64-bit widget ids: a hash of a salt chain. Equal chains give equal ids in
// every frame, so state kept under an id survives between frames.
#include <cstdint>
#include <functional>
#include <string_view>

namespace corvina::kit {

class Id {
 public:
  constexpr Id() = default;
  static constexpr Id null() { return Id(); }
  static constexpr Id make(std::string_view salt) { return Id(mix(kSeed, salt)); }
  static constexpr Id from_raw(std::uint64_t v) { return Id(v); }

  constexpr Id with(std::string_view salt) const { return Id(mix(value_ ^ 0x9e3779b97f4a7c15ull, salt)); }
  constexpr Id with(std::uint64_t salt) const {
    std::uint64_t h = value_ ^ 0xc2b2ae3d27d4eb4full;
    h ^= salt + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return Id(avalanche(h));
  }
  constexpr std::uint64_t value() const { return value_; }
  constexpr bool is_null() const { return value_ == 0; }
  friend constexpr bool operator==(Id, Id) = default;
  friend constexpr auto operator<=>(Id, Id) = default;

 private:
  constexpr explicit Id(std::uint64_t v) : value_(v) {}
  static constexpr std::uint64_t kSeed = 0xcbf29ce484222325ull;
  static constexpr std::uint64_t avalanche(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h == 0 ? 1 : h;  // 0 stays the null id
  }
  static constexpr std::uint64_t mix(std::uint64_t h, std::string_view s) {
    for (char c : s) {
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3ull;
    }
    return avalanche(h);
  }
  std::uint64_t value_ = 0;
};

}  // namespace corvina::kit

template <>
struct std::hash<corvina::kit::Id> {
  std::size_t operator()(corvina::kit::Id id) const noexcept { return id.value(); }
};
