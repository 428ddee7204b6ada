/*
 * Runs the life of framework objects from handle to freed memory, and keeps the table that turns
 * handles back into objects. An object is enrolled under a parent, gets contexts, and is deleted
 * with its children before it. Its memory goes only once teardown has finished and the reference
 * count is zero, whichever comes last; then forget moves it from the live table to a ring of
 * descriptions for later reports. Two locks guard this: the framework lock for the tree and
 * contexts, the table's mutex for lookups. When both are held, the framework lock is taken first.
 * Driver callbacks are gathered under the framework lock but called after that guard is gone.
 */
#include "framework/object.h"

#include <algorithm>
#include <cstring>

namespace fw {

namespace {
constexpr std::uintptr_t handleBase = ObjectTable::kHandleBase;
}  // namespace

Object::Object(Kernel& kernel, const char* typeName) : kernel_(kernel), typeName_(typeName) {}

Object::~Object() = default;

// A free function, so that live objects and the table's entries for gone ones are worded alike.
std::string described(const char* typeName, const void* handle, const std::string& note, bool deleted)
{
    std::string text = std::string(typeName) + " " + hex(handle);
    if (!note.empty()) {
        text += " (" + note + ")";
    }
    if (deleted) {
        text += " [deleted]";
    }
    return text;
}

// Null for the root, and also once the parent's memory has gone, since a child holds its parent
// only weakly.
std::shared_ptr<Object> Object::parent() const
{
    Guard guard(kernel_.lock());
    return parent_.lock();
}

std::string Object::describe() const
{
    return described(typeName_, handle_, note(), deleted());
}

NTSTATUS Object::addContext(const WDF_OBJECT_ATTRIBUTES* attributes, void** context)
{
    if (context) {
        *context = nullptr;
    }
    if (!attributes) {
        return STATUS_SUCCESS;
    }
    // Checked before the other fields are read, as a wrong Size means they can't be relied on.
    if (attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES)) {
        kernel_.report(checks::rule::BadParameter, describe(), "WDF_OBJECT_ATTRIBUTES",
                       "Size is " + std::to_string(attributes->Size) + ", not sizeof(WDF_OBJECT_ATTRIBUTES)");
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    PCWDF_OBJECT_CONTEXT_TYPE_INFO type = attributes->ContextTypeInfo;
    // WDF may have several type records for one context type; UniqueType leads to the one they
    // share. contextLocked takes the same step, so pointer comparison works in both.
    if (type && type->UniqueType) {
        type = type->UniqueType;
    }
    Guard guard(kernel_.lock());
    if (type) {
        for (const auto& c : contexts_) {
            if (c.type == type) {
                return STATUS_OBJECT_NAME_EXISTS;
            }
        }
    }
    // With neither a type nor a callback there is nothing to keep. Callbacks alone still get an
    // entry, with a null type and no bytes.
    if (!type && !attributes->EvtCleanupCallback && !attributes->EvtDestroyCallback) {
        return STATUS_SUCCESS;
    }
    std::size_t size = 0;
    if (type) {
        // The override can only enlarge the context: a type of 40 bytes with an override of 100
        // gets 100, which is over the 64 inline bytes and so goes to the heap.
        size = std::max(type->ContextSize, attributes->ContextSizeOverride);
    }
    Context c{type, nullptr, nullptr, size, attributes->EvtCleanupCallback, attributes->EvtDestroyCallback};
    if (kInlineContexts && size > 0 && size <= sizeof inlineContext_ && !inlineContextUsed_) {
        // Most objects have one small context: it lives in the object itself.
        inlineContextUsed_ = true;
        std::memset(inlineContext_, 0, size);
        c.bytes = inlineContext_;
    } else if (size > 0) {
        c.heap = std::make_unique<unsigned char[]>(size);  // zero-filled
        c.bytes = c.heap.get();
    }
    // Read before the move below, which empties c's heap pointer. The block itself stays where it
    // is, so the address remains good.
    void* bytes = c.bytes;
    contexts_.push_back(std::move(c));
    if (bytes) {
        // The table gets a weak pointer, so being findable by context doesn't keep an object
        // alive.
        kernel_.objects().noteContext(bytes, weak_from_this());
    }
    if (context) {
        *context = bytes;
    }
    return STATUS_SUCCESS;
}

void* Object::contextLocked(PCWDF_OBJECT_CONTEXT_TYPE_INFO type) const
{
    if (type && type->UniqueType) {
        type = type->UniqueType;
    }
    for (const auto& c : contexts_) {
        if (c.type == type) {
            return c.bytes;
        }
    }
    return nullptr;
}

bool Object::driverMayDelete(const char* call)
{
    if (const char* why = deletedByFramework()) {
        kernel_.report(checks::rule::FrameworkObjectDeleted, describe(), call, why);
        return false;
    }
    return true;
}

void Object::deleteObject()
{
    // Keeps the object alive to the end of this function, as releaseIfUnused may drop the table's
    // pointer to it.
    auto self = shared_from_this();
    SmallVector<std::shared_ptr<Object>, 2> kids;
    {
        // The flag and the list of children together: ObjectTable::enrollChild
        // refuses a child from the moment the list is taken.
        Guard guard(kernel_.lock());
        // The exchange lets one caller through; a repeated or concurrent deletion returns here
        // without waiting for the first to finish.
        if (deleted_.exchange(true)) {
            return;
        }
        // Taken over: each child's own deletion no longer finds itself among them.
        kids = std::move(children_);
        children_.clear();
        childHoles_ = 0;
    }
    // Children go first, the youngest first.
    for (std::size_t i = kids.size(); i-- > 0;) {
        if (!kids[i]) {
            continue;  // the place of one already gone
        }
        // Stays false for a child whose own deletion had already begun; the deleteObject call
        // below then returns at once.
        kids[i]->deletedWithParent_.store(!kids[i]->deleted());
        kids[i]->deleteObject();
    }
    onDelete();
    // Copied out under the lock and run after it, since a cleanup callback may call back into the
    // framework.
    std::vector<PFN_WDF_OBJECT_CONTEXT_CLEANUP> cleanups;
    {
        Guard guard(kernel_.lock());
        for (const auto& c : contexts_) {
            if (c.cleanup) {
                cleanups.push_back(c.cleanup);
            }
        }
    }
    for (auto cleanup : cleanups) {
        callDriver(kernel_, PASSIVE_LEVEL, "EvtCleanupCallback", *this, [&] { cleanup(handle_); });
    }
    {
        Guard guard(kernel_.lock());
        // Finds nothing to remove when the parent is itself being deleted, because it has already
        // taken its list.
        if (auto p = parent_.lock()) {
            p->forgetChild(*this);
        }
        children_.clear();
        childHoles_ = 0;
    }
    // Set only after the cleanups: a last reference dropped during one of them finds this false
    // and frees nothing, and the next line does it instead.
    torndown_.store(true);
    releaseIfUnused();
}

void Object::forgetChild(const Object& child)
{
    // Most often the oldest child goes first: look from the front, and leave its place
    // empty rather than move all the younger ones up (they close up once half are holes).
    auto& kids = children_;
    auto found = std::find_if(kids.begin(), kids.end(), [&](const auto& c) { return c.get() == &child; });
    if (found == kids.end()) {
        return;
    }
    // The youngest child can go without moving others, and holes left at the end go with it. From
    // [empty, B], removing B leaves an empty list and no holes.
    if (found + 1 == kids.end()) {
        kids.erase(found);
        while (!kids.empty() && !kids.back()) {
            kids.erase(kids.end() - 1);
            --childHoles_;
        }
        return;
    }
    found->reset();
    // With [A, B, C, D], removing A leaves one hole and 2 < 4, so nothing moves. Removing B makes
    // 4 >= 4, and the list closes up to [C, D] with its order kept, which deletion youngest first
    // depends on.
    if (++childHoles_ * 2 >= kids.size()) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < kids.size(); ++i) {
            if (kids[i]) {
                kids[kept++] = std::move(kids[i]);
            }
        }
        kids.resize(kept);
        childHoles_ = 0;
    }
}

void Object::reference(const void*)
{
    ++references_;
}

void Object::dereference(const void*, const char* call)
{
    // The count starts at 0, so creation itself takes no reference. One drop too many gives -1,
    // which is put back to 0 so that later calls still count correctly.
    long left = --references_;
    if (left < 0) {
        ++references_;
        kernel_.report(checks::rule::ReferenceUnderflow, describe(), call, "dropped a reference that was never taken");
        return;
    }
    // The count drops before torndown_ is read, while deleteObject sets torndown_ before reading
    // the count. At least one of the two therefore sees both conditions met.
    if (left == 0 && torndown_.load()) {
        releaseIfUnused();
    }
}

void Object::releaseIfUnused()
{
    if (!torndown_.load() || references_.load() > 0) {
        return;
    }
    // Both deleteObject and dereference can get here; the exchange makes the destroy callbacks and
    // forget run once.
    if (released_.exchange(true)) {
        return;
    }
    // forget drops the table's pointer, so this one keeps the object and its contexts alive until
    // the function returns.
    auto self = shared_from_this();
    std::vector<PFN_WDF_OBJECT_CONTEXT_DESTROY> destroys;
    {
        Guard guard(kernel_.lock());
        for (const auto& c : contexts_) {
            if (c.destroy) {
                destroys.push_back(c.destroy);
            }
        }
    }
    for (auto destroy : destroys) {
        callDriver(kernel_, PASSIVE_LEVEL, "EvtDestroyCallback", *this, [&] { destroy(handle_); });
    }
    kernel_.objects().forget(*this);
}

// ---------------- ObjectTable ----------------

void ObjectTable::enroll(const std::shared_ptr<Object>& object, const std::shared_ptr<Object>& parent)
{
    {
        Guard guard(mutex_);
        const std::size_t number = next_++;
        // Numbers start at 1 and handles are 16 apart: the first is handleBase + 16, the second
        // handleBase + 32. Number 0 is left to mean no handle.
        object->handle_ = reinterpret_cast<WDFOBJECT>(handleBase + number * 16);
        live_.put(number, object);
    }
    if (parent) {
        // enrollChild calls in with this lock already held, so the same thread must be able to
        // take it again.
        Guard guard(kernel_.lock());
        object->parent_ = parent;
        parent->children_.push_back(object);
        if (parent->isDevice()) {
            object->ownerDevice_ = reinterpret_cast<std::uintptr_t>(parent->handle());
        } else {
            // The parent's value was set when it was enrolled, so the nearest device is passed
            // down without walking up the tree.
            object->ownerDevice_ = parent->ownerDevice_;
        }
    }
}

bool ObjectTable::enrollChild(const std::shared_ptr<Object>& object, const std::shared_ptr<Object>& parent)
{
    if (!parent) {
        enroll(object, parent);
        return true;
    }
    // Under the framework lock, which deleteObject holds while it sets the flag and
    // takes the list of children: a child is either on that list or refused.
    Guard guard(kernel_.lock());
    if (parent->deleted()) {
        return false;
    }
    enroll(object, parent);
    return true;
}

std::shared_ptr<Object> ObjectTable::findQuiet(const void* handle)
{
    Guard guard(mutex_);
    // A null or misaligned handle becomes number 0, which find refuses.
    const auto* found = live_.find(numberOf(reinterpret_cast<std::uintptr_t>(handle)));
    return found ? *found : nullptr;
}

void ObjectTable::noteContext(const void* context, std::weak_ptr<Object> owner)
{
    Guard guard(mutex_);
    contexts_.put(context, std::move(owner));
}

std::string ObjectTable::whatWas(const void* handle)
{
    Guard guard(mutex_);
    return whatWasLocked(reinterpret_cast<std::uintptr_t>(handle));
}

std::string ObjectTable::whatWasLocked(std::uintptr_t key) const
{
    // Ring slots not yet filled have key 0, so a null handle would match one of them.
    if (key != 0) {
        for (const auto& chunk : gone_) {
            for (const Gone& g : *chunk) {
                if (g.key == key) {
                    // Where facts were kept, the note's text is written only now.
                    return described(g.typeName, reinterpret_cast<const void*>(key),
                                     g.facts.write ? g.facts.write(g.facts) : g.note, g.deleted);
                }
            }
        }
    }
    // Covers handles whose ring entry has been overwritten. With next_ at 5, offsets 16 to 64 were
    // given out and 80 was not. The live check keeps a working handle from being called freed.
    const bool ours = key > handleBase && key < handleBase + next_ * 16 && (key - handleBase) % 16 == 0;
    if (ours && live_.find(numberOf(key)) == nullptr) {
        return "an object " + hex(reinterpret_cast<const void*>(key)) + " of this machine, freed long before";
    }
    return {};
}

bool ObjectTable::wasCompletedRequest(const void* handle)
{
    Guard guard(mutex_);
    const auto key = reinterpret_cast<std::uintptr_t>(handle);
    // Refused before the subtraction, which would wrap round for a key below the base.
    if (key <= handleBase || (key - handleBase) % 16 != 0) {
        return false;
    }
    const std::size_t number = (key - handleBase) / 16;
    // The bits reach only as far as the highest completed request forgotten so far; a number past
    // the end was not one.
    return number < completedGone_.size() && completedGone_[number];
}

std::shared_ptr<Object> ObjectTable::notFound(const void* handle, const char* call)
{
    std::string what;
    {
        // The text is built under the table's lock, but the report is made after it is released.
        Guard guard(mutex_);
        what = whatWasLocked(reinterpret_cast<std::uintptr_t>(handle));
    }
    if (handle == nullptr) {
        kernel_.report(checks::rule::BadParameter, "NULL handle", call, "a handle is required");
    } else if (!what.empty()) {
        kernel_.report(checks::rule::StaleHandle, what, call,
                       "the object's memory is gone (deleted, last reference dropped)");
    } else {
        kernel_.report(checks::rule::StaleHandle, "handle " + hex(handle), call, "not a handle of this machine");
    }
    return nullptr;
}

void ObjectTable::wrongType(const std::shared_ptr<Object>& object, const char* call)
{
    kernel_.report(checks::rule::WrongHandleType, object->describe(), call,
                   "the handle is of the wrong type for this call");
}

void* ObjectTable::contextOf(const void* handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO type, const char* call)
{
    {
        // The framework lock first, as always; while the table holds the object, it lives.
        Guard frameworkGuard(kernel_.lock());
        Guard guard(mutex_);
        if (const auto* found = live_.find(numberOf(reinterpret_cast<std::uintptr_t>(handle)))) {
            // A live object without a context of this type gives null with no report. The pointer
            // carries no reference, so it is good only as long as the object lives.
            return (*found)->contextLocked(type);
        }
    }
    notFound(handle, call);
    return nullptr;
}

std::shared_ptr<Object> ObjectTable::byContext(const void* context, const char* call)
{
    {
        Guard guard(mutex_);
        if (auto* owner = contexts_.find(context)) {
            // An owner that can no longer be locked is reported just like an unknown address.
            if (auto o = owner->lock()) {
                return o;
            }
        }
    }
    kernel_.report(checks::rule::StaleHandle, "context " + hex(context), call, "not the context of a live object");
    return nullptr;
}

void ObjectTable::forget(Object& object)
{
    // The framework lock first (a note may take it, and it is always taken before the
    // table's), for the note and the object's contexts.
    std::shared_ptr<Object> last;
    Guard frameworkGuard(kernel_.lock());
    const bool completedRequest = object.completedRequest();
    Object::NoteFacts facts = object.noteFacts();
    // Left empty when the facts can write the note later, which saves building a string for each
    // such object.
    std::string note = facts.write ? std::string() : object.note();
    Guard guard(mutex_);
    auto key = reinterpret_cast<std::uintptr_t>(object.handle_);
    const std::size_t number = numberOf(key);
    // Already forgotten: going on would use up a second ring entry and take from a chunk that may
    // be gone.
    if (live_.find(number) == nullptr) {
        return;
    }
    // At goneNext_ 64 with one chunk, 64 / 64 equals the size and a second is added. After 16384
    // entries goneNext_ wraps to 0, no chunk is added, and the oldest entries are overwritten.
    if (goneNext_ / kGoneChunk == gone_.size()) {
        // The ring grows a chunk at a time, up to kGoneKept (each entry set up by its own initialisers).
        gone_.push_back(std::unique_ptr<GoneChunk>(new GoneChunk));
    }
    Gone& slot = (*gone_[goneNext_ / kGoneChunk])[goneNext_ % kGoneChunk];
    goneNext_ = (goneNext_ + 1) % kGoneKept;
    slot.key = key;
    slot.typeName = object.typeName();
    slot.facts = facts;
    slot.note = std::move(note);
    slot.deleted = object.deleted();
    if (completedRequest) {
        if (completedGone_.size() <= number) {
            completedGone_.resize(number + 1);
        }
        completedGone_[number] = true;
    }
    // The addresses must leave the map now, since the memory may later hold another object's
    // context.
    for (const auto& c : object.contexts_) {
        if (c.bytes) {
            contexts_.erase(c.bytes);
        }
    }
    // `last` is declared before the guards, so it lets go after the locks do.
    last = live_.take(number);
}

std::vector<std::shared_ptr<Object>> ObjectTable::live()
{
    Guard guard(mutex_);
    // A snapshot with its own references, so the caller can walk it without the lock while objects
    // are being deleted.
    return live_.all();
}

void ObjectTable::Live::put(std::size_t number, std::shared_ptr<Object> object)
{
    // Number 300 goes to chunk 1, slot 44.
    const std::size_t chunk = number / kChunk;
    if (chunks_.size() <= chunk) {
        chunks_.resize(chunk + 1);
    }
    // Null for a chunk not yet used and also for one that take emptied, so a later number in its
    // range makes it anew.
    if (!chunks_[chunk]) {
        chunks_[chunk] = std::make_unique<Chunk>();
    }
    chunks_[chunk]->slots[number % kChunk] = std::move(object);
    ++chunks_[chunk]->count;
}

std::shared_ptr<Object> ObjectTable::Live::take(std::size_t number)
{
    // The number must be live, as forget has checked: the chunk is used here without a null test,
    // and an empty slot would throw the count off.
    const std::size_t chunk = number / kChunk;
    std::shared_ptr<Object> object = std::move(chunks_[chunk]->slots[number % kChunk]);
    if (--chunks_[chunk]->count == 0) {
        // Only the chunk is freed; its place in the vector stays, so the other chunks keep their
        // index.
        chunks_[chunk].reset();
    }
    return object;
}

std::vector<std::shared_ptr<Object>> ObjectTable::Live::all() const
{
    std::vector<std::shared_ptr<Object>> objects;
    for (const auto& chunk : chunks_) {
        if (!chunk) {
            continue;
        }
        for (const auto& slot : chunk->slots) {
            if (slot) {
                objects.push_back(slot);
            }
        }
    }
    return objects;
}

}  // namespace fw
