// What holds ConfigurationLock waits for the device only within a time-out, a D0 exit waits
// for nothing that waits for the device, a recovery that finds the lock taken is not lost,
// and none runs once a removal has begun.

#include "driver_rig.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "corvane.h"
#include "framework/workitem.h"

namespace corvane_test {
namespace {

constexpr const char* kPipeReset = "WdfUsbTargetPipeResetSynchronously";
constexpr const char* kPortCode = "WdfIoTargetSendInternalIoctlOthersSynchronously";

// Makes the device answer the nth call of a name (1-based) after `delay`, every other at once.
class LateAnswers {
public:
    LateAnswers(host::Machine& machine, instrument::Instrument& device) : machine_(machine), device_(device)
    {
        machine_.faults().setObserver([this](checks::FaultCategory, const char* call) {
            const auto nth = ++calls_[call];
            auto late = delays_.find({call, nth});
            device_.delayCompletions(late == delays_.end() ? 0 : late->second);
        });
    }
    ~LateAnswers()
    {
        machine_.faults().setObserver(nullptr);
        device_.delayCompletions(0);
    }
    void delay(const std::string& call, unsigned nth, std::uint64_t us) { delays_[{call, nth}] = us; }

private:
    host::Machine& machine_;
    instrument::Instrument& device_;
    std::map<std::string, unsigned> calls_;
    std::map<std::pair<std::string, unsigned>, std::uint64_t> delays_;
};

constexpr std::uint64_t ms(std::uint64_t n)
{
    return n * 1000;
}

// Holds the driver's first call of `name`, on whichever thread makes it, until release() or
// until `limit` of real time has passed. The test's own thread waits on it outside the machine,
// so that the held call is never one this thread was running.
class HeldCall {
public:
    HeldCall(host::Machine& machine, std::string name, std::chrono::milliseconds limit) : machine_(machine)
    {
        machine_.faults().setObserver([this, name, limit](checks::FaultCategory, const char* call) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (held_ || name != call) {
                return;
            }
            held_ = true;
            changed_.notify_all();
            timedOut_ = !changed_.wait_for(lock, limit, [this] { return released_; });
        });
    }
    ~HeldCall()
    {
        release();
        machine_.faults().setObserver(nullptr);
    }
    void waitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return held_; });
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    // The hold ended at its limit: what was to release it never came.
    bool timedOut()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return timedOut_;
    }

private:
    host::Machine& machine_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    bool timedOut_ = false;
};

// Until no work item is queued or running, for at most 10 s of real time.
void waitForWorkItems(host::Machine& machine)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fw::workItemsBusy(machine.kernel(), 0) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Each synchronous call made under the lock against a device that answers too late: the call
// gives up at its time-out, the lock is free again, and the device works after.
TEST(ConfigurationLock, EveryCallToTheDeviceUnderItEndsAtItsTimeOut)
{
    struct Case {
        const char* name;
        const char* call;
        unsigned nth;          // which call of that name answers late
        std::uint64_t tookUs;  // how long the operation then takes
        std::uint32_t code;    // control code (0: an open of \129)
        NTSTATUS status;
    };
    const Case cases[] = {
        {"pipe reset", kPipeReset, 1, ms(PIPE_RESET_TIMEOUT_MS), IOCTL_CORVANE_RESET_PIPE, STATUS_IO_TIMEOUT},
        {"port status", kPortCode, 1, ms(PORT_STATUS_TIMEOUT_MS), IOCTL_CORVANE_RESET_DEVICE, STATUS_IO_TIMEOUT},
        {"port reset", kPortCode, 2, ms(PORT_RESET_TIMEOUT_MS), IOCTL_CORVANE_RESET_DEVICE, STATUS_IO_TIMEOUT},
        // The open succeeds whatever its pipe's reset answers.
        {"open's pipe reset", kPipeReset, 1, ms(PIPE_RESET_TIMEOUT_MS), 0, STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackRig rig;
        auto& machine = rig.machine();
        const auto portResets = rig.device().portResets();
        NTSTATUS status;
        std::uint64_t took;
        {
            LateAnswers late(machine, rig.device());
            late.delay(c.call, c.nth, ms(60'000));
            const auto before = machine.now();
            status = c.code == 0 ? machine.open(rig.path() + "\\129").status
                                 : machine.deviceIoControl(rig.in, c.code, {}, 0).status;
            took = machine.now() - before;
        }
        EXPECT_EQ(status, c.status) << std::hex << status;
        EXPECT_EQ(took, c.tookUs);
        EXPECT_EQ(rig.device().portResets(), portResets) << "a port reset that timed out took place";
        // The lock is free: another reset takes it at once, and the pipes carry data again.
        EXPECT_EQ(machine.deviceIoControl(rig.in, IOCTL_CORVANE_RESET_PIPE, {}, 0).status, STATUS_SUCCESS);
        rig.expectLoopbackWorks(300, 41);
        expectNoViolations(machine);
    }
}

// A recovery holds the lock in a pipe reset that the device does not answer, on another
// thread, when a suspend comes: the D0 exit does not wait for it, and the suspend ends while
// the reset still waits (held until then, or for at most 20 s of real time, which only a D0
// exit waiting on the lock uses up). The reset then meets the device out of D0 and fails, and
// the device reset it leads to finds the device out of D0 too and resets no port.
TEST(ConfigurationLock, AD0ExitDoesNotWaitForARecoveryThatWaitsForTheDevice)
{
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        LoopbackRig rig(instrument::defaultInstrument(), threadedDriverOptions(seed, 3));
        auto& machine = rig.machine();
        const auto portResets = rig.device().portResets();
        bool timedOut = false;
        {
            HeldCall reset(machine, kPipeReset, std::chrono::seconds(20));
            rig.device().failTransfer(1, instrument::kUsbdXactError, 0x01, true);
            std::thread writer(
                [&] { EXPECT_FALSE(NT_SUCCESS(machine.write(rig.out, pattern(100, unsigned(seed))).status)); });
            reset.waitUntilHeld();
            machine.suspend(rig.id());
            reset.release();
            writer.join();
            waitForWorkItems(machine);
            timedOut = reset.timedOut();
        }
        machine.resume(rig.id());
        machine.settle();
        EXPECT_FALSE(timedOut) << "the suspend waited for the recovery's reset";
        EXPECT_EQ(rig.device().portResets(), portResets) << "a port reset out of D0";
        // The pipe waits for its next failure's recovery.
        rig.device().failTransfer(1, instrument::kUsbdXactError, 0x01, true);
        EXPECT_FALSE(NT_SUCCESS(machine.write(rig.out, pattern(100, 2)).status));
        machine.settle();
        EXPECT_FALSE(rig.device().halted(0x01));
        expectNoViolations(machine);
    }
}

// The probe of a lost recovery: a write on 0x01 fails and halts the pipe while an open of \129
// holds the lock for its pipe's reset, every call to the device taking 3 ms; the two come
// from two threads, at offsets the seed varies. Whoever gets the lock first, the recovery
// runs and 0x01 is never left halted.
TEST(ConfigurationLock, ARecoveryAgainstAnOpensResetNeverLeavesThePipeHalted)
{
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        LoopbackRig rig(instrument::defaultInstrument(), threadedDriverOptions(seed, 3));
        auto& machine = rig.machine();
        rig.device().delayCompletions(3000);
        rig.device().failTransfer(1, instrument::kUsbdXactError, 0x01, true);
        std::thread opener([&] {
            machine.runFor(seed % 8 * 500);
            auto open = machine.open(rig.path() + "\\129");
            EXPECT_EQ(open.status, STATUS_SUCCESS);
        });
        EXPECT_FALSE(NT_SUCCESS(machine.write(rig.out, pattern(100, unsigned(seed))).status));
        opener.join();
        machine.settle();
        rig.device().delayCompletions(0);
        EXPECT_FALSE(rig.device().halted(0x01)) << "the recovery was lost";
        EXPECT_EQ(machine.write(rig.out, pattern(100, 3)).status, STATUS_SUCCESS);
        expectNoViolations(machine);
    }
}

// An open resetting its pipe holds the lock that a restart's selection takes: the restart,
// started once the open is in its reset, does not get past the selection until the open has
// returned. The open is held in its reset for up to 1 s of real time, which a restart that does
// not wait uses to finish.
TEST(ConfigurationLock, ARestartsSelectionWaitsForAnOpenUnderWay)
{
    for (std::uint64_t seed = 1; seed <= 2; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        LoopbackRig rig(instrument::defaultInstrument(), threadedDriverOptions(seed, 3));
        auto& machine = rig.machine();
        host::OpenResult opened;
        bool restartedDuringTheOpen = false;
        {
            HeldCall reset(machine, kPipeReset, std::chrono::seconds(1));
            std::thread opener([&] { opened = machine.open(rig.path() + "\\129"); });
            reset.waitUntilHeld();
            EXPECT_EQ(machine.restart(rig.id()), STATUS_SUCCESS);
            reset.release();
            opener.join();
            // Released by the restart's return rather than let go at its limit: the restart did not wait.
            restartedDuringTheOpen = !reset.timedOut();
        }
        EXPECT_FALSE(restartedDuringTheOpen) << "the selection ran while the open held its pipe";
        ASSERT_TRUE(opened.ok());
        // Bound before the restart: its pipe was replaced.
        EXPECT_EQ(machine.deviceIoControl(opened.handle, IOCTL_CORVANE_RESET_PIPE, {}, 0).status,
                  STATUS_INVALID_DEVICE_STATE);
        expectLoopbackCarries(machine, rig.open("\\1"), rig.open("\\129"), 300, unsigned(seed));
        expectNoViolations(machine);
    }
}

// One device reset holds the lock from stopping the pipes to starting them: a second, or a pipe
// reset, asked for once the first is in its port status query, does not return before the first
// has gone on. The first is held there for up to 500 ms of real time, which a second that does not
// wait uses to finish.
TEST(ConfigurationLock, ADeviceOrPipeResetWaitsForADeviceResetUnderWay)
{
    for (std::uint32_t code : {IOCTL_CORVANE_RESET_DEVICE, IOCTL_CORVANE_RESET_PIPE}) {
        const bool deviceReset = code == IOCTL_CORVANE_RESET_DEVICE;
        SCOPED_TRACE(deviceReset ? "device reset" : "pipe reset");
        LoopbackRig rig(instrument::defaultInstrument(), threadedDriverOptions(1, 3));
        auto& machine = rig.machine();
        const auto portResets = rig.device().portResets();
        const auto pipeResets = rig.device().pipeResets(0x81);
        NTSTATUS first = STATUS_PENDING;
        NTSTATUS second = STATUS_PENDING;
        bool resetDuringTheFirst = false;
        {
            HeldCall query(machine, kPortCode, std::chrono::milliseconds(500));
            std::thread resetter(
                [&] { first = machine.deviceIoControl(rig.in, IOCTL_CORVANE_RESET_DEVICE, {}, 0).status; });
            query.waitUntilHeld();
            second = machine.deviceIoControl(rig.in, code, {}, 0).status;
            query.release();
            resetter.join();
            resetDuringTheFirst = !query.timedOut();
        }
        EXPECT_FALSE(resetDuringTheFirst) << "the second reset ran while the first held the pipes stopped";
        EXPECT_EQ(first, STATUS_SUCCESS) << std::hex << first;
        EXPECT_EQ(second, STATUS_SUCCESS) << std::hex << second;
        EXPECT_EQ(rig.device().portResets(), portResets + (deviceReset ? 2 : 1));
        EXPECT_EQ(rig.device().pipeResets(0x81), pipeResets + (deviceReset ? 0 : 1));
        rig.expectLoopbackWorks(300, 5);
        expectNoViolations(machine);
    }
}

// A recovery queued just before the instrument is unplugged runs while the removal is under way
// (the removal waits for the driver's requests) or when it deletes the device: it sends nothing
// to the device from the moment the removal began.
TEST(ConfigurationLock, NoRecoveryTouchesTheDeviceOnceItsRemovalHasBegun)
{
    LoopbackRig rig;
    auto& machine = rig.machine();
    auto waiting = machine.startRead(rig.in, 256);  // the removal waits for its stage
    machine.runFor(2000);
    rig.device().failTransfer(1, instrument::kUsbdXactError, 0x01, true);
    auto failed = machine.startWrite(rig.out, pattern(100, 5));
    {
        fw::Kernel::Scope scope(machine.kernel());
        auto& scheduler = machine.kernel().scheduler();
        scheduler.runUntil([&] { return fw::workItemsBusy(machine.kernel(), 0); }, scheduler.now() + 100000);
    }
    ASSERT_TRUE(fw::workItemsBusy(machine.kernel(), 0)) << "the failed stage queued no recovery";
    std::vector<std::string> sent;
    machine.faults().setObserver([&](checks::FaultCategory category, const char* call) {
        if (category == checks::FaultCategory::UsbCall || std::string(call) == kPortCode) {
            sent.push_back(call);
        }
    });
    machine.unplug(rig.id());
    machine.faults().setObserver(nullptr);
    EXPECT_TRUE(sent.empty()) << sent.front();
    EXPECT_FALSE(machine.wait(failed).pending);
    EXPECT_FALSE(machine.wait(waiting).pending);
}

}  // namespace
}  // namespace corvane_test
