#pragma once
// Temporaries that a killed run left behind. A run names each of its
// temporaries by a prefix and six letters or digits (as mkstemp and mkdtemp
// do) in a folder others share, and holds an flock on it for as long as it
// works: on the file itself, or, for a folder, on a lock file directly in it.
// The kernel drops the lock with the process, also when it is killed, so a
// temporary that nobody holds belongs to a run that is gone, and the next run
// removes it.
//
// Every entry is reached on the open_beneath rules: beneath the descriptor of
// the checked folder, never through a symbolic link, a lock file only when it
// is a regular file (opened without blocking), and removed only while its
// name still leads to what was checked and locked. A folder's content is
// removed through descriptors of the folders in it, so nothing swapped in
// after the check is reached.
//
// Any thread; blocking file-system calls, never on the audio path.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvina::sync {

// What the six characters after the prefix are drawn from.
inline constexpr std::string_view kTemporaryNameLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t kTemporaryNameLength = 6;

// Whether `name` is `prefix` followed by six ASCII letters or digits.
bool is_temporary_name(std::string_view name, std::string_view prefix);

struct Temporaries {
  std::string_view prefix;
  // Empty: each temporary is a regular file, locked itself. Otherwise each is
  // a folder holding this regular file, which carries the lock; a folder of
  // the name without it is not a temporary.
  std::string_view lock_file = {};
};

// Removes the temporaries of `kind` in the folder `dir` (a descriptor; O_PATH
// will do) that no process holds locked, with their content. Gives the names
// of those removed; one that could not be removed whole stays, named nowhere.
std::vector<std::string> remove_unlocked_temporaries(int dir, const Temporaries& kind);

}  // namespace corvina::sync
