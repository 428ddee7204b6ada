// The lock of a synchronization scope (a queue's, or a device's shared by its
// queues): one callback at a time, and not recursive. A presentation that
// finds the scope taken does not wait for it: it is retried by whoever leaves
// the scope, so a request completed inside the scope's own callback is
// presented after that callback returns, never inside it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/lock.h"

namespace fw {

class SyncScope {
public:
    explicit SyncScope(Locking locking) : mutex_(locking) {}

    enum class Entry {
        Entered,       // this thread holds the scope now; leave() it
        HeldByCaller,  // the callback running on this thread holds it (the caller is that callback)
        HeldBelow,     // this thread holds it in a callback it is waiting inside (a nested event)
    };

    // Takes the scope, waiting while another thread holds it. Never takes it
    // twice on one thread: then it says who of this thread holds it.
    Entry enter();
    // Takes the scope when it is free; otherwise `retry` runs once the holder
    // leaves, and the answer is false (the callable is kept only then).
    template <class F>
    bool enterOrDefer(F&& retry)
    {
        Guard guard(mutex_);
        if (held_) {
            deferred_.push_back(std::function<void()>(std::forward<F>(retry)));
            return false;
        }
        enterLocked();
        return true;
    }
    // Runs `fn` once the scope is free (the holder is this thread).
    void whenFree(std::function<void()> fn);
    void leave();
    bool heldByThisThread() const;

private:
    void enterLocked() REQUIRES(mutex_);
    mutable Mutex mutex_;
    std::condition_variable_any freed_;
    bool held_ GUARDED_BY(mutex_) = false;
    std::thread::id owner_ GUARDED_BY(mutex_){};
    int ownerDepth_ GUARDED_BY(mutex_) = 0;  // the owner's scheduler event depth when it entered
    std::vector<std::function<void()>> deferred_ GUARDED_BY(mutex_);
};

}  // namespace fw
