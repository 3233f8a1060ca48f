#pragma once
// The append-only little-endian byte buffer a scene is written into. Every
// put reports an outcome instead of throwing; the first failure ends the
// scene's encoding. Control thread; allocates (growth is fallible).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvina::synth {

inline constexpr std::uint64_t kCanonicalLimit = std::uint64_t{1} << 28;

enum class PutOutcome : std::uint8_t { Written, LimitExceeded, NotCanonical };

class CanonicalWriter {
 public:
  CanonicalWriter();
  // A writer that counts `length` bytes as already written without holding
  // them, so the limit can be reached without allocating it.
  static CanonicalWriter at_length(std::uint64_t length);

  PutOutcome put_u8(std::uint8_t v);
  PutOutcome put_u16(std::uint16_t v);
  PutOutcome put_u32(std::uint32_t v);
  PutOutcome put_u64(std::uint64_t v);
  PutOutcome put_f32(float v);   // the bit pattern, as it is
  PutOutcome put_f64(double v);
  PutOutcome put_opt_u64(const std::optional<std::uint64_t>& v);
  PutOutcome put_opt_f64(const std::optional<double>& v);
  PutOutcome put_tagged_u64_pair(std::uint8_t tag, std::uint64_t a, std::uint64_t b);
  PutOutcome put_bytes(std::span<const std::uint8_t> bytes);
  PutOutcome put_u8_pair(std::uint8_t a, std::uint8_t b);
  PutOutcome put_u32_pair(std::uint32_t a, std::uint32_t b);
  PutOutcome put_u32x4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d);
  PutOutcome put_u32_u64(std::uint32_t a, std::uint64_t b);
  PutOutcome put_u64_pair(std::uint64_t a, std::uint64_t b);
  PutOutcome put_u64_u32(std::uint64_t a, std::uint32_t b);
  PutOutcome put_u64x3(std::uint64_t a, std::uint64_t b, std::uint64_t c);
  PutOutcome put_digest_and_size(const std::array<std::uint8_t, 32>& digest, std::uint64_t size);

  std::uint64_t length() const noexcept { return offset_ + bytes_.size(); }
  // The bytes held (all of them unless built with at_length).
  const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
  std::vector<std::uint8_t> take() && { return std::move(bytes_); }

 private:
  PutOutcome append(const std::uint8_t* data, std::uint64_t n);
  template <typename T>
  PutOutcome put_le(T v);

  std::vector<std::uint8_t> bytes_;
  std::uint64_t offset_ = 0;
};

}  // namespace corvina::synth
