#pragma once
// An ALSA configuration for tests on machines without a sound card: a paced
// device that consumes frames at the real rate, the same behind ALSA's "file"
// plugin (what was played lands in a raw file), and the unpaced null device.
// Point XDG_CONFIG_HOME at the directory before the first ALSA call.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef CORVINA_PACED_PCM_PLUGIN
#error "CORVINA_PACED_PCM_PLUGIN must name the paced test PCM plugin"
#endif

namespace corvina::audio::testing {

struct AlsaTestConfig {
  std::filesystem::path root;     // the XDG_CONFIG_HOME to use
  std::filesystem::path capture;  // raw interleaved frames played on "paced_capture"
  // When those frames were heard: lines "FRAME NANOSECONDS" (CLOCK_MONOTONIC)
  // from the device under "paced_capture", see paced_pcm.c.
  std::filesystem::path clock;
  // One line per recovery of "paced_gone" (see paced_pcm.c).
  std::filesystem::path gone_prepares;
};

inline AlsaTestConfig write_alsa_test_config(const std::filesystem::path& root, bool paced_default = true) {
  AlsaTestConfig config{root, root / "capture.raw", root / "capture.clock", root / "gone.prepares"};
  std::filesystem::create_directories(root / "alsa");
  std::ofstream out(root / "alsa" / "asoundrc");
  out << "pcm_type.corvina_paced { lib \"" << CORVINA_PACED_PCM_PLUGIN << "\" }\n"
      << "pcm.paced { type corvina_paced hint { show on description \"Corvina paced test device\" } }\n"
      << "pcm.paced_capture { type file slave.pcm { type corvina_paced clock_log \"" << config.clock.string()
      << "\" } file \"" << config.capture.string()
      << "\" format \"raw\" hint { show on description \"Corvina paced capture\" } }\n"
      << "pcm.paced_exclusive { type corvina_paced exclusive 1 hint { show on description \"Held by one stream\" } }\n"
      << "pcm.paced_small { type corvina_paced min_periods 1 max_buffer_bytes 8192 "
         "hint { show on description \"A small buffer\" } }\n"
      << "pcm.paced_underruns { type corvina_paced underrun_every 4800 "
         "hint { show on description \"An underrun every tenth of a second\" } }\n"
      << "pcm.paced_slow_100 { type corvina_paced underrun_every 9600 slow_after_underrun 100 "
         "hint { show on description \"Slow to play again after an underrun\" } }\n"
      << "pcm.paced_slow_400 { type corvina_paced underrun_every 9600 slow_after_underrun 400 "
         "hint { show on description \"Slow to play again after an underrun\" } }\n"
      << "pcm.paced_slow_900 { type corvina_paced underrun_every 9600 slow_after_underrun 900 "
         "hint { show on description \"Slow to play again after an underrun\" } }\n"
      << "pcm.paced_gone { type corvina_paced gone_after 9600 prepare_log \"" << config.gone_prepares.string()
      << "\" hint { show on description \"Gone after a fifth of a second\" } }\n"
      << "pcm.unpaced { type null hint { show on description \"Samples without a clock\" } }\n"
      << "pcm.direct_hw { type hw card 0 hint { show on description \"Configuration-only hw\" } }\n"
      << "pcm.plug_by_name { type plug slave.pcm \"paced\" hint { show on description \"Plug by name\" } }\n";
  if (paced_default) out << "pcm.!default { type plug slave.pcm \"paced_capture\" }\n";
  return config;
}

// The left channel of what "paced_capture" played: interleaved stereo
// 32-bit floats.
inline std::vector<float> captured_left(const std::filesystem::path& capture) {
  std::ifstream in(capture, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> left;
  for (std::size_t at = 0; at + 8 <= raw.size(); at += 8) {
    float v;
    std::memcpy(&v, raw.data() + at, sizeof v);
    left.push_back(v);
  }
  return left;
}

// Sets XDG_CONFIG_HOME (and HOME, so no ~/.asoundrc is read) for this process.
inline void use_alsa_test_config(const AlsaTestConfig& config) {
  setenv("XDG_CONFIG_HOME", config.root.c_str(), 1);
  setenv("HOME", config.root.c_str(), 1);
}

}  // namespace corvina::audio::testing
