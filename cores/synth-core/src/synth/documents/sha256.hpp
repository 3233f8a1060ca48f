/*
 * Declares a move-only incremental hasher and a one-shot helper; the OpenSSL context sits behind a
 * forward-declared struct, so including code needs no OpenSSL header.
 */
#pragma once
// SHA-256 through OpenSSL's EVP interface. Control thread.
#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace corvina::synth {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::span<const std::uint8_t> bytes);
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);

}  // namespace corvina::synth
