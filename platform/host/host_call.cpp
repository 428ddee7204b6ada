// The host's thread rule (Machine::Impl::Call): which thread may call the
// machine, and from where not.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework/kernel.h"
#include "framework/thread_state.h"
#include "host/machine_impl.h"

namespace host {

namespace {
[[noreturn]] void refuse(const char* name, const std::string& why)
{
    std::fprintf(stderr, "host::Machine::%s %s\n", name, why.c_str());
    std::fflush(stderr);
    std::abort();
}
}  // namespace

// The innermost host call of the thread (fw::ThreadState::hostCallName) and
// the event depth it began at: a call made at that same depth comes from the
// driver code it runs, one made deeper from an event its wait runs.
Machine::Impl::Call::Call(const Impl& impl, const char* name, Kind kind)
    : outerName_(fw::thisThread().hostCallName), outerDepth_(fw::thisThread().hostCallDepth)
{
    fw::ThreadState& here = fw::thisThread();
    const char* callName = here.hostCallName;
    const int depth = fw::schedulerEventDepth();
    if (callName && depth == here.hostCallDepth) {
        refuse(name, std::string("called from inside host::Machine::") + callName +
                         " (from driver code it runs, or a callback it makes): the host would run the machine "
                         "within itself");
    }
    if (fw::runningDriverCode()) {
        refuse(name,
               "called from driver code (a callback of the driver's, or what it calls, such as the fault "
               "observer): driver code never calls user mode");
    }
    if (depth > 0 && kind == Runs) {
        refuse(name,
               "called from inside a scheduler event (on a worker thread, or run by a thread waiting in a "
               "host call): it runs the machine, and would wait for the event it is called from; from an "
               "event only the calls that return at once (start, cancel, done, release, the queries)");
    }
    if (impl.mode == fw::Mode::Deterministic && std::this_thread::get_id() != impl.owner) {
        refuse(name,
               "called from a thread other than the one that made this deterministic machine: only a "
               "threaded machine takes calls from several threads");
    }
    here.hostCallName = name;
    here.hostCallDepth = depth;
}

Machine::Impl::Call::~Call()
{
    fw::ThreadState& here = fw::thisThread();
    here.hostCallName = outerName_;
    here.hostCallDepth = outerDepth_;
}

}  // namespace host
