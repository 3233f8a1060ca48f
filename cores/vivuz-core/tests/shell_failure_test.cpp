// The window shell's start-up failures: which video drivers count as a
// display, and the error's kind-and-fields form.
#include <gtest/gtest.h>

#include <string>

#include "shell/app.hpp"

namespace corvina::kit {
namespace {

// The request is a comma-separated list matched entry by entry: case is ignored, a space after the
// comma is tolerated, and the whole name must agree, so "offscreen2" does not admit offscreen and
// "," names nothing.
TEST(ShellFailure, DriversThatShowNothingRunOnlyWhenNamed) {
  struct Case {
    const char* driver;
    const char* requested;  // SDL_VIDEODRIVER, "" when unset
    bool allowed;
  } cases[] = {
      {"x11", "", true},
      {"wayland", "", true},
      {"KMSDRM", "", true},
      {"offscreen", "", false},
      {"dummy", "", false},
      {"offscreen", "offscreen", true},
      {"offscreen", "OFFSCREEN", true},
      {"dummy", "x11,dummy", true},
      {"offscreen", "wayland, offscreen", true},
      {"offscreen", "x11", false},
      {"dummy", "offscreen", false},
      {"offscreen", "offscreen2", false},
      {"offscreen", ",", false},
  };
  // The message carries both inputs because every row fails at this same line.
  for (const auto& c : cases) EXPECT_EQ(video_driver_allowed(c.driver, c.requested), c.allowed) << c.driver << " / " << c.requested;
}

TEST(ShellFailure, DescribedByKindAndFields) {
  struct Case {
    ShellFailure failure;
    std::string text;
  } cases[] = {
      {{ShellError::VideoInit, "", "No available video device"},
       "VideoInit { driver: None, cause: \"No available video device\" }"},
      {{ShellError::GlContext, "x11", "say \"no\"\\ok"}, "GlContext { driver: Some(\"x11\"), cause: \"say \\\"no\\\"\\\\ok\" }"},
      {{ShellError::Window, "wayland", std::string("bad \xff byte\nline")},
       "Window { driver: Some(\"wayland\"), cause: \"bad \\x{ff} byte\\u{0a}line\" }"},
      {{ShellError::ReadBack, "offscreen", "\xc3\xa9t\xc3\xa9"}, "ReadBack { driver: Some(\"offscreen\"), cause: \"\xc3\xa9t\xc3\xa9\" }"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.failure), c.text);
}

}  // namespace
}  // namespace corvina::kit
