/*
 * Synthesizes decaying tones as one float vector per channel, encodes them to Ogg Vorbis files and
 * provides scratch directories to hold them. Encoding goes through a table of function pointers
 * that is filled on first use and then shared by later calls. write_ogg drives the libraries in a
 * fixed order: set up the state, emit the headers, feed samples in chunks, turn finished blocks
 * into packets and pages, then clear the state.
 */
#pragma once
// Ogg Vorbis test fixtures, encoded at test time with vorbisenc. Vorbis is
// lossy: tests compare decoded output against a whole-file decode through the
// same decoder, never against the synthesized input.
//
// The encoder is reached through dlopen so that test and benchmark programs
// need no link-time dependency on the encoder libraries.
#include <dlfcn.h>
#include <vorbis/vorbisenc.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace corvina::synth::testing {

// A synthesized tone: decaying partials with a little noise, so that every
// frame differs from its neighbours and a seam error cannot hide.
inline std::vector<std::vector<float>> make_tone(std::uint32_t rate, std::uint32_t channels, std::uint64_t frames,
                                                 double frequency = 261.63, std::uint32_t seed = 7) {
  std::vector<std::vector<float>> out(channels, std::vector<float>(frames));
  // The fixed seed repeats the same noise on each run, so two calls with equal arguments give
  // equal samples.
  std::mt19937 noise(seed);
  std::uniform_real_distribution<float> jitter(-0.02f, 0.02f);
  for (std::uint64_t i = 0; i < frames; ++i) {
    double t = static_cast<double>(i) / rate;
    double env = std::exp(-t * 0.8);
    for (std::uint32_t c = 0; c < channels; ++c) {
      double v = 0.0;
      // Partial p has amplitude 1 / (2.5p): 0.4, 0.2, 0.133 and 0.1, about 0.833 together. The
      // factor 0.6 below brings that to 0.5 and the noise adds at most 0.02, so samples stay
      // within full scale. The 0.3 radian shift per channel makes swapped channels detectable.
      for (int p = 1; p <= 4; ++p) v += std::sin(2.0 * M_PI * frequency * p * t + c * 0.3) / (p * 2.5);
      // One noise value is drawn per channel within each frame, so changing the channel count also
      // changes the noise in the channels that were already there.
      out[c][i] = static_cast<float>(v * env * 0.6) + jitter(noise);
    }
  }
  return out;
}

// The same four decaying partials at 48 kHz without the noise, so that a
// click stands out of the tone's own motion; partials above `highest_hz`
// (the fundamental always sounds) are left out where a high-pass must hear
// the click and not the tone.
inline std::vector<std::vector<float>> clean_tone(std::uint64_t frames, double frequency,
                                                  double highest_hz = INFINITY) {
  std::vector<std::vector<float>> out(2, std::vector<float>(frames));
  for (std::uint64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    for (int c = 0; c < 2; ++c) {
      double v = 0.0;
      // Stopping at the first partial above the limit is enough because the frequencies rise with
      // p. At 261.63 Hz with a limit of 600, 523.26 is kept and 784.89 ends the loop.
      for (int p = 1; p <= 4 && (p == 1 || frequency * p <= highest_hz); ++p)
        v += std::sin(2.0 * M_PI * frequency * p * t + c * 0.3) / (p * 2.5);
      out[c][i] = static_cast<float>(v * std::exp(-t * 0.8) * 0.6);
    }
  }
  return out;
}

// Each pointer takes its type from the library headers through decltype, which does not use the
// symbol itself and so creates no link dependency. A member added here also needs a CORVINA_BIND
// line in load, or it stays null.
struct VorbisEncoderApi {
#define CORVINA_ENC_FN(name) decltype(&::name) name = nullptr
  CORVINA_ENC_FN(vorbis_info_init);
  CORVINA_ENC_FN(vorbis_encode_init_vbr);
  CORVINA_ENC_FN(vorbis_comment_init);
  CORVINA_ENC_FN(vorbis_analysis_init);
  CORVINA_ENC_FN(vorbis_block_init);
  CORVINA_ENC_FN(vorbis_analysis_headerout);
  CORVINA_ENC_FN(vorbis_analysis_buffer);
  CORVINA_ENC_FN(vorbis_analysis_wrote);
  CORVINA_ENC_FN(vorbis_analysis_blockout);
  CORVINA_ENC_FN(vorbis_analysis);
  CORVINA_ENC_FN(vorbis_bitrate_addblock);
  CORVINA_ENC_FN(vorbis_bitrate_flushpacket);
  CORVINA_ENC_FN(vorbis_block_clear);
  CORVINA_ENC_FN(vorbis_dsp_clear);
  CORVINA_ENC_FN(vorbis_comment_clear);
  CORVINA_ENC_FN(vorbis_info_clear);
  CORVINA_ENC_FN(ogg_stream_init);
  CORVINA_ENC_FN(ogg_stream_packetin);
  CORVINA_ENC_FN(ogg_stream_pageout);
  CORVINA_ENC_FN(ogg_stream_flush);
  CORVINA_ENC_FN(ogg_page_eos);
  CORVINA_ENC_FN(ogg_stream_clear);
#undef CORVINA_ENC_FN

  // The local static is initialised once even with concurrent callers. If load throws, it stays
  // uninitialised and the next call tries again.
  static const VorbisEncoderApi& get() {
    static const VorbisEncoderApi api = load();
    return api;
  }

 private:
  static VorbisEncoderApi load() {
    VorbisEncoderApi api;
    // The handles are not closed, so the pointers stay valid after load returns. RTLD_NOW makes an
    // unresolved symbol fail here instead of in the middle of an encode.
    void* enc = ::dlopen("libvorbisenc.so.2", RTLD_NOW | RTLD_GLOBAL);
    void* vorbis = ::dlopen("libvorbis.so.0", RTLD_NOW | RTLD_GLOBAL);
    void* ogg = ::dlopen("libogg.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (enc == nullptr || vorbis == nullptr || ogg == nullptr) throw std::runtime_error("vorbis encoder libraries not found");
    // decltype(fn) is a reference type here, because fn refers to a table member, so the reference
    // is stripped to get the pointer type for the cast.
    auto bind = [](void* lib, auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      if (fn == nullptr) throw std::runtime_error(std::string("missing encoder symbol ") + name);
    };
#define CORVINA_BIND(lib, name) bind(lib, api.name, #name)
    CORVINA_BIND(vorbis, vorbis_info_init);
    CORVINA_BIND(enc, vorbis_encode_init_vbr);
    CORVINA_BIND(vorbis, vorbis_comment_init);
    CORVINA_BIND(vorbis, vorbis_analysis_init);
    CORVINA_BIND(vorbis, vorbis_block_init);
    CORVINA_BIND(vorbis, vorbis_analysis_headerout);
    CORVINA_BIND(vorbis, vorbis_analysis_buffer);
    CORVINA_BIND(vorbis, vorbis_analysis_wrote);
    CORVINA_BIND(vorbis, vorbis_analysis_blockout);
    CORVINA_BIND(vorbis, vorbis_analysis);
    CORVINA_BIND(vorbis, vorbis_bitrate_addblock);
    CORVINA_BIND(vorbis, vorbis_bitrate_flushpacket);
    CORVINA_BIND(vorbis, vorbis_block_clear);
    CORVINA_BIND(vorbis, vorbis_dsp_clear);
    CORVINA_BIND(vorbis, vorbis_comment_clear);
    CORVINA_BIND(vorbis, vorbis_info_clear);
    CORVINA_BIND(ogg, ogg_stream_init);
    CORVINA_BIND(ogg, ogg_stream_packetin);
    CORVINA_BIND(ogg, ogg_stream_pageout);
    CORVINA_BIND(ogg, ogg_stream_flush);
    CORVINA_BIND(ogg, ogg_page_eos);
    CORVINA_BIND(ogg, ogg_stream_clear);
#undef CORVINA_BIND
    return api;
  }
};

// Writes `channels` (one vector per channel, equal lengths) as an Ogg Vorbis
// file at `rate`. `serial` names the logical stream.
inline void write_ogg(const std::filesystem::path& path, const std::vector<std::vector<float>>& channels,
                      std::uint32_t rate, int serial = 1234, float quality = 0.4f) {
  // The libraries are resolved before the file is opened, so a missing encoder throws without
  // truncating an existing file.
  const VorbisEncoderApi& api = VorbisEncoderApi::get();
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error("cannot create fixture " + path.string());
  vorbis_info info;
  api.vorbis_info_init(&info);
  if (api.vorbis_encode_init_vbr(&info, static_cast<long>(channels.size()), static_cast<long>(rate), quality) != 0) {
    throw std::runtime_error("vorbis_encode_init_vbr refused the fixture format");
  }
  vorbis_comment comment;
  api.vorbis_comment_init(&comment);
  vorbis_dsp_state dsp;
  api.vorbis_analysis_init(&dsp, &info);
  vorbis_block block;
  api.vorbis_block_init(&dsp, &block);
  ogg_stream_state stream;
  api.ogg_stream_init(&stream, serial);
  ogg_packet header, header_comment, header_code;
  api.vorbis_analysis_headerout(&dsp, &comment, &header, &header_comment, &header_code);
  // Vorbis requires its three headers first and in this order. They are flushed before any samples
  // are fed, so that audio starts on a fresh page.
  api.ogg_stream_packetin(&stream, &header);
  api.ogg_stream_packetin(&stream, &header_comment);
  api.ogg_stream_packetin(&stream, &header_code);
  ogg_page page;
  auto write_page = [&](const ogg_page& p) {
    file.write(reinterpret_cast<const char*>(p.header), p.header_len);
    file.write(reinterpret_cast<const char*>(p.body), p.body_len);
  };
  while (api.ogg_stream_flush(&stream, &page) != 0) write_page(page);

  const std::size_t frames = channels.empty() ? 0 : channels[0].size();
  const std::size_t chunk = 1024;
  std::size_t done = 0;
  bool eos = false;
  while (!eos) {
    // 2500 frames are fed as 1024, 1024 and 452. The next pass gets n == 0, which reports the end
    // of input.
    std::size_t n = std::min(chunk, frames - done);
    if (n == 0) {
      api.vorbis_analysis_wrote(&dsp, 0);
    } else {
      // The encoder owns this buffer, so it is requested again for each chunk and handed back by
      // vorbis_analysis_wrote with the count really filled.
      float** buffer = api.vorbis_analysis_buffer(&dsp, static_cast<int>(n));
      for (std::size_t c = 0; c < channels.size(); ++c) {
        std::copy(channels[c].begin() + done, channels[c].begin() + done + n, buffer[c]);
      }
      api.vorbis_analysis_wrote(&dsp, static_cast<int>(n));
      done += n;
    }
    while (api.vorbis_analysis_blockout(&dsp, &block) == 1) {
      // No packet is taken here because the bitrate manager collects the block and hands out the
      // packets in the loop below.
      api.vorbis_analysis(&block, nullptr);
      api.vorbis_bitrate_addblock(&block);
      ogg_packet packet;
      while (api.vorbis_bitrate_flushpacket(&dsp, &packet) == 1) {
        api.ogg_stream_packetin(&stream, &packet);
        while (api.ogg_stream_pageout(&stream, &page) != 0) {
          write_page(page);
          if (api.ogg_page_eos(&page)) eos = true;
        }
      }
    }
    // After the end of input, a partly filled page may remain that pageout held back. Setting eos
    // afterwards ends the loop even if no page carried the end-of-stream mark.
    if (n == 0 && !eos) {
      while (api.ogg_stream_flush(&stream, &page) != 0) {
        write_page(page);
        if (api.ogg_page_eos(&page)) eos = true;
      }
      eos = true;
    }
  }
  // The block goes before the dsp state it was made from, and info goes last because the dsp state
  // refers to it.
  api.ogg_stream_clear(&stream);
  api.vorbis_block_clear(&block);
  api.vorbis_dsp_clear(&dsp);
  api.vorbis_comment_clear(&comment);
  api.vorbis_info_clear(&info);
}

// Cuts a file to its first `bytes` bytes.
inline void truncate_file(const std::filesystem::path& path, std::uintmax_t bytes) {
  // The size must not exceed the current length, since resize_file would then extend the file.
  std::filesystem::resize_file(path, bytes);
}

// A fresh directory under the system temporary directory, removed with the
// object.
class FixtureDir {
 public:
  explicit FixtureDir(const std::string& tag) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("corvina-" + tag + "-XXXXXX")).string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
  }
  ~FixtureDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace corvina::synth::testing
