/*
 * Hands out process memory for pool blocks, WDFMEMORY objects and MDLs, and keeps enough about
 * each to report misuse by rule name. An MDL starts in describe() or allocate(), may be built over
 * part of another, and ends in a ring of freed MDLs, where late use can still be recognised. The
 * MDL calls look a pointer up first and read the MDL only if its record is found. MDL state is
 * guarded by one mutex, which is given up around each MDL report, and the records stay at fixed
 * addresses meanwhile.
 */
#include "framework/memory.h"

#include "framework/recycle.h"

#include <algorithm>
#include <cstring>

namespace fw {

// Takes the tag's bytes from the lowest up, the order in which a little-endian machine stores
// them: 0x31676154 reads 'Tag1'. Bytes outside printable ASCII become '?', and the hex value after
// it keeps such tags distinguishable.
std::string tagText(std::uint32_t tag)
{
    std::string text = "'";
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text + "' (" + hex(std::uint64_t(tag)) + ")";
}

void checkPoolTag(Kernel& kernel, std::uint32_t tag, const char* what, std::size_t bytes, const char* call)
{
    std::uint32_t required = kernel.options().requiredPoolTag;
    // A required tag of 0 turns the check off. A wrong tag is only reported; the caller goes on
    // with its allocation.
    if (required != 0 && tag != required) {
        kernel.report(checks::rule::PoolTag, std::string(what) + " of " + std::to_string(bytes) + " bytes", call,
                      "tag " + tagText(tag) + ", the driver's tag is " + tagText(required));
    }
}

// ---------------- pool ----------------

PoolTable::~PoolTable() = default;

void* PoolTable::allocate(std::size_t bytes, std::uint32_t tag, bool paged, bool zero, const char* call,
                          const void* callSite)
{
    if (paged) {
        requireIrqlAtMost(PASSIVE_LEVEL, call);
    } else {
        requireIrqlAtMost(DISPATCH_LEVEL, call);
    }
    checkPoolTag(kernel_, tag, "pool allocation", bytes, call);
    // The IRQL and tag checks come first, so a call made to fail here has still been checked for
    // them.
    if (kernel_.shouldFail(checks::FaultCategory::Allocation, call, callSite)) {
        return nullptr;
    }
    // Filled once, below: not value-initialized first.
    Block block{std::unique_ptr<unsigned char[]>(new unsigned char[std::max<std::size_t>(bytes, 1)]), bytes, tag};
    // Fresh pool is not zeroed: a recognisable pattern shows use of what was never written.
    std::memset(block.bytes.get(), zero ? 0 : 0xCD, std::max<std::size_t>(bytes, 1));
    // Taken before the block is moved into the table. Moving the unique_ptr leaves the bytes where
    // they are, so p stays valid as both the key and the result. A request for 0 bytes still has
    // one byte behind it and so an address of its own, while the recorded size stays 0.
    void* p = block.bytes.get();
    Guard guard(mutex_);
    blocks_.emplace(p, std::move(block));
    return p;
}

void PoolTable::free(void* p, std::uint32_t tag, bool checkTag, const char* call)
{
    Guard guard(mutex_);
    auto it = blocks_.find(p);
    // A second free of the same block ends here too, unless its address has been handed out again
    // since; nothing is released.
    if (it == blocks_.end()) {
        kernel_.report(checks::rule::BadParameter, "pool block " + hex(p), call, "not an allocated pool block");
        return;
    }
    // A wrong tag does not stop the free: the block is reported and then erased below, so it does
    // not turn up again as a leak.
    if (checkTag && it->second.tag != tag) {
        kernel_.report(checks::rule::PoolTag, "pool block " + hex(p), call,
                       "freed with tag " + tagText(tag) + ", allocated with " + tagText(it->second.tag));
    }
    blocks_.erase(it);
}

void PoolTable::reportLeaks(const char* when)
{
    // The texts are gathered under the lock and reported after it is released. Clearing the table
    // frees the blocks, so a second call does not report them again, and a driver pointer into one
    // is dangling from here on.
    std::vector<std::string> leaks;
    {
        Guard guard(mutex_);
        for (auto& [p, b] : blocks_) {
            leaks.push_back("pool block " + hex(p) + " of " + std::to_string(b.size) + " bytes, tag " + tagText(b.tag));
        }
        blocks_.clear();
    }
    for (auto& leak : leaks) {
        kernel_.report(checks::rule::PoolLeak, leak, when, "never freed");
    }
}

// ---------------- memory objects ----------------

Memory::Memory(Kernel& kernel, std::size_t size, std::uint32_t tag, bool paged)
    : Object(kernel, "WDFMEMORY"),
      owned_(static_cast<unsigned char*>(recycledNew(std::max<std::size_t>(size, 1))),
             Give{std::max<std::size_t>(size, 1)}),  // filled once, below
      buffer_(owned_.get()),
      size_(size),
      tag_(tag),
      paged_(paged)
{
    // The count has to be the same max(size, 1) as in the allocation and in Give, which hands it
    // back to recycledDelete. size() still returns the size asked for, which may be 0.
    std::memset(owned_.get(), 0xCD, std::max<std::size_t>(size, 1));
}

// owned_ stays empty here, so destroying the object does not free the caller's buffer, which has
// to outlive every use made of it through buffer().
Memory::Memory(Kernel& kernel, void* buffer, std::size_t size)
    : Object(kernel, "WDFMEMORY"), buffer_(buffer), size_(size), tag_(0)
{}

namespace {
std::string memoryNote(const Object::NoteFacts& f)
{
    return std::to_string(f.a) + " bytes";
}
}  // namespace

// Stores the size and a function that can turn it into text later, so no string is built here.
// note() goes through the same function, which keeps the two wordings equal.
Object::NoteFacts Memory::noteFacts() const
{
    NoteFacts f;
    f.write = memoryNote;
    f.a = size_;
    return f;
}

std::string Memory::note() const
{
    return memoryNote(noteFacts());
}

bool Memory::driverMayDelete(const char* call)
{
    // Use in flight is reported but does not itself refuse the delete; the base class decides
    // that.
    if (inFlight.load() > 0) {
        kernel().report(checks::rule::MemoryDeletedInFlight, describe(), call,
                        "a request formatted with this memory is still at its target");
    }
    return Object::driverMayDelete(call);
}

// ---------------- MDLs ----------------

namespace {
// Counts whole pages touched, not bytes. With 4096-byte pages, 0x20 bytes starting at page offset
// 0xFF0 cross a boundary and give 2 pages, 8192 bytes.
std::size_t spanBytes(const void* address, std::size_t length)
{
    std::size_t pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(address, length);
    return pages * PAGE_SIZE;
}

// Splits the address into page base and offset, which start() adds together again: 0x12345 becomes
// 0x12000 and 0x345. Size, MdlFlags and MappedSystemVa are left alone, so a caller that reuses an
// MDL must set the last two itself.
void fill(MDL& mdl, void* address, std::size_t length)
{
    mdl.Next = nullptr;
    mdl.StartVa = PAGE_ALIGN(address);
    mdl.ByteOffset = BYTE_OFFSET(address);
    mdl.ByteCount = static_cast<ULONG>(length);
    mdl.Process = nullptr;
}

unsigned char* start(const MDL& mdl)
{
    return static_cast<unsigned char*>(mdl.StartVa) + mdl.ByteOffset;
}

void setUp(MDL& mdl, void* address, std::size_t length, CSHORT flags)
{
    fill(mdl, address, length);
    mdl.Size = static_cast<CSHORT>(sizeof(MDL));
    mdl.MdlFlags = flags;
}
}  // namespace

MdlTable::~MdlTable() = default;

std::string MdlTable::name(PMDL mdl)
{
    return "MDL " + hex(static_cast<const void*>(mdl));
}

MdlTable::Node* MdlTable::newNode()
{
    constexpr std::size_t kBlock = 32;
    Node* node;
    // Under the sanitizers a freed MDL's place is never used again, so that a
    // stale pointer is always "not an MDL of this machine", never another MDL.
    if (!kUnderSanitizer && !spare_.empty()) {
        // The node is reset before use, since it still carries the MDL and record of its earlier
        // life.
        node = spare_.back();
        spare_.pop_back();
        *node = Node{};
    } else {
        // Nodes come from arrays that are never resized; when blocks_ grows, only the pointers to
        // the arrays move. That keeps each PMDL and Record address fixed. blockUsed_ counts the
        // nodes taken from the last array only.
        if (blocks_.empty() || blockUsed_ == kBlock) {
            blocks_.push_back(std::make_unique<Node[]>(kBlock));
            blockUsed_ = 0;
        }
        node = &blocks_.back()[blockUsed_++];
    }
    records_.put(&node->mdl, node);
    return node;
}

PMDL MdlTable::describe(void* address, std::size_t length, bool nonpaged, std::uint64_t requestId)
{
    Guard guard(mutex_);
    Node* node = newNode();
    setUp(node->mdl, address, length, MDL_PAGES_LOCKED);
    // With the address already in MappedSystemVa, map() returns it at once and records no mapping
    // that would have to be undone. The record keeps its defaults: built, and not made by the
    // driver.
    if (nonpaged) {
        node->mdl.MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
        node->mdl.MappedSystemVa = address;
    }
    node->record.capacity = spanBytes(address, length);
    node->record.requestId = requestId;
    return &node->mdl;
}

void MdlTable::release(PMDL mdl)
{
    Guard guard(mutex_);
    Node** found = records_.find(mdl);
    if (found == nullptr) {
        return;
    }
    Node* node = *found;
    // Only the framework's own MDL of a completed request keeps the request's handle, so that late
    // use is reported as use after completion. An MDL the driver allocated and freed itself is
    // reported as simply freed.
    const bool ofCompleted = node->record.requestDone && !node->record.byDriver;
    freed_.push_back(Freed{node, ofCompleted ? node->record.request : nullptr});
    records_.erase(mdl);
    forgetOldestFreed();
}

void MdlTable::forgetOldestFreed()
{
    // Drops at most one entry, so it has to run after each push to keep the ring at 4096. Only a
    // node that has left the ring may be reused; until then find() must be able to recognise its
    // address as freed.
    if (freed_.size() > 4096) {
        if (!kUnderSanitizer) {
            spare_.push_back(freed_.front().node);
        }
        freed_.pop_front();
    }
}

void MdlTable::requestCompleted(std::uint64_t requestId, const void* request)
{
    Guard guard(mutex_);
    // Walks all the records because a partial MDL carries the request id of its source: one
    // completion marks the request's own MDL and the partial ones built from it.
    records_.forEach([&](PMDL, Node* node) {
        if (node->record.requestId == requestId) {
            node->record.requestDone = true;
            node->record.request = request;
        }
    });
}

std::string MdlTable::ofCompletedRequest(const void* request)
{
    std::string what;
    // The request may still exist or be gone by now, so the live object is asked first and the
    // object table's memory of the handle second.
    if (auto live = kernel_.objects().findQuiet(request)) {
        what = live->describe();
    } else {
        what = kernel_.objects().whatWas(request);
    }
    return "the MDL of " + (what.empty() ? std::string("a request") : what) + ", which is already completed";
}

std::optional<MdlTable::View> MdlTable::view(PMDL mdl)
{
    Guard lock(mutex_);
    Node** found = records_.find(mdl);
    if (found == nullptr || !(*found)->record.built) {
        return std::nullopt;
    }
    return View{start(*mdl), mdl->ByteCount, (*found)->record.requestId};
}

MdlTable::Record* MdlTable::find(PMDL mdl, const char* call)
{
    if (auto* found = records_.find(mdl)) {
        return &(*found)->record;
    }
    // Searched from the newest entry back, and by address alone: the pointer passed in is not
    // read, as it may point anywhere.
    auto freed = std::find_if(freed_.rbegin(), freed_.rend(), [mdl](const Freed& f) { return &f.node->mdl == mdl; });
    const char* rule = checks::rule::MdlMisuse;
    std::string why = freed != freed_.rend() ? "the MDL was freed" : "not an MDL of this machine";
    const void* request = nullptr;
    if (freed != freed_.rend() && freed->request) {
        rule = checks::rule::MdlAfterCompletion;
        request = freed->request;
    }
    // The lock is dropped directly, behind the back of the caller's Guard or Unlockable, and must
    // be held again on return or that holder would unlock a mutex it does not own. What the report
    // needs was copied into locals first, because the ring can change meanwhile.
    mutex_.unlock();
    if (request) {
        why = ofCompletedRequest(request);
    }
    kernel_.report(rule, name(mdl), call, why);
    mutex_.lock();
    return nullptr;
}

bool MdlTable::requireBuilt(Record& r, PMDL mdl, const char* call)
{
    if (r.built) {
        return true;
    }
    mutex_.unlock();
    kernel_.report(checks::rule::MdlMisuse, name(mdl), call,
                   "the MDL describes no pages yet (IoAllocateMdl without IoBuildPartialMdl or "
                   "MmBuildMdlForNonPagedPool)");
    mutex_.lock();
    return false;
}

// Reports but does not decide: bytes() refuses on true, while buildPartial() and map() ignore the
// result and carry on.
bool MdlTable::reportIfRequestDone(Record& r, PMDL mdl, const char* call)
{
    if (!r.requestDone) {
        return false;
    }
    const void* request = r.request;
    mutex_.unlock();
    kernel_.report(checks::rule::MdlAfterCompletion, name(mdl), call, ofCompletedRequest(request));
    mutex_.lock();
    return true;
}

PMDL MdlTable::allocate(void* address, ULONG length, const void* callSite)
{
    requireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateMdl");
    if (kernel_.shouldFail(checks::FaultCategory::Allocation, "IoAllocateMdl", callSite)) {
        return nullptr;
    }
    Guard guard(mutex_);
    Node* node = newNode();
    // The address and length are filled in already, but the MDL counts as describing nothing until
    // a build call sets built. The capacity fixed here is what buildPartial() later measures a
    // range against.
    setUp(node->mdl, address, length, MDL_ALLOCATED_FIXED_SIZE);
    Record& r = node->record;
    r.byDriver = true;
    r.built = false;
    r.capacity = spanBytes(address, length);
    r.site = callSite;
    return &node->mdl;
}

void MdlTable::buildPartial(PMDL source, PMDL target, void* address, ULONG length)
{
    Unlockable lock(mutex_);
    Record* src = find(source, "IoBuildPartialMdl");
    if (!src || !requireBuilt(*src, source, "IoBuildPartialMdl")) {
        return;
    }
    Record* dst = find(target, "IoBuildPartialMdl");
    if (!dst) {
        return;
    }
    reportIfRequestDone(*src, source, "IoBuildPartialMdl");
    unsigned char* srcStart = start(*source);
    auto* va = static_cast<unsigned char*>(address);
    // Length 0 means from the address to the end of the source: a source of 0x1000 bytes and an
    // address 0x200 into it give 0xE00.
    if (length == 0) {
        length = static_cast<ULONG>(srcStart + source->ByteCount - va);
    }
    if (va < srcStart || va + length > srcStart + source->ByteCount) {
        lock.unlock();
        kernel_.report(checks::rule::MdlMisuse, name(target), "IoBuildPartialMdl",
                       "the range " + hex(static_cast<void*>(va)) + "+" + std::to_string(length) +
                           " is not inside the source " + name(source));
        return;
    }
    // Compares page spans, so a range of the same length can still be too big. A target allocated
    // for 4096 page-aligned bytes has room for one page; 4096 bytes starting at offset 0x800 touch
    // two and are refused.
    if (spanBytes(va, length) > dst->capacity) {
        lock.unlock();
        kernel_.report(checks::rule::MdlMisuse, name(target), "IoBuildPartialMdl",
                       "the target MDL was allocated for fewer pages than " + std::to_string(length) +
                           " bytes at that address span");
        return;
    }
    if (target->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) {
        // Cleared before the report, so driverMappings() does not count again a mapping that is
        // reported here. The rebuild then goes ahead.
        dst->ownMapping = false;
        lock.unlock();
        kernel_.report(checks::rule::MappingLeak, name(target), "IoBuildPartialMdl",
                       "rebuilt while it still has its own system mapping; that mapping leaks "
                       "(unmap with MmUnmapLockedPages or MmPrepareMdlForReuse first)");
        lock.lock();
    }
    fill(*target, va, length);
    // Of the target's old flags only the allocation flag survives, which drops any earlier mapping
    // state. The others come from the source, as the pages are the same.
    target->MdlFlags = static_cast<CSHORT>(
        (target->MdlFlags & MDL_ALLOCATED_FIXED_SIZE) | MDL_PARTIAL |
        (source->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_IO_PAGE_READ | MDL_WRITE_OPERATION)));
    target->MappedSystemVa = nullptr;
    if (source->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
        // The source's system mapping covers the partial range: share it.
        target->MappedSystemVa = static_cast<unsigned char*>(source->MappedSystemVa) + (va - srcStart);
        if (source->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) {
            target->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
        }
    }
    // The id lets a later requestCompleted() find this MDL as well. The other two fields cover a
    // source whose request has completed already, for which no further mark would come.
    dst->requestId = src->requestId;
    dst->requestDone = src->requestDone;
    dst->request = src->request;
    dst->built = true;
}

void MdlTable::free(PMDL mdl)
{
    requireIrqlAtMost(DISPATCH_LEVEL, "IoFreeMdl");
    Unlockable lock(mutex_);
    Record* r = find(mdl, "IoFreeMdl");
    if (!r) {
        return;
    }
    if (!r->byDriver) {
        lock.unlock();
        kernel_.report(checks::rule::MdlMisuse, name(mdl), "IoFreeMdl",
                       "the framework's MDL of a request; the driver does not free it");
        return;
    }
    // A partial MDL's own mapping goes with it.
    lock.unlock();
    release(mdl);
}

void* MdlTable::map(PMDL mdl, const char* call)
{
    requireIrqlAtMost(DISPATCH_LEVEL, call);
    Unlockable lock(mutex_);
    Record* r = find(mdl, call);
    if (!r || !requireBuilt(*r, mdl, call)) {
        return nullptr;
    }
    reportIfRequestDone(*r, mdl, call);
    // An MDL with a system address gets the same one again, whether its own, its source's or that
    // of nonpaged memory. Only the path below creates a mapping to be undone.
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
        return mdl->MappedSystemVa;
    }
    // User memory is addressable in this process: the system mapping is the
    // same address, and the mapping is recorded so that it must be undone.
    mdl->MappedSystemVa = start(*mdl);
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    if (mdl->MdlFlags & MDL_PARTIAL) {
        mdl->MdlFlags |= MDL_PARTIAL_HAS_BEEN_MAPPED;
    }
    r->ownMapping = true;
    return mdl->MappedSystemVa;
}

void MdlTable::unmap(void* address, PMDL mdl)
{
    requireIrqlAtMost(DISPATCH_LEVEL, "MmUnmapLockedPages");
    Unlockable lock(mutex_);
    Record* r = find(mdl, "MmUnmapLockedPages");
    if (!r) {
        return;
    }
    // Accepts only a mapping that map() made for this very MDL, at the address it returned. One
    // shared from a source, or the standing address of nonpaged memory, has ownMapping false and
    // is reported.
    if (!r->ownMapping || address != mdl->MappedSystemVa) {
        lock.unlock();
        kernel_.report(checks::rule::MdlMisuse, name(mdl), "MmUnmapLockedPages",
                       "address " + hex(address) + " is not a mapping made for this MDL");
        return;
    }
    r->ownMapping = false;
    mdl->MappedSystemVa = nullptr;
    mdl->MdlFlags &= static_cast<CSHORT>(~(MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED));
}

void MdlTable::buildForNonPagedPool(PMDL mdl)
{
    // An unknown MDL is passed over without a report. For a known one the system address is set
    // here for good, so map() adds no mapping of its own.
    Guard guard(mutex_);
    Node** found = records_.find(mdl);
    if (found == nullptr) {
        return;
    }
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    mdl->MappedSystemVa = start(*mdl);
    (*found)->record.built = true;
}

unsigned char* MdlTable::bytes(PMDL mdl, std::size_t offset, std::size_t length, const char* call)
{
    Unlockable lock(mutex_);
    Record* r = find(mdl, call);
    if (!r || !requireBuilt(*r, mdl, call)) {
        return nullptr;
    }
    // Unlike map(), this refuses once the request is completed: the caller would go on to touch
    // the buffer.
    if (reportIfRequestDone(*r, mdl, call)) {
        return nullptr;
    }
    if (offset + length > mdl->ByteCount) {
        lock.unlock();
        kernel_.report(checks::rule::MdlMisuse, name(mdl), call,
                       "bytes " + std::to_string(offset) + "+" + std::to_string(length) + " asked, the MDL describes " +
                           std::to_string(mdl->ByteCount));
        return nullptr;
    }
    return start(*mdl) + offset;
}

std::size_t MdlTable::driverMappings()
{
    Guard guard(mutex_);
    std::size_t n = 0;
    // Mappings the driver made of the framework's own MDLs are left out; only live MDLs from
    // IoAllocateMdl count.
    records_.forEach([&n](PMDL, Node* node) { n += node->record.byDriver && node->record.ownMapping ? 1 : 0; });
    return n;
}

void MdlTable::reportLeaks(const char* when)
{
    std::vector<std::string> leaks;
    {
        Guard guard(mutex_);
        std::vector<Node*> leaked;
        // The names are made while the records are still held, and the nodes are set aside so that
        // the freed ring is changed only after the walk. The reports follow once the lock is
        // released.
        records_.eraseIf([&](PMDL mdl, Node* node) {
            if (!node->record.byDriver) {
                return false;
            }
            leaks.push_back(name(mdl) + " allocated by IoAllocateMdl from " + hex(node->record.site));
            leaked.push_back(node);
            return true;
        });
        // Forgotten as freed ones are, so that a later touch is still named.
        for (Node* node : leaked) {
            freed_.push_back(Freed{node, nullptr});
            forgetOldestFreed();
        }
    }
    for (auto& what : leaks) {
        kernel_.report(checks::rule::MdlLeak, what, when, "never freed with IoFreeMdl");
    }
}

unsigned char* mdlBytes(PMDL mdl, std::size_t offset, std::size_t length, const char* call)
{
    return Kernel::require(call).mdls().bytes(mdl, offset, length, call);
}

bool memoryRange(const Memory& memory, PWDFMEMORY_OFFSET offsets, std::size_t& offset, std::size_t& length,
                 const char* call, const char* what)
{
    offset = 0;
    length = memory.size();
    if (offsets == nullptr) {
        return true;
    }
    // The offset is checked first so that the subtraction cannot wrap. For a memory of 100 bytes,
    // offset 90 with length 20 is refused, as only 10 are left; offset 90 with length 0 passes and
    // selects those 10.
    if (offsets->BufferOffset > memory.size() || offsets->BufferLength > memory.size() - offsets->BufferOffset) {
        Kernel::require(call).report(checks::rule::BadParameter, "-", call,
                                     std::string(what) + " offsets outside the memory object");
        return false;
    }
    offset = offsets->BufferOffset;
    length = offsets->BufferLength ? offsets->BufferLength : memory.size() - offset;
    return true;
}

// The outputs are cleared first, so a null descriptor succeeds with no bytes. Callers must go by
// the return value and not by data, which may be null on success when the length is 0.
bool describedBytes(PWDF_MEMORY_DESCRIPTOR d, unsigned char*& data, ULONG& length, const char* call)
{
    data = nullptr;
    length = 0;
    if (d == nullptr) {
        return true;
    }
    auto bad = [call](const char* detail) {
        Kernel::require(call).report(checks::rule::BadParameter, "-", call, detail);
        return false;
    };
    switch (d->Type) {
    case WdfMemoryDescriptorTypeBuffer:
        data = static_cast<unsigned char*>(d->u.BufferType.Buffer);
        length = d->u.BufferType.Length;
        if (data == nullptr && length != 0) {
            return bad("buffer descriptor with a null buffer");
        }
        return true;
    case WdfMemoryDescriptorTypeMdl:
        length = d->u.MdlType.BufferLength;
        // An empty MDL descriptor succeeds before the MDL is looked up, so its pointer is not
        // checked in that case.
        if (length == 0) {
            return true;
        }
        // mdlBytes() has already reported the reason when it returns null, so nothing more is
        // reported here.
        data = mdlBytes(d->u.MdlType.Mdl, 0, length, call);
        return data != nullptr;
    case WdfMemoryDescriptorTypeHandle: {
        auto memory = object<Memory>(d->u.HandleType.Memory, call);
        if (!memory) {
            return false;
        }
        std::size_t offset = 0;
        std::size_t size = 0;
        if (!memoryRange(*memory, d->u.HandleType.Offsets, offset, size, call, "memory")) {
            return false;
        }
        data = static_cast<unsigned char*>(memory->buffer()) + offset;
        length = static_cast<ULONG>(size);
        return true;
    }
    default: return bad("memory descriptor of unknown type");
    }
}

}  // namespace fw
