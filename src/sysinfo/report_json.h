#pragma once

#include "sysinfo/records.h"

#include <string>

namespace nuv::sysinfo {

// The system capabilities report: one compact JSON object whose members are
// sorted by key, UTF-8 without escaping non-ASCII text. Throws when a text is
// not valid UTF-8.
std::string build_report_json(const SystemCapabilities &capabilities);

} // namespace nuv::sysinfo
