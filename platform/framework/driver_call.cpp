#include "framework/driver_call.h"

#include "framework/kernel.h"
#include "framework/object.h"
#include "framework/observer.h"
#include "framework/thread_state.h"

namespace fw {

namespace {
// `describe` names the object for a report, and is called only when one is made.
void runDriverCallback(Kernel& kernel, KIRQL irql, const char* callbackName,
                       const std::function<std::string()>& describe, const std::function<void()>& callback)
{
    Kernel::Scope scope(kernel);
    ThreadState& here = thisThread();
    KIRQL outer = here.irql;
    KIRQL level = irql > outer ? irql : outer;
    here.irql = level;
    std::size_t locksBefore = here.spinLocks.size();
    struct DriverCodeMark {
        ThreadState& here;
        int outer;
        explicit DriverCodeMark(ThreadState& state) : here(state), outer(state.driverCodeDepth)
        {
            here.driverCodeDepth = here.eventDepth;
        }
        ~DriverCodeMark() { here.driverCodeDepth = outer; }
    };
    {
        DriverCodeMark mark(here);
        callback();
    }
    if (here.spinLocks.size() > locksBefore) {
        kernel.report(checks::rule::Spinlock, describe(), callbackName,
                      "returned holding " + std::to_string(here.spinLocks.size() - locksBefore) + " spin lock(s)");
        here.spinLocks.resize(locksBefore);
    } else if (here.irql != level) {
        kernel.report(checks::rule::Irql, describe(), callbackName,
                      "returned at IRQL " + std::to_string(here.irql) + ", called at " + std::to_string(level));
    }
    here.irql = outer;
}
}  // namespace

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
    return here.powerPathName && here.powerPathDepth == here.eventDepth ? here.powerPathName : nullptr;
}

bool runningDriverCode()
{
    const ThreadState& here = thisThread();
    return here.driverCodeDepth >= 0 && here.driverCodeDepth == here.eventDepth;
}

void callDriver(Kernel& kernel, KIRQL irql, const char* callbackName, const std::string& object,
                const std::function<void()>& callback)
{
    runDriverCallback(
        kernel, irql, callbackName, [&] { return object; }, callback);
}

void callDriver(Kernel& kernel, KIRQL irql, const char* callbackName, const Object& object,
                const std::function<void()>& callback)
{
    CallbackWatch watch(kernel, callbackName, object);
    runDriverCallback(
        kernel, irql, callbackName, [&] { return object.describe(); }, callback);
}

}  // namespace fw
