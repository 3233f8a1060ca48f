#pragma once
// A complete piano bank made of synthesized tones: the manifest, 641 Ogg
// Vorbis files, the two SFZ documents and the legal texts, laid out exactly
// as the program expects the real bank.
//
// What the tool may remove: only files it wrote, as the marker in a bank's
// root lists them; a folder holding anything else is refused and left as it
// is. It builds in a staging folder beside OUT ("OUT.partial-XXXXXX"), which
// it removes when it is stopped, and which the next run removes when a run
// was killed.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvina::tools {

// The file in a bank's root that says this tool wrote the folder: its first
// line is kMarkerText, then one line per file it wrote, "<bytes> <path>"
// with the path relative to the root. The tool's earlier versions began it
// with kEarlierMarkerText, which is read the same way, and the earliest
// wrote that line alone: it stands for the files this version writes.
inline constexpr std::string_view kMarkerFile = ".make-test-bank";
inline constexpr std::string_view kMarkerText =
    "written by make-test-bank, which may replace the files listed below; it refuses this folder while it holds "
    "anything else\n";
inline constexpr std::string_view kEarlierMarkerText = "written by make-test-bank, which may replace this folder\n";

struct WrittenFile {
  std::string path;  // relative to the bank's root, '/'-separated
  std::uint64_t bytes = 0;
  friend bool operator==(const WrittenFile&, const WrittenFile&) = default;
};

// The marker's text for these files, and the files a marker's text lists
// (sizes 0 and unknown for the one-line form: see `sizes_known`).
std::string marker_text(const std::vector<WrittenFile>& files);
struct MarkerList {
  std::vector<WrittenFile> files;
  bool sizes_known = true;
};
std::expected<MarkerList, std::string> parse_marker(std::string_view text);

// Every path this version writes, the marker aside.
std::vector<std::string> bank_paths();

// Writes the bank into `out`, which must not exist yet. Encodes in parallel;
// gives up between two files once `stop` is set (error "stopped").
std::expected<void, std::string> write_test_bank(const std::string& out, unsigned threads,
                                                 const std::atomic<bool>* stop = nullptr);

// Whether `out` may receive a bank: it does not exist, or is an empty folder,
// or a folder holding this tool's marker and nothing but the files it lists
// (each of its size) and the folders they stand in. The error says why not,
// naming the first entry the tool did not write.
std::expected<void, std::string> check_target(const std::string& out);

// Puts the finished bank `staging/bank` at `out`, after checking `out`
// again. What `out` held is moved into `staging`, checked once more where
// nobody else writes, and removed with it; were anything foreign found then,
// it goes back to `out` and the install is refused. `meanwhile` runs once
// `out` has been checked, before anything moves: where another run may act
// (the tests put one there). An `out` that went meanwhile is not replaced; one
// made meanwhile is left as it is and the install refused.
std::expected<void, std::string> install_bank(const std::string& staging, const std::string& out,
                                              const std::function<void()>& meanwhile = {});

// The staging folder of a run: made beside `out`, marked as this tool's and
// locked for as long as the run lasts (the lock goes with the process, also
// when it is killed). Removed with its content by `remove`.
class Staging {
 public:
  static std::expected<Staging, std::string> create(const std::string& out);
  Staging(Staging&& other) noexcept;
  Staging& operator=(Staging&&) = delete;
  ~Staging();
  const std::string& path() const { return path_; }
  void remove();

 private:
  Staging(std::string path, int lock) : path_(std::move(path)), lock_(lock) {}
  std::string path_;
  int lock_ = -1;
};

inline constexpr std::string_view kStagingMarkerFile = ".make-test-bank-staging";

// Removes the staging folders beside `out` that killed runs of this tool
// left: named "OUT.partial-" and six letters or digits, a folder holding the
// staging marker, and locked by no running run (removed on
// sync::remove_unlocked_temporaries' rules). Gives how many it removed.
std::size_t remove_stale_staging(const std::string& out);

}  // namespace corvina::tools
