#pragma once
// A SHA-256 over the bytes of values as they lie in memory, written as hex:
// a test records the digest of what a computation gives, so that a faster
// form of it that moves any bit fails by name.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "synth/documents/sha256.hpp"

namespace corvina::synth::testfix {

struct BitsDigest {
  Sha256 sha;
  template <typename T>
  void add(const T* p, std::size_t n) {
    sha.update({reinterpret_cast<const std::uint8_t*>(p), n * sizeof(T)});
  }
  template <typename T>
  void add(const T& v) {
    add(&v, 1);
  }
  template <typename T>
  void add_all(const std::vector<T>& v) {
    add(v.size());
    add(v.data(), v.size());
  }
  std::string hex() {
    const Sha256Digest d = sha.finish();
    std::string s;
    char b[3];
    for (std::uint8_t x : d) std::snprintf(b, sizeof b, "%02x", x), s += b;
    return s;
  }
};

}  // namespace corvina::synth::testfix
