// The rule checker: every framework and USB call that can break a rule reports
// here, naming the rule, the object and the call. A broken rule fails the test
// that broke it, unless the test said it expects that rule to break.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "framework/lock.h"

namespace checks {

// Rule names, after the static driver verifier's KMDF rules where one exists.
namespace rule {
inline constexpr const char* DoubleCompletion = "DoubleCompletion";
inline constexpr const char* RequestCompleted = "RequestCompleted";  // presented, never completed
inline constexpr const char* UsedAfterCompletion = "RequestUsedAfterCompletion";
inline constexpr const char* CompleteCancelable = "ReqNotCanceledLocal";  // completed while marked cancelable
inline constexpr const char* CompleteCanceledReq =
    "CompleteCanceledReq";  // completed after a claimed cancel, before its routine ran
inline constexpr const char* CompleteSent = "CompleteSentRequest";  // completed while at a target
inline constexpr const char* CompleteDriverRequest = "CompleteDriverRequest";
inline constexpr const char* DoubleSend = "DoubleSend";
inline constexpr const char* SendCompleted = "SendCompletedRequest";
inline constexpr const char* SendCancelable = "SendCancelableRequest";
inline constexpr const char* SendWhileSpinlock = "ReqSendWhileSpinlock";
inline constexpr const char* DoubleDelete = "DoubleDelete";
inline constexpr const char* FrameworkRequestDeleted = "FrameworkRequestDeleted";
inline constexpr const char* MemoryDeletedInFlight = "MemoryDeletedInFlight";    // a sent request's URB or buffer
inline constexpr const char* FrameworkObjectDeleted = "FrameworkObjectDeleted";  // a pipe, the device, ...
inline constexpr const char* DriverRequestNotDeleted = "DriverRequestNotDeleted";
inline constexpr const char* Spinlock = "WdfSpinlock";
inline constexpr const char* Irql = "UsbKmdfIrql";
inline constexpr const char* MdlAfterCompletion = "MdlAfterReqCompleted";
inline constexpr const char* MdlLeak = "MdlLeak";
inline constexpr const char* MdlMisuse = "MdlMisuse";
inline constexpr const char* MappingLeak = "MappingLeak";
inline constexpr const char* ReferenceLeak = "ReferenceLeak";
inline constexpr const char* ReferenceUnderflow = "ReferenceUnderflow";
inline constexpr const char* PoolLeak = "PoolLeak";
inline constexpr const char* PoolTag = "PoolTag";
inline constexpr const char* ObjectLeak = "ObjectLeak";
inline constexpr const char* StaleHandle = "StaleHandle";
inline constexpr const char* WrongHandleType = "WrongHandleType";
inline constexpr const char* BadParameter = "BadParameter";
inline constexpr const char* Cancel = "CancelRoutine";
inline constexpr const char* StopAcknowledge = "StopAcknowledge";
inline constexpr const char* BufferOverrun = "BufferOverrun";
inline constexpr const char* Hang = "Hang";  // a wait nothing can end
// WdfDeviceResumeIdle with no power reference from WdfDeviceStopIdle left to drop
inline constexpr const char* ResumeIdleUnmatched = "ResumeIdleWithoutStopIdle";
// WdfDeviceStopIdle waiting for D0 on the framework's power path (D0 entry or exit, a power-managed queue's callback)
inline constexpr const char* StopIdleOnPowerPath = "StopIdleWaitOnPowerPath";
inline constexpr const char* Assertion = "Assertion";
}  // namespace rule

struct Violation {
    std::string rule;
    std::string object;
    std::string call;
    std::string detail;
    std::string describe() const;
};

// What happens to a violation that no expectation claimed. The default prints
// it and aborts; test mains install one that fails the running test instead
// (see checks/testing/gtest_main.cpp).
using FailureHook = void (*)(const Violation&);
// Installs `hook` and returns the one it replaces.
FailureHook setFailureHook(FailureHook hook);

// The machines made while the current test runs (mode and seed), so that a
// failed test says how to run it again the same way. The test main clears the
// list when a test starts and prints it when one fails.
void noteMachine(std::string description);
std::vector<std::string> notedMachines();
void clearNotedMachines();

class Checker {
public:
    explicit Checker(fw::Locking locking = fw::Locking::Threads) : mutex_(locking) {}
    void report(std::string rule, std::string object, std::string call, std::string detail = {});

    // While the returned scope lives, violations of `ruleName` are recorded as
    // expected instead of failing the test. When it ends without having seen
    // one, that is itself a failure.
    class Expectation {
    public:
        Expectation(Checker& checker, std::string ruleName);
        Expectation(Expectation&& other) noexcept;
        Expectation(const Expectation&) = delete;
        Expectation& operator=(const Expectation&) = delete;
        ~Expectation();
        // The violations this expectation has claimed so far.
        std::vector<Violation> seen() const;

    private:
        Checker* checker_;
        std::string rule_;
        std::size_t id_;
    };
    Expectation expect(std::string ruleName);

    std::vector<Violation> all() const;         // every violation so far, expected or not
    std::vector<Violation> unexpected() const;  // those no expectation claimed
    std::size_t count(const std::string& ruleName) const;

private:
    struct Claim {
        std::size_t id;
        std::string rule;
        std::vector<Violation> seen;
    };
    mutable fw::Mutex mutex_;
    std::vector<Violation> all_ GUARDED_BY(mutex_);
    std::vector<Violation> unexpected_ GUARDED_BY(mutex_);
    std::vector<Claim> claims_ GUARDED_BY(mutex_);
    std::size_t nextClaim_ GUARDED_BY(mutex_) = 1;
};

}  // namespace checks
