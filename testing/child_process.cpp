/*
 * Forks and execs programs, waits on them and reaps them, all through plain pids. launch hands the
 * caller a pid to own; wait_for and end_process take it by reference and set it to -1 once the
 * child is reaped, so ending it again does nothing. exited also reaps but works on a copy, so its
 * caller must drop the pid itself. run_output joins launch and end_process around a pipe.
 */
#include "corvina_testing/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace corvina::testing {

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
}  // namespace

pid_t launch(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log,
             int out) {
  // Everything the child touches is made before the fork.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* log_path = log.empty() ? "/dev/null" : log.c_str();
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Covers a parent that dies from here on; the getppid check covers one that died earlier, when
    // no signal would come. The kernel sends it when the forking thread exits, so launch from a
    // thread that outlives the child.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    const int err = open(log_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (err >= 0) {
      // The copy dup2 makes has no close-on-exec flag, so a pipe end opened with O_CLOEXEC still
      // reaches the program as its output.
      dup2(out >= 0 ? out : err, 1);
      dup2(err, 2);
    }
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

void end_process(pid_t& pid, int signal, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  kill(pid, signal);
  const auto end = Clock::now() + grace;
  // 0 means still running; the pid, or -1 when there is nothing to reap, ends the loop.
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (Clock::now() >= end) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  pid = -1;
}

bool exited(pid_t pid) { return pid <= 0 || waitpid(pid, nullptr, WNOHANG) != 0; }

Waited wait_for(const std::function<bool()>& ready, pid_t& pid, Clock::time_point end,
                std::chrono::milliseconds every) {
  for (;;) {
    if (ready()) return Waited::Ready;
    if (exited(pid)) {
      pid = -1;
      return Waited::Ended;
    }
    if (Clock::now() >= end) return Waited::Late;
    std::this_thread::sleep_for(every);
  }
}

std::optional<std::string> run_output(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                      std::chrono::milliseconds limit) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = launch(argv, env, "", out[1]);
  // While this copy of the write end is open, read would never see the end of the output.
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return std::nullopt;
  }
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::string text;
  const auto end = Clock::now() + limit;
  pid_t child = pid;
  for (;;) {
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (Clock::now() >= end) break;
    std::this_thread::sleep_for(5ms);
  }
  close(out[0]);
  end_process(child, SIGTERM, 1s);
  return text;
}

}  // namespace corvina::testing
