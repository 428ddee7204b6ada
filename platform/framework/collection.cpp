/*
 * Keeps objects in insertion order, each entry backed by a framework reference as well as a shared
 * pointer. add() takes that reference before storing the entry; the removal paths and onDelete()
 * give it back once the entry is out of the list and the lock is released.
 */
#include "framework/collection.h"

#include <algorithm>

namespace fw {

std::string Collection::note() const
{
    return std::to_string(count()) + " items";
}

NTSTATUS Collection::add(const std::shared_ptr<Object>& item)
{
    item->reference(this);
    Guard guard(kernel().lock());
    // Room for a few at once: grown one by one, a short-lived collection reallocates at every other add.
    if (items_.capacity() == 0) {
        items_.reserve(8);
    }
    items_.push_back(item);
    return STATUS_SUCCESS;
}

bool Collection::remove(const Object* item)
{
    std::shared_ptr<Object> found;
    {
        Guard guard(kernel().lock());
        // Stops at the first match: an object added twice keeps its second entry and that entry's
        // reference.
        auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& x) { return x.get() == item; });
        if (it == items_.end()) {
            return false;
        }
        found = *it;
        items_.erase(it);
    }
    found->dereference(this, "WdfCollectionRemove");
    return true;
}

bool Collection::removeAt(ULONG index)
{
    std::shared_ptr<Object> found;
    {
        Guard guard(kernel().lock());
        // With three items, index 2 is the last one accepted.
        if (index >= items_.size()) {
            return false;
        }
        found = items_[index];
        items_.erase(items_.begin() + index);
    }
    found->dereference(this, "WdfCollectionRemoveItem");
    return true;
}

std::shared_ptr<Object> Collection::at(ULONG index) const
{
    Guard guard(kernel().lock());
    return index < items_.size() ? items_[index] : nullptr;
}

ULONG Collection::count() const
{
    Guard guard(kernel().lock());
    return static_cast<ULONG>(items_.size());
}

void Collection::onDelete()
{
    std::vector<std::shared_ptr<Object>> items;
    {
        Guard guard(kernel().lock());
        // Emptying the list under the lock lets the references be dropped without holding it.
        items.swap(items_);
    }
    for (auto& item : items) {
        item->dereference(this, "deleting the collection");
    }
}

}  // namespace fw
