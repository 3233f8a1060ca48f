/*
 * Adds up the processor time of this process's threads whose names start with a given prefix, from
 * the tick counters under /proc. The first sample sets the baseline and later ones move the end
 * point, so used reports the time between the first and the latest.
 */
#include "corvina_testing/thread_cpu_meter.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvina::testing {

void ThreadCpuMeter::sample() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "tid (name) state ...": the name may hold spaces; fields follow its ")".
    const std::size_t open = line.find('('), close = line.rfind(')');
    // A thread that ends between the listing and the read leaves an empty line, which is skipped
    // here.
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string name = line.substr(open + 1, close - open - 1);
    if (name.rfind(prefix_, 0) != 0) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    std::uint64_t utime = 0, stime = 0;
    // Counts fields from 1 as proc(5) does: the state after the name is field 3, user time 14 and
    // system time 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    const std::uint64_t ticks = utime + stime;
    bool known = false;
    for (Seen& s : seen_) {
      if (s.tid == tid) {
        s.last_ticks = ticks;
        known = true;
      }
    }
    // A thread born after the first sample counts its whole life.
    if (!known) seen_.push_back({tid, started_ ? 0 : ticks, ticks});
  }
  started_ = true;
}

std::chrono::milliseconds ThreadCpuMeter::used() const {
  const long hz = sysconf(_SC_CLK_TCK);
  std::uint64_t ticks = 0;
  // Threads that have ended stay in the list with their last sampled count. At 100 ticks a second,
  // 30 ticks make 300 ms.
  for (const Seen& s : seen_) ticks += s.last_ticks - s.first_ticks;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ticks * 1000 / static_cast<std::uint64_t>(hz > 0 ? hz : 100)));
}

}  // namespace corvina::testing
