/*
 * Wraps OpenSSL's EVP digest calls in an owning object that takes input in pieces, with sha256
 * running the whole sequence for one buffer.
 */
#include "synth/documents/sha256.hpp"

#include <openssl/evp.h>

#include "sync/fatal.hpp"

namespace corvina::synth {

struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->ctx = EVP_MD_CTX_new();
  if (!context_->ctx || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1)
    sync::fatal("SHA-256 digest context could not be created");
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // An empty span adds nothing to a digest, so its data pointer, which may be null, never reaches
  // OpenSSL.
  if (!bytes.empty()) EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size());
}

// Finalising ends the message: the context takes no further update without a new init, so call
// this once per object.
Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->ctx, digest.data(), &length);
  return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

}  // namespace corvina::synth
