// system_check: tells through its exit code whether this machine is ready for
// the local LLM server (0 ready, 2 ready with limits, 1 not ready or the check
// failed) and writes the reasons into syscheck_report.txt beside itself.

#include "syscheck/report_check.h"
#include "syscheck/system_check_tool.h"

int main()
{
    try {
        return nuv::syscheck::run_system_check();
    } catch (...) {
        return nuv::syscheck::kExitNotReady;
    }
}
