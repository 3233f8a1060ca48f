// The way out of the process: what is still buffered reaches its file, the
// status is the one asked for, and no static destructor runs (a worker that
// may still run must never meet a destroyed global).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "sync/end_process.hpp"

namespace corvina::sync {
namespace {

namespace fs = std::filesystem;

struct SaysWhenDestroyed {
  ~SaysWhenDestroyed() { std::fputs(" and a destructor ran", stdout); }
};

TEST(EndProcessDeathTest, FlushesWhatIsBufferedAndRunsNoDestructor) {
  const fs::path out = fs::temp_directory_path() / ("corvina-end-process-" + std::to_string(::getpid()));
  EXPECT_EXIT(
      {
        if (!std::freopen(out.c_str(), "w", stdout)) std::_Exit(99);
        static SaysWhenDestroyed watch;
        std::fputs("buffered", stdout);  // a file: fully buffered until a flush
        end_process(3);
      },
      ::testing::ExitedWithCode(3), "");
  std::ifstream in(out, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "buffered");
  fs::remove(out);
}

}  // namespace
}  // namespace corvina::sync
