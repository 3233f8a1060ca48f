// The canonical byte writer: exact bytes of every put and the 2^28 limit.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/documents/canonical_writer.hpp"

namespace corvina::synth {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(CanonicalWriter, EachPutWritesItsLittleEndianBytes) {
  struct Case {
    const char* what;
    std::function<PutOutcome(CanonicalWriter&)> put;
    Bytes bytes;
  };
  std::array<std::uint8_t, 32> digest{};
  // Bytes run from 1 to 32, all different, so a dropped or swapped byte would show.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i + 1);
  Bytes digest_bytes(digest.begin(), digest.end());
  // The size 5 follows the digest as eight little-endian bytes, which makes 40 bytes in all.
  for (std::uint8_t b : {0x05, 0, 0, 0, 0, 0, 0, 0}) digest_bytes.push_back(b);
  // Floats are written by their bits, so the sign of negative zero and the payload of a NaN
  // survive. An absent optional is a single 0 while a present zero takes nine bytes, 1 and then
  // the value, so the two stay distinct. Tag 0 drops both numbers of the pair; tag 2 writes them.
  const Case cases[] = {
      {"u8", [](auto& w) { return w.put_u8(0xab); }, {0xab}},
      {"u16", [](auto& w) { return w.put_u16(0x1234); }, {0x34, 0x12}},
      {"u32", [](auto& w) { return w.put_u32(0x01020304); }, {4, 3, 2, 1}},
      {"u64", [](auto& w) { return w.put_u64(0x0102030405060708); }, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"negative zero", [](auto& w) { return w.put_f32(-0.0f); }, {0, 0, 0, 0x80}},
      {"nan payload", [](auto& w) { return w.put_f32(std::bit_cast<float>(0x7fc01234u)); }, {0x34, 0x12, 0xc0, 0x7f}},
      {"f64 one", [](auto& w) { return w.put_f64(1.0); }, {0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
      {"opt absent", [](auto& w) { return w.put_opt_u64(std::nullopt); }, {0}},
      {"opt zero", [](auto& w) { return w.put_opt_u64(0); }, {1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"tag 0", [](auto& w) { return w.put_tagged_u64_pair(0, 7, 9); }, {0}},
      {"tag 2", [](auto& w) { return w.put_tagged_u64_pair(2, 7, 9); },
       {2, 7, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0}},
      {"bytes raw", [](auto& w) { return w.put_bytes(Bytes{'a', 'b'}); }, {'a', 'b'}},
      {"u8 pair", [](auto& w) { return w.put_u8_pair(1, 2); }, {1, 2}},
      {"u32 u64", [](auto& w) { return w.put_u32_u64(1, 2); }, {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}},
      {"u64 u32", [](auto& w) { return w.put_u64_u32(1, 2); }, {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}},
      {"u32x4", [](auto& w) { return w.put_u32x4(1, 2, 3, 4); }, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}},
      {"digest and size", [&](auto& w) { return w.put_digest_and_size(digest, 5); }, digest_bytes},
  };
  for (const Case& c : cases) {
    // A new writer for each case, so bytes() holds the output of this put alone.
    CanonicalWriter w;
    EXPECT_EQ(c.put(w), PutOutcome::Written) << c.what;
    EXPECT_EQ(w.bytes(), c.bytes) << c.what;
  }
}

TEST(CanonicalWriter, TheLimitIsTwoToTheTwentyEighthBytes) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 28;
  {
    // at_length sets the reported length without storing that many bytes, so the limit of
    // 268435456 can be reached without filling a buffer.
    CanonicalWriter w = CanonicalWriter::at_length(kLimit - 4);
    EXPECT_EQ(w.put_u32(1), PutOutcome::Written);
    EXPECT_EQ(w.length(), kLimit);
    EXPECT_EQ(w.put_u8(1), PutOutcome::LimitExceeded);
    EXPECT_EQ(w.length(), kLimit);
  }
  {
    CanonicalWriter w = CanonicalWriter::at_length(kLimit - 3);
    // Three bytes are free and four are needed: nothing is written, not even the part that would
    // fit.
    EXPECT_EQ(w.put_u32(1), PutOutcome::LimitExceeded);
    EXPECT_EQ(w.length(), kLimit - 3);
  }
  {
    CanonicalWriter w = CanonicalWriter::at_length(kLimit);
    // An empty put fits even at the limit, because the limit itself is a permitted length.
    EXPECT_EQ(w.put_bytes({}), PutOutcome::Written);
    EXPECT_EQ(w.put_bytes(Bytes{1}), PutOutcome::LimitExceeded);
  }
  {
    // A grouped put checks each part; the parts already written stay.
    CanonicalWriter w = CanonicalWriter::at_length(kLimit - 6);
    // Six bytes are free: the first number takes four, the second finds two left and is refused,
    // so the length ends at the limit minus 2.
    EXPECT_EQ(w.put_u32_pair(1, 2), PutOutcome::LimitExceeded);
    EXPECT_EQ(w.length(), kLimit - 2);
    EXPECT_EQ(w.bytes(), (Bytes{1, 0, 0, 0}));
  }
  {
    // A huge raw string is refused without overflow in the check.
    CanonicalWriter w = CanonicalWriter::at_length(16);
    const std::uint8_t one = 0;
    // Only one byte exists behind this span, so the refusal has to come from the size, before any
    // data is read.
    EXPECT_EQ(w.put_bytes(std::span<const std::uint8_t>(&one, std::numeric_limits<std::size_t>::max() / 2)),
              PutOutcome::LimitExceeded);
  }
}

TEST(CanonicalWriter, GrowthThatCannotAllocateIsReportedNotFatal) {
  CanonicalWriter w;
  EXPECT_EQ(w.put_u64(1), PutOutcome::Written);
  // Built before the allocation guard is in place, so that its own 1 MiB buffer is not subject to
  // it.
  const Bytes big(1 << 20, 7);
  testing::FailLargeAllocations refuse(1 << 20);
  // The total would be 1048584 bytes, far below the 2^28 limit, so the refusal comes from the
  // failed allocation; both causes share one outcome.
  EXPECT_EQ(w.put_bytes(big), PutOutcome::LimitExceeded);
  EXPECT_EQ(w.length(), 8u);
  EXPECT_EQ(w.put_u32(2), PutOutcome::Written) << "small growth still works";
}

}  // namespace
}  // namespace corvina::synth
