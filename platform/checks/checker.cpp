/*
 * Records broken rules and decides which of them fail the running test. A report joins the full
 * list, then goes either to a live expectation of the same rule or to the unexpected list and the
 * process-wide failure hook. An expectation finds its claim in the checker by id, so the checker
 * must outlive it. The lists and claims sit behind the checker's mutex, which is released before
 * the hook is called.
 */
#include "checks/checker.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace checks {

namespace {
std::atomic<FailureHook> failureHook{nullptr};

void fail(const Violation& v)
{
    // One load serves both the test and the call, so a hook swapped out by another thread cannot
    // turn null in between.
    if (FailureHook hook = failureHook.load()) {
        hook(v);
        return;
    }
    std::fprintf(stderr, "rule violation: %s\n", v.describe().c_str());
    std::abort();
}
}  // namespace

FailureHook setFailureHook(FailureHook hook)
{
    return failureHook.exchange(hook);
}

std::string Violation::describe() const
{
    std::string text = rule + ": " + object + " in " + call;
    if (!detail.empty()) {
        text += ": " + detail;
    }
    return text;
}

void Checker::report(std::string ruleName, std::string object, std::string call, std::string detail)
{
    Violation v{std::move(ruleName), std::move(object), std::move(call), std::move(detail)};
    {
        fw::Guard guard(mutex_);
        all_.push_back(v);
        // Newest first: of two nested expectations for one rule, the inner takes the violation and
        // the outer does not see it.
        for (auto it = claims_.rbegin(); it != claims_.rend(); ++it) {
            if (it->rule == v.rule) {
                it->seen.push_back(v);
                return;
            }
        }
        unexpected_.push_back(v);
    }
    // Reached only when no claim matched. The guard's block has ended, so a hook may call all() or
    // count() on this checker.
    fail(v);
}

Checker::Expectation::Expectation(Checker& checker, std::string ruleName)
    : checker_(&checker), rule_(std::move(ruleName))
{
    fw::Guard guard(checker_->mutex_);
    id_ = checker_->nextClaim_++;
    checker_->claims_.push_back(Claim{id_, rule_, {}});
}

Checker::Expectation::Expectation(Expectation&& other) noexcept
    : checker_(other.checker_), rule_(std::move(other.rule_)), id_(other.id_)
{
    // A null checker marks the moved-from scope as empty: its destructor then leaves in place the
    // claim that the new scope holds by id.
    other.checker_ = nullptr;
}

std::vector<Violation> Checker::Expectation::seen() const
{
    if (!checker_) {
        return {};
    }
    fw::Guard guard(checker_->mutex_);
    for (const auto& claim : checker_->claims_) {
        if (claim.id == id_) {
            return claim.seen;
        }
    }
    return {};
}

Checker::Expectation::~Expectation()
{
    if (!checker_) {
        return;
    }
    bool missed = false;
    {
        fw::Guard guard(checker_->mutex_);
        for (auto it = checker_->claims_.begin(); it != checker_->claims_.end(); ++it) {
            if (it->id == id_) {
                missed = it->seen.empty();
                checker_->claims_.erase(it);
                break;
            }
        }
    }
    if (missed) {
        Violation v{"ExpectedViolationMissing", rule_, "Checker::expect",
                    "the test expected this rule to break, and it did not"};
        {
            fw::Guard guard(checker_->mutex_);
            checker_->unexpected_.push_back(v);
        }
        // Destructors are noexcept by default, so a hook that throws from here ends the process.
        fail(v);
    }
}

Checker::Expectation Checker::expect(std::string ruleName)
{
    return Expectation(*this, std::move(ruleName));
}

std::vector<Violation> Checker::all() const
{
    fw::Guard guard(mutex_);
    return all_;
}

std::vector<Violation> Checker::unexpected() const
{
    fw::Guard guard(mutex_);
    return unexpected_;
}

std::size_t Checker::count(const std::string& ruleName) const
{
    fw::Guard guard(mutex_);
    std::size_t n = 0;
    for (const auto& v : all_) {
        n += v.rule == ruleName ? 1 : 0;
    }
    return n;
}

namespace {
fw::Mutex notedMutex;
std::vector<std::string> noted;
}  // namespace

void noteMachine(std::string description)
{
    fw::Guard guard(notedMutex);
    noted.push_back(std::move(description));
}

std::vector<std::string> notedMachines()
{
    fw::Guard guard(notedMutex);
    return noted;
}

void clearNotedMachines()
{
    fw::Guard guard(notedMutex);
    noted.clear();
}

}  // namespace checks
