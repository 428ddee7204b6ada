// Pool allocations, WDFMEMORY objects and MDLs over real process memory.
#pragma once

#include <wdf.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "framework/object.h"
#include "framework/pointer_map.h"
#include "framework/recycle.h"

namespace fw {

class Request;

// What the driver allocated from pool, by address, with tag and size.
class PoolTable {
public:
    explicit PoolTable(Kernel& kernel) : kernel_(kernel), mutex_(kernel.locking()) {}
    ~PoolTable();
    void* allocate(std::size_t bytes, std::uint32_t tag, bool paged, bool zero, const char* call, const void* callSite);
    void free(void* p, std::uint32_t tag, bool checkTag, const char* call);
    void reportLeaks(const char* when);

private:
    struct Block {
        std::unique_ptr<unsigned char[]> bytes;
        std::size_t size;
        std::uint32_t tag;
    };
    Kernel& kernel_;
    Mutex mutex_;
    std::unordered_map<void*, Block> blocks_ GUARDED_BY(mutex_);
};

std::string tagText(std::uint32_t tag);
// Reports an allocation whose tag is not the one the machine requires of the driver.
void checkPoolTag(Kernel& kernel, std::uint32_t tag, const char* what, std::size_t bytes, const char* call);

class Memory : public Object {
public:
    // Owns its buffer (WdfMemoryCreate) or wraps the caller's (preallocated).
    Memory(Kernel& kernel, std::size_t size, std::uint32_t tag, bool paged);
    Memory(Kernel& kernel, void* buffer, std::size_t size);
    std::string note() const override;
    NoteFacts noteFacts() const override;
    // Deleting memory that a request at a target uses is reported; the
    // request's reference keeps the bytes until it comes back.
    bool driverMayDelete(const char* call) override;
    std::atomic<int> inFlight{0};

    void* buffer() const { return buffer_; }
    std::size_t size() const { return size_; }
    std::uint32_t tag() const { return tag_; }
    bool paged() const { return paged_; }

private:
    struct Give {
        std::size_t bytes;
        void operator()(unsigned char* p) const noexcept { recycledDelete(p, bytes); }
    };
    std::unique_ptr<unsigned char[], Give> owned_;
    void* buffer_;
    std::size_t size_;
    std::uint32_t tag_;
    bool paged_ = false;
};

// Every MDL of a kernel: what it describes, who made it, whether it owns a
// mapping, and the request whose buffer it (or its source) describes.
class MdlTable {
public:
    explicit MdlTable(Kernel& kernel) : kernel_(kernel), mutex_(kernel.locking()) {}
    ~MdlTable();

    // The framework's own MDL over a request's buffer (direct I/O), or over
    // nonpaged memory; freed with release().
    PMDL describe(void* address, std::size_t length, bool nonpaged, std::uint64_t requestId);
    void release(PMDL mdl);
    // Marks every MDL that describes request `requestId`'s buffer as belonging
    // to a completed request: touching it afterwards is MdlAfterReqCompleted.
    // A report names the request by `request`, its handle, as it stands then.
    void requestCompleted(std::uint64_t requestId, const void* request);

    PMDL allocate(void* address, ULONG length, const void* callSite);  // IoAllocateMdl
    void buildPartial(PMDL source, PMDL target, void* address, ULONG length);
    void free(PMDL mdl);  // IoFreeMdl
    void* map(PMDL mdl, const char* call);
    void unmap(void* address, PMDL mdl);
    void buildForNonPagedPool(PMDL mdl);

    // The bytes [offset, offset + length) of what `mdl` describes, or null
    // after reporting why not (freed MDL, range outside it, request done).
    unsigned char* bytes(PMDL mdl, std::size_t offset, std::size_t length, const char* call);
    // What a live MDL describes, for an observer: no check, no report; nullopt
    // for an MDL this table does not hold or one that describes no pages yet.
    struct View {
        unsigned char* bytes = nullptr;
        std::size_t length = 0;
        std::uint64_t requestId = 0;  // the request whose buffer it is, 0 for none
    };
    std::optional<View> view(PMDL mdl);
    void reportLeaks(const char* when);
    std::size_t driverMappings();

private:
    struct Record {
        bool byDriver = false;
        std::size_t capacity = 0;     // bytes of pages it can describe
        std::uint64_t requestId = 0;  // 0: not over a request's buffer
        bool requestDone = false;
        const void* request = nullptr;  // the completed request's handle
        bool ownMapping = false;        // mapped by MmMapLockedPagesSpecifyCache
        bool built = true;              // describes pages (IoAllocateMdl's MDLs are not until built)
        const void* site = nullptr;     // IoAllocateMdl's caller
    };
    // The record of `mdl`, or null after reporting why there is none (the lock is let go for the report).
    Record* find(PMDL mdl, const char* call) REQUIRES(mutex_);
    // False (after reporting, the lock let go for it) for an MDL from IoAllocateMdl that describes no pages yet.
    bool requireBuilt(Record& r, PMDL mdl, const char* call) REQUIRES(mutex_);
    // Reports use of a completed request's MDL; true when it was one.
    bool reportIfRequestDone(Record& r, PMDL mdl, const char* call) REQUIRES(mutex_);
    std::string name(PMDL mdl);
    // "the MDL of WDFREQUEST 0x... (...), which is already completed" (the table's lock not held).
    std::string ofCompletedRequest(const void* request);

    Kernel& kernel_;
    Mutex mutex_;
    // An MDL and its record together: a record stays where it is while the table changes
    // (a call holds one across a report, which lets the lock go).
    struct Node {
        MDL mdl{};
        Record record;
    };
    PointerMap<PMDL, Node*> records_ GUARDED_BY(mutex_);
    // A node for a new MDL (zero-filled, on the books), from those that left the freed ring
    // (not under the sanitizers) or from a block of them: MDLs come and go by the thousand.
    Node* newNode() REQUIRES(mutex_);
    void forgetOldestFreed() REQUIRES(mutex_);
    std::vector<std::unique_ptr<Node[]>> blocks_ GUARDED_BY(mutex_);
    std::size_t blockUsed_ GUARDED_BY(mutex_) = 0;
    std::vector<Node*> spare_ GUARDED_BY(mutex_);
    // The last MDLs freed, kept a while so that late use is seen, not corrupting (looked
    // through only when a call names an MDL that is not live); with the handle of the
    // completed request that freed one, when it was that.
    struct Freed {
        Node* node;
        const void* request = nullptr;
    };
    std::deque<Freed> freed_ GUARDED_BY(mutex_);
};

// For the USB side: the bytes an MDL describes, checked.
unsigned char* mdlBytes(PMDL mdl, std::size_t offset, std::size_t length, const char* call);

// The part of `memory` that `offsets` select (none: all of it); false, reported, when they
// reach past it. `what` names the memory in the report.
bool memoryRange(const Memory& memory, PWDFMEMORY_OFFSET offsets, std::size_t& offset, std::size_t& length,
                 const char* call, const char* what);
// Where a WDF_MEMORY_DESCRIPTOR's bytes are: a buffer, an MDL or a WDFMEMORY (with offsets);
// none for a null descriptor. False, reported, for one that describes nothing valid.
bool describedBytes(PWDF_MEMORY_DESCRIPTOR descriptor, unsigned char*& data, ULONG& length, const char* call);

}  // namespace fw
