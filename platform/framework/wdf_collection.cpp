// Collections: WdfCollection*.
#include <wdf.h>

#include "framework/collection.h"
#include "framework/create.h"
#include "framework/entry.h"

using namespace fw;

extern "C" NTSTATUS WdfCollectionCreate(PWDF_OBJECT_ATTRIBUTES attributes, WDFCOLLECTION* collection)
{
    Kernel& k = Kernel::require(__func__);
    requireIrqlAtMost(DISPATCH_LEVEL, __func__);
    std::shared_ptr<Collection> c;
    // The output is written whatever the status: the handle if c was set, null otherwise.
    NTSTATUS status = createForDriver(k, attributes, k.driverObject(), __func__, CALL_SITE, c);
    *collection = c ? static_cast<WDFCOLLECTION>(c->handle()) : nullptr;
    return status;
}

extern "C" ULONG WdfCollectionGetCount(WDFCOLLECTION collection)
{
    auto c = object<Collection>(collection, __func__);
    // A handle that does not resolve counts as an empty collection.
    return c ? c->count() : 0;
}

extern "C" NTSTATUS WdfCollectionAdd(WDFCOLLECTION collection, WDFOBJECT item)
{
    requireIrqlAtMost(DISPATCH_LEVEL, __func__);
    auto c = object<Collection>(collection, __func__);
    auto o = object<Object>(item, __func__);
    if (!c || !o) {
        return STATUS_INVALID_HANDLE;
    }
    // The injected failure comes after the handle checks and before add(), so it leaves the
    // collection as it was.
    if (c->kernel().shouldFail(checks::FaultCategory::Allocation, __func__, CALL_SITE)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return c->add(o);
}

extern "C" void WdfCollectionRemove(WDFCOLLECTION collection, WDFOBJECT item)
{
    auto c = object<Collection>(collection, __func__);
    if (!c) {
        return;
    }
    // An item that does not resolve is passed on as null, so the result of remove() alone decides
    // whether the call is reported.
    auto o = c->kernel().objects().findQuiet(item);
    if (!c->remove(o ? o.get() : nullptr)) {
        c->kernel().report(checks::rule::BadParameter, c->describe(), __func__,
                           "handle " + hex(item) + " is not in the collection");
    }
}

extern "C" void WdfCollectionRemoveItem(WDFCOLLECTION collection, ULONG index)
{
    auto c = object<Collection>(collection, __func__);
    if (c && !c->removeAt(index)) {
        c->kernel().report(checks::rule::BadParameter, c->describe(), __func__,
                           "index " + std::to_string(index) + " is out of range");
    }
}

extern "C" WDFOBJECT WdfCollectionGetItem(WDFCOLLECTION collection, ULONG index)
{
    auto c = object<Collection>(collection, __func__);
    if (!c) {
        return nullptr;
    }
    // A missing element gives null without a report here, unlike in WdfCollectionRemoveItem.
    auto o = c->at(index);
    return o ? o->handle() : nullptr;
}

extern "C" WDFOBJECT WdfCollectionGetFirstItem(WDFCOLLECTION collection)
{
    // Handle checks made on this path name WdfCollectionGetItem as the call, since __func__ is
    // taken there.
    return WdfCollectionGetItem(collection, 0);
}

extern "C" WDFOBJECT WdfCollectionGetLastItem(WDFCOLLECTION collection)
{
    auto c = object<Collection>(collection, __func__);
    // Without the count check, an empty collection would ask for index 0 - 1. With three items the
    // index is 2.
    if (!c || c->count() == 0) {
        return nullptr;
    }
    auto o = c->at(c->count() - 1);
    return o ? o->handle() : nullptr;
}
