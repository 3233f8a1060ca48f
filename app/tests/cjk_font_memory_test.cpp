// The CJK fallback face is mapped from its file, not copied into the heap:
// only the pages FreeType reads come into memory. And the search takes
// regular files only, so a FIFO or a device named as a candidate neither
// blocks nor reads without end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/memory_report.hpp"
#include "app/runtime_theme.hpp"
#include "fonts/kit_fonts.hpp"
#include "settings_test_support.hpp"

namespace fs = std::filesystem;
using namespace corvina;

namespace {

using startup::testing_support::TempDir;

// A file of `bytes` bytes under the scratch directory.
std::string file(const TempDir& dir, const char* name, std::size_t bytes) {
  const fs::path path = dir.path() / name;
  startup::testing_support::write_file(path, std::string(bytes, 'x'));
  return path.string();
}

// The mapping holding `p` in this process, as smaps lists it.
std::optional<app::memory::Mapping> mapping_of(const void* p) {
  auto view = app::memory::read_process();
  if (!view) return std::nullopt;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  for (const auto& m : view->mappings)
    if (at >= m.start && at < m.end) return m;
  return std::nullopt;
}

TEST(CjkFontMemory, TheFaceIsReadFromItsFileInPlace) {
  TempDir dir;
  constexpr std::size_t kBytes = 8u << 20;
  const std::string path = file(dir, "big.ttc", kBytes);
  auto found = app::find_cjk_font({{path, 0}});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->bytes->size(), kBytes);
  const auto m = mapping_of(found->bytes->data());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->path, path) << "the bytes are a copy, not the file's pages";
  EXPECT_EQ(m->anonymous, 0u);
  // Reading a little brings in a little: the kernel maps some pages around
  // a fault (a whole 2 MiB page where the file system keeps huge pages).
  EXPECT_EQ(found->bytes->data()[kBytes / 2], 'x');
  EXPECT_LE(mapping_of(found->bytes->data())->rss, kBytes / 2);
  // The definitions keep the mapping after the search's own handle is gone.
  kit::Context ctx;
  const std::uint8_t* data = found->bytes->data();
  (void)app::install_app_fonts(ctx, found);
  found.reset();
  ASSERT_TRUE(mapping_of(data));
  EXPECT_EQ(ctx.fonts().font_data.at("corvina-cjk").bytes.data(), data);
}

TEST(CjkFontMemory, OnlyRegularFilesAreCandidates) {
  TempDir dir;
  const std::string empty = file(dir, "empty.ttc", 0), font = file(dir, "font.ttc", 5000);
  const std::string fifo = (dir.path() / "fifo.ttc").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::size_t> size;  // none: skipped
  } cases[] = {
      {"a FIFO would block a read", fifo, std::nullopt},
      {"a device reads without end", "/dev/zero", std::nullopt},
      {"a directory", dir.path().string(), std::nullopt},
      {"a path with a NUL", std::string("/tmp\0x", 6), std::nullopt},
      {"an empty file is read (its content is not checked)", empty, 0},
      {"a small file", font, 5000},
  };
  for (const Case& c : cases) {
    auto found = app::find_cjk_font({{c.path, 0}, {font, 1}});
    ASSERT_TRUE(found) << c.name;
    if (!c.size) {
      EXPECT_EQ(found->path, font) << c.name << ": the next candidate wins";
      continue;
    }
    EXPECT_EQ(found->path, c.path) << c.name;
    EXPECT_EQ(found->bytes->size(), *c.size) << c.name;
  }
  // An empty face installs as no bytes; the kit skips it.
  kit::Context ctx;
  auto none = app::find_cjk_font({{empty, 0}});
  ASSERT_TRUE(none);
  EXPECT_EQ(app::install_app_fonts(ctx, none), empty);
  EXPECT_TRUE(ctx.fonts().font_data.at("corvina-cjk").bytes.empty());
}

}  // namespace
