// Any object: WdfObject* (contexts, references, delete, general objects).
#include <wdf.h>

#include "framework/create.h"
#include "framework/entry.h"
#include "framework/object.h"

using namespace fw;

// Implements the calls that work on an object of any type: contexts, references, deletion and
// plain general objects. Handles and context pointers are resolved through the Kernel's object
// table, and the work is then done by the Object found. A handle that does not resolve ends the
// call without touching an object.
extern "C" PVOID WdfObjectGetTypedContextWorker(WDFOBJECT handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO typeInfo)
{
    return Kernel::require(__func__).objects().contextOf(handle, typeInfo, __func__);
}

extern "C" NTSTATUS WdfObjectAllocateContext(WDFOBJECT handle, PWDF_OBJECT_ATTRIBUTES attributes, PVOID* context)
{
    requireIrqlAtMost(DISPATCH_LEVEL, __func__);
    auto o = object<Object>(handle, __func__);
    if (!o) {
        return STATUS_INVALID_HANDLE;
    }
    if (o->kernel().shouldFail(checks::FaultCategory::Allocation, __func__, CALL_SITE)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return o->addContext(attributes, context);
}

extern "C" WDFOBJECT WdfObjectContextGetObject(PVOID contextPointer)
{
    // The reverse of the typed context lookup: it goes from a context's address back to the handle
    // of the object that owns it.
    auto o = Kernel::require(__func__).objects().byContext(contextPointer, __func__);
    return o ? o->handle() : nullptr;
}

// The last two parameters are unnamed because they are not used; the tag alone is passed on, and
// the dereference call passes its tag the same way.
extern "C" void WdfObjectReferenceActual(WDFOBJECT handle, PVOID tag, LONG, PCSTR)
{
    if (auto o = object<Object>(handle, __func__)) {
        o->reference(tag);
    }
}

extern "C" void WdfObjectDereferenceActual(WDFOBJECT handle, PVOID tag, LONG, PCSTR)
{
    if (auto o = object<Object>(handle, __func__)) {
        o->dereference(tag, __func__);
    }
}

extern "C" void WdfObjectDelete(WDFOBJECT handle)
{
    requireIrqlAtMost(DISPATCH_LEVEL, __func__);
    auto o = object<Object>(handle, __func__);
    if (!o) {
        return;
    }
    // This test precedes driverMayDelete, so a repeated delete is handled here and never reaches
    // deleteObject a second time.
    if (o->deleted()) {
        // A work item deleting itself from its callback while its parent's deletion
        // waits for that callback: the framework's deletion covers it.
        if (!o->deletedWithParent()) {
            o->kernel().report(checks::rule::DoubleDelete, o->describe(), __func__, "the object is already deleted");
        }
        return;
    }
    if (!o->driverMayDelete(__func__)) {
        return;
    }
    o->deleteObject();
}

extern "C" NTSTATUS WdfObjectCreate(PWDF_OBJECT_ATTRIBUTES attributes, WDFOBJECT* result)
{
    Kernel& k = Kernel::require(__func__);
    requireIrqlAtMost(DISPATCH_LEVEL, __func__);
    std::shared_ptr<GeneralObject> o;
    NTSTATUS status = createForDriver(k, attributes, k.driverObject(), __func__, CALL_SITE, o);
    *result = o ? o->handle() : nullptr;
    return status;
}
