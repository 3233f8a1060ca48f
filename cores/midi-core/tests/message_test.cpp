/*
 * Checks the two stages between raw MIDI bytes and an action word: decoding into a packed message,
 * then translation into an action for a source slot. Each stage has a table with accepted and
 * refused input, and pitch bend has its own test because its value spans both data bytes. The
 * translation table runs through the real decoder, so a decoding error can show up there as well.
 */
#include <gtest/gtest.h>

#include <vector>

#include "midi/channel/message.hpp"
#include "midi/state/batch.hpp"

namespace corvina::midi {
namespace {

// The fields after the bytes are the expected parts of the message; for an Invalid case only the
// kind is used.
struct DecodeCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  ChannelKind kind;
  std::uint8_t channel;
  std::uint8_t data1;
  std::uint8_t data2;
};

TEST(ChannelMessageTest, DecodesOrRefusesByStatusLengthAndDataBytes) {
  // Status 0x83 splits into nibble 8, less 8 is kind 0 (NoteOff), and channel 3. Two-byte kinds
  // expect 0 as second data byte, because decode leaves those bits unset. The refused rows break
  // one rule or another: no bytes, a status outside 0x80..0xEF, a wrong length for the kind, or a
  // data byte of 0x80 and above.
  const std::vector<DecodeCase> cases = {
      {"note off", {0x83, 60, 10}, ChannelKind::NoteOff, 3, 60, 10},
      {"note on keeps velocity 0", {0x90, 60, 0}, ChannelKind::NoteOn, 0, 60, 0},
      {"poly pressure", {0xAF, 1, 2}, ChannelKind::PolyPressure, 15, 1, 2},
      {"control change", {0xB2, 64, 127}, ChannelKind::ControlChange, 2, 64, 127},
      {"program change is two bytes", {0xC1, 5}, ChannelKind::ProgramChange, 1, 5, 0},
      {"channel pressure", {0xD4, 99}, ChannelKind::ChannelPressure, 4, 99, 0},
      {"empty", {}, ChannelKind::Invalid, 0, 0, 0},
      {"running status data byte", {0x3C, 0x40}, ChannelKind::Invalid, 0, 0, 0},
      {"system exclusive", {0xF0, 0x7E, 0x7F, 0xF7}, ChannelKind::Invalid, 0, 0, 0},
      {"clock", {0xF8}, ChannelKind::Invalid, 0, 0, 0},
      {"two-byte note on", {0x90, 60}, ChannelKind::Invalid, 0, 0, 0},
      {"four-byte note on", {0x90, 60, 1, 2}, ChannelKind::Invalid, 0, 0, 0},
      {"three-byte program change", {0xC0, 1, 2}, ChannelKind::Invalid, 0, 0, 0},
      {"data byte with high bit", {0x90, 60, 0x80}, ChannelKind::Invalid, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const ChannelMessage m = ChannelMessage::decode(c.bytes);
    EXPECT_EQ(m.kind(), c.kind) << c.name;
    if (c.kind == ChannelKind::Invalid) {
      // Comparing the whole word catches a channel or data byte left behind by a refused message,
      // which kind() alone would miss.
      EXPECT_EQ(m.word, 7u) << c.name << ": nothing else is set";
      continue;
    }
    EXPECT_EQ(m.channel(), c.channel) << c.name;
    EXPECT_EQ(m.data1(), c.data1) << c.name;
    EXPECT_EQ(m.data2(), c.data2) << c.name;
  }
}

TEST(ChannelMessageTest, PitchBendCarriesFourteenBits) {
  const std::vector<std::uint8_t> centre = {0xE0, 0x00, 0x40};
  EXPECT_EQ(ChannelMessage::decode(centre).kind(), ChannelKind::PitchBend);
  EXPECT_EQ(ChannelMessage::decode(centre).bend(), 8192);
  // Both data bytes at 0x7F give 127 + 128 x 127 = 16383, the largest value; the channel must
  // survive beside it.
  const std::vector<std::uint8_t> top = {0xE5, 0x7F, 0x7F};
  EXPECT_EQ(ChannelMessage::decode(top).bend(), 16383);
  EXPECT_EQ(ChannelMessage::decode(top).channel(), 5);
}

// The expected value is a complete action word, so kind, slot, note and velocity are compared
// together.
struct TranslateCase {
  const char* name;
  std::uint8_t connection;
  std::vector<std::uint8_t> bytes;
  PerformanceAction expected;
};

TEST(TranslateMessageTest, MapsMidiToActions) {
  // Slots follow 2 + 16 x connection + channel: status 0x93 on connection 0 gives 5, 0x8F gives
  // 17, and channel 0 on connection 1 gives 18. The rows come in pairs around each limit: notes 20
  // and 21, notes 108 and 109, pedal values 63 and 64.
  const std::vector<TranslateCase> cases = {
      {"note 21 accepted", 0, {0x90, 21, 127}, make_action(ActionKind::NoteOn, 2, 21, 1.0f)},
      {"note 108 accepted", 0, {0x90, 108, 1}, make_action(ActionKind::NoteOn, 2, 108, 1.0f / 127.0f)},
      {"note 20 refused", 0, {0x90, 20, 100}, kNoAction},
      {"note 109 refused", 0, {0x90, 109, 100}, kNoAction},
      {"velocity 0 is note off", 0, {0x93, 60, 0}, make_action(ActionKind::NoteOff, 5, 60)},
      {"note off", 0, {0x8F, 60, 64}, make_action(ActionKind::NoteOff, 17, 60)},
      {"note off out of range", 0, {0x80, 10, 64}, kNoAction},
      {"pedal 63 is up", 0, {0xB0, 64, 63}, make_action(ActionKind::Sustain, 2, 0)},
      {"pedal 64 is down", 0, {0xB0, 64, 64}, make_action(ActionKind::Sustain, 2, 1)},
      {"all sound off", 0, {0xB1, 120, 0}, make_action(ActionKind::ReleaseSource, 3)},
      {"all notes off", 0, {0xB1, 123, 0}, make_action(ActionKind::ReleaseSource, 3)},
      {"other controller", 0, {0xB0, 1, 64}, kNoAction},
      {"program change", 0, {0xC0, 1}, kNoAction},
      {"pitch bend", 0, {0xE0, 0, 64}, kNoAction},
      {"connection 1 slot", 1, {0x90, 60, 127}, make_action(ActionKind::NoteOn, 18, 60, 1.0f)},
      {"connection 15 refused", 15, {0x90, 60, 127}, kNoAction},
      {"sysex", 0, {0xF0, 1, 2, 0xF7}, kNoAction},
      {"stray data byte", 0, {0x40}, kNoAction},
  };
  for (const auto& c : cases) {
    // Equality of the words means the velocity must match bit for bit, as with 1/127 for the
    // softest note-on.
    EXPECT_EQ(midi_input::translate_message(c.connection, c.bytes), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace corvina::midi
