/*
 * Turns a capability status into the lowercase word that the JSON report carries under each
 * verdict's "status" key.
 */
#include "sysinfo/records.h"

namespace nuv::sysinfo {

std::string status_name(CapabilityStatus status)
{
    switch (status) {
    case CapabilityStatus::none:
        return "none";
    case CapabilityStatus::minimal:
        return "minimal";
    case CapabilityStatus::ok:
        return "ok";
    }
    return "unknown";
}

} // namespace nuv::sysinfo
