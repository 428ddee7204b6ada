// Objects: contexts, parents and children, references, collections, pool tags.
#include "toy_fixture.h"

#include <functional>
#include <optional>
#include <thread>

#include "framework/driver_call.h"
#include "framework/object.h"
#include "framework/spinlock.h"

// The typed context most of these tests attach. A value written to it and read back later shows
// whether the object's memory is still there.
struct Ctx {
    int values[16];
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(Ctx, GetCtx)

namespace {

using testing_support::ToyMachine;

// Handles in the order their cleanup callbacks ran. It is a global because the callback receives
// nothing but the handle; SetUp empties it so that deletions from one test do not show up in the
// next.
std::vector<WDFOBJECT> cleanupOrder;
void recordCleanup(WDFOBJECT o)
{
    cleanupOrder.push_back(o);
}

// Keeps a Kernel::Scope open for the whole test body, so that framework calls made straight from
// the test, outside a driver callback, find this machine's kernel.
class Objects : public ToyMachine {
protected:
    void SetUp() override
    {
        ToyMachine::SetUp();
        scope = std::make_unique<fw::Kernel::Scope>(machine->kernel());
        cleanupOrder.clear();
    }
    void TearDown() override { scope.reset(); }
    // Makes an object with a Ctx context whose cleanup is recorded in cleanupOrder. A null parent
    // leaves the choice of parent to the framework. A failed creation is only noted by EXPECT_EQ,
    // and the caller then gets a null handle.
    WDFOBJECT create(WDFOBJECT parent)
    {
        WDF_OBJECT_ATTRIBUTES a;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, Ctx);
        a.ParentObject = parent;
        a.EvtCleanupCallback = recordCleanup;
        WDFOBJECT o = nullptr;
        EXPECT_EQ(WdfObjectCreate(&a, &o), STATUS_SUCCESS);
        return o;
    }
    std::unique_ptr<fw::Kernel::Scope> scope;
};

// Goes from handle to context and back again: the context pointer alone must be enough to find its
// object.
TEST_F(Objects, ContextsAreZeroFilledAndLeadBackToTheirObject)
{
    WDFOBJECT o = create(nullptr);
    Ctx* c = GetCtx(o);
    ASSERT_NE(c, nullptr);
    for (int v : c->values) {
        EXPECT_EQ(v, 0);
    }
    EXPECT_EQ(WdfObjectContextGetObject(c), o);
    WdfObjectDelete(o);
}

TEST_F(Objects, DeletingAParentDeletesItsChildrenFirst)
{
    WDFOBJECT parent = create(nullptr);
    WDFOBJECT child = create(parent);
    WDFOBJECT grandchild = create(child);
    // Only the top object is deleted here. The deletion walks down the tree, so cleanup runs for
    // the grandchild, then the child, then the parent.
    WdfObjectDelete(parent);
    EXPECT_EQ(cleanupOrder, (std::vector<WDFOBJECT>{grandchild, child, parent}));
    // An expectation collects the reports of its rule made after it is opened, so it has to exist
    // before the offending call; a violation nobody expects fails the test.
    auto stale = machine->checker().expect(checks::rule::StaleHandle);
    EXPECT_EQ(WdfObjectGetTypedContextWorker(grandchild, WDF_GET_CONTEXT_TYPE_INFO(Ctx)), nullptr);
    ASSERT_EQ(stale.seen().size(), 1u);
    EXPECT_EQ(stale.seen()[0].call, "WdfObjectGetTypedContextWorker");
}

// A child asked for while its parent's deletion is under way (here from the cleanup of a
// sibling, which that deletion runs) is refused: it would miss the deletion of the
// parent's children and outlive its parent.
NTSTATUS lateChildStatus = STATUS_SUCCESS;
// The cleanup callback gets only the sibling's handle, so the parent to use and the outcome of the
// attempt travel through these globals.
WDFOBJECT lateChild = nullptr;
WDFOBJECT lateParent = nullptr;
void createLateChild(WDFOBJECT)
{
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    a.ParentObject = lateParent;
    lateChildStatus = WdfObjectCreate(&a, &lateChild);
}

TEST_F(Objects, AParentBeingDeletedTakesNoNewChild)
{
    // Must be set before the deletion starts, since createLateChild reads it from inside that
    // deletion.
    lateParent = create(nullptr);
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    a.ParentObject = lateParent;
    a.EvtCleanupCallback = createLateChild;
    WDFOBJECT sibling = nullptr;
    ASSERT_EQ(WdfObjectCreate(&a, &sibling), STATUS_SUCCESS);
    // Taken once parent and sibling both exist, so deleting them must lower the count by exactly
    // 2. A late child that got in and survived would leave it at before - 1.
    const std::size_t before = machine->kernel().objects().live().size();

    WdfObjectDelete(lateParent);

    EXPECT_EQ(lateChildStatus, STATUS_DELETE_PENDING);
    EXPECT_EQ(lateChild, nullptr);
    EXPECT_EQ(machine->kernel().objects().live().size(), before - 2) << "an object outlived its parent";
}

// A freed handle is reported as what it was; the descriptions of the most recently freed
// objects are kept, older handles are still known as this machine's.
TEST_F(Objects, AFreedHandleIsNamedAsItWasWhileTheTableStaysBounded)
{
    fw::ObjectTable& table = machine->kernel().objects();
    // Provokes one stale-handle report and returns how it names the object. With no report it
    // returns an empty string, so a failed count check does not go on to index an empty vector.
    auto staleReport = [&](WDFOBJECT handle) {
        auto stale = machine->checker().expect(checks::rule::StaleHandle);
        EXPECT_EQ(WdfObjectGetTypedContextWorker(handle, WDF_GET_CONTEXT_TYPE_INFO(Ctx)), nullptr);
        EXPECT_EQ(stale.seen().size(), 1u);
        return stale.seen().empty() ? std::string() : stale.seen()[0].object;
    };
    // A request completed and freed first, completed again once its description is long gone.
    Toy.ReadMode = ToyReadHold;
    auto read = machine->startRead(openToy(), 8);
    // The toy driver holds the read instead of completing it, which leaves the request handle for
    // the test to complete, and later to complete again.
    WDFREQUEST held = Toy.Held;
    ASSERT_NE(held, nullptr);
    WdfRequestCompleteWithInformation(held, STATUS_SUCCESS, 0);
    EXPECT_EQ(machine->collect(read).status, STATUS_SUCCESS);

    WDFOBJECT first = create(nullptr);
    // Described while still alive, because the text given after deletion must be this one with "
    // [deleted]" appended.
    const std::string firstLive = table.findQuiet(first)->describe();
    WdfObjectDelete(first);
    EXPECT_EQ(table.whatWas(first), firstLive + " [deleted]");
    EXPECT_EQ(staleReport(first), firstLive + " [deleted]");

    WDFOBJECT last = nullptr;
    std::string lastLive;
    // Deletes as many objects as the table keeps descriptions for. That pushes out the older ones,
    // those of held and first, while last, freed most recently, keeps its own.
    for (std::size_t i = 0; i < fw::ObjectTable::kGoneKept; ++i) {
        last = create(nullptr);
        lastLive = table.findQuiet(last)->describe();
        WdfObjectDelete(last);
    }
    EXPECT_EQ(staleReport(last), lastLive + " [deleted]");
    // With the description gone, the report falls back to a general text that still gives the
    // handle value and says it belonged to this machine.
    const std::string old = staleReport(first);
    EXPECT_NE(old.find("of this machine"), std::string::npos) << old;
    EXPECT_NE(old.find(fw::hex(first)), std::string::npos) << old;
    // The held request has lost its description too, yet completing it again must still count as a
    // double completion and not merely as a stale handle.
    auto twice = machine->checker().expect(checks::rule::DoubleCompletion);
    WdfRequestComplete(held, STATUS_SUCCESS);
    ASSERT_EQ(twice.seen().size(), 1u);
    EXPECT_NE(twice.seen()[0].object.find("freed long before"), std::string::npos) << twice.seen()[0].object;
    // Past the last handle handed out, or between two handles: never this machine's.
    EXPECT_EQ(table.whatWas(reinterpret_cast<const char*>(last) + 16), "");
    EXPECT_EQ(table.whatWas(reinterpret_cast<const char*>(last) - 8), "");
}

TEST_F(Objects, AReferenceKeepsTheMemoryAfterDeletion)
{
    WDFOBJECT o = create(nullptr);
    GetCtx(o)->values[3] = 7;
    WdfObjectReference(o);
    WdfObjectDelete(o);
    // Deleted but referenced: the object and its context are still there.
    EXPECT_EQ(GetCtx(o)->values[3], 7);
    // Drops the last reference, which frees the object; the same handle that worked two lines up
    // is stale from here on.
    WdfObjectDereference(o);
    auto stale = machine->checker().expect(checks::rule::StaleHandle);
    EXPECT_EQ(WdfObjectGetTypedContextWorker(o, WDF_GET_CONTEXT_TYPE_INFO(Ctx)), nullptr);
    EXPECT_EQ(stale.seen().size(), 1u);
}

std::vector<std::string> teardownSteps;
// Runs as the cleanup callback and gives up the extra reference the test took, then looks at the
// context. The 5 stored before deletion proves the memory is intact; a null context or another
// value is recorded as gone.
void cleanupDroppingItsReference(WDFOBJECT o)
{
    // Dropping the last reference in cleanup is allowed; the object stays
    // valid until the cleanup callback returns.
    WdfObjectDereference(o);
    Ctx* c = static_cast<Ctx*>(WdfObjectGetTypedContextWorker(o, WDF_GET_CONTEXT_TYPE_INFO(Ctx)));
    teardownSteps.push_back(c && c->values[0] == 5 ? "cleanup, context intact" : "cleanup, context gone");
}
void recordDestroy(WDFOBJECT)
{
    teardownSteps.push_back("destroy");
}

// Checks the order of teardown when cleanup itself drops the last reference: destroy must come
// after the cleanup callback has returned, and exactly once.
TEST_F(Objects, TheLastReferenceDroppedInCleanupFreesTheObjectOnlyAfterCleanup)
{
    teardownSteps.clear();
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, Ctx);
    a.EvtCleanupCallback = cleanupDroppingItsReference;
    a.EvtDestroyCallback = recordDestroy;
    WDFOBJECT o = nullptr;
    ASSERT_EQ(WdfObjectCreate(&a, &o), STATUS_SUCCESS);
    GetCtx(o)->values[0] = 5;
    // This is the reference that cleanupDroppingItsReference gives back during the deletion.
    WdfObjectReference(o);
    WdfObjectDelete(o);
    EXPECT_EQ(teardownSteps, (std::vector<std::string>{"cleanup, context intact", "destroy"}));
    // Nothing holds the object any more, so it must have left the table by the time
    // WdfObjectDelete returns.
    EXPECT_EQ(machine->kernel().objects().peek<fw::Object>(o), nullptr);
}

TEST_F(Objects, ACollectionHoldsAReferenceOnItsItems)
{
    WDFCOLLECTION collection;
    ASSERT_EQ(WdfCollectionCreate(WDF_NO_OBJECT_ATTRIBUTES, &collection), STATUS_SUCCESS);
    WDFOBJECT a = create(nullptr);
    WDFOBJECT b = create(nullptr);
    ASSERT_EQ(WdfCollectionAdd(collection, a), STATUS_SUCCESS);
    ASSERT_EQ(WdfCollectionAdd(collection, b), STATUS_SUCCESS);
    EXPECT_EQ(WdfCollectionGetCount(collection), 2u);
    EXPECT_EQ(WdfCollectionGetItem(collection, 1), b);
    // Indexes start at 0, so with two items index 2 is just past the end and yields null without a
    // report.
    EXPECT_EQ(WdfCollectionGetItem(collection, 2), nullptr);
    // Deletion alone does not free the item: its context stays readable until WdfCollectionRemove
    // gives up the collection's reference.
    WdfObjectDelete(a);
    EXPECT_EQ(GetCtx(a)->values[0], 0);  // alive through the collection's reference
    WdfCollectionRemove(collection, a);
    EXPECT_EQ(WdfCollectionGetCount(collection), 1u);
    EXPECT_EQ(WdfCollectionGetFirstItem(collection), b);
    WdfObjectDelete(collection);
    WdfObjectDelete(b);
}

TEST_F(Objects, DeletingTwiceIsReported)
{
    WDFOBJECT o = create(nullptr);
    // Keeps the object in memory past the first delete, so that the second meets a deleted but
    // still existing object. Without it the handle would already be stale.
    WdfObjectReference(o);
    WdfObjectDelete(o);
    auto twice = machine->checker().expect(checks::rule::DoubleDelete);
    WdfObjectDelete(o);
    EXPECT_EQ(twice.seen().size(), 1u);
    WdfObjectDereference(o);
}

TEST_F(Objects, DroppingAReferenceNeverTakenIsReported)
{
    WDFOBJECT o = create(nullptr);
    auto underflow = machine->checker().expect(checks::rule::ReferenceUnderflow);
    // The test took no reference of its own, so there is none to drop. The object must survive the
    // attempt, since it is deleted in the regular way below.
    WdfObjectDereference(o);
    EXPECT_EQ(underflow.seen().size(), 1u);
    WdfObjectDelete(o);
}

TEST_F(Objects, MemoryObjectsGoWithTheirParentAndCheckThePoolTag)
{
    WDFOBJECT parent = create(nullptr);
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    // Ties the memory object to the parent, so deleting the parent is enough to make the memory
    // handle stale.
    a.ParentObject = parent;
    WDFMEMORY memory;
    PVOID buffer;
    ASSERT_EQ(WdfMemoryCreate(&a, NonPagedPoolNx, TOY_POOL_TAG, 128, &memory, &buffer), STATUS_SUCCESS);
    size_t size = 0;
    EXPECT_EQ(WdfMemoryGetBuffer(memory, &size), buffer);
    EXPECT_EQ(size, 128u);
    WdfObjectDelete(parent);
    {
        auto stale = machine->checker().expect(checks::rule::StaleHandle);
        EXPECT_EQ(WdfMemoryGetBuffer(memory, nullptr), nullptr);
        EXPECT_EQ(stale.seen().size(), 1u);
    }
    auto tag = machine->checker().expect(checks::rule::PoolTag);
    // The bytes of the tag from the lowest up are 42 6F 6F 6B, the text 'Book' that the report
    // must show. A foreign tag is reported but the creation still succeeds, so the memory has to
    // be deleted at the end.
    ASSERT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 0x6B6F6F42, 16, &memory, nullptr),
              STATUS_SUCCESS);
    ASSERT_EQ(tag.seen().size(), 1u);
    EXPECT_NE(tag.seen()[0].detail.find("'Book'"), std::string::npos);
    WdfObjectDelete(memory);
}

TEST_F(Objects, SpinLocksRaiseToDispatchAndCatchMisuse)
{
    WDFSPINLOCK lock;
    ASSERT_EQ(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
    WdfSpinLockAcquire(lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    {
        auto again = machine->checker().expect(checks::rule::Spinlock);
        // Taking a lock already held would spin forever on a real system; here it is reported and
        // the call returns. It adds no second hold, as the single release below brings the IRQL
        // back to PASSIVE_LEVEL.
        WdfSpinLockAcquire(lock);
        ASSERT_EQ(again.seen().size(), 1u);
        EXPECT_NE(again.seen()[0].detail.find("deadlock"), std::string::npos);
    }
    WdfSpinLockRelease(lock);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    auto unowned = machine->checker().expect(checks::rule::Spinlock);
    // The lock is free by now, so this release has no matching acquire.
    WdfSpinLockRelease(lock);
    EXPECT_EQ(unowned.seen().size(), 1u);
    WdfObjectDelete(lock);
}

// A callback must return at the IRQL it was called at, and holding no spin lock it took.
TEST_F(Objects, ACallbackReturningAtAnotherIrqlOrHoldingASpinLockIsReported)
{
    WDFSPINLOCK lock;
    ASSERT_EQ(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
    // One callback body, the IRQL it is entered at, and the rule and exact detail text its return
    // should trigger.
    struct Case {
        const char* what;
        KIRQL calledAt;
        std::function<void()> body;
        const char* rule;  // none: nothing to report
        const char* detail;
    };
    // The detail texts give IRQLs as numbers, PASSIVE_LEVEL being 0 and DISPATCH_LEVEL 2. Keeping
    // the spin lock leaves the IRQL raised as well, but only the spin lock report is expected for
    // that case.
    const Case cases[] = {
        {"raised and left", PASSIVE_LEVEL,
         [] {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
         },
         checks::rule::Irql, "returned at IRQL 2, called at 0"},
        {"lowered below the call", DISPATCH_LEVEL, [] { KeLowerIrql(PASSIVE_LEVEL); }, checks::rule::Irql,
         "returned at IRQL 0, called at 2"},
        {"spin lock kept", PASSIVE_LEVEL, [lock] { WdfSpinLockAcquire(lock); }, checks::rule::Spinlock,
         "returned holding 1 spin lock(s)"},
        {"raised and lowered again", PASSIVE_LEVEL,
         [] {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeLowerIrql(old);
         },
         nullptr, nullptr},
    };
    // callDriver needs an object on whose behalf the callback runs; the driver object serves for
    // all the cases.
    const auto driver = machine->kernel().objects().findQuiet(WdfGetDriver());
    ASSERT_TRUE(driver);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = machine->checker().all().size();
        // Optional because an expectation is opened only for cases that should report. For the
        // others the total number of reports must stay as it was.
        std::optional<checks::Checker::Expectation> expected;
        if (c.rule) {
            expected.emplace(machine->checker().expect(c.rule));
        }
        // Runs the body as if it were a driver callback called EvtProbe. The state is compared
        // when the body returns, and the caller's IRQL is put back even if the body left another.
        fw::callDriver(machine->kernel(), c.calledAt, "EvtProbe", *driver, c.body);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);  // the caller's, whatever the callback left
        if (c.rule) {
            ASSERT_EQ(expected->seen().size(), 1u);
            EXPECT_EQ(expected->seen()[0].call, "EvtProbe");
            EXPECT_EQ(expected->seen()[0].detail, c.detail);
        } else {
            EXPECT_EQ(machine->checker().all().size(), before);
        }
    }
    {
        // The lock the callback kept, released now: off the path it was taken on, and at
        // PASSIVE_LEVEL (the callback's return took the IRQL back).
        auto late = machine->checker().expect(checks::rule::Spinlock);
        // One call breaks two rules and so gives two reports, the path first and the IRQL second.
        WdfSpinLockRelease(lock);
        ASSERT_EQ(late.seen().size(), 2u);
        EXPECT_NE(late.seen()[0].detail.find("another path"), std::string::npos) << late.seen()[0].detail;
        EXPECT_NE(late.seen()[1].detail.find("other than DISPATCH_LEVEL"), std::string::npos) << late.seen()[1].detail;
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
    WdfObjectDelete(lock);
}

// A wait lock: a blocking acquire only at PASSIVE_LEVEL, a try (time-out 0) up to DISPATCH_LEVEL,
// never recursive (reported, not hung), released only by its holder.
TEST_F(Objects, WaitLocksRefuseDispatchLevelWaitsAndRecursion)
{
    WDFWAITLOCK lock;
    ASSERT_EQ(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
    // Zero makes the acquire a try that returns at once; a null time-out pointer waits without
    // limit.
    LONGLONG noWait = 0;
    {
        fw::IrqlScope raised(DISPATCH_LEVEL);
        auto irql = machine->checker().expect(checks::rule::Irql);
        EXPECT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(irql.seen().size(), 1u);
        EXPECT_EQ(WdfWaitLockAcquire(lock, &noWait), STATUS_SUCCESS);
        WdfWaitLockRelease(lock);
        // Still the one report from the blocking acquire: neither the try nor the release at
        // DISPATCH_LEVEL added another.
        EXPECT_EQ(irql.seen().size(), 1u);
    }
    ASSERT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_SUCCESS);
    {
        auto again = machine->checker().expect(checks::rule::Hang);
        // This thread has held the lock since the acquire above, so waiting for it could never
        // end. The call returns STATUS_TIMEOUT in place of hanging.
        EXPECT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_TIMEOUT);
        ASSERT_EQ(again.seen().size(), 1u);
        EXPECT_NE(again.seen()[0].detail.find("not recursive"), std::string::npos) << again.seen()[0].detail;
    }
    {
        // A negative time-out is relative and counted in units of 100 ns, so -10000 means 1 ms
        // from now.
        LONGLONG later = -10000;
        auto timeout = machine->checker().expect(checks::rule::BadParameter);
        std::thread other([&] {
            // The fixture's scope was opened on the test thread, so this thread opens one for
            // itself before it calls the framework.
            fw::Kernel::Scope scope(machine->kernel());
            EXPECT_EQ(WdfWaitLockAcquire(lock, &later), STATUS_TIMEOUT);
            WdfWaitLockRelease(lock);  // not the holder
        });
        // Joined before the reports are read, so that both calls of the other thread are in: the
        // acquire with its time-out, then the release by a thread that is not the holder.
        other.join();
        ASSERT_EQ(timeout.seen().size(), 2u);
        EXPECT_NE(timeout.seen()[0].detail.find("time-out"), std::string::npos);
        EXPECT_NE(timeout.seen()[1].detail.find("does not hold it"), std::string::npos);
    }
    // The foreign release must have left the lock with this thread; this release is the valid one,
    // and the try after it shows that the lock is free again.
    WdfWaitLockRelease(lock);
    EXPECT_EQ(WdfWaitLockAcquire(lock, &noWait), STATUS_SUCCESS);
    WdfWaitLockRelease(lock);
    WdfObjectDelete(lock);
}

// A partial MDL lies inside its source, and within the pages its MDL was allocated for: a range
// that starts before the source, runs past its end or spans more pages is refused.
TEST_F(Objects, APartialMdlOutsideItsSourceOrLargerThanItsAllocationIsReported)
{
    constexpr ULONG kBytes = 1024;
    auto* buffer = static_cast<unsigned char*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, kBytes, TOY_POOL_TAG));
    ASSERT_NE(buffer, nullptr);
    PMDL source = IoAllocateMdl(buffer + 256, 512, FALSE, FALSE, nullptr);
    // Allocated over the whole buffer, so that the page count cannot be what refuses a range
    // below; only its position relative to the source can.
    PMDL partial = IoAllocateMdl(buffer, kBytes, FALSE, FALSE, nullptr);
    ASSERT_TRUE(source && partial);
    MmBuildMdlForNonPagedPool(source);
    // Covers offsets 356 to 556 of the buffer, well inside the source.
    IoBuildPartialMdl(source, partial, buffer + 256 + 100, 200);
    EXPECT_EQ(MmGetMdlByteCount(partial), 200u);
    struct Range {
        ULONG from;  // from the buffer's start; the source covers 256 to 768
        ULONG length;
    };
    // 255 starts one byte before the source, 700 + 69 = 769 ends one byte past it, and 0 to 1024
    // overshoots on both sides.
    for (Range r : {Range{255, 100}, Range{700, 69}, Range{0, 1024}}) {
        SCOPED_TRACE(r.from);
        auto outside = machine->checker().expect(checks::rule::MdlMisuse);
        IoBuildPartialMdl(source, partial, buffer + r.from, r.length);
        ASSERT_EQ(outside.seen().size(), 1u);
        EXPECT_NE(outside.seen()[0].detail.find("is not inside the source"), std::string::npos)
            << outside.seen()[0].detail;
    }
    // 700 + 68 = 768 is exactly the source's end, one byte less than the range refused above. It
    // also shows that the same partial MDL can be built again after refusals.
    IoBuildPartialMdl(source, partial, buffer + 700, 68);  // up to the source's last byte
    EXPECT_EQ(MmGetMdlByteCount(partial), 68u);
    IoFreeMdl(partial);
    IoFreeMdl(source);
    ExFreePoolWithTag(buffer, TOY_POOL_TAG);

    // A target allocated for one page takes no range that spans three.
    auto* large = static_cast<unsigned char*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 4 * PAGE_SIZE, TOY_POOL_TAG));
    ASSERT_NE(large, nullptr);
    PMDL whole = IoAllocateMdl(large, 4 * PAGE_SIZE, FALSE, FALSE, nullptr);
    PMDL small = IoAllocateMdl(large, 16, FALSE, FALSE, nullptr);
    ASSERT_TRUE(whole && small);
    MmBuildMdlForNonPagedPool(whole);
    auto tooSmall = machine->checker().expect(checks::rule::MdlMisuse);
    // The range lies inside the source, so only the page count can refuse it. With 4096-byte pages
    // it runs from offset 2048 to 10240 and touches pages 0, 1 and 2, while the target was
    // allocated for 16 bytes.
    IoBuildPartialMdl(whole, small, large + PAGE_SIZE / 2, 2 * PAGE_SIZE);
    ASSERT_EQ(tooSmall.seen().size(), 1u);
    EXPECT_NE(tooSmall.seen()[0].detail.find("fewer pages"), std::string::npos) << tooSmall.seen()[0].detail;
    IoFreeMdl(small);
    IoFreeMdl(whole);
    ExFreePoolWithTag(large, TOY_POOL_TAG);
}

// KeRaiseIrql never goes down and KeLowerIrql never up: each is reported and leaves the IRQL.
TEST_F(Objects, RaisingBelowOrLoweringAboveTheCurrentIrqlIsReportedAndChangesNothing)
{
    fw::IrqlScope raised(DISPATCH_LEVEL);
    {
        fw::IrqlScope inner(PASSIVE_LEVEL);  // a scope raises, never lowers
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    }
    auto wrongWay = machine->checker().expect(checks::rule::Irql);
    // Starts at a value the call has to overwrite: even a refused raise must hand back the current
    // IRQL.
    KIRQL old = HIGH_LEVEL;
    KeRaiseIrql(PASSIVE_LEVEL, &old);
    EXPECT_EQ(old, DISPATCH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // A regular lowering from DISPATCH_LEVEL, which gives no report. It leaves PASSIVE_LEVEL, so
    // the next call, to DISPATCH_LEVEL + 1, would go up and is the one reported.
    KeLowerIrql(PASSIVE_LEVEL);
    KeLowerIrql(DISPATCH_LEVEL + 1);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    ASSERT_EQ(wrongWay.seen().size(), 2u);
    EXPECT_EQ(wrongWay.seen()[0].call, "KeRaiseIrql");
    EXPECT_EQ(wrongWay.seen()[1].call, "KeLowerIrql");
}

TEST_F(Objects, ObjectAttributesOfAnotherSizeAreRefused)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Changed after WDF_OBJECT_ATTRIBUTES_INIT, which fills in the correct size. The refused call
    // must also leave the output handle null.
    attributes.Size = sizeof(attributes) - 8;  // a structure of another version
    auto refused = machine->checker().expect(checks::rule::BadParameter);
    WDFOBJECT o = nullptr;
    EXPECT_EQ(WdfObjectCreate(&attributes, &o), STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(refused.seen().size(), 1u);
}

TEST_F(Objects, PoolAllocationsAreTrackedUntilFreed)
{
    PVOID p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 40, TOY_POOL_TAG);
    ASSERT_NE(p, nullptr);
    // Index 39 is the last of the 40 bytes asked for.
    EXPECT_EQ(static_cast<unsigned char*>(p)[39], 0);  // ExAllocatePool2 zeroes
    {
        auto wrongTag = machine->checker().expect(checks::rule::PoolTag);
        // The wrong tag is reported but the block is released all the same, which is why the
        // ExFreePool below finds an address that is no longer allocated.
        ExFreePoolWithTag(p, 0x12345678);
        EXPECT_EQ(wrongTag.seen().size(), 1u);
    }
    auto notAllocated = machine->checker().expect(checks::rule::BadParameter);
    ExFreePool(p);
    EXPECT_EQ(notAllocated.seen().size(), 1u);
}

}  // namespace

namespace {

using testing_support::ToyMachine;

// Paged memory and the registry need PASSIVE_LEVEL; non-paged memory does not.
TEST_F(ToyMachine, CopyingPagedFrameworkMemoryAtDispatchLevelIsReported)
{
    // This test uses ToyMachine directly, without the scope that Objects::SetUp opens, so it opens
    // its own.
    fw::Kernel::Scope scope(machine->kernel());
    WDFMEMORY paged = nullptr;
    WDFMEMORY nonPaged = nullptr;
    ASSERT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, PagedPool, TOY_POOL_TAG, 8, &paged, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, TOY_POOL_TAG, 8, &nonPaged, nullptr),
              STATUS_SUCCESS);
    unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    {
        fw::IrqlScope raised(DISPATCH_LEVEL);
        EXPECT_EQ(WdfMemoryCopyFromBuffer(nonPaged, 0, bytes, 8), STATUS_SUCCESS);
        EXPECT_EQ(WdfMemoryCopyToBuffer(nonPaged, 0, bytes, 8), STATUS_SUCCESS);
        // Opened only after the copies of non-paged memory, so that a report from those would fail
        // the test.
        auto irql = machine->checker().expect(checks::rule::Irql);
        // The results of these two calls are left unchecked, as only the reports matter. The
        // comparison further down copies from bytes afresh, so it holds whether or not anything
        // was copied here.
        WdfMemoryCopyFromBuffer(paged, 0, bytes, 8);
        WdfMemoryCopyToBuffer(paged, 0, bytes, 8);
        ASSERT_EQ(irql.seen().size(), 2u);
        EXPECT_EQ(irql.seen()[0].call, "WdfMemoryCopyFromBuffer");
        EXPECT_EQ(irql.seen()[1].call, "WdfMemoryCopyToBuffer");
    }
    // At PASSIVE_LEVEL paged memory copies, within its bounds only.
    EXPECT_EQ(WdfMemoryCopyFromBuffer(paged, 2, bytes, 6), STATUS_SUCCESS);
    unsigned char back[6] = {};
    EXPECT_EQ(WdfMemoryCopyToBuffer(paged, 2, back, 6), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<unsigned char>(back, back + 6), std::vector<unsigned char>(bytes, bytes + 6));
    // 3 + 6 = 9 runs one byte past the 8 allocated, whereas offset 2 with 6 bytes ended exactly at
    // the limit.
    EXPECT_EQ(WdfMemoryCopyToBuffer(paged, 3, back, 6), STATUS_BUFFER_TOO_SMALL);
    // Offset 9 is already beyond the end, so even a copy of zero bytes is refused.
    EXPECT_EQ(WdfMemoryCopyFromBuffer(paged, 9, bytes, 0), STATUS_BUFFER_TOO_SMALL);
    WdfObjectDelete(paged);
    WdfObjectDelete(nonPaged);
}

TEST_F(ToyMachine, PagedMemoryAndRegistryCallsAtDispatchLevelAreReported)
{
    fw::Kernel::Scope scope(machine->kernel());
    // The name a report must carry, the calls to run at DISPATCH_LEVEL, and whether they break the
    // rule.
    struct Case {
        const char* call;
        std::function<void()> run;
        bool violation;
    };
    const Case cases[] = {
        {"ExAllocatePool2", [] { ExFreePoolWithTag(ExAllocatePool2(POOL_FLAG_PAGED, 8, TOY_POOL_TAG), TOY_POOL_TAG); },
         true},
        {"ExAllocatePoolWithTag",
         [] { ExFreePoolWithTag(ExAllocatePoolWithTag(PagedPool, 8, TOY_POOL_TAG), TOY_POOL_TAG); }, true},
        {"WdfMemoryCreate",
         [] {
             WDFMEMORY memory = nullptr;
             // Deletes only what was really created, so the body works whether the call is refused
             // or merely reported.
             if (NT_SUCCESS(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, PagedPool, TOY_POOL_TAG, 8, &memory, nullptr))) {
                 WdfObjectDelete(memory);
             }
         },
         true},
        {"WdfDriverOpenParametersRegistryKey",
         [] {
             WDFKEY key = nullptr;
             if (NT_SUCCESS(
                     WdfDriverOpenParametersRegistryKey(WdfGetDriver(), KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key))) {
                 WdfRegistryClose(key);
             }
         },
         true},
        {"ExAllocatePool2 (non-paged)",
         [] { ExFreePoolWithTag(ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, TOY_POOL_TAG), TOY_POOL_TAG); }, false},
    };
    for (const auto& c : cases) {
        // Raised anew for each case; the scope puts the IRQL back at the end of the iteration,
        // also when continue ends it early.
        fw::IrqlScope raised(DISPATCH_LEVEL);
        std::size_t before = machine->checker().count(checks::rule::Irql);
        if (!c.violation) {
            c.run();  // a violation here would fail the test by itself
            EXPECT_EQ(machine->checker().count(checks::rule::Irql), before) << c.call;
            continue;
        }
        auto expected = machine->checker().expect(checks::rule::Irql);
        c.run();
        auto seen = expected.seen();
        // A body also frees or closes what it made, which may add reports of its own, so only the
        // first has to name the call under test.
        ASSERT_FALSE(seen.empty()) << c.call;
        EXPECT_EQ(seen[0].call, c.call);
    }
}

}  // namespace
