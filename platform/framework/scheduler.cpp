/*
 * Keeps timed tasks in a heap and runs them against a virtual clock that moves only when a thread
 * in runUntil or a worker moves it. Tasks come in through at and after; takeDue takes out the next
 * one due, and runTaken runs it with the mutex released. One mutex guards the clock, the heap and
 * the counts of running events, active host calls and waits. Each step that could let a waiter go
 * on bumps changes_, and runUntil gives up only when no event can run, nothing else is in progress
 * and every waiter has checked its condition since the last bump.
 */
#include "framework/scheduler.h"

#include <algorithm>

#include "framework/thread_state.h"

namespace fw {

Scheduler::Scheduler(Mode mode, std::uint64_t seed, std::uint64_t skewUs)
    : mode_(mode),
      skewUs_(mode == Mode::Threaded ? skewUs : 0),
      mutex_(mode == Mode::Threaded ? Locking::Threads : Locking::OneThread),
      random_(seed)
{}

// Whatever may let a waiting thread go on: with one thread, nobody else waits.
void Scheduler::changed()
{
    ++changes_;
    if (mode_ == Mode::Threaded) {
        changed_.notify_all();
    }
}

Scheduler::~Scheduler()
{
    stopWorkers();
}

std::uint64_t Scheduler::now() const
{
    Guard guard(mutex_);
    return now_;
}

void Scheduler::at(std::uint64_t timeUs, Task fn)
{
    Guard guard(mutex_);
    // A time already past becomes now, because the clock is later set to the front event's time
    // and must not go back.
    if (timeUs < now_) {
        timeUs = now_;
    }
    push(Key{timeUs, random_(), seq_++}, std::move(fn));
    changed();
}

void Scheduler::after(std::uint64_t delayUs, Task fn)
{
    Guard guard(mutex_);
    push(Key{now_ + delayUs, random_(), seq_++}, std::move(fn));
    changed();
}

void Scheduler::push(Key key, Task fn)
{
    std::size_t slot;
    // Slots of tasks already taken are reused, so tasks_ grows only to the largest number ever
    // queued at once.
    if (freeTasks_.empty()) {
        slot = tasks_.size();
        tasks_.push_back(std::move(fn));
    } else {
        slot = freeTasks_.back();
        freeTasks_.pop_back();
        tasks_[slot] = std::move(fn);
    }
    events_.push_back(Event{key, slot});
    std::push_heap(events_.begin(), events_.end(), Later{});
}

// Removes one occurrence by overwriting it with the last value, so order is lost and duplicates
// stay. The value must be present.
void Scheduler::Values::erase(std::uint64_t v)
{
    auto it = std::find(values_.begin(), values_.end(), v);
    *it = values_.back();
    values_.pop_back();
}

std::uint64_t Scheduler::Values::least() const
{
    return *std::min_element(values_.begin(), values_.end());
}

std::uint64_t Scheduler::Values::most() const
{
    return *std::max_element(values_.begin(), values_.end());
}

bool Scheduler::takeDue(Task& fn, std::uint64_t& due)
{
    if (events_.empty() || events_.front().key.time > now_) {
        return false;
    }
    std::pop_heap(events_.begin(), events_.end(), Later{});
    due = events_.back().key.time;
    fn = std::move(tasks_[events_.back().task]);
    freeTasks_.push_back(events_.back().task);
    events_.pop_back();
    return true;
}

// Entered and left with the mutex held. The event counts as running, under its due time, until its
// task has returned and been destroyed.
void Scheduler::runTaken(Task& fn, std::uint64_t due)
{
    ++running_;
    runningDue_.insert(due);
    mutex_.unlock();
    // An event starts at PASSIVE_LEVEL even when a waiting thread runs it.
    ThreadState& here = thisThread();
    KIRQL outer = here.irql;
    here.irql = PASSIVE_LEVEL;
    ++here.eventDepth;
    // A wait started inside this event reads its due time from here to take it out of runningDue_
    // and put it back afterwards.
    here.eventsDue.push_back(due);
    fn();
    fn = nullptr;
    here.eventsDue.pop_back();
    --here.eventDepth;
    here.irql = outer;
    mutex_.lock();
    --running_;
    runningDue_.erase(due);
    changed();
}

// With a skew of 50 and the oldest running event due at 100, the clock may go to 150 but not 151.
// With no skew it stands still while anything runs.
bool Scheduler::mayAdvanceTo(std::uint64_t time, std::uint64_t limitUs) const
{
    if (time > limitUs) {
        return false;
    }
    return running_ == 0 || (skewUs_ > 0 && time <= runningDue_.least() + skewUs_);
}

bool Scheduler::runUntil(const std::function<bool()>& done, std::uint64_t limitUs)
{
    // A thread that waits inside an event does not count as running one: it
    // cannot make progress itself until others do, and it holds no clock back.
    Unlockable lock(mutex_);
    ThreadState& here = thisThread();
    bool nested = here.eventDepth > 0;
    if (nested) {
        --running_;
        runningDue_.erase(here.eventsDue.back());
        changed();
    }
    waitLimits_.insert(limitUs);
    // Only a thread's innermost wait can look: the ones it is nested in wait for it.
    std::uint64_t lookedAt = 0;
    std::uint64_t* outerLook = here.innermostLook;
    // The outer wait's entry is taken out for the duration; it could not be refreshed while this
    // thread is in here, and everyWaiterLooked would stay false.
    if (outerLook) {
        lookedAt_.erase(std::find(lookedAt_.begin(), lookedAt_.end(), outerLook));
    }
    lookedAt_.push_back(&lookedAt);
    here.innermostLook = &lookedAt;
    // This thread's own host calls are taken out of active_, or it would wait for itself to finish
    // them.
    unsigned mine = here.activities;
    active_ -= mine;
    bool result = false;
    for (;;) {
        // Read before done() runs unlocked: a change made meanwhile leaves lookedAt behind
        // changes_, so the wait cannot end on an outdated answer.
        const std::uint64_t before = changes_;
        lock.unlock();
        bool finished = done();
        lock.lock();
        if (finished) {
            result = true;
            break;
        }
        lookedAt = before;
        Task fn;
        std::uint64_t due = 0;
        if (takeDue(fn, due)) {
            runTaken(fn, due);
            continue;
        }
        // Nothing is due now, so the clock jumps to the next event and the loop checks done()
        // again before running it.
        if (!events_.empty() && mayAdvanceTo(events_.front().key.time, limitUs)) {
            now_ = events_.front().key.time;
            changed();
            continue;
        }
        if (running_ > 0 || active_ > 0 || !everyWaiterLooked()) {
            changed_.wait_for(lock, std::chrono::microseconds(200));
            continue;
        }
        // Nothing left can make the condition true before the limit; one last check gives the
        // result.
        lock.unlock();
        result = done();
        lock.lock();
        break;
    }
    lookedAt_.erase(std::find(lookedAt_.begin(), lookedAt_.end(), &lookedAt));
    here.innermostLook = outerLook;
    if (outerLook) {
        lookedAt_.push_back(outerLook);
    }
    waitLimits_.erase(limitUs);
    active_ += mine;
    if (nested) {
        ++running_;
        runningDue_.insert(here.eventsDue.back());
    }
    changed();
    return result;
}

bool Scheduler::everyWaiterLooked() const
{
    for (const std::uint64_t* looked : lookedAt_) {
        if (*looked != changes_) {
            return false;
        }
    }
    return true;
}

// Counted for the scheduler and for the thread, so that runUntil can subtract the share of a
// thread that itself waits.
Scheduler::Activity::Activity(Scheduler& scheduler) : scheduler_(scheduler)
{
    Guard guard(scheduler_.mutex_);
    ++scheduler_.active_;
    ++thisThread().activities;
}

Scheduler::Activity::~Activity()
{
    Guard guard(scheduler_.mutex_);
    --scheduler_.active_;
    --thisThread().activities;
    scheduler_.changed();
}

void Scheduler::runFor(std::uint64_t us)
{
    std::uint64_t limit = now() + us;
    // The condition is never true, so this returns only once nothing more can run up to the limit.
    // From 1000 with us 500 and a last event at 1200, the clock is then set from 1200 to 1500.
    runUntil([] { return false; }, limit);
    Guard guard(mutex_);
    if (now_ < limit) {
        now_ = limit;
        ++changes_;
    }
    if (mode_ == Mode::Threaded) {
        changed_.notify_all();
    }
}

bool Scheduler::idle() const
{
    Guard guard(mutex_);
    return events_.empty() && running_ == 0;
}

std::size_t Scheduler::pending() const
{
    Guard guard(mutex_);
    return events_.size();
}

void Scheduler::startWorkers(unsigned count, std::function<void()> threadSetup)
{
    if (mode_ != Mode::Threaded) {
        return;
    }
    Guard guard(mutex_);
    stopping_ = false;
    for (unsigned i = 0; i < count; ++i) {
        workers_.emplace_back([this, threadSetup] { workerLoop(threadSetup); });
    }
}

void Scheduler::stopWorkers()
{
    std::vector<std::thread> workers;
    {
        Guard guard(mutex_);
        stopping_ = true;
        workers.swap(workers_);
        changed_.notify_all();
    }
    // Joined with the mutex released, since a worker needs it to see stopping_ and leave. A second
    // call finds the list empty and joins nothing.
    for (auto& t : workers) {
        t.join();
    }
}

// A worker finishes the event it is running before it looks at stopping_; events still queued then
// stay in the heap.
void Scheduler::workerLoop(std::function<void()> threadSetup)
{
    if (threadSetup) {
        threadSetup();
    }
    Unlockable lock(mutex_);
    while (!stopping_) {
        Task fn;
        std::uint64_t due = 0;
        if (takeDue(fn, due)) {
            runTaken(fn, due);
            continue;
        }
        // Workers move the clock only past running events, and only while
        // someone waits for time to pass (a waiting thread may itself be
        // inside a long event); with nothing running, waiting threads do.
        if (running_ > 0 && !waitLimits_.empty() && !events_.empty() &&
            mayAdvanceTo(events_.front().key.time, waitLimits_.most())) {
            now_ = events_.front().key.time;
            changed();
            continue;
        }
        changed_.wait_for(lock, std::chrono::milliseconds(2));
    }
}

int schedulerEventDepth()
{
    return thisThread().eventDepth;
}

}  // namespace fw
