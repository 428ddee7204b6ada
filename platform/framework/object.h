// Framework objects: a handle, a parent and children, typed contexts, cleanup
// and destroy callbacks, and a reference count that keeps the object's memory
// (its contexts included) alive after its deletion until the last reference
// goes. Handles are never reused, so a stale handle is always recognised.
#pragma once

#include <wdf.h>

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "framework/kernel.h"
#include "framework/pointer_map.h"
#include "framework/recycle.h"
#include "framework/small_vector.h"

namespace fw {

class IoTarget;

// Whether a small context lives inside its object: not under the sanitizers, which then see
// a driver write past its context as they would in a heap block of its own.
inline constexpr bool kInlineContexts = !kUnderSanitizer;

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
    // What a note is made of, for the kinds of objects that go by the thousand: the table
    // of gone objects keeps these and writes the note only when a report asks for it.
    struct NoteFacts {
        std::string (*write)(const NoteFacts&) = nullptr;  // null: keep note() itself
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        std::uint32_t c = 0;
        std::uint32_t d = 0;
    };
    virtual NoteFacts noteFacts() const { return {}; }
    // A request that was completed: remembered when its memory goes, so that a
    // late second completion is still recognised as one.
    virtual bool completedRequest() const { return false; }

    std::shared_ptr<Object> parent() const;
    // What a lookup by handle asks most often of an object's class, without a walk of the class tree.
    virtual bool isIoTarget() const { return false; }
    virtual bool isDevice() const { return false; }

    // Contexts given by attributes (zero-filled); the attributes' callbacks
    // are kept. Returns STATUS_OBJECT_NAME_EXISTS for a type already there.
    NTSTATUS addContext(const WDF_OBJECT_ATTRIBUTES* attributes, void** context);
    void* contextLocked(PCWDF_OBJECT_CONTEXT_TYPE_INFO type) const REQUIRES(frameworkLock);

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
        unsigned char* bytes;                   // in the object, or the heap block
        std::unique_ptr<unsigned char[]> heap;  // for one that does not fit the object's
        std::size_t size;
        PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup;
        PFN_WDF_OBJECT_CONTEXT_DESTROY destroy;
    };
    void releaseIfUnused();

    Kernel& kernel_;
    const char* typeName_;
    WDFOBJECT handle_ = nullptr;
    std::weak_ptr<Object> parent_ GUARDED_BY(frameworkLock);
    // In the order they came; a child gone leaves a null place until the holes are half.
    SmallVector<std::shared_ptr<Object>, 2> children_ GUARDED_BY(frameworkLock);
    std::size_t childHoles_ GUARDED_BY(frameworkLock) = 0;
    void forgetChild(const Object& child) REQUIRES(frameworkLock);
    SmallVector<Context, 1> contexts_ GUARDED_BY(frameworkLock);
    // Room for the first context that fits (aligned as pool memory is).
    alignas(16) unsigned char inlineContext_[64];
    bool inlineContextUsed_ GUARDED_BY(frameworkLock) = false;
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
    // Handles look like kernel pointers but point nowhere: they are never dereferenced, and never reused.
    static constexpr std::uintptr_t kHandleBase = 0x0000100000000000ull;

    // Registers a new object under `parent` (may be null for the root).
    template <class T, class... Args>
    std::shared_ptr<T> create(const std::shared_ptr<Object>& parent, Args&&... args)
    {
        auto object = std::allocate_shared<T>(Recycling<T>(), std::forward<Args>(args)...);
        enroll(object, parent);
        return object;
    }
    void enroll(const std::shared_ptr<Object>& object, const std::shared_ptr<Object>& parent);
    // Like create, but null when the parent's deletion has begun: a child made then
    // would miss the deletion of the parent's children and outlive it.
    template <class T, class... Args>
    std::shared_ptr<T> createChild(const std::shared_ptr<Object>& parent, Args&&... args)
    {
        auto object = std::allocate_shared<T>(Recycling<T>(), std::forward<Args>(args)...);
        return enrollChild(object, parent) ? object : nullptr;
    }
    bool enrollChild(const std::shared_ptr<Object>& object, const std::shared_ptr<Object>& parent);

    // The object behind a handle. Reports StaleHandle (object gone) or
    // WrongHandleType and returns null when the handle does not name a T.
    template <class T>
    std::shared_ptr<T> get(const void* handle, const char* call)
    {
        std::shared_ptr<Object> base;
        {
            Guard guard(mutex_);
            const auto* found = live_.find(numberOf(reinterpret_cast<std::uintptr_t>(handle)));
            if (found != nullptr) {
                // The typed pointer straight from the table's: one reference taken, not two.
                if (isA<T>(**found)) {
                    return std::static_pointer_cast<T>(*found);
                }
                base = *found;
            }
        }
        return getFailed(base, handle, call);
    }
    // Like get<T>, but silent: null when the handle names no live T.
    template <class T>
    std::shared_ptr<T> peek(const void* handle)
    {
        Guard guard(mutex_);
        const auto* found = live_.find(numberOf(reinterpret_cast<std::uintptr_t>(handle)));
        return found != nullptr && isA<T>(**found) ? std::static_pointer_cast<T>(*found) : nullptr;
    }
    // Whether the object is a T: most lookups name the object's own class, which a
    // comparison of its type answers without a walk of the class tree.
    template <class T>
    static bool isA(const Object& object)
    {
        if constexpr (std::is_same_v<T, Object>) {
            return true;
        } else {
            // The names of one binary's types are one string each: equal pointers, the same type.
            if (typeid(object).name() == typeid(T).name()) {
                return true;
            }
            if constexpr (std::is_same_v<T, IoTarget>) {
                return object.isIoTarget();
            }
            return dynamic_cast<const T*>(&object) != nullptr;
        }
    }
    std::shared_ptr<Object> findQuiet(const void* handle);
    // What a handle named before its object's memory went, as describe() said it then ("" if
    // it never named an object of this machine).
    std::string whatWas(const void* handle);
    // Whether the handle named a request that was completed before it went.
    bool wasCompletedRequest(const void* handle);
    std::shared_ptr<Object> byContext(const void* context, const char* call);
    // The context of that type of the object behind a handle (WdfObjectGetTypedContext),
    // without a reference taken; null, reported, for a handle that names no live object.
    void* contextOf(const void* handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO type, const char* call);

    std::vector<std::shared_ptr<Object>> live();

private:
    friend class Object;
    // Reports why a handle names no live object; null.
    std::shared_ptr<Object> notFound(const void* handle, const char* call);
    // Reports why a handle names no live T (`base`: what it names, if anything); null.
    std::nullptr_t getFailed(const std::shared_ptr<Object>& base, const void* handle, const char* call)
    {
        if (!base) {
            notFound(handle, call);
            return nullptr;
        }
        wrongType(base, call);
        return nullptr;
    }
    std::string whatWasLocked(std::uintptr_t key) const REQUIRES(mutex_);
    void wrongType(const std::shared_ptr<Object>& object, const char* call);
    void forget(Object& object);
    void noteContext(const void* context, std::weak_ptr<Object> owner);

    // Live objects by handle number, in chunks of numbers: a lookup is two steps, and a
    // chunk goes once every object of it has (numbers are never reused).
    class Live {
    public:
        void put(std::size_t number, std::shared_ptr<Object> object);
        const std::shared_ptr<Object>* find(std::size_t number) const  // null: no live object
        {
            const std::size_t chunk = number / kChunk;
            if (number == 0 || chunk >= chunks_.size() || !chunks_[chunk]) {
                return nullptr;
            }
            const std::shared_ptr<Object>& slot = chunks_[chunk]->slots[number % kChunk];
            return slot ? &slot : nullptr;
        }
        std::shared_ptr<Object> take(std::size_t number);
        std::vector<std::shared_ptr<Object>> all() const;  // in handle order

    private:
        static constexpr std::size_t kChunk = 256;
        struct Chunk {
            std::array<std::shared_ptr<Object>, kChunk> slots;
            std::size_t count = 0;
        };
        std::vector<std::unique_ptr<Chunk>> chunks_;
    };
    // The handle number of `key`, or 0 when it is no handle of this scheme.
    static std::size_t numberOf(std::uintptr_t key)
    {
        return key > kHandleBase && (key - kHandleBase) % 16 == 0 ? (key - kHandleBase) / 16 : 0;
    }

    Kernel& kernel_;
    Mutex mutex_;
    std::uint64_t next_ GUARDED_BY(mutex_) = 1;
    Live live_ GUARDED_BY(mutex_);
    // What the most recently freed objects were, in the parts of describe(), in a ring
    // (looked up only when a report names a gone handle); older ones are only known to
    // have been this machine's.
    struct Gone {
        std::uintptr_t key = 0;
        const char* typeName = nullptr;
        Object::NoteFacts facts;
        std::string note;  // when the facts write none
        bool deleted = false;
    };
    static constexpr std::size_t kGoneChunk = 64;  // a short-lived machine touches little of it
    static_assert(kGoneKept % kGoneChunk == 0);
    using GoneChunk = std::array<Gone, kGoneChunk>;
    std::vector<std::unique_ptr<GoneChunk>> gone_ GUARDED_BY(mutex_);
    std::size_t goneNext_ GUARDED_BY(mutex_) = 0;
    // Whether each object ever made was a request completed before it went, by handle number:
    // a bit each, so that a double completion is recognised however long ago the first was.
    std::vector<bool> completedGone_ GUARDED_BY(mutex_);
    PointerMap<const void*, std::weak_ptr<Object>> contexts_ GUARDED_BY(mutex_);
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
