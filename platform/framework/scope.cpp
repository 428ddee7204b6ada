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

bool SyncScope::enterOrDefer(std::function<void()> retry)
{
    Guard guard(mutex_);
    if (held_) {
        deferred_.push_back(std::move(retry));
        return false;
    }
    held_ = true;
    owner_ = std::this_thread::get_id();
    ownerDepth_ = schedulerEventDepth();
    return true;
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
    freed_.notify_all();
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
