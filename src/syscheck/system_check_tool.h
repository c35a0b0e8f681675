#pragma once

// The steps of system_check that touch the system: its own folder, the
// library call and the report file.

#include <string>
#include <vector>

namespace nuv::syscheck {

inline constexpr char kReportFileName[] = "syscheck_report.txt";

// The folder of the running executable with its trailing separator; empty
// when it cannot be told (on Windows also when the path has 260 characters or
// more).
std::string executable_directory();

// Loads vaq_sysinfo from `folder`, fetches the report with the size call and
// the fill call, and frees the library before returning. On failure `error`
// holds the one line for the report file.
bool fetch_capabilities_json(const std::string &folder, std::string &report, std::string &error);

// Writes the lines to syscheck_report.txt in `folder`: UTF-8 without a
// byte-order mark, CR LF between lines, no line break after the last one.
// Nothing happens for no lines; a file that cannot be written is given up.
void write_report(const std::string &folder, const std::vector<std::string> &lines);

// The whole run: the exit code, with the report file written as needed.
int run_system_check();

} // namespace nuv::syscheck
