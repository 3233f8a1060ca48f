// The desktop's colour-scheme preference, read from a stand-in portal on a
// private session bus and followed when it changes.
#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>

#include "corvina_testing/private_bus.hpp"
#include "kit_test_support.hpp"
#include "shell/appearance.hpp"
#include "corvina_testing/needs.hpp"

namespace corvina::kit {
namespace {

using corvina::testing::FakePortal;
using corvina::testing::PrivateBus;

// Polls every 10 ms for about 3 seconds, with one last look after the final sleep.
bool eventually(const std::function<bool()>& what) {
  for (int i = 0; i < 300; ++i) {
    if (what()) return true;
    usleep(10000);
  }
  return what();
}

TEST(DesktopAppearance, ReadsTheColourSchemeAndDarkWhenTheDesktopSaysNothing) {
  struct Case {
    const char* name;
    bool portal;
    FakePortal::Options options;
    bool want_dark;
  } cases[] = {
      {"prefers dark", true, {1u, true}, true},
      {"prefers light", true, {2u, true}, false},
      {"no preference", true, {0u, true}, true},
      {"an older portal with Read alone, light", true, {2u, false}, false},
      {"the setting unknown to the portal", true, {std::nullopt, true}, true},
      {"no portal on the bus", false, {}, true},
  };
  for (const auto& c : cases) {
    PrivateBus bus;
    CORVINA_NEEDS(bus.start(), "dbus-daemon for a private bus (package dbus)");
    FakePortal portal;
    if (c.portal) { ASSERT_TRUE(portal.start(bus.address(), c.options)) << c.name; }
    // A fresh bus and portal for each case, so no answer carries over from the case before.
    auto appearance = DesktopAppearance::start(bus.address(), {});
    ASSERT_TRUE(appearance->wait_first(5.0)) << c.name;
    EXPECT_EQ(appearance->dark(), c.want_dark) << c.name;
  }
  // No bus at all.
  auto none = DesktopAppearance::start(std::string("unix:path=/nonexistent/corvina-bus"), {});
  // The wait also has to end when there is no bus to ask, or a window would hang on it.
  ASSERT_TRUE(none->wait_first(5.0));
  EXPECT_TRUE(none->dark());
}

TEST(DesktopAppearance, FollowsTheDesktopWhenItChangesAndWakesTheWindow) {
  PrivateBus bus;
  CORVINA_NEEDS(bus.start(), "dbus-daemon for a private bus (package dbus)");
  FakePortal portal;
  ASSERT_TRUE(portal.start(bus.address(), {1u, true}));
  std::atomic<int> changes{0};
  // The callback may run on another thread, hence the atomic counter, which is declared first so
  // that it outlives the object calling back.
  auto appearance = DesktopAppearance::start(bus.address(), [&] { ++changes; });
  ASSERT_TRUE(appearance->wait_first(5.0));
  ASSERT_TRUE(appearance->dark());
  // The context follows the system through the frame's input.
  Context ctx;
  ctx.set_theme_preference(ThemePreference::System);
  // Runs one empty frame, because the context learns the system's preference from the input handed
  // to begin_frame.
  auto look = [&] {
    RawInput in;
    in.system_dark = appearance->dark();
    ctx.begin_frame(std::move(in));
    ctx.end_frame();
    return ctx.theme();
  };
  EXPECT_EQ(look(), ThemeLook::Dark);
  const struct {
    std::uint32_t scheme;
    // Each step flips the look, beginning from dark, so a look left over from the step before
    // cannot pass.
    ThemeLook want;
  } steps[] = {{2u, ThemeLook::Light}, {0u, ThemeLook::Dark}, {2u, ThemeLook::Light}, {1u, ThemeLook::Dark}};
  int seen = 0;
  for (const auto& st : steps) {
    portal.announce(st.scheme);
    // Waits for the count to rise above the last one seen rather than for an exact number, so a
    // change that calls back more than once does no harm.
    ASSERT_TRUE(eventually([&] { return changes.load() > seen; })) << st.scheme;
    seen = changes.load();
    EXPECT_EQ(look(), st.want) << st.scheme;
  }
  EXPECT_EQ(portal.reads(), 1) << "read once, then watched";
}

}  // namespace
}  // namespace corvina::kit
