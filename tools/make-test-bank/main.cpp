// make-test-bank OUT: writes a complete synthetic piano bank into OUT. OUT
// may be new, an empty folder, or a bank this tool wrote before; anything
// else is refused and left untouched.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include <stdlib.h>

#include "test_bank.hpp"

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') {
    std::fputs("usage: make-test-bank OUT\n", stderr);
    return 2;
  }
  namespace fs = std::filesystem;
  namespace tools = corvina::tools;
  fs::path target = fs::absolute(argv[1]).lexically_normal();
  if (!target.has_filename()) target = target.parent_path();  // "bank/" names "bank"
  const std::string out = target.string();
  // Refused before the minutes of encoding, and checked again before the move.
  if (auto ok = tools::check_target(out); !ok) {
    std::fprintf(stderr, "make-test-bank: %s\n", ok.error().c_str());
    return 1;
  }
  // Built in a fresh folder beside the target and renamed into place, so a
  // reader never sees half a bank.
  std::string pattern = out + ".partial-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    std::fprintf(stderr, "make-test-bank: cannot create a folder beside %s\n", out.c_str());
    return 1;
  }
  const std::string staging = pattern;
  const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  auto ok = tools::write_test_bank(staging + "/bank", threads);
  if (ok) ok = tools::install_bank(staging, out);
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (!ok) {
    std::fprintf(stderr, "make-test-bank: %s\n", ok.error().c_str());
    return 1;
  }
  return 0;
}
