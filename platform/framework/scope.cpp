/*
 * Keeps the scope as a flag and an owner under a mutex that is free while the callback runs. A
 * second thread blocks in enter(), while callables queued by whenFree() or enterOrDefer() wait for
 * leave() to run them.
 */
#include "framework/scope.h"

#include "framework/kernel.h"

namespace fw {

SyncScope::Entry SyncScope::enter()
{
    Unlockable lock(mutex_);
    if (held_ && owner_ == std::this_thread::get_id()) {
        return ownerDepth_ == schedulerEventDepth() ? Entry::HeldByCaller : Entry::HeldBelow;
    }
    while (held_) {
        freed_.wait(lock);
    }
    held_ = true;
    owner_ = std::this_thread::get_id();
    ownerDepth_ = schedulerEventDepth();
    return Entry::Entered;
}

void SyncScope::enterLocked()
{
    held_ = true;
    owner_ = std::this_thread::get_id();
    ownerDepth_ = schedulerEventDepth();
}

void SyncScope::whenFree(std::function<void()> fn)
{
    Guard guard(mutex_);
    deferred_.push_back(std::move(fn));
}

void SyncScope::leave()
{
    std::vector<std::function<void()>> deferred;
    {
        Guard guard(mutex_);
        held_ = false;
        owner_ = std::thread::id{};
        deferred.swap(deferred_);
    }
    if (mutex_.real()) {
        freed_.notify_all();  // with one thread, nobody waits
    }
    // Runs with the mutex released, because a deferred callable may enter this scope again;
    // whatever it defers goes into the emptied deferred_, not into this batch.
    for (auto& fn : deferred) {
        fn();
    }
}

bool SyncScope::heldByThisThread() const
{
    Guard guard(mutex_);
    return held_ && owner_ == std::this_thread::get_id();
}

}  // namespace fw
