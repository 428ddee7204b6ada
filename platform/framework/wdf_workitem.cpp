// Work items: WdfWorkItem*.
#include <wdf.h>

#include "framework/create.h"
#include "framework/device.h"
#include "framework/entry.h"
#include "framework/queue.h"
#include "framework/workitem.h"

using namespace fw;

// Creates work items and passes enqueue and flush on to the WorkItem, whose callback runs later at
// PASSIVE_LEVEL. Creation also chooses the scope that WorkItem::run() enters around the callback,
// so callbacks of a synchronized parent and the work item do not overlap.
extern "C" NTSTATUS WdfWorkItemCreate(PWDF_WORKITEM_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes,
                                      WDFWORKITEM* workItem)
{
    Kernel& k = Kernel::require(__func__);
    requireIrqlAtMost(DISPATCH_LEVEL, __func__);
    *workItem = nullptr;
    if (!config || config->Size != sizeof(WDF_WORKITEM_CONFIG) || !config->EvtWorkItemFunc) {
        k.report(checks::rule::BadParameter, "WDF_WORKITEM_CONFIG", __func__, "missing, wrong Size or no callback");
        return STATUS_INVALID_PARAMETER;
    }
    if (!attributes || !attributes->ParentObject) {
        k.report(checks::rule::BadParameter, "WDF_OBJECT_ATTRIBUTES", __func__,
                 "a work item needs a parent object (a device or a queue)");
        return STATUS_INVALID_PARAMETER;
    }
    // Serializing with a parent whose lock is a spin lock is impossible at PASSIVE_LEVEL.
    SyncScope* serialization = nullptr;
    if (config->AutomaticSerialization) {
        // A parent that is neither a queue nor a device matches no branch below, and the work item
        // then runs without serialization.
        auto parent = k.objects().peek<Object>(attributes->ParentObject);
        if (auto q = std::dynamic_pointer_cast<Queue>(parent)) {
            if (q->synchronized && !q->passiveCallbacks) {
                k.report(checks::rule::BadParameter, q->describe(), __func__,
                         "AutomaticSerialization with a parent synchronized at DISPATCH_LEVEL");
                return STATUS_INVALID_DEVICE_REQUEST;
            }
            // An unsynchronized queue has nothing to serialize with: null makes run() skip
            // entering a scope.
            serialization = q->synchronized ? q->scope : nullptr;
        } else if (auto d = std::dynamic_pointer_cast<Device>(parent)) {
            if (d->synchronizationScope != WdfSynchronizationScopeNone) {
                if (d->executionLevel != WdfExecutionLevelPassive) {
                    k.report(checks::rule::BadParameter, d->describe(), __func__,
                             "AutomaticSerialization with a parent synchronized at DISPATCH_LEVEL");
                    return STATUS_INVALID_DEVICE_REQUEST;
                }
                serialization = &d->syncScope();
            }
        }
    }
    std::shared_ptr<WorkItem> w;
    NTSTATUS status = createForDriver(k, attributes, nullptr, __func__, CALL_SITE, w, *config);
    // Set before the handle is given out, so the driver cannot enqueue the item while its scope is
    // still missing.
    if (w) {
        w->serialization = serialization;
    }
    if (NT_SUCCESS(status)) {
        ++k.counters().workItemsCreated;
    }
    *workItem = w ? static_cast<WDFWORKITEM>(w->handle()) : nullptr;
    return status;
}

extern "C" void WdfWorkItemEnqueue(WDFWORKITEM workItem)
{
    requireIrqlAtMost(DISPATCH_LEVEL, __func__);
    if (auto w = object<WorkItem>(workItem, __func__)) {
        // Two calls before the callback starts give one run. A call from inside the callback gives
        // another, because run() clears the queued mark first.
        w->enqueue();
    }
}

extern "C" WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM workItem)
{
    auto w = object<WorkItem>(workItem, __func__);
    auto p = w ? w->parent() : nullptr;
    return p ? p->handle() : nullptr;
}

extern "C" void WdfWorkItemFlush(WDFWORKITEM workItem)
{
    if (auto w = object<WorkItem>(workItem, __func__)) {
        // Waits until the item is neither queued nor running, except from its own callback, where
        // it returns at once.
        w->flush(__func__);
    }
}
