// Collections, spin locks, work items and general objects.
#pragma once

#include <wdf.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/object.h"
#include "framework/scope.h"

namespace fw {

class GeneralObject : public Object {
public:
    explicit GeneralObject(Kernel& kernel) : Object(kernel, "WDFOBJECT") {}
};

class Collection : public Object {
public:
    explicit Collection(Kernel& kernel) : Object(kernel, "WDFCOLLECTION") {}
    std::string note() const override;
    NTSTATUS add(const std::shared_ptr<Object>& item);
    bool remove(const Object* item);
    bool removeAt(ULONG index);
    std::shared_ptr<Object> at(ULONG index) const;
    ULONG count() const;

protected:
    void onDelete() override;

private:
    std::vector<std::shared_ptr<Object>> items_;
};

class SpinLock : public Object {
public:
    explicit SpinLock(Kernel& kernel) : Object(kernel, "WDFSPINLOCK") {}
    void acquire(const char* call);
    void release(const char* call);

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    KIRQL saved_ = PASSIVE_LEVEL;
};

// A wait lock: held across waits at PASSIVE_LEVEL, not recursive. A thread
// that waits for it runs the machine meanwhile, as any kernel wait does.
class WaitLock : public Object {
public:
    explicit WaitLock(Kernel& kernel) : Object(kernel, "WDFWAITLOCK") {}
    // Timeout as WdfWaitLockAcquire takes it: null waits, 0 only tries.
    NTSTATUS acquire(const LONGLONG* timeout, const char* call);
    void release(const char* call);

private:
    bool tryTake();
    std::mutex mutex_;
    bool held_ = false;
    std::thread::id owner_{};
    int ownerDepth_ = 0;  // scheduler events the holder was inside: a nested event is another logical thread
};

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
    WDF_WORKITEM_CONFIG config_;
    bool queued_ = false;
    bool running_ = false;
    std::thread::id runner_{};
};

// Work items still queued or running anywhere in the kernel (for removal).
bool workItemsBusy(Kernel& kernel, std::uintptr_t ownerDevice);

}  // namespace fw
