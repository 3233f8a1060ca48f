#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "alsa_fixture.hpp"
#include "audio/devices.hpp"
#include "audio/layer.hpp"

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
      [&](StreamErrorKind, const std::string&) { ++errors; });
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
