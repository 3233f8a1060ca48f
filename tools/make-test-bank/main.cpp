// make-test-bank OUT: writes a complete synthetic piano bank into OUT,
// replacing whatever OUT held.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "test_bank.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make-test-bank OUT\n", stderr);
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path out = fs::absolute(argv[1]);
  // Built beside the target and renamed into place, so a reader never sees
  // half a bank.
  const fs::path staging = out.string() + ".partial-" + std::to_string(::getpid());
  std::error_code ec;
  fs::remove_all(staging, ec);
  const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  if (auto ok = corvina::tools::write_test_bank(staging.string(), threads); !ok) {
    std::fprintf(stderr, "make-test-bank: %s\n", ok.error().c_str());
    fs::remove_all(staging, ec);
    return 1;
  }
  fs::remove_all(out, ec);
  fs::rename(staging, out, ec);
  if (ec) {
    std::fprintf(stderr, "make-test-bank: cannot move the bank into %s: %s\n", out.c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}
