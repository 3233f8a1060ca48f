#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace corvina::testing {

// CPU time of this process's threads whose name starts with `prefix`,
// followed across samples so that a thread's time still counts after it ended.
class ThreadCpuMeter {
 public:
  explicit ThreadCpuMeter(std::string prefix) : prefix_(std::move(prefix)) {}
  // Reads the threads once; call often enough to see a thread before it ends.
  void sample();
  // CPU time of the matching threads since the first sample.
  std::chrono::milliseconds used() const;

 private:
  struct Seen {
    pid_t tid;
    std::uint64_t first_ticks;
    std::uint64_t last_ticks;
  };
  std::string prefix_;
  std::vector<Seen> seen_;
  bool started_ = false;
};

}  // namespace corvina::testing
