#include "framework/workitem.h"

#include <algorithm>

namespace fw {

void WorkItem::enqueue()
{
    auto self = std::static_pointer_cast<WorkItem>(shared_from_this());
    {
        Guard guard(kernel().lock());
        if (queued_ || deleted()) {
            return;  // already queued: the callback runs once
        }
        queued_ = true;
    }
    kernel().scheduler().after(0, [self] { self->run(); });
}

void WorkItem::run()
{
    if (serialization && serialization->enter() != SyncScope::Entry::Entered) {
        // The parent's scope is held further down this thread: run once it is free.
        auto self = std::static_pointer_cast<WorkItem>(shared_from_this());
        serialization->whenFree([self] { self->run(); });
        return;
    }
    bool due;
    {
        Guard guard(kernel().lock());
        due = queued_;
        if (due) {
            queued_ = false;
            runners_.push_back(std::this_thread::get_id());
        }
    }
    if (!due) {
        if (serialization) {
            serialization->leave();
        }
        return;
    }
    WDFWORKITEM h = static_cast<WDFWORKITEM>(handle());
    auto fn = config_.EvtWorkItemFunc;
    ++kernel().counters().workItemsRun;
    callDriver(kernel(), PASSIVE_LEVEL, "EvtWorkItem", *this, [&] { fn(h); });
    if (serialization) {
        serialization->leave();
    }
    Guard guard(kernel().lock());
    runners_.erase(std::find(runners_.begin(), runners_.end(), std::this_thread::get_id()));
}

bool WorkItem::runningHere() const
{
    return std::find(runners_.begin(), runners_.end(), std::this_thread::get_id()) != runners_.end();
}

bool WorkItem::busy() const
{
    Guard guard(kernel().lock());
    return queued_ || !runners_.empty();
}

void WorkItem::flush(const char* call)
{
    if (!requireIrqlAtMost(PASSIVE_LEVEL, call)) {
        return;
    }
    {
        Guard guard(kernel().lock());
        if (runningHere()) {
            return;  // from its own callback
        }
    }
    kernel().waitFor([this] { return !busy(); }, call, *this);
}

void WorkItem::onDelete()
{
    // Deleting a work item, also through its parent, flushes it: a queued one
    // runs first and a running one returns first. Only its own callback (the
    // usual place to delete it) does not wait for itself.
    bool wait;
    {
        Guard guard(kernel().lock());
        wait = (queued_ || !runners_.empty()) && !runningHere();
    }
    if (wait && currentIrql() == PASSIVE_LEVEL) {
        kernel().waitFor([this] { return !busy(); }, "deleting a work item", *this);
    }
}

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
