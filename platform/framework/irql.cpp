/*
 * Keeps the IRQL and the held spin locks in the calling thread's own state, so none of this takes
 * a lock. IrqlScope raises and restores the level, and the inline check in the header calls
 * irqlTooHigh() only on a violation.
 */
#include "framework/irql.h"

#include <iterator>
#include <string>

#include "framework/kernel.h"
#include "framework/thread_state.h"

namespace fw {

void setCurrentIrql(KIRQL level)
{
    thisThread().irql = level;
}

IrqlScope::IrqlScope(KIRQL level) : previous_(thisThread().irql)
{
    // A level at or below the current one changes nothing; the destructor then restores the same
    // value.
    if (level > previous_) {
        thisThread().irql = level;
    }
}

IrqlScope::~IrqlScope()
{
    thisThread().irql = previous_;
}

bool irqlTooHigh(KIRQL max, const char* call)
{
    const KIRQL irql = thisThread().irql;
    // Without a current kernel there is nowhere to report, but the answer is still false.
    if (Kernel* k = Kernel::current()) {
        k->report(checks::rule::Irql, "the calling thread", call,
                  "called at IRQL " + std::to_string(irql) + ", allowed at most " + std::to_string(max));
    }
    return false;
}

int heldSpinLocks()
{
    return static_cast<int>(thisThread().spinLocks.size());
}

void noteSpinLockAcquired(const void* lock)
{
    thisThread().spinLocks.push_back(lock);
}

bool noteSpinLockReleased(const void* lock)
{
    auto& held = thisThread().spinLocks;
    // Searched from the newest, though locks may be released in any order.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        if (*it == lock) {
            held.erase(std::next(it).base());
            return true;
        }
    }
    return false;
}

}  // namespace fw
