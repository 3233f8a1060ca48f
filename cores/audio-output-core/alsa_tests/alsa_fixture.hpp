/*
 * Gives the tests one shared pointer to the configuration that main writes before they run.
 */
#pragma once
#include "alsa_test_config.hpp"

namespace corvina::audio::testing {
extern AlsaTestConfig* alsa_config;
}
