// The guard around driver code: a driver callback run the way the framework
// runs it (at its IRQL, with the kernel current, checked on return), and what
// the thread is marked with meanwhile (running driver code, a power-path
// callback).
#pragma once

#include <wdm.h>

#include <cstddef>
#include <memory>
#include <string>

namespace fw {

class Kernel;
class Object;
class CallbackWatch;

// The guard around one driver callback, for its scope: the kernel current, the
// thread at `irql` (never lowered) and marked as running driver code. Once the
// callback has returned, returned() checks that it did so at the IRQL it was
// called at and holding no spin lock it did not hold before, naming `object`
// (described only when a report needs it) or `text`.
class DriverCode {
public:
    // With `watched`, the machine's observer (if any) is told the callback begins and ends.
    DriverCode(Kernel& kernel, KIRQL irql, const char* callbackName = nullptr, const Object* watched = nullptr);
    ~DriverCode();
    DriverCode(const DriverCode&) = delete;
    DriverCode& operator=(const DriverCode&) = delete;
    void returned(const char* callbackName, const Object* object, const std::string* text);

private:
    Kernel& kernel_;
    Kernel* previousKernel_;
    KIRQL outer_;
    KIRQL level_;
    std::size_t locksBefore_;
    int outerDriverCodeDepth_;
    std::unique_ptr<CallbackWatch> watch_;  // only while an observer watches
};

// Runs a driver callback the way the framework does: at `irql`, with the
// kernel current, and checks afterwards that the callback returned at the
// IRQL it was called at and holding no spin lock it did not hold before.
template <class F>
void callDriver(Kernel& kernel, KIRQL irql, const char* callbackName, const std::string& object, F&& callback)
{
    DriverCode code(kernel, irql);
    callback();
    code.returned(callbackName, nullptr, &object);
}
// The same for a callback that concerns an object: it is described only when a report needs it
// (as it stands then). The caller keeps the object alive through the call.
template <class F>
void callDriver(Kernel& kernel, KIRQL irql, const char* callbackName, const Object& object, F&& callback)
{
    DriverCode code(kernel, irql, callbackName, &object);
    callback();
    code.returned(callbackName, &object, nullptr);
}

// Marks the calling thread, for the scope, as running a callback the framework
// calls on its power path (D0 entry and exit, a power-managed queue's
// callbacks): a wait there for the device to reach D0 never ends on a real
// machine. Events that a wait inside the callback runs are not covered.
class PowerPathScope {
public:
    explicit PowerPathScope(const char* callbackName);
    ~PowerPathScope();
    PowerPathScope(const PowerPathScope&) = delete;
    PowerPathScope& operator=(const PowerPathScope&) = delete;

private:
    const char* previousName_;
    int previousDepth_;
};
// The power-path callback the calling thread runs, or null.
const char* powerPathCallback();

// True while the calling thread runs a driver callback (or what it calls),
// not counting scheduler events a wait inside that callback runs.
bool runningDriverCode();

}  // namespace fw
