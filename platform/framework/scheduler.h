// The virtual clock and the event scheduler of one simulated machine: events
// due at the same instant run in a seeded order (deterministic mode) or on
// worker threads at once (threaded mode), and a waiting thread runs them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "framework/lock.h"
#include "framework/task.h"

namespace fw {

enum class Mode {
    Deterministic,  // one thread; events due at once run in a seeded random order
    Threaded,       // worker threads run due events concurrently, for race tests
};

// Virtual time in microseconds. Events run when time reaches them; in
// deterministic mode the thread that waits runs them, in threaded mode the
// workers (and any waiting thread) do. In threaded mode the clock does not
// wait for running events: a waiting thread moves it on to the next event as
// long as that is at most `skewUs` past the oldest event still running, so
// events due at different instants (consecutive frames, a work item and a
// completion) run at the same time, as on a real machine.
class Scheduler {
public:
    Scheduler(Mode mode, std::uint64_t seed, std::uint64_t skewUs = 0);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    std::uint64_t now() const;
    void at(std::uint64_t timeUs, Task fn);
    void after(std::uint64_t delayUs, Task fn);

    // Runs events, advancing virtual time from event to event but never past
    // limitUs, until done() is true. Returns done(); false means nothing that
    // is due before the limit can make it true (the caller reports "pending").
    bool runUntil(const std::function<bool()>& done, std::uint64_t limitUs);
    // Runs everything due up to now + us, then sets the clock to now + us.
    void runFor(std::uint64_t us);
    // True when no event is queued or running.
    bool idle() const;
    std::size_t pending() const;

    void startWorkers(unsigned count, std::function<void()> threadSetup);
    void stopWorkers();

    // A program thread inside a host call (an open, a start, a cancel, a
    // close, a plug, an unplug, a power change) may still hand the framework
    // work that ends another thread's wait: while one is, a waiting thread
    // does not conclude that nothing can.
    class Activity {
    public:
        explicit Activity(Scheduler& scheduler);
        ~Activity();
        Activity(const Activity&) = delete;
        Activity& operator=(const Activity&) = delete;

    private:
        Scheduler& scheduler_;
    };

private:
    struct Key {
        std::uint64_t time;
        std::uint64_t order;  // seeded random tie-break among events due at once
        std::uint64_t seq;
        bool operator<(const Key& o) const
        {
            if (time != o.time) return time < o.time;
            if (order != o.order) return order < o.order;
            return seq < o.seq;
        }
    };
    // A waiting event: when it is due, and where its task is kept.
    struct Event {
        Key key;
        std::size_t task;
    };
    // The heap of waiting events keeps the next one due at the front, and moves only
    // these small records; the tasks stay in their slots.
    struct Later {
        bool operator()(const Event& a, const Event& b) const { return b.key < a.key; }
    };
    void push(Key key, Task fn) REQUIRES(mutex_);
    // A few values at a time (threads, waits in progress): a vector, not a tree.
    class Values {
    public:
        void insert(std::uint64_t v) { values_.push_back(v); }
        void erase(std::uint64_t v);
        bool empty() const { return values_.empty(); }
        std::uint64_t least() const;
        std::uint64_t most() const;

    private:
        std::vector<std::uint64_t> values_;
    };
    bool takeDue(Task& fn, std::uint64_t& due) REQUIRES(mutex_);
    // Runs a taken event with the lock let go meanwhile.
    void runTaken(Task& fn, std::uint64_t due) REQUIRES(mutex_);
    bool mayAdvanceTo(std::uint64_t time, std::uint64_t limitUs) const REQUIRES(mutex_);
    bool everyWaiterLooked() const REQUIRES(mutex_);
    void changed() REQUIRES(mutex_);
    void workerLoop(std::function<void()> threadSetup);

    Mode mode_;
    std::uint64_t skewUs_;
    mutable Mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<Event> events_ GUARDED_BY(mutex_);
    std::vector<Task> tasks_ GUARDED_BY(mutex_);
    std::vector<std::size_t> freeTasks_ GUARDED_BY(mutex_);
    std::mt19937_64 random_ GUARDED_BY(mutex_);
    std::uint64_t now_ GUARDED_BY(mutex_) = 0;
    std::uint64_t seq_ GUARDED_BY(mutex_) = 0;
    // Threads executing an event (not counting those waiting inside one).
    unsigned running_ GUARDED_BY(mutex_) = 0;
    // When the events being run were due (the same count).
    Values runningDue_ GUARDED_BY(mutex_);
    // Program threads inside a host call, not counting those waiting.
    unsigned active_ GUARDED_BY(mutex_) = 0;
    // Of the threads in runUntil: workers move the clock up to these.
    Values waitLimits_ GUARDED_BY(mutex_);
    // Bumped by whatever may make a waiting thread's condition true (an event added,
    // ended or the clock moved, a host call ended, a wait ended). A waiter concludes
    // that nothing can end its wait only once every waiter has looked at its own
    // condition since the last bump: another may be about to go on.
    std::uint64_t changes_ GUARDED_BY(mutex_) = 0;
    // Of each thread in runUntil: changes_ when it last looked.
    std::vector<std::uint64_t*> lookedAt_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::vector<std::thread> workers_ GUARDED_BY(mutex_);
};

// How many scheduler events the calling thread is inside (a wait inside an
// event runs further events on the same thread).
int schedulerEventDepth();

}  // namespace fw
