// Framework objects: a handle, a parent and children, typed contexts, cleanup
// and destroy callbacks, and a reference count that keeps the object's memory
// (its contexts included) alive after its deletion until the last reference
// goes. Handles are never reused, so a stale handle is always recognised.
#pragma once

#include <wdf.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/kernel.h"

namespace fw {

class Object : public std::enable_shared_from_this<Object> {
public:
    Object(Kernel& kernel, const char* typeName);
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    Kernel& kernel() const { return kernel_; }
    WDFOBJECT handle() const { return handle_; }
    const char* typeName() const { return typeName_; }
    // "WDFREQUEST 0x100000000a30 (read)" and the like.
    std::string describe() const;
    // A short note that describe() appends, e.g. the request type.
    virtual std::string note() const { return {}; }
    // A request that was completed: remembered when its memory goes, so that a
    // late second completion is still recognised as one.
    virtual bool completedRequest() const { return false; }

    std::shared_ptr<Object> parent() const;

    // Contexts given by attributes (zero-filled); the attributes' callbacks
    // are kept. Returns STATUS_OBJECT_NAME_EXISTS for a type already there.
    NTSTATUS addContext(const WDF_OBJECT_ATTRIBUTES* attributes, void** context);
    void* context(PCWDF_OBJECT_CONTEXT_TYPE_INFO type) const;

    // Deletion: children first, then this object's own teardown (onDelete),
    // then its cleanup callbacks. The memory goes when the last reference does.
    void deleteObject();
    bool deleted() const { return deleted_.load(); }
    // Whether deleteObject has finished with it (children, teardown, cleanup).
    bool tornDown() const { return torndown_.load(); }
    // Whether its deletion came from its parent's (not from a call naming it).
    bool deletedWithParent() const { return deletedWithParent_.load(); }
    // Whether the driver may call WdfObjectDelete on this object; reports why not.
    virtual bool driverMayDelete(const char* call);
    // Why the framework, not the driver, deletes this object (null: the driver may).
    virtual const char* deletedByFramework() const { return nullptr; }

    void reference(const void* tag);
    void dereference(const void* tag, const char* call);
    long references() const { return references_.load(); }

    // Marks this object as made by the driver (as opposed to by the framework
    // for the driver); used by the leak checks.
    bool createdByDriver() const { return createdByDriver_; }
    void setCreatedByDriver(bool value) { createdByDriver_ = value; }
    // The device this object serves (its nearest device ancestor at creation,
    // or the device of a driver-created request's target); 0 for none.
    std::uintptr_t ownerDevice() const { return ownerDevice_; }
    void setOwnerDevice(std::uintptr_t device) { ownerDevice_ = device; }
    // Set once a leak of this object has been reported, so it is reported once.
    bool leakReported = false;

protected:
    // Subclass teardown, after the children are deleted and before the
    // cleanup callbacks run. Runs without the kernel lock held.
    virtual void onDelete() {}

private:
    friend class ObjectTable;
    struct Context {
        PCWDF_OBJECT_CONTEXT_TYPE_INFO type;
        std::unique_ptr<unsigned char[]> bytes;
        std::size_t size;
        PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup;
        PFN_WDF_OBJECT_CONTEXT_DESTROY destroy;
    };
    void releaseIfUnused();

    Kernel& kernel_;
    const char* typeName_;
    WDFOBJECT handle_ = nullptr;
    std::weak_ptr<Object> parent_ GUARDED_BY(frameworkLock);
    std::vector<std::shared_ptr<Object>> children_ GUARDED_BY(frameworkLock);
    std::vector<Context> contexts_ GUARDED_BY(frameworkLock);
    std::atomic<bool> deleted_{false};
    std::atomic<bool> deletedWithParent_{false};
    // Set when deleteObject has finished (children, teardown, cleanup): the
    // memory may go only then, even if the last reference went during cleanup.
    std::atomic<bool> torndown_{false};
    std::atomic<bool> released_{false};
    std::atomic<long> references_{0};
    bool createdByDriver_ = false;
    std::uintptr_t ownerDevice_ = 0;
};

// "WDFREQUEST 0x100000000a30 (read) [deleted]": an object's description from its parts.
std::string described(const char* typeName, const void* handle, const std::string& note, bool deleted);

// Every live object of a kernel, by handle, plus what is known of handles
// whose objects are gone (for messages).
class ObjectTable {
public:
    explicit ObjectTable(Kernel& kernel) : kernel_(kernel), mutex_(kernel.locking()) {}
    // Freed objects whose description is kept for later reports (the table stays this size
    // however long the machine runs).
    static constexpr std::size_t kGoneKept = 16384;

    // Registers a new object under `parent` (may be null for the root).
    template <class T, class... Args>
    std::shared_ptr<T> create(const std::shared_ptr<Object>& parent, Args&&... args)
    {
        auto object = std::make_shared<T>(std::forward<Args>(args)...);
        enroll(object, parent);
        return object;
    }
    void enroll(const std::shared_ptr<Object>& object, const std::shared_ptr<Object>& parent);
    // Like create, but null when the parent's deletion has begun: a child made then
    // would miss the deletion of the parent's children and outlive it.
    template <class T, class... Args>
    std::shared_ptr<T> createChild(const std::shared_ptr<Object>& parent, Args&&... args)
    {
        auto object = std::make_shared<T>(std::forward<Args>(args)...);
        return enrollChild(object, parent) ? object : nullptr;
    }
    bool enrollChild(const std::shared_ptr<Object>& object, const std::shared_ptr<Object>& parent);

    // The object behind a handle. Reports StaleHandle (object gone) or
    // WrongHandleType and returns null when the handle does not name a T.
    template <class T>
    std::shared_ptr<T> get(const void* handle, const char* call)
    {
        auto base = find(handle, call);
        if (!base) {
            return nullptr;
        }
        auto typed = std::dynamic_pointer_cast<T>(base);
        if (!typed) {
            wrongType(base, call);
        }
        return typed;
    }
    // Like get<T>, but silent: null when the handle names no live T.
    template <class T>
    std::shared_ptr<T> peek(const void* handle)
    {
        return std::dynamic_pointer_cast<T>(findQuiet(handle));
    }
    std::shared_ptr<Object> findQuiet(const void* handle);
    // What a handle named before its object's memory went, as describe() said it then ("" if
    // it never named an object of this machine).
    std::string whatWas(const void* handle);
    // Whether the handle named a request that was completed before it went.
    bool wasCompletedRequest(const void* handle);
    std::shared_ptr<Object> byContext(const void* context, const char* call);

    std::vector<std::shared_ptr<Object>> live();

private:
    friend class Object;
    std::shared_ptr<Object> find(const void* handle, const char* call);
    std::string whatWasLocked(std::uintptr_t key) const REQUIRES(mutex_);
    void wrongType(const std::shared_ptr<Object>& object, const char* call);
    void forget(Object& object);
    void noteContext(const void* context, std::weak_ptr<Object> owner);

    Kernel& kernel_;
    Mutex mutex_;
    std::uint64_t next_ GUARDED_BY(mutex_) = 1;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> live_ GUARDED_BY(mutex_);
    // What the most recently freed objects were, in the parts of describe() (the handle is the
    // key); older ones are only known to have been this machine's.
    struct Gone {
        const char* typeName;
        std::string note;
        bool deleted;
    };
    std::unordered_map<std::uintptr_t, Gone> gone_ GUARDED_BY(mutex_);
    std::deque<std::uintptr_t> goneOrder_ GUARDED_BY(mutex_);
    // Whether each object ever made was a request completed before it went, by handle number:
    // a bit each, so that a double completion is recognised however long ago the first was.
    std::vector<bool> completedGone_ GUARDED_BY(mutex_);
    std::unordered_map<const void*, std::weak_ptr<Object>> contexts_ GUARDED_BY(mutex_);
};

// An object with no job of its own (WdfObjectCreate), for a driver's contexts and children.
class GeneralObject : public Object {
public:
    explicit GeneralObject(Kernel& kernel) : Object(kernel, "WDFOBJECT") {}
};

// Checked lookup through the current kernel: fw::object<Request>(handle, "WdfRequestComplete").
template <class T>
std::shared_ptr<T> object(const void* handle, const char* call)
{
    return Kernel::require(call).objects().get<T>(handle, call);
}

}  // namespace fw
