#pragma once
// The generated test bank (ctest fixture "corvina_test_bank", path in
// CORVINA_TEST_BANK) and mutated copies of it: unchanged files are hard
// links, changed files are written anew, the manifest is edited as JSON.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "corvina_testing/needs.hpp"

namespace corvina::testing_bank {

namespace fs = std::filesystem;

inline const char* test_bank() { return std::getenv("CORVINA_TEST_BANK"); }

#define CORVINA_REQUIRE_TEST_BANK() \
  CORVINA_NEEDS(::corvina::testing_bank::test_bank(), \
                "the generated bank in CORVINA_TEST_BANK (ctest's bank_fixture_tests sets it)")

inline std::string read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

class MutatedBank {
 public:
  explicit MutatedBank(const fs::path& source) : source_(source) {
    // Beside the source, so that hard links stay on one file system.
    std::string pattern = (source.parent_path() / "mutated-bank-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
      const fs::path target = root_ / fs::relative(entry.path(), source);
      if (entry.is_directory()) {
        fs::create_directories(target);
      } else {
        std::error_code ec;
        fs::create_hard_link(entry.path(), target, ec);
        if (ec) fs::copy_file(entry.path(), target);
      }
    }
  }
  ~MutatedBank() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  MutatedBank(const MutatedBank&) = delete;
  MutatedBank& operator=(const MutatedBank&) = delete;

  std::string root() const { return root_.string(); }
  fs::path at(const std::string& rel) const { return root_ / rel; }
  const fs::path& source() const { return source_; }

  // Breaks the hard link before writing.
  void replace(const std::string& rel, const std::string& bytes) const {
    fs::remove(at(rel));
    write_bytes(at(rel), bytes);
  }
  std::string bytes(const std::string& rel) const { return read_bytes(at(rel)); }

  nlohmann::ordered_json manifest() const {
    return nlohmann::ordered_json::parse(read_bytes(at("corvina.bank.v1.json")));
  }
  void edit_manifest(const std::function<void(nlohmann::ordered_json&)>& change) const {
    auto m = manifest();
    change(m);
    replace("corvina.bank.v1.json", m.dump(2));
  }

 private:
  fs::path source_;
  fs::path root_;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program with `env` (assignments such as "A=b", or "-A" to unset)
// and arguments, capturing both streams. With `limit_seconds` a run that goes
// on longer is killed (status 124 or 137).
inline RunResult run_corvina(const std::vector<std::string>& env, const std::vector<std::string>& args,
                             int limit_seconds = 0) {
  const std::string base = (fs::temp_directory_path() / ("corvina-run-" + std::to_string(::getpid()))).string();
  std::string command = "env";
  for (const auto& e : env) command += e[0] == '-' ? " -u " + e.substr(1) : " '" + e + "'";
  if (limit_seconds > 0) command += " timeout -k 2 " + std::to_string(limit_seconds);
  command += std::string(" '") + CORVINA_BINARY + "'";
  for (const auto& a : args) command += " '" + a + "'";
  command += " >'" + base + ".out' 2>'" + base + ".err'";
  RunResult r;
  const int raw = std::system(command.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_bytes(base + ".out");
  r.err = read_bytes(base + ".err");
  fs::remove(base + ".out");
  fs::remove(base + ".err");
  return r;
}

}  // namespace corvina::testing_bank
