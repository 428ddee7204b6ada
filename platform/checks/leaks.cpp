/*
 * Sweeps what a driver leaves behind at several moments of teardown and reports it under the
 * matching rule. Each function opens its own fw::Leftovers on the kernel and passes `why` as the
 * call. The device and registry key sweeps mark the objects they report, and the device and unload
 * sweeps pass over marked ones, which keeps a leak from being named again.
 */
#include "checks/leaks.h"

#include <string>

#include "checks/checker.h"
#include "framework/leftovers.h"

namespace checks {

void reportDriverRequestsNotDeleted(fw::Kernel& k, std::uintptr_t owner, const char* why)
{
    fw::Leftovers leftovers(k);
    for (auto& o : leftovers.objects()) {
        if (o.driverCreatedRequest() && o.ownerDevice() == owner && !o.deleted()) {
            leftovers.report(rule::DriverRequestNotDeleted, o.describe(), why,
                             "the driver created this request and never deleted it");
            // No mark is set, so a request that then shows as deleted but still referenced can
            // also be reported by reportDeviceLeftovers.
            o.deleteObject();
        }
    }
}

void reportDeviceLeftovers(fw::Kernel& k, std::uintptr_t owner, const char* why)
{
    fw::Leftovers leftovers(k);
    for (auto& o : leftovers.objects()) {
        if (o.ownerDevice() != owner || o.leakReported()) {
            continue;
        }
        o.markLeakReported();
        // A deleted object with 2 references left is a ReferenceLeak; one not deleted is an
        // ObjectLeak whatever its count.
        if (o.deleted() && o.references() > 0) {
            leftovers.report(
                rule::ReferenceLeak, o.describe(), why,
                std::to_string(o.references()) + " reference(s) never dropped after the device was removed");
        } else if (!o.deleted()) {
            leftovers.report(rule::ObjectLeak, o.describe(), why, "still alive after the device was removed");
        }
    }
}

void reportMappingAndMdlLeaks(fw::Kernel& k, const char* why)
{
    fw::Leftovers leftovers(k);
    // Mappings first: reporting the leaked MDLs forgets them, and their mappings with them.
    if (std::size_t mappings = leftovers.driverMappings()) {
        // One report covers them all: three mappings give "3 system mapping(s)".
        leftovers.report(rule::MappingLeak, std::to_string(mappings) + " system mapping(s)", why,
                         "mappings made by the driver are still in place");
    }
    leftovers.reportMdlLeaks(why);
}

void reportRegistryKeysLeftOpen(fw::Kernel& k, const char* why)
{
    fw::Leftovers leftovers(k);
    for (auto& o : leftovers.objects()) {
        if (o.registryKey() && !o.deleted()) {
            o.markLeakReported();
            leftovers.report(rule::ObjectLeak, o.describe(), why, "a registry key never closed");
        }
    }
}

void reportUnloadLeaks(fw::Kernel& k, const char* why)
{
    fw::Leftovers leftovers(k);
    leftovers.reportMdlLeaks(why);
    leftovers.reportPoolLeaks(why);
    for (auto& o : leftovers.objects()) {
        // Objects not yet deleted are passed over here, and so are those a sweep before this one
        // marked.
        if (o.deleted() && o.references() > 0 && !o.leakReported()) {
            o.markLeakReported();
            leftovers.report(rule::ReferenceLeak, o.describe(), why,
                             std::to_string(o.references()) + " reference(s) never dropped");
        }
    }
}

}  // namespace checks
