#pragma once
// Programs a test starts beside itself (servers, recorders): started with an
// exact environment, ended with the test process if it dies, and ended and
// reaped by the test.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvina::testing {

// Starts `argv` with exactly `env`, its standard output on `out` (or the log
// file `log`, appended) and its errors in `log` (or nowhere). -1 when it
// could not be forked.
pid_t launch(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log,
             int out = -1);

// Ends `pid` (`signal`, then SIGKILL after `grace`), reaps it and sets it to -1.
void end_process(pid_t& pid, int signal, std::chrono::milliseconds grace = std::chrono::seconds(3));

// True when `pid` is not running (never started, or ended and now reaped).
bool exited(pid_t pid);

// How waiting on a program that was started came out.
enum class Waited { Ready, Ended, Late };

// Asks `ready` every `every` until it holds, `pid` ends (it is reaped and
// set to -1) or `end` passes, in that order of precedence.
Waited wait_for(const std::function<bool()>& ready, pid_t& pid, std::chrono::steady_clock::time_point end,
                std::chrono::milliseconds every);

// Runs `argv` to its end (at most `limit`) and gives what it printed.
std::optional<std::string> run_output(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                      std::chrono::milliseconds limit);

}  // namespace corvina::testing
