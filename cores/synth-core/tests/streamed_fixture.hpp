#pragma once
// Streamed banks over generated sample files, for worker, voice and piano
// tests.
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "ogg_fixture.hpp"
#include "synth/instruments/piano_streaming/prefix.hpp"
#include "synth/instruments/piano_streaming/streamed_bank.hpp"
#include "synth/instruments/piano_streaming/streaming_runtime.hpp"

namespace corvina::synth::testing {

struct AssetSpec {
  std::filesystem::path path;
  std::uint32_t rate = 48000;     // declared
  std::uint16_t channels = 2;     // declared
  std::uint64_t frames = 0;       // declared
};

// An asset whose prefix is decoded from its file, or (when the file cannot
// give one, as for deliberately broken files) a silent prefix of the right
// length.
inline StreamedAsset make_asset(const AssetSpec& spec) {
  const std::uint64_t p = *prefix::attack_prefix_frames(spec.rate);
  StreamedAsset asset;
  asset.path = std::make_shared<const std::filesystem::path>(spec.path);
  asset.frames = spec.frames;
  asset.sample_rate = spec.rate;
  asset.channels = spec.channels;
  auto decoded = prefix::decode_attack_prefix(spec.path, spec.frames, spec.rate, spec.channels, p, p + 1, (p + 1) * 8);
  if (decoded) {
    asset.prefix = *decoded;
  } else {
    asset.prefix = *PreparedSample::from_stereo(std::vector<float>(p + 1, 0.0f), std::vector<float>(p + 1, 0.0f), spec.rate);
  }
  return asset;
}

// One full-range layer per asset, root 60; layer i plays asset i.
inline StreamedPianoBank make_bank(const std::vector<AssetSpec>& specs, StreamedPianoConfig config = {},
                                   std::optional<PianoAuxiliaries> aux = std::nullopt,
                                   std::vector<StreamedLayer> layers = {}) {
  std::vector<StreamedAsset> assets;
  for (const AssetSpec& s : specs) assets.push_back(make_asset(s));
  if (layers.empty()) {
    StreamedLayer l;
    l.asset = 0;
    layers.push_back(l);
  }
  auto bank = StreamedPianoBank::build(std::move(assets), std::move(layers), std::move(aux), config);
  if (!bank) throw std::runtime_error("fixture bank: " + bank.error());
  return *bank;
}

// `count` layers of six keys each from key 36 up, each rooted on its third
// key; layer i plays asset i.
inline std::vector<StreamedLayer> six_key_layers(int count) {
  std::vector<StreamedLayer> layers;
  for (int i = 0; i < count; ++i) {
    StreamedLayer l;
    l.asset = static_cast<std::uint64_t>(i);
    l.key_low = static_cast<std::uint8_t>(36 + 6 * i);
    l.key_high = static_cast<std::uint8_t>(41 + 6 * i);
    l.root = static_cast<std::uint8_t>(38 + 6 * i);
    layers.push_back(l);
  }
  return layers;
}

// A worker that waits for the test to open its gate, so that commands can
// pile up first. Open the gate before the runtime is destroyed.
struct WorkerGate {
  std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(false);
  StreamWorkerSpawner spawner() const {
    auto gate = open;
    return [gate](std::string name, std::function<void()> body) {
      return sync::NamedThread::spawn(std::move(name), [gate, body = std::move(body)] {
        while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        body();
      });
    };
  }
  void release() const { open->store(true); }
};

// Polls `done` every millisecond for up to `limit`; true when it held.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace corvina::synth::testing
