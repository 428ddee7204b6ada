#include "framework/thread_state.h"

#include <memory>

namespace fw {

__thread ThreadState* threadStateHere = nullptr;

namespace {
// Owns the state for the thread's lifetime; the pointer is what every use reads.
struct Owner {
    std::unique_ptr<ThreadState> state;
    ~Owner() { threadStateHere = nullptr; }
};
}  // namespace

ThreadState& makeThreadState()
{
    static thread_local Owner owner;
    owner.state = std::make_unique<ThreadState>();
    threadStateHere = owner.state.get();
    return *owner.state;
}

}  // namespace fw
