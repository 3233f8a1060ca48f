/*
 * Encodes values as little-endian bytes at the end of a growing buffer, with a cap on total
 * length. Typed puts break their value into bytes and compound puts chain simpler ones, so all of
 * them end in one append step that enforces the cap and grows the storage. Compound puts are not
 * atomic: when a later part fails, the earlier parts stay in the buffer, so the caller should
 * abandon the encoding at the first failure.
 */
#include "synth/documents/canonical_writer.hpp"

#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>

namespace corvina::synth {

CanonicalWriter::CanonicalWriter() { bytes_.reserve(8); }

CanonicalWriter CanonicalWriter::at_length(std::uint64_t length) {
  CanonicalWriter w;
  // Clamping keeps length() within the limit, which the subtraction in append relies on.
  w.offset_ = length < kCanonicalLimit ? length : kCanonicalLimit;
  return w;
}

PutOutcome CanonicalWriter::append(const std::uint8_t* data, std::uint64_t n) {
  if (n == 0) return PutOutcome::Written;
  // Written as the room left, so that a huge `n` cannot overflow a sum. With 2 bytes of room a
  // put_u32 is refused whole, while a put_u16 still fits.
  if (kCanonicalLimit - length() < n) return PutOutcome::LimitExceeded;
  const std::size_t held = bytes_.size();
  if (bytes_.capacity() - held < n) {
    // Doubles the capacity, or takes the exact need when that is larger: from 8 bytes held, 4 more
    // give 16, but 100 more give 108.
    std::size_t grown = bytes_.capacity() * 2;
    if (grown < held + n) grown = static_cast<std::size_t>(held + n);
    if (grown < 8) grown = 8;
    try {
      bytes_.reserve(grown);
    } catch (const std::bad_alloc&) {
      // Running out of memory is reported with the same outcome as reaching the cap; callers
      // cannot tell them apart.
      return PutOutcome::LimitExceeded;
    } catch (const std::length_error&) {
      return PutOutcome::LimitExceeded;
    }
  }
  // The room is already reserved, so this insert does not reallocate and cannot throw.
  bytes_.insert(bytes_.end(), data, data + n);
  return PutOutcome::Written;
}

template <typename T>
PutOutcome CanonicalWriter::put_le(T v) {
  std::uint8_t b[sizeof(T)];
  // Shifting yields the low byte first whatever the host's byte order: 0x1234 is stored as 34 12.
  for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return append(b, sizeof(T));
}

PutOutcome CanonicalWriter::put_u8(std::uint8_t v) { return append(&v, 1); }
PutOutcome CanonicalWriter::put_u16(std::uint16_t v) { return put_le(v); }
PutOutcome CanonicalWriter::put_u32(std::uint32_t v) { return put_le(v); }
PutOutcome CanonicalWriter::put_u64(std::uint64_t v) { return put_le(v); }
PutOutcome CanonicalWriter::put_f32(float v) { return put_u32(std::bit_cast<std::uint32_t>(v)); }
PutOutcome CanonicalWriter::put_f64(double v) { return put_u64(std::bit_cast<std::uint64_t>(v)); }

// Leaves the enclosing function at the first part that fails, evaluating the expression once.
#define CORVINA_PUT(expr)                                  \
  do {                                                     \
    const PutOutcome put_outcome_ = (expr);                \
    if (put_outcome_ != PutOutcome::Written) return put_outcome_; \
  } while (false)

// An absent value takes one byte, 0; a present one takes nine, a 1 and then the value. Zero and
// absent thus stay distinct.
PutOutcome CanonicalWriter::put_opt_u64(const std::optional<std::uint64_t>& v) {
  CORVINA_PUT(put_u8(v ? 1 : 0));
  return v ? put_u64(*v) : PutOutcome::Written;
}

PutOutcome CanonicalWriter::put_opt_f64(const std::optional<double>& v) {
  std::optional<std::uint64_t> bits;
  if (v) bits = std::bit_cast<std::uint64_t>(*v);
  return put_opt_u64(bits);
}

PutOutcome CanonicalWriter::put_tagged_u64_pair(std::uint8_t tag, std::uint64_t a, std::uint64_t b) {
  CORVINA_PUT(put_u8(tag));
  // Tag 0 stands alone and ignores `a` and `b`; any other tag is followed by both, 17 bytes in
  // total.
  if (tag == 0) return PutOutcome::Written;
  return put_u64_pair(a, b);
}

// Writes no length prefix, so a reader must learn the size some other way.
PutOutcome CanonicalWriter::put_bytes(std::span<const std::uint8_t> bytes) {
  return append(bytes.data(), bytes.size());
}

PutOutcome CanonicalWriter::put_u8_pair(std::uint8_t a, std::uint8_t b) {
  CORVINA_PUT(put_u8(a));
  return put_u8(b);
}
PutOutcome CanonicalWriter::put_u32_pair(std::uint32_t a, std::uint32_t b) {
  CORVINA_PUT(put_u32(a));
  return put_u32(b);
}
PutOutcome CanonicalWriter::put_u32x4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  CORVINA_PUT(put_u32_pair(a, b));
  return put_u32_pair(c, d);
}
PutOutcome CanonicalWriter::put_u32_u64(std::uint32_t a, std::uint64_t b) {
  CORVINA_PUT(put_u32(a));
  return put_u64(b);
}
PutOutcome CanonicalWriter::put_u64_pair(std::uint64_t a, std::uint64_t b) {
  CORVINA_PUT(put_u64(a));
  return put_u64(b);
}
PutOutcome CanonicalWriter::put_u64_u32(std::uint64_t a, std::uint32_t b) {
  CORVINA_PUT(put_u64(a));
  return put_u32(b);
}
PutOutcome CanonicalWriter::put_u64x3(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  CORVINA_PUT(put_u64_pair(a, b));
  return put_u64(c);
}
PutOutcome CanonicalWriter::put_digest_and_size(const std::array<std::uint8_t, 32>& digest, std::uint64_t size) {
  CORVINA_PUT(append(digest.data(), digest.size()));
  return put_u64(size);
}

#undef CORVINA_PUT

}  // namespace corvina::synth
