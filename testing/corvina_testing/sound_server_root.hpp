#pragma once
// What a sound server of a test's own keeps under its root: a private
// runtime directory, home, state and configuration directories, all removed
// with the object, and the environment that points a program at them. The
// server keeps its null sink under one name and rate, whichever it is.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvina::testing {

// Writes `text` to `path`, making the directories it lies in.
void write_text(const std::filesystem::path& path, const std::string& text);

class SoundServerRoot {
 public:
  static constexpr const char* kSinkName = "corvina-null";
  static constexpr std::uint32_t kRate = 48000;

  SoundServerRoot(const SoundServerRoot&) = delete;
  SoundServerRoot& operator=(const SoundServerRoot&) = delete;

  // The environment of a program that talks to the server, as NAME=VALUE:
  // PATH, HOME and the XDG directories here, with what the server adds.
  virtual std::vector<std::string> environment() const;
  const std::filesystem::path& root() const { return root_; }

 protected:
  // Owns `root` from now on.
  explicit SoundServerRoot(std::filesystem::path root);
  // The server has ended what it started by then.
  virtual ~SoundServerRoot();

  const std::filesystem::path& runtime() const { return runtime_; }
  const std::filesystem::path& config() const { return config_; }
  std::filesystem::path state() const { return root_ / "state"; }

  // Makes `asoundrc` the ALSA configuration and sets the environment in
  // this process, before the process first touches ALSA.
  void set_in_this_process(const std::string& asoundrc) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path runtime_;
  std::filesystem::path config_;
};

}  // namespace corvina::testing
