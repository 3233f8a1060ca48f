// Room taken for a build's output: exactly the capacity asked for (the
// budget is charged for exactly that), empty, and a large one's pages in
// memory before anything is written to it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <vector>

#include "sync/memory.hpp"
#include "synth/fresh_room.hpp"

namespace corvina::synth {
namespace {

TEST(FreshRoom, TakesExactRoomAndBringsInALargeOnesPages) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    std::size_t values;
    bool own_call;  // large enough to be brought in when taken
  };
  const Case cases[] = {{0, false}, {1, false}, {4096, false}, {std::size_t{1} << 22, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    FreshRoom room;
    std::vector<float> v = room.take<float>(c.values);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.capacity(), c.values);
    if (c.own_call) {
      // The inner whole pages of the room: nothing has touched them yet.
      const auto at = reinterpret_cast<std::uintptr_t>(v.data());
      const std::uintptr_t first = (at + page - 1) / page * page;
      const std::uintptr_t last = (at + c.values * sizeof(float)) / page * page;
      const std::uint64_t in = sync::resident_bytes(reinterpret_cast<void*>(first), last - first);
      if (!sync::populate(reinterpret_cast<void*>(first), page)) GTEST_SKIP() << "this system cannot populate pages";
      EXPECT_EQ(in, last - first);
    }
    room.populate();
  }
}

}  // namespace
}  // namespace corvina::synth
