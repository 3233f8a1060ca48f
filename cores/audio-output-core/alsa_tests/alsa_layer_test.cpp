#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "alsa_fixture.hpp"
#include "audio_output/devices.hpp"
#include "audio_output/layer.hpp"

using namespace corvina::audio;
using namespace std::chrono_literals;

TEST(AlsaLayer, ListsDefaultFirstThenTheConfiguredDevices) {
  auto listed = enumerate_output_devices(alsa_layer());
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  ASSERT_FALSE(listed->empty());
  EXPECT_EQ((*listed)[0].name, "default");
  EXPECT_TRUE((*listed)[0].is_default);
  std::vector<std::string> rest;
  for (std::size_t i = 1; i < listed->size(); ++i) rest.push_back((*listed)[i].name);
  EXPECT_TRUE(std::is_sorted(rest.begin(), rest.end()));
  for (const char* name : {"paced", "paced_capture", "plug_by_name", "unpaced"}) {
    std::string all;
    for (const auto& r : rest) all += r + ";";
    EXPECT_NE(std::find(rest.begin(), rest.end(), name), rest.end()) << name << " in " << all;
  }
  EXPECT_EQ(std::find(rest.begin(), rest.end(), "null"), rest.end());
}

TEST(AlsaLayer, UnknownNameListsWhatThereIs) {
  auto found = find_output_device(alsa_layer(), std::string("no-such-device"));
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().text.starts_with("output device not found: no-such-device; available output devices: "))
      << found.error().text;
}

TEST(AlsaLayer, HardwareProbeReadsOnlyTheConfiguration) {
  struct Case {
    const char* name;
    bool direct;
  };
  const Case cases[] = {{"hw:0", true},       {"plughw:0", true},  {"direct_hw", true}, {"plug_by_name", false},
                        {"unpaced", false},   {"null", false},     {"paced", false},    {"no-such-pcm", false},
                        {"default", false}};
  for (const auto& c : cases) EXPECT_EQ(probe_alsa_pcm_type(c.name), c.direct) << c.name;
  EXPECT_FALSE(probe_alsa_pcm_type(std::string_view("hw\0:0", 5)));
}

namespace {

// Plays a 440 Hz tone on `device` for `duration`; gives the frames rendered.
std::uint64_t play_tone(const std::string& device_name, std::chrono::milliseconds duration) {
  auto device = find_output_device(alsa_layer(), device_name);
  EXPECT_TRUE(device.has_value());
  if (!device) return 0;
  std::atomic<std::uint64_t> frames{0};
  std::atomic<int> errors{0};
  double phase = 0;
  StreamConfig config{2, 48000, 256, SampleFormat::F32};
  auto stream = (*device)->build_output_stream(
      config,
      [&](DeviceBuffer buffer, CallbackTimes) {
        auto* out = static_cast<float*>(buffer.data);
        for (std::size_t i = 0; i + 1 < buffer.samples; i += 2) {
          float v = static_cast<float>(0.5 * std::sin(phase));
          phase += 2 * M_PI * 440.0 / 48000.0;
          out[i] = out[i + 1] = v;
        }
        frames += buffer.samples / 2;
      },
      [&](StreamErrorKind kind, const std::string&) {
        // A busy machine may empty the buffer; only failures count here.
        if (kind != StreamErrorKind::Underrun) ++errors;
      });
  EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error());
  if (!stream) return 0;
  EXPECT_TRUE((*stream)->play().has_value());
  std::this_thread::sleep_for(duration);
  stream->reset();
  EXPECT_EQ(errors.load(), 0);
  return frames.load();
}

}  // namespace

TEST(AlsaLayer, PacedDeviceConsumesInRealTimeAndTheFilePluginCaptures) {
  std::filesystem::remove(corvina::audio::testing::alsa_config->capture);
  auto start = std::chrono::steady_clock::now();
  std::uint64_t frames = play_tone("paced_capture", 600ms);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Paced: never much more than real time plus the device buffer.
  EXPECT_GT(frames, 48000 * 0.2);
  EXPECT_LT(static_cast<double>(frames), 48000 * seconds + 4096);
  auto bytes = std::filesystem::file_size(corvina::audio::testing::alsa_config->capture);
  EXPECT_GT(bytes, 48000u * 8u / 5u);
}

TEST(AlsaLayer, NullDeviceConsumesWithoutAClock) {
  std::uint64_t frames = play_tone("unpaced", 300ms);
  EXPECT_GT(static_cast<double>(frames), 48000 * 0.3 * 4);
}

namespace {

std::expected<std::unique_ptr<OutputStreamHandle>, std::string> silent_stream(const std::string& device_name,
                                                                            std::optional<std::uint32_t> fixed) {
  auto device = find_output_device(alsa_layer(), device_name);
  if (!device) return std::unexpected(device.error().display());
  return (*device)->build_output_stream(
      StreamConfig{2, 48000, fixed, SampleFormat::F32},
      [](DeviceBuffer buffer, CallbackTimes) { std::memset(buffer.data, 0, buffer.samples * sizeof(float)); },
      [](StreamErrorKind, const std::string&) {});
}

bool listed(const std::string& name) {
  auto entries = enumerate_output_devices(alsa_layer());
  if (!entries) return false;
  return std::any_of(entries->begin(), entries->end(), [&](const OutputDeviceEntry& e) { return e.name == name; });
}

}  // namespace

// A device that a stream holds is busy, not gone: it stays listed and found,
// keeps the formats it last showed, and opening it again says it is busy.
TEST(AlsaLayer, BusyDeviceStaysListedAndReportsBusy) {
  const std::string name = "paced_exclusive";
  {
    // Held before this process ever read its formats.
    auto held = silent_stream(name, 256);
    ASSERT_TRUE(held.has_value()) << held.error();
    EXPECT_TRUE(listed(name));
    auto device = find_output_device(alsa_layer(), name);
    ASSERT_TRUE(device.has_value()) << device.error().display();
    auto format = default_output_format(**device, std::nullopt);
    ASSERT_FALSE(format.has_value());
    EXPECT_NE(format.error().text.find("busy"), std::string::npos) << format.error().text;
  }
  auto device = find_output_device(alsa_layer(), name);
  ASSERT_TRUE(device.has_value()) << device.error().display();
  auto free_format = default_output_format(**device, std::nullopt);
  ASSERT_TRUE(free_format.has_value()) << free_format.error().display();

  auto playing = silent_stream(name, 256);
  ASSERT_TRUE(playing.has_value()) << playing.error();
  ASSERT_TRUE((*playing)->play().has_value());
  EXPECT_TRUE(listed(name));
  auto again = find_output_device(alsa_layer(), name);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  auto known = default_output_format(**again, std::nullopt);
  ASSERT_TRUE(known.has_value()) << known.error().display();
  EXPECT_EQ(*known, *free_format);
  auto second = silent_stream(name, 256);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().find("busy"), std::string::npos) << second.error();
}

// However the buffer is asked for, the device holds at least two periods,
// and through a device that is not direct hardware (a sound server's plugin,
// here the paced test device) four where it has room, of at least the
// smallest period a server keeps fed; a fixed size that leaves room for only
// one period is refused, so that the worker falls back to the device's
// default.
TEST(AlsaLayer, StreamHoldsFourPeriodsWhereTheDeviceAllows) {
  struct Case {
    const char* device;
    std::optional<std::uint32_t> fixed;
    bool builds;
    std::uint32_t period;   // 0: any
    std::uint32_t periods;  // 0: at least two
  } cases[] = {
      {"paced", 512, true, 512, 4},        {"paced", 1024, true, 1024, 4}, {"paced", 256, true, 512, 4},
      {"paced", 64, true, 512, 4},         {"paced", std::nullopt, true, 0, 0},
      // 8192 bytes: 1024 stereo float frames.
      {"paced_small", 128, true, 512, 2},  {"paced_small", 512, true, 512, 2}, {"paced_small", 1024, false, 0, 0},
      {"paced_small", std::nullopt, true, 0, 0},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.device) + " " + (c.fixed ? std::to_string(*c.fixed) : "default");
    auto stream = silent_stream(c.device, c.fixed);
    ASSERT_EQ(stream.has_value(), c.builds) << what << (stream ? "" : ": " + stream.error());
    if (!stream) continue;
    const StreamLayout layout = (*stream)->layout();
    EXPECT_GT(layout.period_frames, 0u) << what;
    EXPECT_GE(layout.buffer_frames, 2 * layout.period_frames) << what;
    if (c.period) { EXPECT_EQ(layout.period_frames, c.period) << what; }
    if (c.periods) { EXPECT_EQ(layout.buffer_frames, c.periods * layout.period_frames) << what; }
  }
}

TEST(AlsaLayer, PlannedLayoutRaisesOnlyWhatAServerCannotKeepFed) {
  struct Case {
    std::uint32_t frames;
    bool direct;
    StreamLayout planned;
  } cases[] = {
      {256, true, {256, 512}},    {512, true, {512, 1024}},   {2048, true, {2048, 4096}},
      {256, false, {512, 2048}},  {64, false, {512, 2048}},   {512, false, {512, 2048}},
      {1024, false, {1024, 4096}}, {2048, false, {2048, 8192}},
  };
  for (const Case& c : cases) EXPECT_EQ(planned_layout(c.frames, c.direct), c.planned) << c.frames << " " << c.direct;
}

namespace {

struct Reports {
  std::atomic<int> underruns{0};  // reported by the device
  std::atomic<int> ran_dry{0};    // its buffer found empty: a busy machine
  std::atomic<int> gone{0};
  std::atomic<int> other{0};
  std::atomic<std::uint64_t> frames{0};
};

std::expected<std::unique_ptr<OutputStreamHandle>, std::string> counted_stream(const std::string& device_name,
                                                                             Reports& reports) {
  auto device = find_output_device(alsa_layer(), device_name);
  if (!device) return std::unexpected(device.error().display());
  return (*device)->build_output_stream(
      StreamConfig{2, 48000, 256, SampleFormat::F32},
      [&](DeviceBuffer buffer, CallbackTimes) {
        std::memset(buffer.data, 0, buffer.samples * sizeof(float));
        reports.frames += buffer.samples / 2;
      },
      [&](StreamErrorKind kind, const std::string& text) {
        (kind == StreamErrorKind::Underrun ? (text == "underrun" ? reports.underruns : reports.ran_dry)
         : kind == StreamErrorKind::DeviceNotAvailable ? reports.gone
                                                       : reports.other)++;
      });
}

std::size_t lines_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

}  // namespace

// A device that underruns now and then: each underrun is reported once the
// device plays again, and the stream plays on.
TEST(AlsaLayer, RecoveredUnderrunsAreReportedAndTheStreamPlaysOn) {
  Reports reports;
  auto stream = counted_stream("paced_underruns", reports);
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE((*stream)->play().has_value());
  std::this_thread::sleep_for(650ms);
  stream->reset();
  // An underrun every 4800 frames consumed: about six in 0.65 s (fewer
  // when the machine holds the stream's thread back).
  EXPECT_GE(reports.underruns.load(), 3);
  EXPECT_LE(reports.underruns.load(), 8);
  EXPECT_EQ(reports.gone.load(), 0);
  EXPECT_EQ(reports.other.load(), 0);
  EXPECT_GT(reports.frames.load(), 48000u * 4 / 10);
}

// A device that answers every recovery with the next underrun (a sound
// server that went away) is reported gone within 3 s, after a bounded number
// of recoveries, and the stream's thread stops.
TEST(AlsaLayer, DeviceThatPlaysNoMoreAfterRecoveriesIsGone) {
  const auto& log = corvina::audio::testing::alsa_config->gone_prepares;
  std::filesystem::remove(log);
  Reports reports;
  auto stream = counted_stream("paced_gone", reports);
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE((*stream)->play().has_value());
  const auto start = std::chrono::steady_clock::now();
  while (reports.gone.load() == 0 && std::chrono::steady_clock::now() - start < 5s) std::this_thread::sleep_for(5ms);
  const auto reported = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(reports.gone.load(), 1);
  // 0.2 s of play, then 2 s of recoveries that deliver nothing.
  EXPECT_LT(reported, 3s);
  const std::size_t prepares = lines_in(log);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(lines_in(log), prepares) << "the stream went on recovering after it reported the device gone";
  // One recovery a period (10.7 ms) at most: about 190 in 2 s.
  EXPECT_LT(prepares, 250u);
  EXPECT_EQ(reports.underruns.load(), 0);
  EXPECT_EQ(reports.other.load(), 0);
  stream->reset();
}
