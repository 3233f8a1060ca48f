/*
 * Checks the piano attack prefix, the opening stretch of a sample file decoded up front, from its
 * length rule to reading it beneath an open directory. The early tests need no sample files: they
 * pass numbers and compare the exact refusal text. The later ones write small Ogg files into a
 * temporary directory and decode them, either against a full reference decode or expecting one
 * particular failure. The figures recur throughout: 48000 Hz gives 12000 prefix frames, one guard
 * frame for interpolation makes 12001, and at 8 bytes a frame that is 96008 bytes.
 */
#include "synth/instruments/piano_streaming/prefix.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "ogg_fixture.hpp"
#include "reference_decode.hpp"

namespace corvina::synth {
namespace {

using testing::FixtureDir;
using testing::make_tone;
using testing::reference_decode;
using testing::write_ogg;

TEST(AttackPrefix, FramesCoverAQuarterSecondRoundedUp) {
  struct Case {
    std::uint32_t rate;
    // 8001 is the row that shows the rounding: a quarter of it is 2000.25, which must become 2001.
    // The other rates divide evenly, and 8000 and 384000 are the inclusive ends of the range.
    std::uint64_t frames;
  } cases[] = {{48000, 12000}, {44100, 11025}, {8001, 2001}, {8000, 2000}, {384000, 96000}};
  for (const Case& c : cases) {
    auto frames = prefix::attack_prefix_frames(c.rate);
    ASSERT_TRUE(frames.has_value()) << c.rate;
    EXPECT_EQ(*frames, c.frames) << c.rate;
  }
  for (std::uint32_t rate : {0u, 7999u, 384001u}) {
    auto refused = prefix::attack_prefix_frames(rate);
    ASSERT_FALSE(refused.has_value()) << rate;
    EXPECT_EQ(refused.error(), "streamed piano source rate " + std::to_string(rate) + " is outside 8000..=384000");
  }
}

// Each row leaves every later check failing as well, so the message shows which check ran first.
// The first row is wrong in rate, channels and frames, yet only the rate may be reported.
TEST(AttackPrefix, AssetMetadataIsCheckedRateThenChannelsThenFrames) {
  struct Case {
    std::uint64_t frames;
    std::uint32_t rate;
    std::uint16_t channels;
    const char* error;
  } cases[] = {
      {0, 7999, 0, "streamed piano source rate 7999 is outside 8000..=384000"},
      {0, 48000, 0, "streamed piano asset has zero channels"},
      {0, 48000, 2, "streamed piano asset has zero total frames"},
  };
  for (const Case& c : cases) {
    auto result = prefix::check_asset_sample_rate(c.frames, c.rate, c.channels);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_TRUE(prefix::check_asset_sample_rate(1, 48000, 1).has_value());
}

// Refusals decided from the declared metadata alone, before the file is read.
TEST(AttackPrefix, RequestsAreRefusedBeforeAnyFileAccess) {
  // If the file were opened first, the result would be a system error about a missing path instead
  // of the messages below.
  const std::filesystem::path nowhere = "/nonexistent/corvina/never.ogg";
  struct Case {
    std::uint64_t declared;
    std::uint64_t requested;
    std::uint64_t frame_limit;
    std::uint64_t byte_limit;
    const char* error;
  } cases[] = {
      {48000, 11999, 12000, 96000, "piano attack request has 11999 frames; at 48000 Hz at least 12000 frames are required"},
      {12000, 12000, 12001, 96008, "piano attack prefix plus interpolation guard needs 12001 frames but metadata declares 12000"},
      {48000, 12000, 12000, 96008, "piano attack prefix needs 12001 frames/96008 bytes but limits are 12000/96008"},
      {48000, 12000, 12001, 96007, "piano attack prefix needs 12001 frames/96008 bytes but limits are 12001/96007"},
      {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, "piano attack-prefix frame count overflow"},
      {UINT64_MAX, UINT64_MAX - 1, UINT64_MAX, UINT64_MAX, "piano attack-prefix byte count overflow"},
  };
  for (const Case& c : cases) {
    auto result = prefix::decode_attack_prefix(nowhere, c.declared, 48000, 2, c.requested, c.frame_limit, c.byte_limit);
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
}

// The file of 12001 frames is the shortest that 48000 Hz allows, with nothing after the guard
// frame.
TEST(AttackPrefix, DecodesTheFirstFramesExactlyAsTheWholeFile) {
  FixtureDir dir("prefix");
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint64_t frames;
  } cases[] = {
      {"stereo.ogg", 48000, 2, 30000},
      {"mono.ogg", 48000, 1, 30000},
      {"exact.ogg", 48000, 2, 12001},
      {"cd.ogg", 44100, 2, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_ogg(dir / c.name, make_tone(c.rate, c.channels, c.frames), c.rate);
    const std::uint64_t p = *prefix::attack_prefix_frames(c.rate);
    // The limits are exactly the need, p + 1 frames of two floats each, so a decode that asked for
    // any more would be refused here.
    auto sample = prefix::decode_attack_prefix(dir / c.name, c.frames, c.rate, c.channels, p, p + 1, (p + 1) * 8);
    ASSERT_TRUE(sample.has_value()) << sample.error();
    const auto& s = **sample;
    EXPECT_EQ(s.frame_count(), p + 1);
    EXPECT_EQ(s.sample_rate(), c.rate);
    auto whole = reference_decode(dir / c.name);
    ASSERT_GE(whole.size(), p + 1);
    // The bound is inclusive because index p is the guard frame, which must hold the file's real
    // next sample for interpolation at the end of the prefix.
    for (std::uint64_t i = 0; i <= p; ++i) {
      ASSERT_EQ(s.left()[i], whole.left[i]) << i;
      ASSERT_EQ(s.right()[i], whole.right[i]) << i;
    }
    // A mono file fills both planes with the same samples, so readers need no separate mono path.
    if (c.channels == 1) {
      EXPECT_TRUE(std::equal(s.left().begin(), s.left().end(), s.right().begin()));
    }
  }
}

TEST(AttackPrefix, FileFailuresNameTheirCause) {
  FixtureDir dir("prefix-fail");
  write_ogg(dir / "cd.ogg", make_tone(44100, 2, 20000), 44100);
  write_ogg(dir / "short.ogg", make_tone(48000, 2, 8000), 48000);
  write_ogg(dir / "mono.ogg", make_tone(48000, 1, 20000), 48000);
  std::ofstream(dir / "text.ogg") << "plain text, no container here";
  // The link points to a good 48000 Hz mono file and its row asks for one channel, so a decoder
  // that followed it would find matching metadata. The ELOOP text therefore shows that the link
  // itself was refused.
  std::filesystem::create_symlink(dir / "mono.ogg", dir / "link.ogg");
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::string error;
  } cases[] = {
      {"cd.ogg", 2, "piano asset metadata mismatch: expected 48000 Hz/2 channels, container reports 44100 Hz/2 channels"},
      {"mono.ogg", 2, "piano asset metadata mismatch: expected 48000 Hz/2 channels, container reports 48000 Hz/1 channels"},
      {"short.ogg", 2, "piano prefix truncated at 8000 of 12001 frames"},
      {"missing.ogg", 2, std::error_code(ENOENT, std::system_category()).message()},
      {"link.ogg", 1, std::error_code(ELOOP, std::system_category()).message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The declared 48000 frames exceed the 12001 needed, which gets every row past the metadata
    // checks and lets the file decide the outcome. The real length shows up only in decoding, as
    // with short.ogg stopping at 8000.
    auto result = prefix::decode_attack_prefix(dir / c.name, 48000, 48000, c.channels, 12000, 12001, 96008);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  // Only the start of this message is fixed; what follows the colon is left open.
  auto text = prefix::decode_attack_prefix(dir / "text.ogg", 48000, 48000, 2, 12000, 12001, 96008);
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().starts_with("prefix probe failed: ")) << text.error();
}

// The bank build decodes each prefix from the descriptor of the checked
// sample directory, one component at a time: what was swapped in since the
// check is refused, never followed, and a FIFO does not stall the build.
TEST(AttackPrefix, DecodesBeneathTheCheckedDirectoryOnly) {
  FixtureDir tree("prefix-beneath");
  const auto bank = tree / "bank";
  std::filesystem::create_directories(bank / "s");
  write_ogg(bank / "s/a.ogg", make_tone(48000, 2, 24000), 48000);
  // The descriptor is taken before the tree is changed, and every decode below resolves its path
  // from it.
  auto root = sync::open_directory(bank.string());
  ASSERT_TRUE(root.has_value());
  auto decode = [&](const std::string& relative) {
    return prefix::decode_attack_prefix(*root, relative, 24000, 48000, 2, 12000, 12001, 96008);
  };
  auto plain = decode("s/a.ogg");
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ((*plain)->frame_count(), 12001u);

  // The sample stays intact under its new name and is still reachable through the link, so the
  // first row can fail only because a directory component is a symlink. Likewise the last row
  // leads back to a real file and is refused for its form.
  std::filesystem::rename(bank / "s", bank / "moved");
  std::filesystem::create_directory_symlink(bank / "moved", bank / "s");
  ASSERT_EQ(::mkfifo((bank / "moved/fifo.ogg").c_str(), 0600), 0);
  struct Case {
    const char* relative;
    std::string error;
  } cases[] = {
      {"s/a.ogg", std::error_code(ELOOP, std::system_category()).message()},
      {"moved/fifo.ogg", "not a regular file"},
      {"../bank/moved/a.ogg", "unsafe relative path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    // A plain read-only open of a FIFO waits for a writer, so the decode runs on its own thread
    // where the wait can be bounded. The explicit launch policy matters: a deferred task would
    // never become ready.
    auto pending = std::async(std::launch::async, decode, std::string(c.relative));
    if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the decode blocked";
      // Opening the write end wakes a reader stuck in its open, and closing it gives end of file,
      // so the get() below can return instead of hanging the test run. Without a reader the
      // non-blocking open fails, hence the check before closing.
      const int writer = ::open((bank / "moved/fifo.ogg").c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    auto result = pending.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

}  // namespace
}  // namespace corvina::synth
