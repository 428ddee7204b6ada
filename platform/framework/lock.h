// The locks of the substitute: a mutex, a recursive mutex and the scoped
// holders that take them, annotated for the thread-safety analysis. A lock
// made for a deterministic machine does nothing: one thread runs the whole
// machine, so its locks would only cost time. A threaded machine's locks are
// real.
#pragma once

#include <mutex>

#include "framework/thread_safety.h"

namespace fw {

// Whether a machine's locks lock (a threaded machine) or only mark where they
// are held (a deterministic one, run by one thread).
enum class Locking { Threads, OneThread };

class CAPABILITY("mutex") Mutex {
public:
    explicit Mutex(Locking locking = Locking::Threads) : real_(locking == Locking::Threads) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock() ACQUIRE()
    {
        if (real_) {
            mutex_.lock();
        }
    }
    void unlock() RELEASE()
    {
        if (real_) {
            mutex_.unlock();
        }
    }
    bool real() const { return real_; }

private:
    std::mutex mutex_;
    const bool real_;
};

class CAPABILITY("mutex") RecursiveMutex {
public:
    explicit RecursiveMutex(Locking locking = Locking::Threads) : real_(locking == Locking::Threads) {}
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;
    void lock() ACQUIRE()
    {
        if (real_) {
            mutex_.lock();
        }
    }
    void unlock() RELEASE()
    {
        if (real_) {
            mutex_.unlock();
        }
    }

private:
    std::recursive_mutex mutex_;
    const bool real_;
};

// Holds `lock` for the scope.
template <class M>
class SCOPED_CAPABILITY Guard {
public:
    explicit Guard(M& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    ~Guard() RELEASE() { lock_.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    M& lock_;
};

// Holds `lock` for the scope, and may give it up and take it again meanwhile
// (around a call that must not run under it); a condition variable waits on it.
template <class M>
class SCOPED_CAPABILITY Unlockable {
public:
    explicit Unlockable(M& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    ~Unlockable() RELEASE()
    {
        if (held_) {
            lock_.unlock();
        }
    }
    Unlockable(const Unlockable&) = delete;
    Unlockable& operator=(const Unlockable&) = delete;
    void lock() ACQUIRE()
    {
        lock_.lock();
        held_ = true;
    }
    void unlock() RELEASE()
    {
        held_ = false;
        lock_.unlock();
    }

private:
    M& lock_;
    bool held_ = true;
};

}  // namespace fw
