/*
 * Turns the text of several /proc files into a ProcessView, then divides the resident bytes of its
 * mappings among owners. The parsers work on plain text and touch no files; read_process feeds
 * them, split does the arithmetic on the finished view, and describe formats the result. Errors
 * travel up as text, and the first one ends the reading. split relies on parse_smaps having sorted
 * the mappings by address, and on each task's stack pointer to find its stack. The files are read
 * one after another, so the figures of a busy process need not agree to the byte.
 */
#include "app/memory_report.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include "sync/text.hpp"

namespace corvina::app::memory {

namespace {

// 256 MiB, or 268435456 bytes. read_text checks it after each append, so the text can pass it by
// less than one buffer before it is refused.
constexpr std::size_t kReadCap = std::size_t(256) << 20;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Calls f for each line without its newline. "a\nb" gives "a" and "b", and "a\n" gives only "a",
// because the loop ends once nothing is left after the newline.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// The whole text has to be digits of the base: an empty text, "12x", a "0x" prefix or a value
// beyond 64 bits gives none.
std::optional<std::uint64_t> parse_number(std::string_view s, int base = 10) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// "Rss:    1234 kB" → 1234 × 1024; a line of another field gives none.
std::optional<std::optional<std::uint64_t>> kib_field(std::string_view line, std::string_view name) {
  // The colon must follow the name directly, so "Rss" does not match a "RssFile:" line. The outer
  // optional says whether this is the field at all, the inner one whether its value could be read.
  if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  std::string_view v = trim(line.substr(name.size() + 1));
  if (!v.ends_with(" kB")) return std::optional<std::uint64_t>{};
  const auto n = parse_number(trim(v.substr(0, v.size() - 3)));
  // The bound keeps the product in range: 2^50 times 1024 is 2^60, which fits 64 bits.
  if (!n || *n > (std::uint64_t(1) << 50)) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{*n * 1024};
}

// The fields of a "name: N kB" text; each must appear once, well formed.
std::expected<void, std::string> read_fields(std::string_view text, std::string_view what,
                                             std::span<const std::pair<std::string_view, std::uint64_t*>> fields) {
  std::vector<bool> seen(fields.size(), false);
  std::string bad;
  for_each_line(text, [&](std::string_view line) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const auto v = kib_field(line, fields[i].first);
      if (!v) continue;
      if (!*v && bad.empty()) bad = std::string(fields[i].first);
      // The first value is kept if a field is repeated. A malformed value is also marked as seen,
      // and is reported below before any missing field.
      if (*v && !seen[i]) *fields[i].second = **v;
      seen[i] = true;
    }
  });
  if (!bad.empty()) return std::unexpected(sync::fill("{}: the {} field is not a count of kB", what, bad));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i]) return std::unexpected(sync::fill("{}: no {} field", what, fields[i].first));
  }
  return {};
}

// "7f00-7f10 rw-p 00000000 00:00 0    /path" → the range and the path.
std::optional<Mapping> mapping_header(std::string_view line) {
  // This also tells headers from field lines for parse_smaps: "Rss: 4 kB" has no dash, and a dash
  // after the first space does not count.
  const std::size_t dash = line.find('-');
  const std::size_t space = line.find(' ');
  if (dash == std::string_view::npos || space == std::string_view::npos || dash > space) return std::nullopt;
  const auto start = parse_number(line.substr(0, dash), 16);
  // For "7f00-7f10 " the dash is at 4 and the space at 9, so 9 - 4 - 1 = 4 characters are taken,
  // "7f10".
  const auto end = parse_number(line.substr(dash + 1, space - dash - 1), 16);
  if (!start || !end || *end < *start) return std::nullopt;
  // perms, offset, device, inode, then the path (which may hold spaces).
  std::string_view rest = line.substr(space + 1);
  // Each pass drops one field and leaves the text from the gap on. Four passes over "rw-p 00000000
  // 00:00 0    /path" leave the padded path, which is trimmed at the end, so spaces inside it
  // survive.
  for (int field = 0; field < 4; ++field) {
    rest = trim(rest);
    const std::size_t gap = rest.find(' ');
    if (gap == std::string_view::npos) {
      // Only the inode, the fourth field, may end the line: that is a mapping without a path. An
      // earlier end means the line is no header.
      if (field < 3) return std::nullopt;
      rest = {};
      break;
    }
    rest.remove_prefix(gap);
  }
  Mapping m;
  m.start = *start;
  m.end = *end;
  m.path = std::string(trim(rest));
  return m;
}

// These prefixes begin with a slash too, so split has to ask this before it takes a path for an
// ordinary mapped file.
bool is_shared_buffer(std::string_view path) {
  constexpr std::array<std::string_view, 5> kPrefixes{"/SYSV", "/memfd:", "/dev/shm/", "/dev/dri/", "/drm"};
  return std::ranges::any_of(kPrefixes, [&](std::string_view p) { return path.starts_with(p); });
}

// Reads until end of file and does not ask for the size first, as files under /proc commonly
// report a size of zero.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sync::fill("could not read {}: it does not open", path.string()));
  std::string text;
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      ::close(fd);
      return std::unexpected(sync::fill("could not read {}: a read failed", path.string()));
    }
    if (n == 0) break;
    text.append(buf.data(), std::size_t(n));
    if (text.size() > kReadCap) {
      ::close(fd);
      return std::unexpected(sync::fill("could not read {}: larger than {} bytes", path.string(), kReadCap));
    }
  }
  ::close(fd);
  return text;
}

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

// One decimal, so 1572864 bytes give "1.5". A negative figure, as the rest can be, keeps its sign.
std::string mib_text(double bytes) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", mib(bytes));
  return b;
}

}  // namespace

// read_fields writes through the pointers into t, which is returned only when both texts gave all
// their fields. An error names the text it came from.
std::expected<Totals, std::string> parse_totals(std::string_view rollup, std::string_view status) {
  Totals t;
  const std::pair<std::string_view, std::uint64_t*> from_rollup[] = {{"Rss", &t.rss}, {"Anonymous", &t.anonymous}};
  if (auto r = read_fields(rollup, "smaps_rollup", from_rollup); !r) return std::unexpected(r.error());
  const std::pair<std::string_view, std::uint64_t*> from_status[] = {{"RssFile", &t.file}, {"RssShmem", &t.shmem}};
  if (auto r = read_fields(status, "status", from_status); !r) return std::unexpected(r.error());
  return t;
}

// A header line opens a mapping and the field lines after it fill the last one opened. A mapping
// is checked for both fields when the next header arrives, or at the end of the text for the last.
std::expected<std::vector<Mapping>, std::string> parse_smaps(std::string_view text) {
  std::vector<Mapping> out;
  std::string error;
  bool rss_seen = true, anon_seen = true;
  auto close_last = [&] {
    if (out.empty() || !error.empty()) return;
    if (!rss_seen || !anon_seen) {
      char at[24];
      // The 24 bytes hold the 16 hex digits of a 64-bit address and the terminator.
      std::snprintf(at, sizeof at, "%llx", static_cast<unsigned long long>(out.back().start));
      error = sync::fill("smaps: the mapping at {} has no {} field", std::string_view(at),
                         !rss_seen ? "Rss" : "Anonymous");
    }
  };
  for_each_line(text, [&](std::string_view line) {
    // for_each_line cannot be stopped early, so after an error the remaining lines are passed over
    // and the first error is kept.
    if (!error.empty() || trim(line).empty()) return;
    if (auto header = mapping_header(line)) {
      // Must come before the push, as it looks at the last mapping and at the flags, which are
      // reset for the new one.
      close_last();
      out.push_back(std::move(*header));
      rss_seen = anon_seen = false;
      return;
    }
    if (out.empty()) {
      error = "smaps: a field comes before any mapping";
      return;
    }
    // The pointers are taken afresh for each line because a push can move the vector's elements.
    for (auto [name, slot, seen] : {std::tuple{"Rss", &out.back().rss, &rss_seen},
                                    std::tuple{"Anonymous", &out.back().anonymous, &anon_seen}}) {
      const auto v = kib_field(line, name);
      if (!v) continue;
      if (!*v) {
        error = sync::fill("smaps: the {} field is not a count of kB", name);
        return;
      }
      *slot = **v;
      *seen = true;
    }
  });
  close_last();
  if (!error.empty()) return std::unexpected(error);
  if (out.empty()) return std::unexpected(std::string("smaps: no mappings"));
  // split finds an address by binary search over the start addresses, which needs this order.
  std::ranges::sort(out, {}, &Mapping::start);
  return out;
}

std::optional<std::uint64_t> parse_syscall_stack_pointer(std::string_view text) {
  // "nr arg1 .. arg6 sp pc" in a system call, "-1 sp pc" blocked outside
  // one, "running" otherwise.
  std::vector<std::string_view> fields;
  text = trim(text.substr(0, text.find('\n')));
  while (!text.empty()) {
    const std::size_t gap = text.find(' ');
    fields.push_back(text.substr(0, gap));
    if (gap == std::string_view::npos) break;
    // Trimming after each cut makes a run of spaces count as one gap, so no empty fields upset the
    // count.
    text = trim(text.substr(gap));
  }
  std::string_view sp;
  // Nine fields are the call number, six arguments, sp and pc, which puts sp at index 7. A lone
  // "running" leaves sp empty, and the prefix test below then gives none.
  if (fields.size() == 9) sp = fields[7];
  else if (fields.size() == 3 && fields[0] == "-1") sp = fields[1];
  if (!sp.starts_with("0x")) return std::nullopt;
  // The prefix is cut off because from_chars does not accept "0x" in base 16.
  return parse_number(sp.substr(2), 16);
}

// The main thread is ruled out first, since it normally carries the process's name itself and
// would match the next test.
bool is_driver_thread(const Task& task, std::string_view process_name) {
  if (task.main) return false;
  if (task.name == process_name) return true;
  // Mesa names its queues "<process>:<queue>".
  if (task.name.starts_with(process_name) && task.name.size() > process_name.size() &&
      task.name[process_name.size()] == ':')
    return true;
  return task.name.starts_with("llvmpipe-");
}

// Stacks are claimed first, through the tasks, and only then are the unclaimed mappings sorted by
// path. Declared owners are taken as given and are not matched to mappings.
MemoryReport split(const ProcessView& view, std::span<const Owner> declared) {
  MemoryReport r;
  r.totals = view.totals;
  r.threads = view.tasks.size();
  r.owners.assign(declared.begin(), declared.end());

  // Each mapping counts once, for the first owner that claims it.
  std::vector<char> claimed(view.mappings.size(), 0);
  std::string_view process_name;
  for (const Task& t : view.tasks)
    if (t.main) process_name = t.name;
  auto find = [&](std::uint64_t address) -> std::optional<std::size_t> {
    // Finds the first mapping that starts above the address; only the one before it can hold it.
    // With 1000-2000 and 5000-6000, address 5000 lands in the second, while 3000 steps back to the
    // first, whose end is too low, and gives none.
    const auto it = std::ranges::upper_bound(view.mappings, address, {}, &Mapping::start);
    if (it == view.mappings.begin()) return std::nullopt;
    const std::size_t i = std::size_t(it - view.mappings.begin()) - 1;
    if (address >= view.mappings[i].end) return std::nullopt;
    return i;
  };
  std::uint64_t ours = 0, driver = 0, files = 0, shared = 0;
  for (const Task& t : view.tasks) {
    const bool gl = is_driver_thread(t, process_name);
    r.driver_threads += gl ? 1 : 0;
    const auto i = t.stack_pointer ? find(*t.stack_pointer) : std::nullopt;
    // Counts a thread with no known stack pointer as well as one whose pointer lies in no mapping.
    if (!i) {
      ++r.unplaced_stacks;
      continue;
    }
    // Threads whose pointers share a mapping count its bytes once, for the first of them in task
    // order.
    if (claimed[*i]) continue;
    claimed[*i] = 1;
    (gl ? driver : ours) += view.mappings[*i].rss;
  }
  for (std::size_t i = 0; i < view.mappings.size(); ++i) {
    const Mapping& m = view.mappings[i];
    if (claimed[i]) continue;
    // Reached only if no thread claimed this mapping above, for instance when the main thread's
    // stack pointer was not known.
    if (m.path == "[stack]") {
      ours += m.rss;
    } else if (m.path == "[heap]") {
      // Heap and anonymous bytes go to their own figures and not to an owner, so they stay in the
      // rest. Mappings with another bracketed name match no branch and stay there too.
      r.unclaimed_heap += m.rss;
    } else if (m.path.empty()) {
      r.unclaimed_anonymous += m.rss;
    } else if (is_shared_buffer(m.path)) {
      shared += m.rss;
    } else if (m.path.starts_with('/')) {
      files += m.rss;
    }
  }
  r.owners.push_back({"our thread stacks", ours});
  r.owners.push_back({"GL driver and library thread stacks", driver});
  r.owners.push_back({"mapped files", files});
  r.owners.push_back({"shared buffers", shared});
  // Signed, because declared owners can exceed the resident total: 100 resident and 120 owned give
  // a rest of -20.
  std::int64_t sum = 0;
  for (const Owner& o : r.owners) sum += std::int64_t(o.bytes);
  r.rest = std::int64_t(r.totals.rss) - sum;
  return r;
}

std::expected<Totals, std::string> read_totals(const std::filesystem::path& proc) {
  auto rollup = read_text(proc / "smaps_rollup");
  if (!rollup) return std::unexpected(rollup.error());
  auto status = read_text(proc / "status");
  if (!status) return std::unexpected(status.error());
  return parse_totals(*rollup, *status);
}

std::expected<ProcessView, std::string> read_process(const std::filesystem::path& proc) {
  ProcessView view;
  auto totals = read_totals(proc);
  if (!totals) return std::unexpected(totals.error());
  view.totals = *totals;
  auto smaps = read_text(proc / "smaps");
  if (!smaps) return std::unexpected(smaps.error());
  auto mappings = parse_smaps(*smaps);
  if (!mappings) return std::unexpected(mappings.error());
  view.mappings = std::move(*mappings);

  // The process's id: /proc/<pid>/stat opens with it.
  auto stat = read_text(proc / "stat");
  if (!stat) return std::unexpected(stat.error());
  // Taken from the file and not from the path, so that /proc/self and a numbered directory both
  // give the number that the main thread's entry under task carries.
  const auto pid = parse_number(std::string_view(*stat).substr(0, stat->find(' ')));
  if (!pid) return std::unexpected(sync::fill("could not read {}: no process id", (proc / "stat").string()));
  const bool self = *pid == std::uint64_t(::getpid());
  const std::string me = std::to_string(::gettid());
  const std::filesystem::path tasks = proc / "task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return std::unexpected(sync::fill("could not read {}: it does not open", tasks.string()));
  while (dirent* e = ::readdir(dir)) {
    const std::string_view tid = e->d_name;
    if (tid.empty() || tid.front() == '.') continue;
    Task t;
    // A task may end between the listing and the reads: it is then left out.
    auto comm = read_text(tasks / tid / "comm");
    if (!comm) continue;
    t.name = std::string(trim(std::string_view(*comm).substr(0, comm->find('\n'))));
    t.main = tid == std::to_string(*pid);
    // Any address in the calling thread's stack mapping will do for the lookup in split, so a
    // local's address serves as its stack pointer.
    if (self && tid == me) {
      int local = 0;
      t.stack_pointer = reinterpret_cast<std::uintptr_t>(&local);
    } else if (auto syscall = read_text(tasks / tid / "syscall")) {
      // A syscall file that cannot be read leaves the pointer unset. The task is still listed, and
      // split counts it as unplaced.
      t.stack_pointer = parse_syscall_stack_pointer(*syscall);
    }
    view.tasks.push_back(std::move(t));
  }
  ::closedir(dir);
  if (view.tasks.empty()) return std::unexpected(sync::fill("could not read {}: no tasks", tasks.string()));
  return view;
}

std::expected<MemoryReport, std::string> report_process(std::span<const Owner> declared) {
  auto view = read_process();
  if (!view) return std::unexpected(view.error());
  return split(*view, declared);
}

// Totals come first, then the owners in report order, then the rest. The count of unplaced stacks
// appears only when it is not zero.
std::string describe(const MemoryReport& r) {
  std::string s = sync::fill("resident {} MiB (anonymous {}, file {}, shared {}), {} threads ({} driver", mib_text(double(r.totals.rss)),
                             mib_text(double(r.totals.anonymous)), mib_text(double(r.totals.file)),
                             mib_text(double(r.totals.shmem)), std::to_string(r.threads),
                             std::to_string(r.driver_threads));
  if (r.unplaced_stacks > 0) s += sync::fill(", {} stacks not placed", std::to_string(r.unplaced_stacks));
  s += ")";
  for (const Owner& o : r.owners) s += sync::fill("; {} {} MiB", o.name, mib_text(double(o.bytes)));
  s += sync::fill("; the rest {} MiB", mib_text(double(r.rest)));
  s += sync::fill(" (unclaimed anonymous memory: main heap {} MiB, other mappings {} MiB)",
                  mib_text(double(r.unclaimed_heap)), mib_text(double(r.unclaimed_anonymous)));
  return s;
}

}  // namespace corvina::app::memory
