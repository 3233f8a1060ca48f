#pragma once
// The two inventory modes: "--list-devices" and "--verify-resources". Each
// prints its report and returns its success flag.
#include "app/device_listing.hpp"
#include "app/report.hpp"

namespace corvina::app {

bool list_devices();
bool verify_resources();

// The reports themselves, for the modes and their tests.
DiagnosticReport device_list_report(const DeviceListers& listers, bool& ok);
DiagnosticReport verification_report(const BankOutcome& outcome);

}  // namespace corvina::app
