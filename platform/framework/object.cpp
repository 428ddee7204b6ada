#include "framework/object.h"

#include <algorithm>
#include <cstring>

namespace fw {

namespace {
// Handles look like kernel pointers but point nowhere: they are never
// dereferenced, and never reused.
constexpr std::uintptr_t handleBase = 0x0000100000000000ull;
}  // namespace

Object::Object(Kernel& kernel, const char* typeName) : kernel_(kernel), typeName_(typeName) {}

Object::~Object() = default;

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
    if (attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES)) {
        kernel_.report(checks::rule::BadParameter, describe(), "WDF_OBJECT_ATTRIBUTES",
                       "Size is " + std::to_string(attributes->Size) + ", not sizeof(WDF_OBJECT_ATTRIBUTES)");
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    PCWDF_OBJECT_CONTEXT_TYPE_INFO type = attributes->ContextTypeInfo;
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
    if (!type && !attributes->EvtCleanupCallback && !attributes->EvtDestroyCallback) {
        return STATUS_SUCCESS;
    }
    std::size_t size = 0;
    if (type) {
        size = std::max(type->ContextSize, attributes->ContextSizeOverride);
    }
    Context c{type, nullptr, size, attributes->EvtCleanupCallback, attributes->EvtDestroyCallback};
    if (size > 0) {
        c.bytes = std::make_unique<unsigned char[]>(size);
        std::memset(c.bytes.get(), 0, size);
    }
    void* bytes = c.bytes.get();
    contexts_.push_back(std::move(c));
    if (bytes) {
        kernel_.objects().noteContext(bytes, weak_from_this());
    }
    if (context) {
        *context = bytes;
    }
    return STATUS_SUCCESS;
}

void* Object::context(PCWDF_OBJECT_CONTEXT_TYPE_INFO type) const
{
    if (type && type->UniqueType) {
        type = type->UniqueType;
    }
    Guard guard(kernel_.lock());
    for (const auto& c : contexts_) {
        if (c.type == type) {
            return c.bytes.get();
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
    auto self = shared_from_this();
    std::vector<std::shared_ptr<Object>> kids;
    {
        // The flag and the list of children together: ObjectTable::enrollChild
        // refuses a child from the moment the list is taken.
        Guard guard(kernel_.lock());
        if (deleted_.exchange(true)) {
            return;
        }
        kids = children_;
    }
    // Children go first, the youngest first.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
        (*it)->deletedWithParent_.store(!(*it)->deleted());
        (*it)->deleteObject();
    }
    onDelete();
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
        if (auto p = parent_.lock()) {
            auto& siblings = p->children_;
            siblings.erase(std::remove(siblings.begin(), siblings.end(), self), siblings.end());
        }
        children_.clear();
    }
    torndown_.store(true);
    releaseIfUnused();
}

void Object::reference(const void*)
{
    ++references_;
}

void Object::dereference(const void*, const char* call)
{
    long left = --references_;
    if (left < 0) {
        ++references_;
        kernel_.report(checks::rule::ReferenceUnderflow, describe(), call, "dropped a reference that was never taken");
        return;
    }
    if (left == 0 && torndown_.load()) {
        releaseIfUnused();
    }
}

void Object::releaseIfUnused()
{
    if (!torndown_.load() || references_.load() > 0) {
        return;
    }
    if (released_.exchange(true)) {
        return;
    }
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
        object->handle_ = reinterpret_cast<WDFOBJECT>(handleBase + (next_++) * 16);
        live_[reinterpret_cast<std::uintptr_t>(object->handle_)] = object;
    }
    if (parent) {
        Guard guard(kernel_.lock());
        object->parent_ = parent;
        parent->children_.push_back(object);
        if (std::string(parent->typeName()) == "WDFDEVICE") {
            object->ownerDevice_ = reinterpret_cast<std::uintptr_t>(parent->handle());
        } else {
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
    auto it = live_.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == live_.end() ? nullptr : it->second;
}

void ObjectTable::noteContext(const void* context, std::weak_ptr<Object> owner)
{
    Guard guard(mutex_);
    contexts_[context] = std::move(owner);
}

std::string ObjectTable::whatWas(const void* handle)
{
    Guard guard(mutex_);
    return whatWasLocked(reinterpret_cast<std::uintptr_t>(handle));
}

std::string ObjectTable::whatWasLocked(std::uintptr_t key) const
{
    auto it = gone_.find(key);
    if (it != gone_.end()) {
        const Gone& g = it->second;
        return described(g.typeName, reinterpret_cast<const void*>(key), g.note, g.deleted);
    }
    const bool ours = key > handleBase && key < handleBase + next_ * 16 && (key - handleBase) % 16 == 0;
    if (ours && live_.count(key) == 0) {
        return "an object " + hex(reinterpret_cast<const void*>(key)) + " of this machine, freed long before";
    }
    return {};
}

bool ObjectTable::wasCompletedRequest(const void* handle)
{
    Guard guard(mutex_);
    const auto key = reinterpret_cast<std::uintptr_t>(handle);
    if (key <= handleBase || (key - handleBase) % 16 != 0) {
        return false;
    }
    const std::size_t number = (key - handleBase) / 16;
    return number < completedGone_.size() && completedGone_[number];
}

std::shared_ptr<Object> ObjectTable::find(const void* handle, const char* call)
{
    std::string what;
    {
        Guard guard(mutex_);
        auto key = reinterpret_cast<std::uintptr_t>(handle);
        auto it = live_.find(key);
        if (it != live_.end()) {
            return it->second;
        }
        what = whatWasLocked(key);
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

std::shared_ptr<Object> ObjectTable::byContext(const void* context, const char* call)
{
    {
        Guard guard(mutex_);
        auto it = contexts_.find(context);
        if (it != contexts_.end()) {
            if (auto o = it->second.lock()) {
                return o;
            }
        }
    }
    kernel_.report(checks::rule::StaleHandle, "context " + hex(context), call, "not the context of a live object");
    return nullptr;
}

void ObjectTable::forget(Object& object)
{
    // Noted before the table's lock: a note may take the framework lock, which is
    // always taken before this one.
    Gone what{object.typeName(), object.note(), object.deleted()};
    const bool completedRequest = object.completedRequest();
    std::vector<const void*> contextBytes;
    {
        Guard guard(kernel_.lock());
        for (const auto& c : object.contexts_) {
            if (c.bytes) {
                contextBytes.push_back(c.bytes.get());
            }
        }
    }
    std::shared_ptr<Object> last;
    Guard guard(mutex_);
    auto key = reinterpret_cast<std::uintptr_t>(object.handle_);
    auto it = live_.find(key);
    if (it == live_.end()) {
        return;
    }
    if (gone_.emplace(key, std::move(what)).second) {
        goneOrder_.push_back(key);
    }
    while (goneOrder_.size() > kGoneKept) {
        gone_.erase(goneOrder_.front());
        goneOrder_.pop_front();
    }
    if (completedRequest) {
        const std::size_t number = (key - handleBase) / 16;
        if (completedGone_.size() <= number) {
            completedGone_.resize(number + 1);
        }
        completedGone_[number] = true;
    }
    for (const void* bytes : contextBytes) {
        contexts_.erase(bytes);
    }
    // `last` is declared before the guard, so it lets go after the lock does.
    last = std::move(it->second);
    live_.erase(it);
}

std::vector<std::shared_ptr<Object>> ObjectTable::live()
{
    Guard guard(mutex_);
    std::vector<std::shared_ptr<Object>> all;
    for (auto& [key, o] : live_) {
        all.push_back(o);
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->handle() < b->handle(); });
    return all;
}

}  // namespace fw
