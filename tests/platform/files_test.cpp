// File objects from the driver's side: EvtFileCleanup when the handle is
// closed, EvtFileClose once nothing of the file is left, and the file's
// requests still waiting in the framework's queues cancelled at cleanup.
#include "toy_fixture.h"

#include <string>

namespace {

using testing_support::ToyMachine;

std::string fileLog()
{
    return std::string(Toy.FileLog, Toy.FileLogLength < sizeof Toy.FileLog ? Toy.FileLogLength : sizeof Toy.FileLog);
}

TEST_F(ToyMachine, ClosingAnIdleHandleCallsCleanupThenCloseAtPassiveLevel)
{
    auto h = openToy();
    EXPECT_EQ(fileLog(), "");
    Toy.FileCallbackIrql = HIGH_LEVEL;
    machine->close(h);
    EXPECT_EQ(fileLog(), "cx");
    EXPECT_EQ(Toy.FileCallbackIrql, PASSIVE_LEVEL);
    machine->close(h);  // a second close of the same handle does nothing
    EXPECT_EQ(fileLog(), "cx");
}

TEST_F(ToyMachine, TheCloseWaitsForTheRequestsTheDriverHoldsAndTheFileObjectLivesUntilThen)
{
    Toy.ReadMode = ToyReadHold;
    auto h = openToy();
    auto op = machine->startRead(h, 8);
    ASSERT_NE(Toy.Held, nullptr);
    machine->close(h);
    EXPECT_EQ(fileLog(), "c");  // the held request is the driver's to finish
    machine->runFor(50'000);
    EXPECT_EQ(fileLog(), "c");
    {
        fw::Kernel::Scope scope(machine->kernel());
        WDFFILEOBJECT file = WdfRequestGetFileObject(Toy.Held);
        ASSERT_NE(file, nullptr);
        EXPECT_NE(WdfFileObjectGetFileName(file), nullptr);  // not stale yet
        WdfRequestCompleteWithInformation(Toy.Held, STATUS_SUCCESS, 8);
    }
    EXPECT_EQ(machine->wait(op).status, STATUS_SUCCESS);
    machine->settle();
    EXPECT_EQ(fileLog(), "cx");
}

TEST_F(ToyMachine, CleanupCancelsTheFilesRequestsWaitingInQueuesButNotThoseOfOtherHandles)
{
    Toy.ReadMode = ToyReadForwardLimited;
    auto h = openToy();
    auto other = openToy();
    auto held = machine->startRead(h, 4);     // presented by the limited queue, held
    auto waiting = machine->startRead(h, 4);  // waits in the limited queue
    auto othersWaiting = machine->startRead(other, 4);
    ASSERT_EQ(Toy.LimitedPresented, 1u);
    machine->close(h);
    EXPECT_EQ(fileLog(), "c");
    auto cancelled = machine->wait(waiting, 0);
    ASSERT_FALSE(cancelled.pending);
    EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
    EXPECT_EQ(Toy.LimitedPresented, 1u);  // it never reached the driver
    EXPECT_TRUE(machine->wait(othersWaiting, 10'000).pending);
    EXPECT_TRUE(machine->wait(held, 10'000).pending);
    {
        fw::Kernel::Scope scope(machine->kernel());
        WdfRequestCompleteWithInformation(Toy.LimitedHeld[0], STATUS_SUCCESS, 4);
    }
    EXPECT_EQ(machine->wait(held).status, STATUS_SUCCESS);
    machine->settle();
    EXPECT_EQ(fileLog(), "cx");
    // The other handle's request moves up and is presented.
    EXPECT_EQ(Toy.LimitedPresented, 2u);
    {
        fw::Kernel::Scope scope(machine->kernel());
        WdfRequestCompleteWithInformation(Toy.LimitedHeld[1], STATUS_SUCCESS, 4);
    }
    EXPECT_EQ(machine->wait(othersWaiting).status, STATUS_SUCCESS);
    machine->close(other);
    EXPECT_EQ(fileLog(), "cxcx");
}

TEST_F(ToyMachine, HandlesStillOpenWhenTheDeviceGoesAreCleanedUpAndClosedBeforeItIsRemoved)
{
    Toy.ReadMode = ToyReadPendCancelable;
    auto h = openToy();
    auto idle = openToy();
    auto op = machine->startRead(h, 8);
    machine->unplug(plugged.id);
    EXPECT_EQ(machine->wait(op).status, STATUS_CANCELLED);
    EXPECT_EQ(fileLog(), "cxcx");
    machine->close(h);  // the user's close after the removal changes nothing
    machine->close(idle);
    EXPECT_EQ(fileLog(), "cxcx");
    EXPECT_EQ(machine->read(h, 8).status, STATUS_INVALID_HANDLE);
}

}  // namespace
