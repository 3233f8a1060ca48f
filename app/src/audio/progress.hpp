#pragma once
// The caller's side of piano bank discovery: a progress reporter and a
// cancellation query, both called on the discovery thread.
#include <cstdint>
#include <functional>
#include <string_view>

namespace corvina::app {

// percent 0..100 and a short English stage text, in the order of the plan.
using BankProgress = std::function<void(std::uint8_t percent, std::string_view stage)>;
// True once the caller wants discovery to stop.
using CancelToken = std::function<bool()>;

inline constexpr std::string_view kCancelledText = "corvina piano-bank discovery cancelled";

}  // namespace corvina::app
