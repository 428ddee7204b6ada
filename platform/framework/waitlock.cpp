#include "framework/waitlock.h"

#include <chrono>

namespace fw {

bool WaitLock::tryTake()
{
    Guard guard(mutex_);
    if (held_) {
        return false;
    }
    held_ = true;
    owner_ = std::this_thread::get_id();
    ownerDepth_ = schedulerEventDepth();
    return true;
}

NTSTATUS WaitLock::acquire(const LONGLONG* timeout, const char* call)
{
    const bool onlyTry = timeout != nullptr && *timeout == 0;
    if (!requireIrqlAtMost(onlyTry ? DISPATCH_LEVEL : PASSIVE_LEVEL, call)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    {
        Guard guard(mutex_);
        if (held_ && owner_ == std::this_thread::get_id() && ownerDepth_ == schedulerEventDepth()) {
            kernel().report(checks::rule::Hang, describe(), call,
                            "acquired again by the thread that holds it (a wait lock is not recursive)");
            return STATUS_TIMEOUT;
        }
    }
    if (tryTake()) {
        return STATUS_SUCCESS;
    }
    if (onlyTry) {
        return STATUS_TIMEOUT;
    }
    if (timeout != nullptr) {
        kernel().report(checks::rule::BadParameter, describe(), call, "only no time-out or a time-out of 0 is offered");
        return STATUS_TIMEOUT;
    }
    // The wait runs the machine meanwhile. In deterministic mode the holder can only go on
    // through it, and a wait nothing can end is a hang. In threaded mode the holder is another
    // thread, which may itself be waiting on the bus: keep running what is due until it
    // releases, and call it a hang after a minute of real time.
    if (kernel().options().mode == Mode::Deterministic) {
        return kernel().waitFor([this] { return tryTake(); }, call, *this) ? STATUS_SUCCESS : STATUS_TIMEOUT;
    }
    Scheduler& scheduler = kernel().scheduler();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!scheduler.runUntil([this] { return tryTake(); }, scheduler.now() + 1000)) {
        if (std::chrono::steady_clock::now() > deadline) {
            kernel().report(checks::rule::Hang, describe(), call,
                            "waited a minute for a holder that never released it");
            return STATUS_TIMEOUT;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return STATUS_SUCCESS;
}

void WaitLock::release(const char* call)
{
    requireIrqlAtMost(DISPATCH_LEVEL, call);
    {
        Guard guard(mutex_);
        if (!held_ || owner_ != std::this_thread::get_id()) {
            kernel().report(checks::rule::BadParameter, describe(), call, "released by a thread that does not hold it");
            return;
        }
        held_ = false;
        owner_ = std::thread::id{};
    }
}

}  // namespace fw
