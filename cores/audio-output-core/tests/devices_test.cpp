/*
 * Checks device listing, lookup by name, the choice of an output format and the error texts
 * against in-memory devices, so no sound hardware takes part. A test fills a FakeLayer with
 * FakeDevice objects, passes it to the function under test and compares the resulting names,
 * formats or messages. The fakes answer straight from public fields, so a test sets those before
 * the call. Nothing is played here: the fake device refuses to build a stream.
 */
#include <gtest/gtest.h>

#include <map>

#include "audio_output/devices.hpp"

using namespace corvina::audio;

namespace {

class FakeDevice final : public OutputDevice {
 public:
  // An empty optional makes name() fail, which is how a test gets a device with an unreadable
  // name.
  std::optional<std::string> device_name;
  bool output = true;
  OutputFormat fallback;
  std::vector<SupportedOutputConfig> configs;
  bool configs_fail = false;

  explicit FakeDevice(std::optional<std::string> name, bool is_output = true) : device_name(std::move(name)), output(is_output) {
    // A device made with is_output false answers the config query successfully but with an empty
    // list, and that empty list is what keeps it out of the enumeration. Only this constructor
    // reads the flag, so changing it later leaves configs as they are.
    if (output) configs.push_back({2, SampleFormat::F32, 8000, 192000, std::nullopt});
  }
  std::expected<std::string, std::string> name() const override {
    if (!device_name) return std::unexpected(std::string("unreadable"));
    return *device_name;
  }
  std::expected<std::vector<SupportedOutputConfig>, std::string> supported_output_configs() const override {
    if (configs_fail) return std::unexpected(std::string("query failed"));
    return configs;
  }
  std::expected<OutputFormat, std::string> default_output_config() const override { return fallback; }
  std::expected<std::unique_ptr<OutputStreamHandle>, std::string> build_output_stream(const StreamConfig&, DataCallback,
                                                                                      ErrorCallback) const override {
    return std::unexpected(std::string("not a real device"));
  }
};

class FakeLayer final : public OutputLayer {
 public:
  std::vector<std::shared_ptr<OutputDevice>> list;
  // Kept apart from list so that a default can exist without being listed; null means the system
  // has no default device.
  std::shared_ptr<OutputDevice> fallback;
  bool listing_fails = false;
  std::expected<std::vector<std::shared_ptr<OutputDevice>>, std::string> devices() const override {
    if (listing_fails) return std::unexpected(std::string("no hints"));
    return list;
  }
  std::shared_ptr<OutputDevice> default_output_device() const override { return fallback; }
};

std::shared_ptr<FakeDevice> dev(std::optional<std::string> name, bool output = true) {
  return std::make_shared<FakeDevice>(std::move(name), output);
}

// Folds the default flag into the name, so one vector comparison checks order, names and which
// entry is the default: a default "pulse" becomes "*pulse".
std::vector<std::string> names(const std::vector<OutputDeviceEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.is_default ? "*" + e.name : e.name);
  return out;
}

}  // namespace

TEST(EnumerateOutputDevices, OrderAndFiltering) {
  struct Case {
    const char* what;
    std::vector<std::optional<std::string>> devices;
    std::optional<std::string> default_name;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"default first, then byte order", {"pulse", "hw:CARD=A,DEV=0", "default"}, "default", {"*default", "hw:CARD=A,DEV=0", "pulse"}},
      {"upper case sorts first", {"alpha", "Zeta"}, "default", {"*default", "Zeta", "alpha"}},
      {"default offered though not listed", {"pulse"}, "default", {"*default", "pulse"}},
      {"duplicates collapse", {"pulse", "pulse"}, std::nullopt, {"pulse"}},
      {"blank names dropped, padded kept", {"   ", " x", "\u3000"}, std::nullopt, {" x"}},
      {"unreadable names skipped", {std::nullopt, "b"}, std::nullopt, {"b"}},
      {"no default device: plain byte order", {"b", "a"}, std::nullopt, {"a", "b"}},
  };
  for (const auto& c : cases) {
    FakeLayer layer;
    for (const auto& name : c.devices) layer.list.push_back(dev(name));
    // Without a default name the layer's fallback stays null, and no entry is then expected to
    // carry the star.
    if (c.default_name) layer.fallback = dev(c.default_name);
    auto listed = enumerate_output_devices(layer);
    ASSERT_TRUE(listed.has_value()) << c.what;
    EXPECT_EQ(names(*listed), c.expected) << c.what;
  }
}

TEST(EnumerateOutputDevices, NonOutputsAndFailures) {
  FakeLayer layer;
  layer.list = {dev("capture-only", false), dev("out")};
  auto listed = enumerate_output_devices(layer);
  ASSERT_TRUE(listed);
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"out"}));

  layer.listing_fails = true;
  auto failed = enumerate_output_devices(layer);
  ASSERT_FALSE(failed);
  // The layer's own reason, "no hints", has to survive at the end of the text, behind the prefix
  // that display() adds.
  EXPECT_EQ(failed.error().display(), "audio device error: could not enumerate output devices: no hints");
}

TEST(FindOutputDevice, ByNameAndNotFoundTexts) {
  FakeLayer layer;
  // Ten devices are two more than the not-found message names, so dev8 and dev9 must be missing
  // from the text below.
  for (int i = 0; i < 10; ++i) layer.list.push_back(dev("dev" + std::to_string(i)));
  auto found = find_output_device(layer, std::string("dev7"));
  ASSERT_TRUE(found);
  // The three dereferences unwrap the lookup result, the shared pointer and the result of name().
  EXPECT_EQ(*(*found)->name(), "dev7");

  auto missing = find_output_device(layer, std::string("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "output device not found: nope; available output devices: dev0, dev1, dev2, dev3, dev4, dev5, dev6, dev7");

  FakeLayer empty;
  // With nothing to offer, the message ends after the name and has no empty list behind it.
  EXPECT_EQ(find_output_device(empty, std::string("x")).error().text, "output device not found: x");
  EXPECT_EQ(find_output_device(empty, std::nullopt).error().text, "no default output device available");
  // "default" is found only when the layer lists it as an output.
  empty.fallback = dev("default");
  EXPECT_FALSE(find_output_device(empty, std::string("default")));
  // Asking for no name takes the layer's default directly, so the same unlisted device that the
  // lookup by name misses is found here.
  EXPECT_TRUE(find_output_device(empty, std::nullopt));
}

TEST(DefaultOutputFormat, PreferredRate) {
  FakeDevice device("card");
  device.fallback = {2, 48000, BufferSizeRange{64, 8192}, SampleFormat::F32};
  // The buffer ranges all differ, so the range in a result tells which config was chosen. 44100
  // fits the first two configs and the F32 one wins, matching the default's sample format. 22050
  // fits both I16 configs and the stereo one wins, matching the default's channel count. 192000
  // fits none, so the default format comes back unchanged.
  device.configs = {{2, SampleFormat::I16, 8000, 48000, BufferSizeRange{32, 4096}},
                    {2, SampleFormat::F32, 44100, 96000, BufferSizeRange{128, 2048}},
                    {1, SampleFormat::I16, 22050, 22050, BufferSizeRange{16, 1024}}};
  struct Case {
    std::optional<std::uint32_t> rate;
    OutputFormat expected;
  };
  const Case cases[] = {
      {std::nullopt, device.fallback},
      {48000, device.fallback},
      {44100, {2, 44100, BufferSizeRange{128, 2048}, SampleFormat::F32}},
      {22050, {2, 22050, BufferSizeRange{32, 4096}, SampleFormat::I16}},
      {192000, device.fallback},
  };
  for (const auto& c : cases) {
    auto format = default_output_format(device, c.rate);
    ASSERT_TRUE(format);
    // A case without a preferred rate is printed as 0 when it fails.
    EXPECT_EQ(*format, c.expected) << (c.rate ? *c.rate : 0);
  }
  // The default's channel count is a preference, not a condition: when only a mono config covers
  // 22050, the result is mono at that rate and not the stereo default at 48000.
  FakeDevice only_mono("mono");
  only_mono.fallback = {2, 48000, std::nullopt, SampleFormat::F32};
  only_mono.configs = {{1, SampleFormat::I16, 22050, 22050, std::nullopt}};
  EXPECT_EQ(*default_output_format(only_mono, 22050), (OutputFormat{1, 22050, std::nullopt, SampleFormat::I16}));
}

TEST(DeviceNotFoundMessage, JoinsAtMostEight) {
  // Nine names are one past the limit, so "8" has to be left out.
  std::vector<std::string> many;
  for (int i = 0; i < 9; ++i) many.push_back(std::to_string(i));
  EXPECT_EQ(device_not_found_message("w", many), "output device not found: w; available output devices: 0, 1, 2, 3, 4, 5, 6, 7");
  EXPECT_EQ(device_not_found_message("w", {}), "output device not found: w");
}

TEST(AudioOutputError, Texts) {
  EXPECT_EQ(AudioOutputError::device("x").display(), "audio device error: x");
  EXPECT_EQ(AudioOutputError::stream("y").display(), "audio stream error: y");
  EXPECT_EQ(AudioOutputError::start_timed_out(5000).display(), "audio stream start timed out after 5000 ms");
}
