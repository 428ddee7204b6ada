// Queues and requests as the framework is documented to handle them.
#include "toy_fixture.h"

#include <atomic>
#include <cstring>

#include "framework/device.h"
#include "framework/iotarget.h"
#include "framework/request.h"

// Declared here so that a test can hand the driver's own cancel routine to
// WdfRequestMarkCancelable. The C linkage has to agree with the definition, or the name does not
// link.
extern "C" EVT_WDF_REQUEST_CANCEL ToyCancel;

namespace {

using testing_support::ToyMachine;

// The driver under test is steered and observed through the global Toy: a test sets a mode before
// the request that is to use it, then reads back the counters and IRQLs the callbacks left there.
class Requests : public ToyMachine {};

TEST_F(Requests, AZeroLengthReadIsCompletedByTheFramework)
{
    auto h = openToy();
    auto r = machine->read(h, 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    // The zero counter is the real proof: a driver callback that completed an empty read with
    // success would give the same status and information.
    EXPECT_EQ(Toy.ReadCallbacks, 0u);
    auto w = machine->write(h, {});
    EXPECT_EQ(w.status, STATUS_SUCCESS);
    EXPECT_EQ(Toy.WriteCallbacks, 0u);
}

TEST_F(Requests, ReadsReachTheDriverAtPassiveLevelWithTheCallersBuffer)
{
    auto h = openToy();
    auto r = machine->read(h, 100);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 100u);
    EXPECT_EQ(r.data, std::vector<std::uint8_t>(100, 0xAB));
    EXPECT_EQ(Toy.ReadIrql, PASSIVE_LEVEL);
}

TEST_F(Requests, BufferedControlCodesShareOneBufferAndCopyBackInformationBytes)
{
    auto h = openToy();
    // With 5 bytes in and 8 bytes of room, an Information of 3 is smaller than both, so the result
    // shows which length governs the copy. Inputs 1, 2, 3 come back as their complements FE, FD,
    // FC and five bytes stay 0x55.
    Toy.EchoInformation = 3;
    std::vector<std::uint8_t> output(8, 0x55);
    auto r = machine->deviceIoControl(h, TOY_IOCTL_ECHO, {1, 2, 3, 4, 5}, output);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_TRUE(Toy.SharedBuffer);
    EXPECT_EQ(r.information, 3u);
    // Only Information bytes come back; the rest of the caller's buffer is as it was.
    EXPECT_EQ(r.data, (std::vector<std::uint8_t>{0xFE, 0xFD, 0xFC, 0x55, 0x55, 0x55, 0x55, 0x55}));
}

TEST_F(Requests, DirectControlCodesHaveAnInputMdlOverTheInputAndAnOutputMdlOverTheCallersBuffer)
{
    auto h = openToy();
    std::vector<std::uint8_t> output(4, 0x55);
    auto r = machine->deviceIoControl(h, TOY_IOCTL_ECHO_MDLS, {1, 2, 3, 4, 5, 6}, output);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_FALSE(Toy.SharedBuffer);
    // Six bytes go in but the output has room for four, so the complements stop at FB, which is
    // the input byte 4.
    EXPECT_EQ(r.information, 4u);
    EXPECT_EQ(r.data, (std::vector<std::uint8_t>{0xFE, 0xFD, 0xFC, 0xFB}));
}

// A request's MDL is the framework's: the driver frees none and unmaps no mapping it did not
// make (a non-paged pool MDL's address is the pool's own).
TEST_F(Requests, TheDriverFreesNoMdlOfTheFrameworksAndUnmapsNoMappingItDidNotMake)
{
    // Holding the read keeps the request, and with it the framework's MDL, alive while the test
    // plays the driver's part on it. The request is completed by hand at the end, or the wait for
    // it would have nothing to report.
    Toy.ReadMode = ToyReadHold;
    auto h = openToy();
    auto op = machine->startRead(h, 8);
    ASSERT_NE(Toy.Held, nullptr);
    fw::Kernel::Scope scope(machine->kernel());
    PMDL mdl = nullptr;
    ASSERT_EQ(WdfRequestRetrieveOutputWdmMdl(Toy.Held, &mdl), STATUS_SUCCESS);
    {
        // Both misuses fall under the same rule, so each has its own expectation in its own block
        // and is checked for exactly one finding.
        auto notTheDrivers = machine->checker().expect(checks::rule::MdlMisuse);
        IoFreeMdl(mdl);
        ASSERT_EQ(notTheDrivers.seen().size(), 1u);
        EXPECT_NE(notTheDrivers.seen()[0].detail.find("the driver does not free it"), std::string::npos);
    }
    void* pool = ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, TOY_POOL_TAG);
    PMDL poolMdl = IoAllocateMdl(pool, 64, FALSE, FALSE, nullptr);
    ASSERT_NE(poolMdl, nullptr);
    // This fills in the MDL for the pool block without making a mapping, so there is nothing for
    // MmUnmapLockedPages to undo.
    MmBuildMdlForNonPagedPool(poolMdl);
    {
        auto notMapped = machine->checker().expect(checks::rule::MdlMisuse);
        MmUnmapLockedPages(pool, poolMdl);
        EXPECT_EQ(notMapped.seen().size(), 1u);
    }
    // Freeing is right for this MDL because the test allocated it. It goes before the pool block
    // it describes, so that no MDL is left over freed memory.
    IoFreeMdl(poolMdl);
    ExFreePoolWithTag(pool, TOY_POOL_TAG);
    WdfRequestCompleteWithInformation(Toy.Held, STATUS_SUCCESS, 0);
    EXPECT_EQ(machine->wait(op).status, STATUS_SUCCESS);
}

TEST_F(Requests, BufferRetrievalFollowsTheMinimumLengthRule)
{
    struct Case {
        std::size_t in, out, inMinimum, outMinimum;
        NTSTATUS expected;
    };
    // The first two numbers are the buffer lengths the caller passes, the last two the minimums
    // the driver asks for. In the second row an input of 3 is below its minimum of 4; in the
    // fourth an input of 0 fails even though the minimum is 0.
    const Case cases[] = {
        {4, 4, 4, 4, STATUS_SUCCESS},
        {3, 4, 4, 4, STATUS_BUFFER_TOO_SMALL},
        {4, 3, 4, 4, STATUS_BUFFER_TOO_SMALL},
        {0, 4, 0, 1, STATUS_BUFFER_TOO_SMALL},  // an empty buffer is too small whatever the minimum
        {4, 0, 1, 0, STATUS_BUFFER_TOO_SMALL},
        {10, 32, 10, 32, STATUS_SUCCESS},
    };
    auto h = openToy();
    for (const auto& c : cases) {
        Toy.InMinimum = c.inMinimum;
        Toy.OutMinimum = c.outMinimum;
        auto r = machine->deviceIoControl(h, TOY_IOCTL_ECHO, std::vector<std::uint8_t>(c.in, 1), c.out);
        EXPECT_EQ(r.status, c.expected) << c.in << "/" << c.out;
        EXPECT_EQ(r.win32Error, host::win32ErrorOf(c.expected));
    }
}

TEST_F(Requests, CompletionRoutinesRunAtDispatchLevel)
{
    Toy.ReadMode = ToyReadSend;
    // Twelve differs from the 64 bytes asked for, so the information the caller sees must have
    // come up from the target and not from the read's length.
    target().information = 12;
    auto h = openToy();
    auto r = machine->read(h, 64);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 12u);
    EXPECT_EQ(Toy.CompletionCalls, 1u);
    EXPECT_EQ(Toy.CompletionIrql, DISPATCH_LEVEL);
}

TEST_F(Requests, AForwardedRequestRunsInTheSynchronizedQueueAtDispatchLevel)
{
    Toy.ReadMode = ToyReadForward;
    auto h = openToy();
    auto r = machine->read(h, 8);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 8u);
    EXPECT_EQ(Toy.ForwardedIrql, DISPATCH_LEVEL);
}

TEST_F(Requests, CancellingACancelableRequestCallsItsCancelRoutine)
{
    Toy.ReadMode = ToyReadPendCancelable;
    auto h = openToy();
    auto op = machine->startRead(h, 16);
    // A wait with a limit gives up and reports the read as pending. That proves the driver kept
    // the request before the cancel, so the completion below can be put down to the cancel alone.
    auto pending = machine->wait(op, 5000);
    EXPECT_TRUE(pending.pending);
    // 997 is ERROR_IO_PENDING; after the cancel the same field holds 995, ERROR_OPERATION_ABORTED,
    // the Win32 form of STATUS_CANCELLED.
    EXPECT_EQ(pending.win32Error, 997u);
    EXPECT_TRUE(machine->cancel(op));
    auto r = machine->wait(op);
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(r.win32Error, 995u);
    EXPECT_EQ(Toy.CancelCalls, 1u);
    EXPECT_EQ(Toy.CancelIrql, DISPATCH_LEVEL);
    EXPECT_FALSE(machine->cancel(op));  // nothing left to cancel
}

TEST_F(Requests, MarkingAnAlreadyCancelledRequestCallsTheCancelRoutineAtOnce)
{
    Toy.ReadMode = ToyReadHold;
    auto h = openToy();
    auto op = machine->startRead(h, 16);
    EXPECT_TRUE(machine->cancel(op));  // the driver holds it, not cancelable: only flagged
    EXPECT_FALSE(machine->done(op));
    fw::Kernel::Scope scope(machine->kernel());
    WDFREQUEST held = Toy.Held;
    EXPECT_TRUE(WdfRequestIsCanceled(held));
    // The cancel routine runs inside this call and completes the request: the count and the
    // finished operation are checked straight afterwards, with nothing run in between. The handle
    // must not be used as a live request once the call returns.
    WdfRequestMarkCancelable(held, ToyCancel);
    EXPECT_EQ(Toy.CancelCalls, 1u);
    EXPECT_TRUE(machine->done(op));
    EXPECT_EQ(machine->wait(op).status, STATUS_CANCELLED);
}

TEST_F(Requests, UnmarkingAfterTheCancelRoutineWasClaimedAnswersCancelled)
{
    // In this mode the request is marked cancelable but its cancel routine leaves it uncompleted,
    // so someone else still has to complete it. That is what makes the late unmark below possible.
    Toy.ReadMode = ToyReadPendForUnmark;
    auto h = openToy();
    auto op = machine->startRead(h, 16);
    EXPECT_TRUE(machine->cancel(op));
    EXPECT_EQ(Toy.CancelCalls, 1u);  // ran, and did not complete the request
    fw::Kernel::Scope scope(machine->kernel());
    WDFREQUEST held = Toy.Held;
    // STATUS_CANCELLED here means the cancel routine has already been claimed, so the unmark did
    // not win the request back. Completing it next is correct just because this routine is known
    // not to have done so; otherwise it would be completed twice.
    EXPECT_EQ(WdfRequestUnmarkCancelable(held), STATUS_CANCELLED);
    WdfRequestCompleteWithInformation(held, STATUS_SUCCESS, 5);
    // The reference is dropped after the last use of the handle, since completion may otherwise
    // leave nothing behind it.
    WdfObjectDereference(held);
    auto r = machine->wait(op);
    // The caller sees the status and the 5 bytes given at completion: a cancel is a request to
    // finish early and does not overwrite the outcome.
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 5u);
}

TEST_F(Requests, CancellingASentRequestCancelsItAtTheTarget)
{
    Toy.ReadMode = ToyReadSend;
    // The target never finishes the read by itself, so nothing but the cancel can end it.
    target().holdForever = true;
    auto h = openToy();
    auto op = machine->startRead(h, 16);
    EXPECT_TRUE(machine->wait(op, 10'000).pending);
    EXPECT_TRUE(machine->cancel(op));
    auto r = machine->wait(op);
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(target().cancelled, 1);
    // A cancelled send still comes back through the completion routine, once, and it is there that
    // the driver completes the caller's read.
    EXPECT_EQ(Toy.CompletionCalls, 1u);
}

TEST_F(Requests, StoppingATargetWithCancelSentIoWaitsForWhatWasSent)
{
    Toy.ReadMode = ToyReadSend;
    target().holdForever = true;
    auto h = openToy();
    auto first = machine->startRead(h, 16);
    // Two reads are in flight, so the stop has to wait for all that was sent and not just for the
    // first one it cancels.
    auto second = machine->startRead(h, 16);
    EXPECT_FALSE(machine->done(first));
    {
        fw::Kernel::Scope scope(machine->kernel());
        WdfIoTargetStop(Toy.Target, WdfIoTargetCancelSentIo);
        // When the stop returns, everything it cancelled has completed.
        EXPECT_TRUE(machine->done(first));
        EXPECT_TRUE(machine->done(second));
        EXPECT_EQ(WdfIoTargetGetState(Toy.Target), WdfIoTargetStopped);
    }
    EXPECT_EQ(machine->wait(first).status, STATUS_CANCELLED);
}

TEST_F(Requests, AStoppedTargetHoldsRequestsUntilItStartsAgain)
{
    Toy.ReadMode = ToyReadSend;
    auto h = openToy();
    {
        fw::Kernel::Scope scope(machine->kernel());
        // The target is stopped before the read is started, so there is no sent I/O for the option
        // to leave pending. What matters is the stopped state that the later send meets.
        WdfIoTargetStop(Toy.Target, WdfIoTargetLeaveSentIoPending);
    }
    auto op = machine->startRead(h, 16);
    EXPECT_TRUE(machine->wait(op, 50'000).pending);
    // The driver has sent the read, yet the lower device has not seen it: the request is parked at
    // the stopped target. The count goes to 1 when the start releases it.
    EXPECT_EQ(target().submitted, 0);
    {
        fw::Kernel::Scope scope(machine->kernel());
        EXPECT_EQ(WdfIoTargetStart(Toy.Target), STATUS_SUCCESS);
    }
    EXPECT_EQ(machine->wait(op).status, STATUS_SUCCESS);
    EXPECT_EQ(target().submitted, 1);
}

TEST_F(Requests, ARequestHeldByAStoppedTargetCanBeCancelledBeforeItStarts)
{
    Toy.ReadMode = ToyReadSend;
    auto h = openToy();
    {
        fw::Kernel::Scope scope(machine->kernel());
        WdfIoTargetStop(Toy.Target, WdfIoTargetLeaveSentIoPending);
    }
    auto held = machine->startRead(h, 16);
    // A second read is parked beside the first to show that the cancel takes out one request and
    // leaves its neighbour waiting.
    auto other = machine->startRead(h, 16);
    EXPECT_TRUE(machine->wait(held, 50'000).pending);
    EXPECT_TRUE(machine->cancel(held));
    auto r = machine->wait(held, 50'000);
    ASSERT_FALSE(r.pending) << "the cancel waited for the target to start";
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(r.win32Error, 995u);
    EXPECT_EQ(Toy.CompletionCalls, 1u);  // through the completion routine, as any send
    EXPECT_EQ(target().submitted, 0);
    // The other one stays held, and goes down once the target starts.
    EXPECT_TRUE(machine->wait(other, 50'000).pending);
    {
        fw::Kernel::Scope scope(machine->kernel());
        EXPECT_EQ(WdfIoTargetStart(Toy.Target), STATUS_SUCCESS);
    }
    EXPECT_EQ(machine->wait(other).status, STATUS_SUCCESS);
    EXPECT_EQ(target().submitted, 1);
}

TEST_F(Requests, ARequestCancelledBeforeItIsSentToAStoppedTargetIsCancelledThere)
{
    // The user cancels while the driver holds the request (not cancelable);
    // the driver then sends it to a stopped target, which does not keep a
    // request that is already cancelled.
    Toy.ReadMode = ToyReadHold;
    auto h = openToy();
    auto op = machine->startRead(h, 16);
    ASSERT_NE(Toy.Held, nullptr);
    EXPECT_TRUE(machine->cancel(op));
    EXPECT_TRUE(machine->wait(op, 10'000).pending);
    // The completion routine below has to convert to a plain function pointer, so the lambda can
    // capture nothing; a static is reachable without a capture. Being static it outlives the test,
    // hence the reset on the next line in case the test is repeated in one process.
    static std::atomic<int> routines{0};
    routines = 0;
    {
        fw::Kernel::Scope scope(machine->kernel());
        WdfIoTargetStop(Toy.Target, WdfIoTargetLeaveSentIoPending);
        // The driver held this read without sending it, so the test supplies the completion
        // routine. It must be in place before the send, because an already cancelled request may
        // complete before WdfRequestSend returns.
        WdfRequestSetCompletionRoutine(
            Toy.Held,
            [](WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT) {
                ++routines;
                WdfRequestComplete(request, params->IoStatus.Status);
            },
            nullptr);
        // The send counts as accepted even though the request is already cancelled. The
        // cancellation arrives through the completion routine, so a driver must not also complete
        // the request on this path.
        EXPECT_TRUE(WdfRequestSend(Toy.Held, Toy.Target, WDF_NO_SEND_OPTIONS));
    }
    auto r = machine->wait(op, 50'000);
    ASSERT_FALSE(r.pending) << "the cancelled request waited for the target to start";
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(routines.load(), 1);
    EXPECT_EQ(target().submitted, 0);
    fw::Kernel::Scope scope(machine->kernel());
    EXPECT_EQ(WdfIoTargetStart(Toy.Target), STATUS_SUCCESS);
}

TEST_F(Requests, ARefusedSendReturnsFalseAndNoCompletionRoutineRuns)
{
    Toy.ReadMode = ToyReadSend;
    auto h = openToy();
    {
        fw::Kernel::Scope scope(machine->kernel());
        // Closing the target after the device is open makes the driver's next send fail at once,
        // without the lower device being involved.
        target().close("test");
    }
    auto r = machine->read(h, 16);
    EXPECT_TRUE(Toy.SendRefused);
    EXPECT_EQ(Toy.RefusedStatus, STATUS_INVALID_DEVICE_STATE);
    // After a refused send the request still belongs to the driver, which has to complete it
    // itself; the caller therefore gets the very status the driver read from the refusal.
    EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Toy.CompletionCalls, 0u);
}

TEST_F(Requests, SendOptionsOfAnotherSizeAreRefusedBeforeTheTargetSeesTheRequest)
{
    openToy();
    fw::Kernel::Scope scope(machine->kernel());
    WDFREQUEST request = nullptr;
    // This request is the test's own and does not come from a caller. It is never accepted by the
    // target, so it is deleted at the end and not completed.
    ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, Toy.Target, &request), STATUS_SUCCESS);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    // The init call has just stored the right size, so this has to come after it; every other
    // field stays valid and the size is the sole ground for the refusal.
    options.Size = sizeof(options) - 8;  // a structure of another version
    auto expected = machine->checker().expect(checks::rule::BadParameter);
    EXPECT_FALSE(WdfRequestSend(request, Toy.Target, &options));
    ASSERT_EQ(expected.seen().size(), 1u);
    EXPECT_EQ(expected.seen()[0].object, "WDF_REQUEST_SEND_OPTIONS");
    // WdfRequestSend answers just TRUE or FALSE, so the reason for a refusal has to be fetched
    // from the request.
    EXPECT_EQ(WdfRequestGetStatus(request), STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(target().submitted, 0);
    WdfObjectDelete(request);
}

TEST_F(Requests, AnInjectedSendFailureIsARefusalWithItsStatus)
{
    Toy.ReadMode = ToyReadSend;
    auto h = openToy();
    // The plan fails the first call of the send category. The second read at the end succeeds,
    // which shows that the fault is spent and that the failed send left the driver and target
    // usable.
    machine->faults().setPlan(checks::FaultPlan::nth(1, static_cast<unsigned>(checks::FaultCategory::Send)));
    auto r = machine->read(h, 16);
    EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Toy.CompletionCalls, 0u);
    EXPECT_EQ(machine->read(h, 16).status, STATUS_SUCCESS);
}

TEST_F(Requests, PartialMdlsMapOverTheCallersMemory)
{
    Toy.WriteMode = ToyWritePartialMdls;
    auto h = openToy();
    std::vector<std::uint8_t> data(600);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The values wrap at 256, so the two bytes checked below differ: data[0] is 0 and
        // data[300] is 2100 modulo 256, or 52. A second half mapped at the wrong offset of 0 would
        // be noticed.
        data[i] = static_cast<std::uint8_t>(i * 7);
    }
    auto r = machine->write(h, data);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.data, data);  // a write's result shows the caller's buffer as it is afterwards
    EXPECT_TRUE(Toy.PartialMappedFlag);
    EXPECT_EQ(Toy.FirstHalfByte, data[0]);
    EXPECT_EQ(Toy.SecondHalfByte, data[300]);
}

TEST_F(Requests, PartialMdlsOfAMappedSourceShareItsMapping)
{
    // Rebuilding such a partial MDL without unmapping it leaks nothing: the
    // mapping is the source's.
    Toy.WriteMode = ToyWritePartialOfMapped;
    auto h = openToy();
    std::vector<std::uint8_t> data(600);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Here data[0] is 1 and data[300] is 901 modulo 256, or 133, so neither checked byte can
        // pass by being left at zero.
        data[i] = static_cast<std::uint8_t>(i * 3 + 1);
    }
    EXPECT_EQ(machine->write(h, data).status, STATUS_SUCCESS);
    EXPECT_TRUE(Toy.PartialSharesMapping);
    // The partial MDL carries no mapping flag of its own, unlike in the test before, because its
    // address lies within the source's mapping. Unmapping it would undo a mapping it does not own.
    EXPECT_FALSE(Toy.PartialMappedFlag);
    EXPECT_EQ(Toy.FirstHalfByte, data[0]);
    EXPECT_EQ(Toy.SecondHalfByte, data[300]);
    machine->unplug(plugged.id);  // and no mapping is left behind
}

TEST_F(Requests, WorkItemsRunAtPassiveLevelAndMayDeleteThemselves)
{
    auto h = openToy();
    auto r = machine->deviceIoControl(h, TOY_IOCTL_WORK_ITEM, {}, 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    // Completion of the control code does not say that the work item has run, so the machine is
    // allowed to settle before the counters are read.
    machine->settle();
    EXPECT_EQ(Toy.WorkItemRuns, 1u);
    EXPECT_EQ(Toy.WorkItemIrql, PASSIVE_LEVEL);
}

TEST_F(Requests, UnplugPurgesWhatTheDriverHolds)
{
    Toy.ReadMode = ToyReadHold;
    auto h = openToy();
    auto op = machine->startRead(h, 16);
    machine->unplug(plugged.id);
    EXPECT_EQ(Toy.StopCount, 1u);
    // The purge flag tells the driver that the device is going away and that it must let go of the
    // request, where a suspend would allow it to keep it.
    EXPECT_TRUE(Toy.StopFlags & WdfRequestStopActionPurge);
    EXPECT_EQ(machine->wait(op).status, STATUS_CANCELLED);
    EXPECT_TRUE(machine->interfacePaths(GUID_DEVINTERFACE_TOY).empty());
    EXPECT_EQ(machine->read(h, 4).status, STATUS_NO_SUCH_DEVICE);
}

TEST_F(Requests, UnplugCancelsSentRequestsThroughTheStopCallback)
{
    Toy.ReadMode = ToyReadSend;
    // The read cannot finish at the target by itself, so the unplug depends on the stop callback
    // cancelling it there.
    target().holdForever = true;
    auto h = openToy();
    auto op = machine->startRead(h, 16);
    machine->unplug(plugged.id);
    EXPECT_TRUE(Toy.StopFlags & WdfRequestStopActionPurge);
    EXPECT_EQ(machine->wait(op).status, STATUS_CANCELLED);
}

TEST_F(Requests, PowerDownSuspendsAndPowerUpResumes)
{
    Toy.ReadMode = ToyReadHold;
    auto h = openToy();
    auto op = machine->startRead(h, 16);
    machine->suspend(plugged.id);
    EXPECT_EQ(Toy.StopCount, 1u);
    EXPECT_TRUE(Toy.StopFlags & WdfRequestStopActionSuspend);
    // New requests wait while the device is powered down.
    Toy.ReadMode = ToyReadComplete;
    auto later = machine->startRead(h, 4);
    EXPECT_TRUE(machine->wait(later, 10'000).pending);
    machine->resume(plugged.id);
    EXPECT_EQ(Toy.ResumeCount, 1u);
    EXPECT_EQ(machine->wait(later).status, STATUS_SUCCESS);
    fw::Kernel::Scope scope(machine->kernel());
    WdfRequestComplete(Toy.Held, STATUS_SUCCESS);
    EXPECT_EQ(machine->wait(op).status, STATUS_SUCCESS);
}

TEST_F(Requests, RestartRunsPrepareHardwareAgain)
{
    // The first count comes from the fixture plugging the device in, before the test body starts.
    EXPECT_EQ(Toy.PrepareCount, 1u);
    EXPECT_EQ(machine->restart(plugged.id), STATUS_SUCCESS);
    EXPECT_EQ(Toy.PrepareCount, 2u);
    auto h = openToy();
    EXPECT_EQ(machine->read(h, 4).status, STATUS_SUCCESS);
}

// The callback is a plain function with no context, so it counts in a variable at namespace scope,
// which the test sets to zero before its first item.
unsigned countedWorkItemRuns = 0;

void CountedWorkItem(WDFWORKITEM WorkItem)
{
    ++countedWorkItemRuns;
    // The item deletes itself once it has run, so whoever enqueued it must not keep the handle.
    // That is why the test creates a new item for each step.
    WdfObjectDelete(WorkItem);
}

// The framework neither flushes nor waits for a driver's work items when the device leaves D0,
// for a suspend or a restart: the driver flushes them itself if they touch the hardware. The
// removal deletes them with the device, their parent, which runs a queued one first.
TEST_F(Requests, APowerDownLeavesWorkItemsQueuedAndARemovalRunsThemDown)
{
    auto enqueue = [&] {
        fw::Kernel::Scope scope(machine->kernel());
        WDF_WORKITEM_CONFIG config;
        WDF_WORKITEM_CONFIG_INIT(&config, CountedWorkItem);
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        // Parenting the item to the device ties its lifetime to it; the last step relies on this,
        // since deleting the device then deletes the item too. The scope closes when the lambda
        // returns, before the machine is suspended, restarted or unplugged.
        attributes.ParentObject = machine->device(plugged.id)->deviceHandle();
        WDFWORKITEM item = nullptr;
        ASSERT_EQ(WdfWorkItemCreate(&config, &attributes, &item), STATUS_SUCCESS);
        WdfWorkItemEnqueue(item);
    };
    countedWorkItemRuns = 0;

    enqueue();
    machine->suspend(plugged.id);
    EXPECT_EQ(countedWorkItemRuns, 0u) << "the suspend waited for the work item";
    machine->settle();
    EXPECT_EQ(countedWorkItemRuns, 1u);
    machine->resume(plugged.id);

    enqueue();
    EXPECT_EQ(machine->restart(plugged.id), STATUS_SUCCESS);
    EXPECT_EQ(countedWorkItemRuns, 1u) << "the restart waited for the work item";
    machine->settle();
    EXPECT_EQ(countedWorkItemRuns, 2u);

    enqueue();
    // No settle follows here, unlike in the two steps above: the third run must have happened by
    // the time the unplug returns.
    machine->unplug(plugged.id);
    EXPECT_EQ(countedWorkItemRuns, 3u) << "the removal left the work item queued";
}

}  // namespace

namespace {

TEST_F(Requests, ABufferedControlCodeWithoutOutputBufferCopiesNothingBack)
{
    auto h = openToy();
    // Seven bytes are reported on purpose without a place to put them. The same setting serves the
    // second call, where 7 bytes against a buffer of 2 would overrun it by 5.
    Toy.EchoInformation = 7;
    auto r = machine->deviceIoControl(h, TOY_IOCTL_INFORMATION, {1, 2}, 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 7u);
    EXPECT_TRUE(r.data.empty());
    // With a buffer that is there but too small, the copy would overrun it.
    auto overrun = machine->checker().expect(checks::rule::BufferOverrun);
    auto small = machine->deviceIoControl(h, TOY_IOCTL_INFORMATION, {1, 2}, 2);
    EXPECT_EQ(small.data.size(), 2u);
    EXPECT_EQ(overrun.seen().size(), 1u);
}

TEST_F(Requests, WorkItemsAreCounted)
{
    auto h = openToy();
    EXPECT_EQ(machine->deviceIoControl(h, TOY_IOCTL_WORK_ITEM, {}, 0).status, STATUS_SUCCESS);
    machine->settle();
    // These are the kernel's own counters, so they check the framework's bookkeeping and not the
    // driver's count of its callbacks.
    EXPECT_EQ(machine->kernel().counters().workItemsCreated.load(), 1u);
    EXPECT_EQ(machine->kernel().counters().workItemsRun.load(), 1u);
}

}  // namespace

namespace {

using Idle = testing_support::IdleToyMachine;

TEST_F(Idle, ADeviceWithIdleSettingsSuspendsAfterItsTimeoutAndWakesForARequest)
{
    ASSERT_TRUE(plugged.started());
    auto device = machine->device(plugged.id);
    // Asserted before the settings are read, because going through an empty optional is undefined.
    ASSERT_TRUE(device->idleSettings.has_value());
    EXPECT_EQ(device->idleSettings->IdleCaps, IdleUsbSelectiveSuspend);
    EXPECT_EQ(device->idleSettings->DxState, PowerDeviceMaximum);
    auto h = openToy();
    // Times are in microseconds. After 9.9 seconds the device must still be awake and after 10.1
    // it must be idle, which brackets the timeout without depending on the exact instant.
    machine->runFor(9'900'000);
    EXPECT_FALSE(device->idle);
    machine->runFor(200'000);
    EXPECT_TRUE(device->idle);
    EXPECT_EQ(device->idleEntries, 1u);
    EXPECT_EQ(machine->read(h, 4).status, STATUS_SUCCESS);
    EXPECT_FALSE(device->idle);
    EXPECT_EQ(device->idleExits, 1u);
}

// IdleTimeoutDefaultValue asks for the framework's default: five seconds.
TEST_F(Requests, IdleSettingsWithTheDefaultTimeoutIdleTheDeviceAfterFiveSeconds)
{
    auto device = machine->device(plugged.id);
    {
        fw::Kernel::Scope scope(machine->kernel());
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleUsbSelectiveSuspend);
        ASSERT_EQ(idle.IdleTimeout, IdleTimeoutDefaultValue);
        ASSERT_EQ(WdfDeviceAssignS0IdleSettings(device->deviceHandle(), &idle), STATUS_SUCCESS);
    }
    // The timeout counts from the last I/O, not from this call, so the time already spent since
    // then is taken off. If the last I/O was at 1.0 s and it is now 1.2 s, the device is due at
    // 6.0 s; running 4.7 s stops at 5.9 s, and 0.2 s more passes the mark. The subtraction is
    // unsigned, so now must lie at least 0.1 s before that.
    const std::uint64_t due = device->lastIoUs + 5'000'000;
    machine->runFor(due - machine->kernel().scheduler().now() - 100'000);
    EXPECT_FALSE(device->idle);
    machine->runFor(200'000);
    EXPECT_TRUE(device->idle);
}

TEST_F(Idle, ARequestTheDriverHoldsKeepsTheDeviceAwake)
{
    Toy.ReadMode = ToyReadHold;
    auto h = openToy();
    auto op = machine->startRead(h, 4);
    // Thirty seconds is far beyond the idle timeout, so it is the held read that keeps the device
    // up.
    machine->runFor(30'000'000);
    EXPECT_FALSE(machine->device(plugged.id)->idle);
    fw::Kernel::Scope scope(machine->kernel());
    WdfRequestComplete(Toy.Held, STATUS_SUCCESS);
    EXPECT_EQ(machine->wait(op).status, STATUS_SUCCESS);
}

}  // namespace

namespace {

TEST_F(Requests, AQueueWithAPresentedLimitHoldsTheRestUntilOneIsCompleted)
{
    Toy.ReadMode = ToyReadForwardLimited;
    auto h = openToy();
    auto first = machine->startRead(h, 4);
    auto second = machine->startRead(h, 4);
    EXPECT_EQ(Toy.LimitedPresented, 1u);
    EXPECT_TRUE(machine->wait(second, 10'000).pending);
    {
        fw::Kernel::Scope scope(machine->kernel());
        // Completing the first read frees the queue's single place, and the second is then
        // presented. The driver stores them in order of presentation, so the second turns up in
        // LimitedHeld[1].
        WdfRequestCompleteWithInformation(Toy.LimitedHeld[0], STATUS_SUCCESS, 4);
    }
    EXPECT_EQ(machine->wait(first).status, STATUS_SUCCESS);
    EXPECT_EQ(Toy.LimitedPresented, 2u);
    {
        fw::Kernel::Scope scope(machine->kernel());
        WdfRequestCompleteWithInformation(Toy.LimitedHeld[1], STATUS_SUCCESS, 4);
    }
    EXPECT_EQ(machine->wait(second).status, STATUS_SUCCESS);
}

TEST_F(Requests, ARequestCancelledInAQueueIsCompletedByTheFramework)
{
    Toy.ReadMode = ToyReadForwardLimited;
    auto h = openToy();
    // The first read fills the queue's limit of one, which forces the second to wait in the queue,
    // where the driver has no say in its cancellation.
    auto first = machine->startRead(h, 4);
    auto second = machine->startRead(h, 4);  // waits in the limited queue
    EXPECT_TRUE(machine->cancel(second));
    auto r = machine->wait(second);
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(Toy.LimitedPresented, 1u);  // never reached the driver
    fw::Kernel::Scope scope(machine->kernel());
    WdfRequestCompleteWithInformation(Toy.LimitedHeld[0], STATUS_SUCCESS, 4);
    EXPECT_EQ(machine->wait(first).status, STATUS_SUCCESS);
}

TEST(Determinism, TheSameSeedGivesTheSameRun)
{
    auto run = [](std::uint64_t seed) {
        // The driver's state is global and outlives a machine, so it is cleared for each run;
        // otherwise the completion log of the run before would be counted in. The read mode is set
        // after this, as the reset would undo it.
        ToyReset();
        Toy.ReadMode = ToyReadSend;
        auto options = testing_support::toyOptions();
        options.seed = seed;
        host::Machine machine(options);
        auto lower = std::make_shared<testing_support::TestLowerDevice>();
        machine.plug(lower);
        auto paths = machine.interfacePaths(GUID_DEVINTERFACE_TOY);
        auto h = machine.open(paths.at(0)).handle;
        std::vector<host::OperationId> ops;
        for (int i = 0; i < 12; ++i) {
            // All the reads are started before the first wait, so that they are outstanding
            // together and have an order to be settled.
            ops.push_back(machine.startRead(h, 16));
        }
        // All complete at the same virtual time: their order comes from the seed.
        for (auto op : ops) {
            EXPECT_EQ(machine.wait(op).status, STATUS_SUCCESS);
        }
        // The log is copied out because the next run resets it. It holds request handles, so two
        // runs compare equal just when the handle values repeat as well as their order.
        std::vector<WDFREQUEST> order(Toy.CompletionLog, Toy.CompletionLog + Toy.CompletionCalls);
        return order;
    };
    auto five = run(5);
    EXPECT_EQ(five.size(), 12u);
    EXPECT_EQ(run(5), five);
    // Two different seeds may give the same order by chance, so it is enough that one of these two
    // differs from seed 5.
    EXPECT_TRUE(run(6) != five || run(7) != five);
}

}  // namespace

namespace {

TEST_F(Requests, ACancelThatArrivesBeforeTheLowerEdgeHasTheRequestIsNotLost)
{
    Toy.ReadMode = ToyReadSend;
    target().holdForever = true;
    // The hook runs after the driver's send but before the target has taken the request, so the
    // cancel lands in that gap. With holdForever set, a cancel that was dropped there would leave
    // the read pending for good.
    target().beforeSubmit = [](fw::Request& r) {
        // Another thread stops the target between the send and the lower edge taking it.
        EXPECT_TRUE(WdfRequestCancelSentRequest(static_cast<WDFREQUEST>(r.handle())));
    };
    auto h = openToy();
    auto r = machine->read(h, 16);
    EXPECT_FALSE(r.pending);
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(target().cancelled, 1);
}

}  // namespace
