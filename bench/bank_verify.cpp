// SHA-256 verification throughput of the pinned file check against a plain
// EVP digest of the same bytes, read the same way, in the same run. The
// reported ratio is verify_pinned_file's bytes per second over the plain
// digest's (target: at least 0.9).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "audio/paths.hpp"

namespace {

namespace fs = std::filesystem;
using corvina::app::paths::resolve_bank_file;
using corvina::app::paths::sha256_hex;
using corvina::app::paths::verify_pinned_file;

constexpr std::size_t kFileBytes = 8 << 20;

struct Fixture {
  fs::path dir;
  std::string digest;
  Fixture() {
    dir = fs::temp_directory_path() / ("corvina-bank-verify-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string bytes = "OggS";
    bytes.resize(kFileBytes);
    for (std::size_t i = 4; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(dir / "sample.ogg", std::ios::binary) << bytes;
    digest = sha256_hex(bytes);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The reference: open, read in 64 KiB pieces, digest.
void plain_evp_digest(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<unsigned char> buffer(65536);
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(ctx, out, &length);
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  benchmark::DoNotOptimize(out);
}

void verify_once(const Fixture& f) {
  auto file = resolve_bank_file(f.dir.string(), "sample.ogg");
  auto ok = verify_pinned_file(*file, kFileBytes, f.digest, true);
  if (!ok) std::abort();
}

double seconds_of(const std::function<void()>& body, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PlainEvpDigest(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::string path = (f.dir / "sample.ogg").string();
  for (auto _ : state) plain_evp_digest(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFileBytes);
}

void BM_VerifyPinnedFile(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) verify_once(f);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFileBytes);
}

// Interleaved rounds of both, so that a noisy machine slows them alike.
void BM_VerifyOverPlainRatio(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::string path = (f.dir / "sample.ogg").string();
  double ours = 0.0, plain = 0.0;
  for (auto _ : state) {
    plain += seconds_of([&] { plain_evp_digest(path); }, 2);
    ours += seconds_of([&] { verify_once(f); }, 2);
  }
  // Throughput ratio: ours / plain in bytes per second = plain time / our time.
  state.counters["throughput_ratio"] = ours > 0.0 ? plain / ours : 0.0;
}

BENCHMARK(BM_PlainEvpDigest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyPinnedFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyOverPlainRatio)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
