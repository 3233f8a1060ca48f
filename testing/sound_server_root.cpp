/*
 * Builds a private folder tree that takes the place of a user's home, runtime, configuration and
 * state folders, lists the environment variables that lead programs to it, and deletes the tree
 * with the object.
 */
#include "corvina_testing/sound_server_root.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

namespace corvina::testing {

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

SoundServerRoot::SoundServerRoot(std::filesystem::path root)
    : root_(std::move(root)), runtime_(root_ / "runtime"), config_(root_ / "config") {
  std::filesystem::create_directories(runtime_);
  // The XDG rules ask for a runtime folder that only its owner can enter.
  chmod(runtime_.c_str(), 0700);
  std::filesystem::create_directories(root_ / "home");
  std::filesystem::create_directories(state());
}

SoundServerRoot::~SoundServerRoot() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::vector<std::string> SoundServerRoot::environment() const {
  std::vector<std::string> env;
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path ? path : "/usr/local/bin:/usr/bin:/bin"));
  env.push_back("HOME=" + (root_ / "home").string());
  env.push_back("XDG_RUNTIME_DIR=" + runtime_.string());
  env.push_back("XDG_CONFIG_HOME=" + config_.string());
  env.push_back("XDG_STATE_HOME=" + state().string());
  return env;
}

void SoundServerRoot::set_in_this_process(const std::string& asoundrc) const {
  write_text(config_ / "alsa" / "asoundrc", asoundrc);
  for (const std::string& entry : environment()) {
    // Splits at the first "=", so a value may hold further ones. setenv changes the whole process,
    // so call this before other threads read the environment.
    const std::size_t eq = entry.find('=');
    setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
}

}  // namespace corvina::testing
