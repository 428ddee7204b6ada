/*
 * Saves the calling thread's state around a driver callback, sets what the callback runs under,
 * and restores it afterwards. Each guard puts back what its own constructor found, so nested
 * guards must end in reverse order. returned() belongs between the callback and the destructor,
 * while the callback's level is still there to compare with.
 */
#include "framework/driver_call.h"

#include "framework/kernel.h"
#include "framework/object.h"
#include "framework/observer.h"
#include "framework/thread_state.h"

namespace fw {

DriverCode::DriverCode(Kernel& kernel, KIRQL irql, const char* callbackName, const Object* watched) : kernel_(kernel)
{
    if (watched && requestObserverOf(kernel)) {
        watch_ = std::make_unique<CallbackWatch>(kernel, callbackName, *watched);
    }
    ThreadState& here = thisThread();
    previousKernel_ = here.kernel;
    here.kernel = &kernel;
    outer_ = here.irql;
    // A callback meant for PASSIVE_LEVEL but called at DISPATCH_LEVEL stays at DISPATCH_LEVEL.
    level_ = irql > outer_ ? irql : outer_;
    here.irql = level_;
    locksBefore_ = here.spinLocks.size();
    outerDriverCodeDepth_ = here.driverCodeDepth;
    here.driverCodeDepth = here.eventDepth;
}

void DriverCode::returned(const char* callbackName, const Object* object, const std::string* text)
{
    ThreadState& here = thisThread();
    // Cleared before the checks, so that describing and reporting do not count as driver code.
    here.driverCodeDepth = outerDriverCodeDepth_;
    auto describe = [&] { return object ? object->describe() : *text; };
    if (here.spinLocks.size() > locksBefore_) {
        kernel_.report(checks::rule::Spinlock, describe(), callbackName,
                       "returned holding " + std::to_string(here.spinLocks.size() - locksBefore_) + " spin lock(s)");
        // Trimmed so that an enclosing callback is not blamed too: one lock before and three after
        // reports two and keeps the first.
        here.spinLocks.resize(locksBefore_);
    } else if (here.irql != level_) {
        kernel_.report(checks::rule::Irql, describe(), callbackName,
                       "returned at IRQL " + std::to_string(here.irql) + ", called at " + std::to_string(level_));
    }
}

DriverCode::~DriverCode()
{
    ThreadState& here = thisThread();
    // Repeated here for a callback left by an exception, where returned() is not reached.
    here.driverCodeDepth = outerDriverCodeDepth_;
    here.irql = outer_;
    here.kernel = previousKernel_;
    watch_.reset();
}

PowerPathScope::PowerPathScope(const char* callbackName)
    : previousName_(thisThread().powerPathName), previousDepth_(thisThread().powerPathDepth)
{
    ThreadState& here = thisThread();
    here.powerPathName = callbackName;
    here.powerPathDepth = here.eventDepth;
}

PowerPathScope::~PowerPathScope()
{
    ThreadState& here = thisThread();
    here.powerPathName = previousName_;
    here.powerPathDepth = previousDepth_;
}

const char* powerPathCallback()
{
    const ThreadState& here = thisThread();
    // The depths differ while a wait inside the callback runs an event, which hides the mark from
    // that event.
    return here.powerPathName && here.powerPathDepth == here.eventDepth ? here.powerPathName : nullptr;
}

bool runningDriverCode()
{
    const ThreadState& here = thisThread();
    return here.driverCodeDepth >= 0 && here.driverCodeDepth == here.eventDepth;
}

}  // namespace fw
