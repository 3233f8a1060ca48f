// make-test-bank OUT: writes a complete synthetic piano bank into OUT. OUT
// may be new, an empty folder, or a bank this tool wrote before; anything
// else is refused and left untouched. Stopped by SIGINT, SIGTERM or SIGHUP,
// it removes its staging folder and ends by that signal.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "test_bank.hpp"

namespace {

std::atomic<bool> g_stop{false};
std::atomic<int> g_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "set from a signal handler");

void on_signal(int sig) {
  g_signal.store(sig, std::memory_order_relaxed);
  g_stop.store(true, std::memory_order_relaxed);
}

}  // namespace

constexpr const char* kUsage = "usage: make-test-bank OUT\n";

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // An option is never taken for a folder to write into ("./-x" names one).
  if (argc != 2 || argv[1][0] == '\0' || argv[1][0] == '-') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  namespace fs = std::filesystem;
  namespace tools = corvina::tools;
  fs::path target = fs::absolute(argv[1]).lexically_normal();
  if (!target.has_filename()) target = target.parent_path();  // "bank/" names "bank"
  const std::string out = target.string();
  // What killed runs left beside OUT goes first.
  tools::remove_stale_staging(out);
  // Refused before the minutes of encoding, and checked again before the move.
  if (auto ok = tools::check_target(out); !ok) {
    std::fprintf(stderr, "make-test-bank: %s\n", ok.error().c_str());
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
  // Built in a fresh folder beside the target and renamed into place, so a
  // reader never sees half a bank.
  auto staging = tools::Staging::create(out);
  if (!staging) {
    std::fprintf(stderr, "make-test-bank: %s\n", staging.error().c_str());
    return 1;
  }
  const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  auto ok = tools::write_test_bank(staging->path() + "/bank", threads, &g_stop);
  if (!ok && g_stop.load()) {
    staging->remove();
    const int sig = g_signal.load();
    signal(sig, SIG_DFL);
    raise(sig);
    return 128 + sig;
  }
  if (ok) ok = tools::install_bank(staging->path(), out);
  staging->remove();
  if (!ok) {
    std::fprintf(stderr, "make-test-bank: %s\n", ok.error().c_str());
    return 1;
  }
  return 0;
}
