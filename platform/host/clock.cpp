// Virtual time as the host lets it pass: the scheduler's events run, and the
// devices' idle timers with them, so that a device whose idle timeout expires
// during a wait, a runFor or a settle goes to Dx at that instant.
#include "host/machine.h"

#include <algorithm>

#include "framework/device.h"
#include "host/machine_impl.h"

namespace host {

using fw::Kernel;

void Machine::Impl::enterIdleWhereDue()
{
    for (auto& [id, record] : liveDevices()) {
        record->device->enterIdleIfDue(limitUs);
    }
}

std::uint64_t Machine::Impl::nextIdleDue()
{
    std::uint64_t next = UINT64_MAX;
    for (auto& [id, record] : liveDevices()) {
        if (auto due = record->device->idleDueAt()) {
            next = std::min(next, *due);
        }
    }
    return next;
}

bool Machine::Impl::runUntil(Kernel& k, const std::function<bool()>& done, std::uint64_t limitUs)
{
    auto& scheduler = k.scheduler();
    for (;;) {
        enterIdleWhereDue();
        const std::uint64_t due = nextIdleDue();
        if (scheduler.runUntil(done, std::min(limitUs, due))) {
            return true;
        }
        if (due > limitUs) {
            return false;
        }
        // Nothing ended it before the idle timer did: time reaches the timer.
        if (scheduler.now() < due) {
            scheduler.runFor(due - scheduler.now());
        }
    }
}

void Machine::Impl::runFor(Kernel& k, std::uint64_t us)
{
    auto& scheduler = k.scheduler();
    const std::uint64_t end = scheduler.now() + us;
    for (;;) {
        enterIdleWhereDue();
        const std::uint64_t due = nextIdleDue();
        if (due >= end || due < scheduler.now()) {
            break;
        }
        scheduler.runFor(due - scheduler.now());
    }
    scheduler.runFor(end - scheduler.now());
    enterIdleWhereDue();
}

std::uint64_t Machine::now()
{
    Impl::Call call(*impl_, __func__, Impl::Call::AtOnce);
    return kernel_->scheduler().now();
}

void Machine::runFor(std::uint64_t us)
{
    Impl::Call call(*impl_, __func__, Impl::Call::Runs);
    Kernel::Scope scope(*kernel_);
    impl_->runFor(*kernel_, us);
}

void Machine::settle(std::uint64_t limitUs)
{
    Impl::Call call(*impl_, __func__, Impl::Call::Runs);
    Kernel::Scope scope(*kernel_);
    impl_->runUntil(
        *kernel_, [this] { return kernel_->scheduler().idle(); }, kernel_->scheduler().now() + limitUs);
}

}  // namespace host
