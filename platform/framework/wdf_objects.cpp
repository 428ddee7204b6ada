// Objects, contexts, references, memory, collections, spin locks, work items.
#include <wdf.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "framework/device.h"
#include "framework/entry.h"
#include "framework/memory.h"
#include "framework/misc.h"
#include "framework/request.h"
#include "framework/create.h"
#include "framework/queue.h"

namespace fw {

// Implements collections, spin locks, wait locks and work items, together with the entry points
// for these, for general objects and for memory. The entry points resolve a handle to a C++ object
// and forward to it, passing their own name where a report may be needed. Collections and work
// items guard their state with the kernel's recursive lock and drop it before dereferencing items
// or running callbacks. A work item travels from enqueue through the scheduler to run, and flush
// and onDelete wait until busy turns false.
std::string Collection::note() const
{
    return std::to_string(count()) + " items";
}

NTSTATUS Collection::add(const std::shared_ptr<Object>& item)
{
    // The collection itself is the tag of this reference; remove, removeAt and onDelete give it
    // back under the same tag. Taking it before the insertion means that a listed item is already
    // referenced.
    item->reference(this);
    std::lock_guard<std::recursive_mutex> guard(kernel().lock());
    items_.push_back(item);
    return STATUS_SUCCESS;
}

bool Collection::remove(const Object* item)
{
    std::shared_ptr<Object> found;
    {
        std::lock_guard<std::recursive_mutex> guard(kernel().lock());
        // The first match is removed, so an object added twice needs two removals: removing A from
        // A, B, A leaves B, A and gives back one reference.
        auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& x) { return x.get() == item; });
        if (it == items_.end()) {
            return false;
        }
        found = *it;
        items_.erase(it);
    }
    // The reference is given back after the lock is dropped, so that work caused by losing it does
    // not run under the kernel lock. The local pointer keeps the object alive until then.
    found->dereference(this, "WdfCollectionRemove");
    return true;
}

bool Collection::removeAt(ULONG index)
{
    std::shared_ptr<Object> found;
    {
        std::lock_guard<std::recursive_mutex> guard(kernel().lock());
        if (index >= items_.size()) {
            return false;
        }
        found = items_[index];
        // Later items move down by one: removing index 1 from A, B, C puts C at index 1. A loop
        // that removes while counting upwards would therefore skip items.
        items_.erase(items_.begin() + index);
    }
    found->dereference(this, "WdfCollectionRemoveItem");
    return true;
}

std::shared_ptr<Object> Collection::at(ULONG index) const
{
    std::lock_guard<std::recursive_mutex> guard(kernel().lock());
    // The pointer is copied under the lock, so the object stays alive for the caller even if
    // another thread removes it from the collection right afterwards. An empty collection gives
    // null for index 0.
    return index < items_.size() ? items_[index] : nullptr;
}

ULONG Collection::count() const
{
    std::lock_guard<std::recursive_mutex> guard(kernel().lock());
    return static_cast<ULONG>(items_.size());
}

void Collection::onDelete()
{
    std::vector<std::shared_ptr<Object>> items;
    {
        std::lock_guard<std::recursive_mutex> guard(kernel().lock());
        // Swapping empties the collection in one step under the lock. The references are then
        // given back without the lock, and code that looks at the collection meanwhile finds it
        // empty.
        items.swap(items_);
    }
    for (auto& item : items) {
        item->dereference(this, "deleting the collection");
    }
}

void SpinLock::acquire(const char* call)
{
    requireIrqlAtMost(DISPATCH_LEVEL, call);
    // This read needs no lock: a thread's own id gets into owner_ only through that thread's
    // acquire, so a match means it holds the lock. Going on to mutex_.lock() would then block it
    // for good.
    if (owner_.load() == std::this_thread::get_id()) {
        kernel().report(checks::rule::Spinlock, describe(), call, "acquired again by the thread that holds it (deadlock)");
        return;
    }
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    mutex_.lock();
    owner_.store(std::this_thread::get_id());
    // The old IRQL waits in a local until the mutex is held, because saved_ belongs to the holder.
    // Taking lock A at PASSIVE_LEVEL and then B saves PASSIVE_LEVEL in A and DISPATCH_LEVEL in B,
    // so releasing B keeps the IRQL raised and releasing A lowers it.
    saved_ = old;
    noteSpinLockAcquired(this);
}

void SpinLock::release(const char* call)
{
    if (owner_.load() != std::this_thread::get_id()) {
        kernel().report(checks::rule::Spinlock, describe(), call, "released by a thread that does not hold it");
        return;
    }
    if (!noteSpinLockReleased(this)) {
        kernel().report(checks::rule::Spinlock, describe(), call, "released on another path than it was acquired on");
    }
    // Both steps must come before the unlock. Once the mutex is free another thread may store its
    // own saved_ and owner_; reading saved_ later could restore the wrong IRQL, and clearing
    // owner_ later could wipe out the new holder.
    KIRQL old = saved_;
    owner_.store(std::thread::id{});
    mutex_.unlock();
    if (currentIrql() != DISPATCH_LEVEL) {
        kernel().report(checks::rule::Spinlock, describe(), call, "released at an IRQL other than DISPATCH_LEVEL");
    }
    KeLowerIrql(old);
}

void WorkItem::enqueue()
{
    // The scheduled lambda owns this pointer, so the work item's memory lasts until run has been
    // called, even if other references go first.
    auto self = std::static_pointer_cast<WorkItem>(shared_from_this());
    {
        std::lock_guard<std::recursive_mutex> guard(kernel().lock());
        if (queued_ || deleted()) {
            return;  // already queued: the callback runs once
        }
        queued_ = true;
    }
    // The callback is not called from here but left to the scheduler, so enqueueing is possible at
    // DISPATCH_LEVEL although the callback runs at PASSIVE_LEVEL.
    kernel().scheduler().after(0, [self] { self->run(); });
}

void WorkItem::run()
{
    if (serialization && serialization->enter() != SyncScope::Entry::Entered) {
        // The parent's scope is held further down this thread: run once it is free.
        auto self = std::static_pointer_cast<WorkItem>(shared_from_this());
        // queued_ stays true while the run is put off, so further enqueue calls still merge into
        // this one and busy keeps reporting the item.
        serialization->whenFree([self] { self->run(); });
        return;
    }
    bool due;
    {
        std::lock_guard<std::recursive_mutex> guard(kernel().lock());
        due = queued_;
        if (due) {
            // queued_ is cleared before the callback starts, so the callback can enqueue its own
            // item again and get another run. Setting running_ under the same lock leaves no
            // moment at which busy would return false in between.
            queued_ = false;
            running_ = true;
            runner_ = std::this_thread::get_id();
        }
    }
    if (!due) {
        // With nothing queued there is no callback to make, but the scope entered above must still
        // be left, or others waiting for it would stay blocked.
        if (serialization) {
            serialization->leave();
        }
        return;
    }
    WDFWORKITEM h = static_cast<WDFWORKITEM>(handle());
    auto fn = config_.EvtWorkItemFunc;
    ++kernel().counters().workItemsRun;
    callDriver(kernel(), PASSIVE_LEVEL, "EvtWorkItem", *this, [&] { fn(h); });
    // The scope is left before running_ is cleared, so whoever waits on busy goes on only after
    // this run has finished with the parent's scope.
    if (serialization) {
        serialization->leave();
    }
    std::lock_guard<std::recursive_mutex> guard(kernel().lock());
    running_ = false;
    runner_ = std::thread::id{};
}

bool WorkItem::busy() const
{
    std::lock_guard<std::recursive_mutex> guard(kernel().lock());
    return queued_ || running_;
}

void WorkItem::flush(const char* call)
{
    if (!requireIrqlAtMost(PASSIVE_LEVEL, call)) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(kernel().lock());
        // Waiting here would never end, as running_ turns false only after this very callback has
        // returned. The runner's thread id tells this case from a flush by another thread.
        if (running_ && runner_ == std::this_thread::get_id()) {
            return;  // from its own callback
        }
    }
    // The kernel lock was dropped at the end of the block above; run needs it to clear the flags
    // this wait looks at.
    kernel().waitFor([this] { return !busy(); }, call, describe());
}

void WorkItem::onDelete()
{
    // Deleting a work item, also through its parent, flushes it: a queued one
    // runs first and a running one returns first. Only its own callback (the
    // usual place to delete it) does not wait for itself.
    bool wait;
    {
        std::lock_guard<std::recursive_mutex> guard(kernel().lock());
        const bool fromOwnCallback = running_ && runner_ == std::this_thread::get_id();
        wait = (queued_ || running_) && !fromOwnCallback;
    }
    if (wait && currentIrql() == PASSIVE_LEVEL) {
        kernel().waitFor([this] { return !busy(); }, "deleting a work item", describe());
    }
}

// Tells whether a work item is still queued or running, for one device or, with ownerDevice 0, for
// all of them. It goes through the live objects and stops at the first busy match.
bool workItemsBusy(Kernel& kernel, std::uintptr_t ownerDevice)
{
    for (auto& o : kernel.objects().live()) {
        if (auto w = std::dynamic_pointer_cast<WorkItem>(o)) {
            if ((ownerDevice == 0 || w->ownerDevice() == ownerDevice) && w->busy()) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace fw

using namespace fw;

extern "C" PVOID WdfObjectGetTypedContextWorker(WDFOBJECT handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO typeInfo)
{
    auto o = object<Object>(handle, __func__);
    return o ? o->context(typeInfo) : nullptr;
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
    auto o = Kernel::require(__func__).objects().byContext(contextPointer, __func__);
    return o ? o->handle() : nullptr;
}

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
    // An object already deleted returns here in both cases; the difference is that a deletion
    // which came through the parent is not reported as a double delete.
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

// ---- memory ----

extern "C" NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES attributes, POOL_TYPE poolType, ULONG poolTag,
                                    size_t bufferSize, WDFMEMORY* memory, PVOID* buffer)
{
    Kernel& k = Kernel::require(__func__);
    bool paged = (poolType & 1) != 0;
    requireIrqlAtMost(paged ? PASSIVE_LEVEL : DISPATCH_LEVEL, __func__);
    *memory = nullptr;
    if (buffer) {
        *buffer = nullptr;
    }
    std::uint32_t tag = poolTag;
    if (tag == 0) {
        // The default tag comes from the config that WdfDriverCreate copied into the Driver.
        // Without a driver object the tag stays 0 and goes to checkPoolTag like that.
        if (auto d = std::dynamic_pointer_cast<Driver>(k.driverObject())) {
            tag = d->config.DriverPoolTag;
        }
    }
    checkPoolTag(k, tag, "WDFMEMORY", bufferSize, __func__);
    if (bufferSize == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (k.shouldFail(checks::FaultCategory::Allocation, __func__, CALL_SITE)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::shared_ptr<Memory> m;
    NTSTATUS status = createForDriver(k, attributes, k.driverObject(), __func__, nullptr, m, bufferSize, tag, paged);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *memory = static_cast<WDFMEMORY>(m->handle());
    if (buffer) {
        *buffer = m->buffer();
    }
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfMemoryCreatePreallocated(PWDF_OBJECT_ATTRIBUTES attributes, PVOID buffer, size_t bufferSize,
                                                WDFMEMORY* memory)
{
    Kernel& k = Kernel::require(__func__);
    requireIrqlAtMost(DISPATCH_LEVEL, __func__);
    *memory = nullptr;
    if (!buffer || bufferSize == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    std::shared_ptr<Memory> m;
    NTSTATUS status = createForDriver(k, attributes, k.driverObject(), __func__, CALL_SITE, m,
                                      buffer, bufferSize);
    if (NT_SUCCESS(status)) {
        *memory = static_cast<WDFMEMORY>(m->handle());
    }
    return status;
}

extern "C" PVOID WdfMemoryGetBuffer(WDFMEMORY memory, size_t* bufferSize)
{
    auto m = object<Memory>(memory, __func__);
    if (!m) {
        return nullptr;
    }
    if (bufferSize) {
        *bufferSize = m->size();
    }
    return m->buffer();
}

extern "C" NTSTATUS WdfMemoryCopyToBuffer(WDFMEMORY source, size_t sourceOffset, PVOID buffer, size_t bytes)
{
    auto m = object<Memory>(source, __func__);
    if (!m) {
        return STATUS_INVALID_HANDLE;
    }
    // Paged memory may fault in, which is only possible at PASSIVE_LEVEL.
    requireIrqlAtMost(m->paged() ? PASSIVE_LEVEL : DISPATCH_LEVEL, __func__);
    // The offset is checked first so that the subtraction cannot wrap. For a size of 32 and an
    // offset of 24, up to 8 bytes may be copied; an offset of 33 is refused whatever the byte
    // count.
    if (sourceOffset > m->size() || bytes > m->size() - sourceOffset) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, static_cast<unsigned char*>(m->buffer()) + sourceOffset, bytes);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY destination, size_t destinationOffset, PVOID buffer, size_t bytes)
{
    auto m = object<Memory>(destination, __func__);
    if (!m) {
        return STATUS_INVALID_HANDLE;
    }
    requireIrqlAtMost(m->paged() ? PASSIVE_LEVEL : DISPATCH_LEVEL, __func__);
    if (destinationOffset > m->size() || bytes > m->size() - destinationOffset) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(static_cast<unsigned char*>(m->buffer()) + destinationOffset, buffer, bytes);
    return STATUS_SUCCESS;
}

// ---- collections ----

extern "C" NTSTATUS WdfCollectionCreate(PWDF_OBJECT_ATTRIBUTES attributes, WDFCOLLECTION* collection)
{
    Kernel& k = Kernel::require(__func__);
    requireIrqlAtMost(DISPATCH_LEVEL, __func__);
    std::shared_ptr<Collection> c;
    NTSTATUS status = createForDriver(k, attributes, k.driverObject(), __func__, CALL_SITE, c);
    *collection = c ? static_cast<WDFCOLLECTION>(c->handle()) : nullptr;
    return status;
}

extern "C" ULONG WdfCollectionGetCount(WDFCOLLECTION collection)
{
    auto c = object<Collection>(collection, __func__);
    return c ? c->count() : 0;
}

extern "C" NTSTATUS WdfCollectionAdd(WDFCOLLECTION collection, WDFOBJECT item)
{
    requireIrqlAtMost(DISPATCH_LEVEL, __func__);
    auto c = object<Collection>(collection, __func__);
    // Both handles are resolved before either is judged, so a call with two bad handles has both
    // of them looked up.
    auto o = object<Object>(item, __func__);
    if (!c || !o) {
        return STATUS_INVALID_HANDLE;
    }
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
    // A handle without an object becomes a null pointer. WdfCollectionAdd never stores null, so
    // remove returns false and the call is reported as naming an item that is not in the
    // collection.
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
    auto o = c->at(index);
    return o ? o->handle() : nullptr;
}

extern "C" WDFOBJECT WdfCollectionGetFirstItem(WDFCOLLECTION collection)
{
    // An empty collection gives null, because at refuses index 0. A bad handle is looked up under
    // the name WdfCollectionGetItem, as that is where __func__ is evaluated.
    return WdfCollectionGetItem(collection, 0);
}

extern "C" WDFOBJECT WdfCollectionGetLastItem(WDFCOLLECTION collection)
{
    auto c = object<Collection>(collection, __func__);
    if (!c || c->count() == 0) {
        return nullptr;
    }
    // The count is read again here under a separate lock. If the collection was emptied in
    // between, 0 - 1 wraps to the largest ULONG, which at rejects as out of range, so the result
    // is null.
    auto o = c->at(c->count() - 1);
    return o ? o->handle() : nullptr;
}

// ---- spin locks ----

extern "C" NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES attributes, WDFSPINLOCK* spinLock)
{
    Kernel& k = Kernel::require(__func__);
    requireIrqlAtMost(DISPATCH_LEVEL, __func__);
    std::shared_ptr<SpinLock> s;
    NTSTATUS status = createForDriver(k, attributes, k.driverObject(), __func__, CALL_SITE, s);
    *spinLock = s ? static_cast<WDFSPINLOCK>(s->handle()) : nullptr;
    return status;
}

extern "C" void WdfSpinLockAcquire(WDFSPINLOCK spinLock)
{
    if (auto s = object<SpinLock>(spinLock, __func__)) {
        s->acquire(__func__);
    }
}

extern "C" void WdfSpinLockRelease(WDFSPINLOCK spinLock)
{
    if (auto s = object<SpinLock>(spinLock, __func__)) {
        s->release(__func__);
    }
}

// ---- wait locks ----

bool WaitLock::tryTake()
{
    // The mutex guards just the fields and is held briefly; the wait lock itself is the held_
    // flag. That is why a holder can keep it across callbacks and scheduler work without owning a
    // C++ mutex.
    std::lock_guard<std::mutex> guard(mutex_);
    if (held_) {
        return false;
    }
    held_ = true;
    owner_ = std::this_thread::get_id();
    // The event depth is stored with the thread because one thread can run scheduler events inside
    // one another. Thread and depth together identify the holder for the recursion check in
    // acquire.
    ownerDepth_ = schedulerEventDepth();
    return true;
}

NTSTATUS WaitLock::acquire(const LONGLONG* timeout, const char* call)
{
    // A time-out of 0 is a pure attempt that never waits, so it is allowed up to DISPATCH_LEVEL. A
    // null pointer means waiting without a limit, which needs PASSIVE_LEVEL.
    const bool onlyTry = timeout != nullptr && *timeout == 0;
    if (!requireIrqlAtMost(onlyTry ? DISPATCH_LEVEL : PASSIVE_LEVEL, call)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The same thread at another event depth is not refused here: it goes on to the attempt
        // and, if that fails, to the wait below.
        if (held_ && owner_ == std::this_thread::get_id() && ownerDepth_ == schedulerEventDepth()) {
            kernel().report(checks::rule::Hang, describe(), call,
                            "acquired again by the thread that holds it (a wait lock is not recursive)");
            return STATUS_TIMEOUT;
        }
    }
    if (tryTake()) {
        return STATUS_SUCCESS;
    }
    if (onlyTry) {
        // NT_SUCCESS is true for STATUS_TIMEOUT, so a caller has to compare with STATUS_SUCCESS to
        // know that it holds the lock.
        return STATUS_TIMEOUT;
    }
    // This is reached only when the lock is taken. A nonzero time-out on a free lock has already
    // succeeded through tryTake above.
    if (timeout != nullptr) {
        kernel().report(checks::rule::BadParameter, describe(), call, "only no time-out or a time-out of 0 is offered");
        return STATUS_TIMEOUT;
    }
    // The wait runs the machine meanwhile. In deterministic mode the holder can only go on
    // through it, and a wait nothing can end is a hang. In threaded mode the holder is another
    // thread, which may itself be waiting on the bus: keep running what is due until it
    // releases, and call it a hang after a minute of real time.
    if (kernel().options().mode == Mode::Deterministic) {
        // The condition has a side effect: the call that returns true also takes the lock. Testing
        // it again after that would find the lock held and return false.
        return kernel().waitFor([this] { return tryTake(); }, call, describe()) ? STATUS_SUCCESS : STATUS_TIMEOUT;
    }
    Scheduler& scheduler = kernel().scheduler();
    // The limit uses the steady clock, not scheduler.now(), since the holder is a real thread
    // whose progress does not depend on simulated time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!scheduler.runUntil([this] { return tryTake(); }, scheduler.now() + 1000)) {
        if (std::chrono::steady_clock::now() > deadline) {
            kernel().report(checks::rule::Hang, describe(), call, "waited a minute for a holder that never released it");
            return STATUS_TIMEOUT;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return STATUS_SUCCESS;
}

void WaitLock::release(const char* call)
{
    requireIrqlAtMost(DISPATCH_LEVEL, call);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Only the thread is compared, not the event depth, so a lock may be released at another
        // depth than the one it was acquired at.
        if (!held_ || owner_ != std::this_thread::get_id()) {
            kernel().report(checks::rule::BadParameter, describe(), call, "released by a thread that does not hold it");
            return;
        }
        held_ = false;
        owner_ = std::thread::id{};
    }
}

extern "C" NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES attributes, WDFWAITLOCK* lock)
{
    Kernel& k = Kernel::require(__func__);
    requireIrqlAtMost(DISPATCH_LEVEL, __func__);
    std::shared_ptr<WaitLock> w;
    NTSTATUS status = createForDriver(k, attributes, k.driverObject(), __func__, CALL_SITE, w);
    *lock = w ? static_cast<WDFWAITLOCK>(w->handle()) : nullptr;
    return status;
}

extern "C" NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK lock, PLONGLONG timeout)
{
    if (auto w = object<WaitLock>(lock, __func__)) {
        return w->acquire(timeout, __func__);
    }
    return STATUS_INVALID_HANDLE;
}

extern "C" void WdfWaitLockRelease(WDFWAITLOCK lock)
{
    if (auto w = object<WaitLock>(lock, __func__)) {
        w->release(__func__);
    }
}

// ---- work items ----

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
    // The parent is mandatory here, unlike in the other creators of this group, which pass the
    // driver object to createForDriver as the default; this one passes null.
    if (!attributes || !attributes->ParentObject) {
        k.report(checks::rule::BadParameter, "WDF_OBJECT_ATTRIBUTES", __func__,
                 "a work item needs a parent object (a device or a queue)");
        return STATUS_INVALID_PARAMETER;
    }
    // Serializing with a parent whose lock is a spin lock is impossible at PASSIVE_LEVEL.
    SyncScope* serialization = nullptr;
    if (config->AutomaticSerialization) {
        auto parent = k.objects().peek<Object>(attributes->ParentObject);
        if (auto q = std::dynamic_pointer_cast<Queue>(parent)) {
            if (q->synchronized && !q->passiveCallbacks) {
                k.report(checks::rule::BadParameter, q->describe(), __func__,
                         "AutomaticSerialization with a parent synchronized at DISPATCH_LEVEL");
                return STATUS_INVALID_DEVICE_REQUEST;
            }
            // A queue that is not synchronized has nothing to serialize with, so the item runs
            // without a scope even though the config asked for one. The same holds for a device
            // whose scope is none and for parents of other types.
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
    if (w) {
        // The scope is set before the handle reaches the caller, so the item cannot be enqueued
        // through it and run without its serialization.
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
        w->enqueue();
    }
}

extern "C" WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM workItem)
{
    auto w = object<WorkItem>(workItem, __func__);
    // Returns null both for a handle that does not resolve and for an item without a parent.
    auto p = w ? w->parent() : nullptr;
    return p ? p->handle() : nullptr;
}

extern "C" void WdfWorkItemFlush(WDFWORKITEM workItem)
{
    if (auto w = object<WorkItem>(workItem, __func__)) {
        w->flush(__func__);
    }
}
