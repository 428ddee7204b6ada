#include "framework/thread_state.h"

namespace fw {

ThreadState& thisThread()
{
    static thread_local ThreadState state;
    return state;
}

}  // namespace fw
