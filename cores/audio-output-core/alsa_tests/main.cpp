/*
 * Runs the tests against an ALSA configuration written to a temporary directory, which is removed
 * afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "alsa_test_config.hpp"
#include "alsa_fixture.hpp"

namespace corvina::audio::testing {
AlsaTestConfig* alsa_config = nullptr;
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The process id keeps concurrent runs out of each other's files.
  auto root = std::filesystem::temp_directory_path() / ("corvina-alsa-" + std::to_string(::getpid()));
  static auto config = corvina::audio::testing::write_alsa_test_config(root);
  corvina::audio::testing::use_alsa_test_config(config);
  // Must precede RUN_ALL_TESTS: tests dereference this pointer unchecked.
  corvina::audio::testing::alsa_config = &config;
  int status = RUN_ALL_TESTS();
  std::filesystem::remove_all(root);
  return status;
}
