// The leak checks a removal and a driver unload run: what the driver left
// behind of a removed device, mappings and MDLs once no device is left, and at
// unload registry keys, pool and references. Each leftover is reported once
// (an object's leakReported), under the rule it breaks, naming `why` (the
// unplug, the failed start, the unload) as the call.
#pragma once

#include <cstdint>

namespace fw {
class Kernel;
}

namespace checks {

// Requests the driver created for the device `owner` (its handle) and never
// deleted: each is reported (DriverRequestNotDeleted) and deleted, before the
// device itself goes.
void reportDriverRequestsNotDeleted(fw::Kernel& kernel, std::uintptr_t owner, const char* why);

// Once the device `owner` is deleted: its objects still alive (ObjectLeak) and
// those deleted but still referenced (ReferenceLeak).
void reportDeviceLeftovers(fw::Kernel& kernel, std::uintptr_t owner, const char* why);

// Once the last device is gone: system mappings the driver still holds
// (MappingLeak), then the MDLs it never freed (MdlLeak).
void reportMappingAndMdlLeaks(fw::Kernel& kernel, const char* why);

// Before the driver's unload callback: registry keys never closed (ObjectLeak).
void reportRegistryKeysLeftOpen(fw::Kernel& kernel, const char* why);

// After the driver object is deleted: MDLs and pool never freed, and deleted
// objects whose references were never dropped.
void reportUnloadLeaks(fw::Kernel& kernel, const char* why);

}  // namespace checks
