#include "checks/leaks.h"

#include <memory>
#include <string>

#include "framework/kernel.h"
#include "framework/memory.h"
#include "framework/object.h"
#include "framework/registry.h"
#include "framework/request.h"

namespace checks {

void reportDriverRequestsNotDeleted(fw::Kernel& k, std::uintptr_t owner, const char* why)
{
    for (auto& o : k.objects().live()) {
        auto r = std::dynamic_pointer_cast<fw::Request>(o);
        if (r && r->origin() == fw::Request::Origin::Driver && r->ownerDevice() == owner && !r->deleted()) {
            k.report(rule::DriverRequestNotDeleted, r->describe(), why,
                     "the driver created this request and never deleted it");
            r->deleteObject();
        }
    }
}

void reportDeviceLeftovers(fw::Kernel& k, std::uintptr_t owner, const char* why)
{
    for (auto& o : k.objects().live()) {
        if (o->ownerDevice() != owner || o->leakReported) {
            continue;
        }
        o->leakReported = true;
        if (o->deleted() && o->references() > 0) {
            k.report(rule::ReferenceLeak, o->describe(), why,
                     std::to_string(o->references()) + " reference(s) never dropped after the device was removed");
        } else if (!o->deleted()) {
            k.report(rule::ObjectLeak, o->describe(), why, "still alive after the device was removed");
        }
    }
}

void reportMappingAndMdlLeaks(fw::Kernel& k, const char* why)
{
    // Mappings first: reporting the leaked MDLs forgets them, and their mappings with them.
    if (std::size_t mappings = k.mdls().driverMappings()) {
        k.report(rule::MappingLeak, std::to_string(mappings) + " system mapping(s)", why,
                 "mappings made by the driver are still in place");
    }
    k.mdls().reportLeaks(why);
}

void reportRegistryKeysLeftOpen(fw::Kernel& k, const char* why)
{
    for (auto& o : k.objects().live()) {
        if (std::dynamic_pointer_cast<fw::RegistryKey>(o) && !o->deleted()) {
            o->leakReported = true;
            k.report(rule::ObjectLeak, o->describe(), why, "a registry key never closed");
        }
    }
}

void reportUnloadLeaks(fw::Kernel& k, const char* why)
{
    k.mdls().reportLeaks(why);
    k.pool().reportLeaks(why);
    for (auto& o : k.objects().live()) {
        if (o->deleted() && o->references() > 0 && !o->leakReported) {
            o->leakReported = true;
            k.report(rule::ReferenceLeak, o->describe(), why,
                     std::to_string(o->references()) + " reference(s) never dropped");
        }
    }
}

}  // namespace checks
