// A work item: its callback runs once per enqueue, at PASSIVE_LEVEL.
#pragma once

#include <wdf.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "framework/object.h"
#include "framework/scope.h"

namespace fw {

class WorkItem : public Object {
public:
    WorkItem(Kernel& kernel, const WDF_WORKITEM_CONFIG& config) : Object(kernel, "WDFWORKITEM"), config_(config) {}
    void enqueue();
    void flush(const char* call);
    bool busy() const;
    // AutomaticSerialization with a parent that has a passive-level
    // synchronization scope: the callback runs under the parent's lock.
    SyncScope* serialization = nullptr;

protected:
    void onDelete() override;

private:
    void run();
    bool runningHere() const REQUIRES(frameworkLock);
    WDF_WORKITEM_CONFIG config_;
    bool queued_ GUARDED_BY(frameworkLock) = false;
    // The threads running its callback: one enqueued again while it runs may run again beside it.
    std::vector<std::thread::id> runners_ GUARDED_BY(frameworkLock);
};

// Work items still queued or running anywhere in the kernel (for removal).
bool workItemsBusy(Kernel& kernel, std::uintptr_t ownerDevice);

}  // namespace fw
