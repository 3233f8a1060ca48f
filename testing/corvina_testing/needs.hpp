#pragma once
// What a test needs from the machine: programs on PATH, packages, fonts, a
// private bus, an OpenGL driver. Outside CI a test whose need is missing
// skips, saying what is missing; under CI=true it fails with the same words,
// so a CI machine without the tool cannot pass while testing nothing.
// scripts/install-deps installs every need named in the tests.
//
// Skips that are about the processor itself (an AVX2 or AVX-512 path the CPU
// lacks) are not needs: nothing can be installed for them, and they stay
// plain skips.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include <unistd.h>

namespace corvina::testing {

// CI=true (or 1) in the environment.
inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci && (std::string_view(ci) == "true" || std::string_view(ci) == "1");
}

// Whether `tool` is an executable on PATH (or, with a slash, at that path).
inline bool on_path(std::string_view tool) {
  if (tool.find('/') != std::string_view::npos) return ::access(std::string(tool).c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    if (::access((dir + "/" + std::string(tool)).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// The tools of `tools` that are not on PATH, comma-separated; empty when all are.
inline std::string missing_tools(std::initializer_list<std::string_view> tools) {
  std::string missing;
  for (std::string_view t : tools) {
    if (on_path(t)) continue;
    if (!missing.empty()) missing += ", ";
    missing += t;
  }
  return missing;
}

}  // namespace corvina::testing

// Ends the test when `available` is false: a skip outside CI, a failure
// under CI=true. `what` is streamed into the message and names the need.
// Use only where a test may return (the test body, SetUp).
#define CORVINA_NEEDS(available, what)                                                  \
  do {                                                                                  \
    if (!(available)) {                                                                 \
      if (::corvina::testing::under_ci())                                               \
        GTEST_FAIL() << "missing on this CI machine (scripts/install-deps): " << what; \
      else                                                                              \
        GTEST_SKIP() << "missing here: " << what;                                       \
    }                                                                                   \
  } while (0)

// The same for programs on PATH, named in the message.
#define CORVINA_NEEDS_TOOLS(...)                                                     \
  do {                                                                               \
    const std::string corvina_missing_ = ::corvina::testing::missing_tools({__VA_ARGS__}); \
    CORVINA_NEEDS(corvina_missing_.empty(), corvina_missing_);                       \
  } while (0)
