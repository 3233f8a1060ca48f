/*
 * Checks the path, spawns the program directly with an argument vector and leaves the waiting to a
 * detached thread.
 */
#include "app/notice_opener.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sync/thread.hpp"

extern char** environ;

namespace corvina::app {

std::expected<void, std::string> open_with_program(const std::string& program, const std::string& path) {
  // The leading slash also keeps the program from taking the path for an option, as it cannot
  // begin with a dash.
  if (path.empty() || path.front() != '/') return std::unexpected(std::string("not an absolute path"));
  struct stat st{};
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  // Closes descriptors from 3 up in the child only; the caller's stay open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));

  // The opener may run for a long time; a detached thread waits for it so
  // the GUI thread never does.
  auto reaper = sync::NamedThread::spawn("corvina opener reaper", [pid] {
    int status = 0;
    // Retries when a signal interrupts the wait, as giving up there would leave the child
    // uncollected.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  if (reaper) {
    reaper->detach();
  } else {
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
  }
  // Success means the program was started; its exit status is not looked at.
  return {};
}

std::expected<void, std::string> open_with_xdg_open(const std::string& path) {
  return open_with_program("xdg-open", path);
}

}  // namespace corvina::app
