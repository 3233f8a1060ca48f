// The master gain is cleaned once where it enters; every later holder trusts it.
#include <gtest/gtest.h>

#include <limits>

#include "input/master_gain.hpp"
#include "startup/settings.hpp"

namespace corvina::app {
namespace {

TEST(MasterGain, CleansEveryRawValueOnce) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    float raw;
    float clean;
  } cases[] = {
      {"NaN", std::numeric_limits<float>::quiet_NaN(), 0.72f},
      {"+infinity", inf, 0.72f},
      {"-infinity", -inf, 0.72f},
      {"negative", -0.5f, 0.0f},
      {"zero", 0.0f, 0.0f},
      {"inside", 1.0f, 1.0f},
      {"top", 1.25f, 1.25f},
      {"above range", 3.0f, 1.25f},
      {"the default", 0.72f, 0.72f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MasterGain::clean(c.raw).value(), c.clean) << c.name;
    // A loaded settings record goes through the same rule.
    startup::AppSettings settings;
    settings.master_gain = c.raw;
    settings.sanitize();
    EXPECT_EQ(settings.master_gain, c.clean) << c.name << " (settings)";
  }
  EXPECT_EQ(MasterGain{}.value(), kDefaultMasterGain);
  EXPECT_EQ(startup::AppSettings{}.master_gain, kDefaultMasterGain);
}

}  // namespace
}  // namespace corvina::app
