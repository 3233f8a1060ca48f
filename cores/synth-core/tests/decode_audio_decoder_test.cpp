/*
 * Runs Ogg files from disk through opening, probing and packet decoding, and checks the frames,
 * the end condition and the errors that come out. decode_all links the steps: the opened source is
 * moved into the reader, the decoder is built for the reader's default track, and packets are
 * pulled until the reader reports an error. The result is gathered in a Decoded, which the tests
 * of readable files inspect. Even a complete file ends with an error value, so the tests check its
 * kind. The failure test calls open and probe itself, since decode_all expects both to succeed.
 */
#include "synth/decode/audio_decoder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "ogg_fixture.hpp"

namespace corvina::synth::decode {
namespace {

using synth::testing::FixtureDir;
using synth::testing::make_tone;
using synth::testing::write_ogg;

struct Decoded {
  std::vector<std::vector<float>> channels;
  std::uint32_t rate = 0;
  std::uint32_t packets = 0;
  std::uint32_t resets = 0;
  std::uint32_t foreign = 0;
  // Holds the error that stopped the loop; ResetRequired is never stored here, because the loop
  // handles it and reads on.
  std::optional<ReadError> end;
};

// Reads a file to its end the way the piano code does.
Decoded decode_all(const std::filesystem::path& path) {
  auto source = MediaSource::open(path);
  EXPECT_TRUE(source.has_value());
  auto reader = FormatReader::probe(std::move(*source), extension_hint(path));
  EXPECT_TRUE(reader.has_value()) << reader.error().text;
  const TrackInfo track = *reader->default_track();
  auto decoder = TrackDecoder::create(*reader, track);
  EXPECT_TRUE(decoder.has_value());
  Decoded out;
  out.channels.resize(*track.channel_count());
  out.rate = *track.sample_rate;
  // The one way out is an error other than ResetRequired; a reset or a packet of another track is
  // counted and the loop continues.
  for (;;) {
    auto packet = reader->next_packet();
    if (!packet) {
      if (packet.error().kind == ReadErrorKind::ResetRequired) {
        decoder->reset();
        ++out.resets;
        continue;
      }
      out.end = packet.error();
      return out;
    }
    if (packet->track_id != track.id) {
      ++out.foreign;
      continue;
    }
    auto planes = decoder->decode(*packet);
    EXPECT_TRUE(planes.has_value());
    ++out.packets;
    // Bounded by both counts, so a packet with more planes than the track declared cannot index
    // past out.channels.
    for (std::uint32_t c = 0; c < planes->channels && c < out.channels.size(); ++c) {
      out.channels[c].insert(out.channels[c].end(), planes->channel(c), planes->channel(c) + planes->frames);
    }
  }
}

TEST(AudioDecoder, DecodesWholeFilesWithTheirDeclaredShape) {
  FixtureDir dir("decode");
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint32_t channels;
    std::uint64_t frames;
  } cases[] = {
      {"stereo48.ogg", 48000, 2, 30000},
      {"mono48.ogg", 48000, 1, 20000},
      {"stereo441.ogg", 44100, 2, 11025},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_ogg(dir / c.name, make_tone(c.rate, c.channels, c.frames), c.rate);
    auto source = MediaSource::open(dir / c.name);
    ASSERT_TRUE(source.has_value());
    auto reader = FormatReader::probe(std::move(*source), "ogg");
    ASSERT_TRUE(reader.has_value());
    ASSERT_TRUE(reader->default_track().has_value());
    EXPECT_EQ(reader->default_track()->sample_rate, c.rate);
    EXPECT_EQ(reader->default_track()->channel_count(), c.channels);

    Decoded d = decode_all(dir / c.name);
    ASSERT_EQ(d.channels.size(), c.channels);
    // The container's end trimming gives back exactly the encoded length.
    EXPECT_EQ(d.channels[0].size(), c.frames);
    // At least two packets must have been decoded, so the exact length above also covers joining
    // frames across packets.
    EXPECT_GT(d.packets, 1u);
    ASSERT_TRUE(d.end.has_value());
    EXPECT_EQ(d.end->kind, ReadErrorKind::UnexpectedEof);
    EXPECT_EQ(d.end->text, "unexpected end of file");
  }
}

TEST(AudioDecoder, TruncatedFileEndsEarlyWithoutInventingFrames) {
  FixtureDir dir("decode-trunc");
  write_ogg(dir / "t.ogg", make_tone(48000, 2, 48000), 48000);
  auto size = std::filesystem::file_size(dir / "t.ogg");
  synth::testing::truncate_file(dir / "t.ogg", size / 2);
  Decoded d = decode_all(dir / "t.ogg");
  ASSERT_TRUE(d.end.has_value());
  // The error kind is the same as for an intact file; what tells a truncated file apart here is
  // the lower frame count.
  EXPECT_EQ(d.end->kind, ReadErrorKind::UnexpectedEof) << d.end->text;
  EXPECT_LT(d.channels[0].size(), 48000u);
  EXPECT_GT(d.channels[0].size(), 0u);
}

TEST(AudioDecoder, OpenAndProbeFailuresCarryTheirCause) {
  FixtureDir dir("decode-fail");
  auto missing = MediaSource::open(dir / "missing.ogg");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().value(), ENOENT);

  write_ogg(dir / "real.ogg", make_tone(48000, 2, 4000), 48000);
  std::filesystem::create_symlink(dir / "real.ogg", dir / "link.ogg");
  auto linked = MediaSource::open(dir / "link.ogg");
  ASSERT_FALSE(linked.has_value());
  // The target is a readable Ogg file, so the refusal is about the link itself.
  EXPECT_EQ(linked.error().value(), ELOOP);

  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"text.ogg", "this is not an ogg stream at all, just some text\n"},
      {"empty.ogg", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream is destroyed at the end of the statement, so the bytes are on disk
    // before the file is opened.
    std::ofstream(dir / c.name, std::ios::binary) << c.bytes;
    auto source = MediaSource::open(dir / c.name);
    // Opening does not judge the content: even the empty file opens, and the refusal comes from
    // the probe.
    ASSERT_TRUE(source.has_value());
    auto reader = FormatReader::probe(std::move(*source), "ogg");
    ASSERT_FALSE(reader.has_value());
    EXPECT_FALSE(reader.error().text.empty());
  }
}

TEST(AudioDecoder, ChainedFileEndsWithItsFirstStream) {
  FixtureDir dir("decode-chain");
  // The parts differ in length, so the frame count shows what was read: 6000 for the first alone,
  // 15000 for all three.
  write_ogg(dir / "a.ogg", make_tone(48000, 2, 6000), 48000, 11);
  write_ogg(dir / "b.ogg", make_tone(48000, 2, 5000, 440.0), 48000, 22);
  write_ogg(dir / "c.ogg", make_tone(48000, 2, 4000, 330.0), 48000, 11);
  {
    // The inner scope closes the output, flushing the joined file before decode_all reads it.
    std::ofstream out(dir / "chain.ogg", std::ios::binary);
    for (const char* part : {"a.ogg", "b.ogg", "c.ogg"}) {
      std::ifstream in(dir / part, std::ios::binary);
      out << in.rdbuf();
    }
  }
  Decoded d = decode_all(dir / "chain.ogg");
  // Read front to back, the file is its first logical stream: nothing of a
  // later link is mixed into the frames.
  EXPECT_EQ(d.foreign, 0u);
  EXPECT_EQ(d.resets, 0u);
  EXPECT_EQ(d.channels[0].size(), 6000u);
  EXPECT_TRUE(d.end.has_value());
}

}  // namespace
}  // namespace corvina::synth::decode
