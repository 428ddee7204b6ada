// How the framework creates an object the driver asked for: fault injection,
// the parent from the attributes (or a default), the contexts.
#pragma once

#include <wdf.h>

#include <memory>

#include "framework/object.h"

namespace fw {

// Creates an object the driver asked for: fault injection, parent, contexts.
template <class T, class... Args>
inline NTSTATUS createForDriver(Kernel& k, PWDF_OBJECT_ATTRIBUTES attributes, std::shared_ptr<Object> defaultParent,
                                const char* call, const void* site, std::shared_ptr<T>& out, Args&&... args)
{
    out = nullptr;
    std::shared_ptr<Object> parent = defaultParent;
    if (attributes && attributes->ParentObject) {
        parent = k.objects().get<Object>(attributes->ParentObject, call);
        if (!parent) {
            return STATUS_INVALID_PARAMETER;
        }
        if (parent->tornDown()) {
            k.report(checks::rule::BadParameter, parent->describe(), call, "the parent is already deleted");
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    if (site && k.shouldFail(checks::FaultCategory::ObjectCreation, call, site)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A parent whose deletion is under way (the framework deleting a device while
    // a completion routine runs) takes no new child: the creation fails.
    out = k.objects().createChild<T>(parent, k, std::forward<Args>(args)...);
    if (!out) {
        return STATUS_DELETE_PENDING;
    }
    out->setCreatedByDriver(true);
    NTSTATUS status = out->addContext(attributes, nullptr);
    if (!NT_SUCCESS(status)) {
        out->deleteObject();
        out = nullptr;
    }
    return status;
}

}  // namespace fw
