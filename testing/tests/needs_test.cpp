// A missing need skips outside CI and fails under CI=true, naming itself.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "corvina_testing/needs.hpp"

namespace corvina::testing {
namespace {

// Sets CI for one scope, or unsets it when given null, and restores the earlier state even when a
// failed assertion leaves the test early.
class CiValue {
 public:
  explicit CiValue(const char* value) {
    // Copied, because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("CI")) old_ = old;
    value ? ::setenv("CI", value, 1) : ::unsetenv("CI");
  }
  ~CiValue() { old_ ? ::setenv("CI", old_->c_str(), 1) : ::unsetenv("CI"); }

 private:
  std::optional<std::string> old_;
};

TEST(Needs, MissingToolsAreNamedInOrder) {
  struct Case {
    std::initializer_list<std::string_view> tools;
    std::string missing;
  };
  // A name with a slash is looked up as that path: "/nonexistent/sh" is missing although "sh" is
  // found.
  const Case cases[] = {
      {{"sh"}, ""},
      {{"/bin/sh"}, ""},
      {{"sh", "corvina-no-such-tool-a", "env", "corvina-no-such-tool-b"},
       "corvina-no-such-tool-a, corvina-no-such-tool-b"},
      {{"/nonexistent/sh"}, "/nonexistent/sh"},
  };
  for (const Case& c : cases) EXPECT_EQ(missing_tools(c.tools), c.missing);
}

TEST(Needs, OnlyTrueOrOneIsCi) {
  const struct {
    const char* value;
    bool ci;
  } cases[] = {{nullptr, false}, {"", false}, {"false", false}, {"0", false}, {"true", true}, {"1", true}};
  for (const auto& c : cases) {
    CiValue ci(c.value);
    EXPECT_EQ(under_ci(), c.ci) << (c.value ? c.value : "(unset)");
  }
}

// Free functions, because EXPECT_FATAL_FAILURE cannot use the test's local variables, and a fatal
// failure returns only from the function it occurs in.
void needs_a_missing_tool() { CORVINA_NEEDS_TOOLS("sh", "corvina-no-such-tool"); }
void needs_present_tools() { CORVINA_NEEDS_TOOLS("sh", "env"); }

TEST(Needs, UnderCiAMissingToolFailsWithItsName) {
  CiValue ci("true");
  EXPECT_FATAL_FAILURE(needs_a_missing_tool(), "scripts/install-deps): corvina-no-such-tool");
  EXPECT_NO_FATAL_FAILURE(needs_present_tools());
}

}  // namespace
}  // namespace corvina::testing
