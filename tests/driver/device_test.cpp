// Device add and start: the queues, contexts, interface, transfer limit,
// USB configuration and power policy the driver sets up for each instrument.

#include "driver_rig.h"

#include "corvane.h"
#include "isoch/isoch.h"

#include "framework/device.h"
#include "framework/memory.h"
#include "framework/queue.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

namespace corvane_test {
namespace {

instrument::Description withoutRemoteWake()
{
    auto config = instrument::defaultConfiguration(instrument::Speed::High);
    config.attributes = 0x80;
    return instrument::describe(instrument::defaultDevice(instrument::Speed::High), config, instrument::Speed::High);
}

std::shared_ptr<fw::Queue> queueWith(const std::shared_ptr<fw::Device>& device,
                                     bool (*match)(const WDF_IO_QUEUE_CONFIG&))
{
    std::shared_ptr<fw::Queue> found;
    for (const auto& queue : device->queues()) {
        if (match(queue->config())) {
            EXPECT_EQ(found, nullptr) << "two queues match";
            found = queue;
        }
    }
    return found;
}

Bytes ioctlOutput(host::Machine& machine, host::Handle handle, std::uint32_t code, std::size_t length)
{
    auto result = machine.deviceIoControl(handle, code, {}, length);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    result.data.resize(result.information);
    return result.data;
}

TEST(DriverEntry, RegistersDeviceAddAndNothingElse)
{
    DriverRig rig;
    EXPECT_EQ(rig.machine().driverEntryStatus(), STATUS_SUCCESS);
    std::shared_ptr<fw::Driver> driver;
    for (const auto& object : rig.machine().kernel().objects().live()) {
        if (auto d = std::dynamic_pointer_cast<fw::Driver>(object)) {
            EXPECT_EQ(driver, nullptr) << "two driver objects";
            driver = d;
        }
    }
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->config.EvtDriverDeviceAdd, &EvtDeviceAdd);
    EXPECT_EQ(driver->config.EvtDriverUnload, nullptr);
    EXPECT_EQ(driver->config.DriverInitFlags, 0u);
    EXPECT_EQ(driver->config.DriverPoolTag, 0u);
}

TEST(DeviceAdd, CreatesTheDefaultQueueForEveryRequestInParallel)
{
    DriverRig rig;
    auto device = rig.machine().device(rig.id());
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->queues().size(), 4u);

    auto queue = device->defaultQueue();
    ASSERT_NE(queue, nullptr);
    const auto& config = queue->config();
    EXPECT_TRUE(config.DefaultQueue);
    EXPECT_EQ(config.DispatchType, WdfIoQueueDispatchParallel);
    EXPECT_EQ(config.Settings.Parallel.NumberOfPresentedRequests, 0xFFFFFFFFu);
    EXPECT_EQ(config.PowerManaged, WdfUseDefault);
    EXPECT_FALSE(config.AllowZeroLengthRequests);
    EXPECT_EQ(config.EvtIoRead, &EvtDefaultIoRead);
    EXPECT_EQ(config.EvtIoWrite, &EvtDefaultIoWrite);
    EXPECT_EQ(config.EvtIoDeviceControl, &EvtDefaultIoDeviceControl);
    EXPECT_EQ(config.EvtIoStop, &EvtDefaultIoStop);
    EXPECT_EQ(config.EvtIoResume, &EvtDefaultIoResume);
    EXPECT_EQ(config.EvtIoDefault, nullptr);
    EXPECT_EQ(config.EvtIoInternalDeviceControl, nullptr);
    EXPECT_EQ(config.EvtIoCanceledOnQueue, nullptr);
    EXPECT_FALSE(queue->synchronized);
    EXPECT_TRUE(queue->passiveCallbacks);
}

TEST(DeviceAdd, CreatesOneSynchronizedQueueForIsochronousReadsAndOneForWrites)
{
    DriverRig rig;
    auto device = rig.machine().device(rig.id());
    ASSERT_NE(device, nullptr);

    struct Expected {
        const char* role;
        bool (*match)(const WDF_IO_QUEUE_CONFIG&);
    };
    const Expected queues[] = {
        {"isochronous reads",
         [](const WDF_IO_QUEUE_CONFIG& c) { return c.EvtIoRead == &EvtIsochIoRead && c.EvtIoWrite == nullptr; }},
        {"isochronous writes",
         [](const WDF_IO_QUEUE_CONFIG& c) { return c.EvtIoWrite == &EvtIsochIoWrite && c.EvtIoRead == nullptr; }},
    };
    for (const auto& expected : queues) {
        SCOPED_TRACE(expected.role);
        auto queue = queueWith(device, expected.match);
        ASSERT_NE(queue, nullptr);
        const auto& config = queue->config();
        EXPECT_FALSE(config.DefaultQueue);
        EXPECT_EQ(config.DispatchType, WdfIoQueueDispatchParallel);
        EXPECT_EQ(config.Settings.Parallel.NumberOfPresentedRequests, 0xFFFFFFFFu);
        EXPECT_EQ(config.PowerManaged, WdfUseDefault);
        EXPECT_FALSE(config.AllowZeroLengthRequests);
        EXPECT_EQ(config.EvtIoDeviceControl, nullptr);
        EXPECT_EQ(config.EvtIoStop, nullptr);
        EXPECT_EQ(config.EvtIoResume, nullptr);
        EXPECT_EQ(config.EvtIoDefault, nullptr);
        // A request released from the hold queue hands its handle's schedule on when it is cancelled here.
        EXPECT_EQ(config.EvtIoCanceledOnQueue, &EvtIsochRequestCanceledOnQueue);
        EXPECT_TRUE(queue->synchronized);
        // The execution level is inherited from the device, which does not ask for passive level.
        EXPECT_FALSE(queue->passiveCallbacks);
    }
}

// Where isochronous requests wait for frames, in order per handle: a manual queue that a
// power-down leaves alone, which tells the driver of a request cancelled there.
TEST(DeviceAdd, CreatesAManualQueueThatHoldsIsochronousRequests)
{
    DriverRig rig;
    auto device = rig.machine().device(rig.id());
    ASSERT_NE(device, nullptr);
    auto queue =
        queueWith(device, [](const WDF_IO_QUEUE_CONFIG& c) { return c.DispatchType == WdfIoQueueDispatchManual; });
    ASSERT_NE(queue, nullptr);
    const auto& config = queue->config();
    EXPECT_FALSE(config.DefaultQueue);
    EXPECT_EQ(config.PowerManaged, WdfFalse);
    EXPECT_FALSE(config.AllowZeroLengthRequests);
    EXPECT_EQ(config.EvtIoCanceledOnQueue, &EvtIsochHeldRequestCanceled);
    EXPECT_EQ(config.EvtIoRead, nullptr);
    EXPECT_EQ(config.EvtIoWrite, nullptr);
    EXPECT_EQ(config.EvtIoStop, nullptr);
    EXPECT_FALSE(queue->synchronized);
    fw::Kernel::Scope scope(rig.machine().kernel());
    EXPECT_EQ(static_cast<WDFOBJECT>(GetDeviceContext(device->deviceHandle())->IsochHoldQueue), queue->handle());
}

TEST(DeviceAdd, RegistersContextsFileObjectsDirectIoAndSurpriseRemoval)
{
    DriverRig rig;
    auto device = rig.machine().device(rig.id());
    ASSERT_NE(device, nullptr);
    const auto& init = device->init();

    EXPECT_EQ(init.pnp.EvtDevicePrepareHardware, &EvtDevicePrepareHardware);
    // They open and close the hardware to pipe recoveries and device resets; release
    // hardware waits for a recovery under way.
    EXPECT_EQ(init.pnp.EvtDeviceD0Entry, &EvtDeviceD0Entry);
    EXPECT_EQ(init.pnp.EvtDeviceD0Exit, &EvtDeviceD0Exit);
    EXPECT_EQ(init.pnp.EvtDeviceSurpriseRemoval, &EvtDeviceSurpriseRemoval);
    EXPECT_EQ(init.pnp.EvtDeviceReleaseHardware, &EvtDeviceReleaseHardware);

    ASSERT_TRUE(init.hasRequestAttributes);
    ASSERT_NE(init.requestAttributes.ContextTypeInfo, nullptr);
    EXPECT_STREQ(init.requestAttributes.ContextTypeInfo->ContextName, "REQUEST_CONTEXT");
    EXPECT_EQ(init.requestAttributes.ContextTypeInfo->ContextSize, sizeof(REQUEST_CONTEXT));
    EXPECT_EQ(init.requestAttributes.ExecutionLevel, WdfExecutionLevelInheritFromParent);
    EXPECT_EQ(init.requestAttributes.SynchronizationScope, WdfSynchronizationScopeInheritFromParent);

    ASSERT_TRUE(init.hasFileObjectConfig);
    EXPECT_EQ(init.fileConfig.EvtDeviceFileCreate, &EvtDeviceFileCreate);
    // The close drops the reference on the handle's pipe that the open took.
    EXPECT_EQ(init.fileConfig.EvtFileClose, &EvtDeviceFileClose);
    EXPECT_EQ(init.fileConfig.EvtFileCleanup, nullptr);
    EXPECT_EQ(init.fileConfig.AutoForwardCleanupClose, WdfUseDefault);
    EXPECT_EQ(init.fileConfig.FileObjectClass, WdfFileObjectWdfCannotUseFsContexts);
    ASSERT_TRUE(init.hasFileAttributes);
    ASSERT_NE(init.fileAttributes.ContextTypeInfo, nullptr);
    EXPECT_STREQ(init.fileAttributes.ContextTypeInfo->ContextName, "FILE_CONTEXT");
    EXPECT_EQ(init.fileAttributes.ExecutionLevel, WdfExecutionLevelInheritFromParent);
    EXPECT_EQ(init.fileAttributes.SynchronizationScope, WdfSynchronizationScopeInheritFromParent);

    EXPECT_EQ(init.ioType, WdfDeviceIoDirect);

    ASSERT_TRUE(device->pnpCapabilities.has_value());
    const auto& caps = *device->pnpCapabilities;
    EXPECT_EQ(caps.SurpriseRemovalOK, WdfTrue);
    for (auto tri : {caps.LockSupported, caps.EjectSupported, caps.Removable, caps.DockDevice, caps.UniqueID,
                     caps.SilentInstall, caps.HardwareDisabled, caps.NoDisplayInUI}) {
        EXPECT_EQ(tri, WdfUseDefault);
    }
    EXPECT_EQ(caps.Address, 0xFFFFFFFFu);
    EXPECT_EQ(caps.UINumber, 0xFFFFFFFFu);
}

TEST(DeviceAdd, PublishesTheInterfaceClassWithoutReferenceString)
{
    DriverRig rig;
    auto device = rig.machine().device(rig.id());
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->interfaces.size(), 1u);
    EXPECT_TRUE(IsEqualGUID(device->interfaces[0].guid, GUID_DEVINTERFACE_CORVANE));
    EXPECT_TRUE(device->interfaces[0].reference.empty());
    EXPECT_EQ(rig.machine().interfacePaths(GUID_DEVINTERFACE_CORVANE).size(), 1u);
}

TEST(DeviceContexts, KeepTheirFieldsInDeclarationOrder)
{
    // The isochronous engine and user-mode tools rely on these layouts.
    EXPECT_LT(offsetof(REQUEST_CONTEXT, BulkUrb), offsetof(REQUEST_CONTEXT, StageMdl));
    EXPECT_LT(offsetof(REQUEST_CONTEXT, StageMdl), offsetof(REQUEST_CONTEXT, BytesToStage));
    EXPECT_LT(offsetof(REQUEST_CONTEXT, BytesToStage), offsetof(REQUEST_CONTEXT, BytesMoved));
    EXPECT_LT(offsetof(REQUEST_CONTEXT, BytesMoved), offsetof(REQUEST_CONTEXT, NextStageAddress));
    EXPECT_LT(offsetof(REQUEST_CONTEXT, NextStageAddress), offsetof(REQUEST_CONTEXT, RecordMdl));
    EXPECT_LT(offsetof(REQUEST_CONTEXT, RecordMdl), offsetof(REQUEST_CONTEXT, SubRequests));
    EXPECT_LT(offsetof(REQUEST_CONTEXT, SubRequests), offsetof(REQUEST_CONTEXT, SubRequestsLock));
    EXPECT_LT(offsetof(REQUEST_CONTEXT, SubRequestsLock), offsetof(REQUEST_CONTEXT, IsRead));
    EXPECT_LT(offsetof(REQUEST_CONTEXT, IsRead), offsetof(REQUEST_CONTEXT, AtHighSpeed));
    EXPECT_EQ(offsetof(DEVICE_CONTEXT, DeviceDescriptor), 0u);
    EXPECT_EQ(sizeof(USB_DEVICE_DESCRIPTOR), 18u);
    EXPECT_EQ(sizeof(VENDOR_REQUEST_HEADER), 10u);
    EXPECT_EQ(sizeof(PACKET_RECORD), 16u);
    EXPECT_EQ(offsetof(PACKET_RECORD, FrameNumber), 8u);
    EXPECT_EQ(offsetof(PACKET_RECORD, PacketLength), 12u);
    EXPECT_EQ(offsetof(VENDOR_REQUEST_HEADER, Length), 8u);
}

// What user-mode software compiles against: the values are the published ones.
TEST(PublicHeader, HoldsThePublishedCodesClassAndVersion)
{
    const std::pair<std::uint32_t, std::uint32_t> codes[] = {
        {IOCTL_CORVANE_GET_CONFIG_DESCRIPTOR, 0x220000},
        {IOCTL_CORVANE_RESET_DEVICE, 0x220004},
        {IOCTL_CORVANE_RESET_PIPE, 0x220008},
        {IOCTL_CORVANE_VENDOR_REQUEST_IN, 0x22000C},
        {IOCTL_CORVANE_VENDOR_REQUEST_OUT, 0x220010},
        {IOCTL_CORVANE_GET_HIGH_SPEED, 0x220014},
        {IOCTL_CORVANE_ENABLE_PACKET_RECORDS, 0x220018},
        {IOCTL_CORVANE_GET_DRIVER_VERSION, 0x22001C},
    };
    for (const auto& [code, published] : codes) {
        EXPECT_EQ(code, published);
    }
    const GUID published = {0x00873FDF, 0x61A8, 0x11D1, {0xAA, 0x5E, 0x00, 0xC0, 0x4F, 0xB1, 0x72, 0x8B}};
    EXPECT_TRUE(IsEqualGUID(GUID_DEVINTERFACE_CORVANE, published));
    EXPECT_STREQ(CORVANE_DRIVER_VERSION, "1.0.10");
}

TEST(DeviceStart, CachesTheConfigurationAndSelectsIt)
{
    auto description = instrument::defaultInstrument();
    DriverRig rig(description);
    auto handle = rig.open("");

    // The block is answered from the copy made at start, exactly as the device sent it.
    auto config =
        ioctlOutput(rig.machine(), handle, IOCTL_CORVANE_GET_CONFIG_DESCRIPTOR, description.configDescriptor.size());
    EXPECT_EQ(config, description.configDescriptor);

    // Every endpoint of the interface became a pipe.
    for (const char* pipe : {"\\1", "\\129", "\\131", "\\130", "\\3"}) {
        SCOPED_TRACE(pipe);
        EXPECT_TRUE(rig.machine().open(rig.path() + pipe).ok());
    }

    bool configured = false;
    for (const auto& setup : rig.device().setups()) {
        configured |= setup.setup.requestType == 0x00 && setup.setup.request == 0x09 && setup.setup.value == 1;
    }
    EXPECT_TRUE(configured) << "no SET_CONFIGURATION(1) reached the device";
}

TEST(DeviceStart, TakesTheBusSpeedFromTheDevice)
{
    struct Case {
        const char* name;
        instrument::Description description;
        std::uint32_t highSpeed;
    };
    const Case cases[] = {
        {"high speed", instrument::defaultInstrument(), 1},
        {"full speed", instrument::fullSpeedInstrument(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DriverRig rig(c.description);
        auto answer = ioctlOutput(rig.machine(), rig.open(""), IOCTL_CORVANE_GET_HIGH_SPEED, 4);
        ASSERT_EQ(answer.size(), 4u);
        EXPECT_EQ(readLe32(answer, 0), c.highSpeed);
    }
}

TEST(DeviceStart, GivesAWakeCapableDeviceSelectiveSuspendAndWake)
{
    DriverRig rig;
    auto device = rig.machine().device(rig.id());
    ASSERT_NE(device, nullptr);

    ASSERT_TRUE(device->idleSettings.has_value());
    const auto& idle = *device->idleSettings;
    EXPECT_EQ(idle.IdleCaps, IdleUsbSelectiveSuspend);
    EXPECT_EQ(idle.DxState, PowerDeviceMaximum);
    EXPECT_EQ(idle.IdleTimeout, 10000u);
    EXPECT_EQ(idle.UserControlOfIdleSettings, IdleAllowUserControl);
    EXPECT_EQ(idle.Enabled, WdfUseDefault);
    EXPECT_EQ(idle.PowerUpIdleDeviceOnSystemWake, WdfUseDefault);

    ASSERT_TRUE(device->wakeSettings.has_value());
    const auto& wake = *device->wakeSettings;
    EXPECT_EQ(wake.DxState, PowerDeviceMaximum);
    EXPECT_EQ(wake.UserControlOfWakeSettings, WakeAllowUserControl);
    EXPECT_EQ(wake.Enabled, WdfUseDefault);
    EXPECT_FALSE(wake.ArmForWakeIfChildrenAreArmedForWake);
    EXPECT_FALSE(wake.IndicateChildWakeOnParentWake);
}

TEST(DeviceStart, GivesADeviceThatCannotWakeNoPowerPolicy)
{
    DriverRig rig(withoutRemoteWake());
    auto device = rig.machine().device(rig.id());
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(device->idleSettings.has_value());
    EXPECT_FALSE(device->wakeSettings.has_value());
}

// What prepare hardware leaves in DEVICE_CONTEXT for the rest of the driver.
TEST(DeviceStart, FillsTheDeviceContextFromTheDevice)
{
    struct Case {
        const char* name;
        instrument::Description description;
        ULONG remoteWake;
        BOOLEAN highSpeed;
    };
    const Case cases[] = {
        {"high speed, wake", instrument::defaultInstrument(), WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE, TRUE},
        {"full speed, wake", instrument::fullSpeedInstrument(), WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE, FALSE},
        {"high speed, no wake", withoutRemoteWake(), 0, TRUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DriverRig rig(c.description);
        auto device = rig.machine().device(rig.id());
        ASSERT_NE(device, nullptr);
        fw::Kernel::Scope scope(rig.machine().kernel());
        const DEVICE_CONTEXT* context = GetDeviceContext(device->deviceHandle());
        ASSERT_NE(context, nullptr);

        ASSERT_EQ(c.description.deviceDescriptor.size(), sizeof(USB_DEVICE_DESCRIPTOR));
        EXPECT_EQ(std::memcmp(&context->DeviceDescriptor, c.description.deviceDescriptor.data(),
                              sizeof(USB_DEVICE_DESCRIPTOR)),
                  0)
            << "the device descriptor was not cached";
        ASSERT_NE(context->ConfigDescriptor, nullptr);
        ASSERT_EQ(context->ConfigDescriptorLength, c.description.configDescriptor.size());
        const auto* block = reinterpret_cast<const std::uint8_t*>(context->ConfigDescriptor);
        EXPECT_EQ(Bytes(block, block + context->ConfigDescriptorLength), c.description.configDescriptor);
        std::shared_ptr<fw::Object> blockParent;
        for (const auto& object : rig.machine().kernel().objects().live()) {
            auto memory = std::dynamic_pointer_cast<fw::Memory>(object);
            if (memory && memory->buffer() == context->ConfigDescriptor) {
                blockParent = memory->parent();
            }
        }
        ASSERT_NE(blockParent, nullptr) << "the block is not a memory object";
        EXPECT_EQ(blockParent->handle(), static_cast<WDFOBJECT>(context->UsbDevice))
            << "the block goes with the USB target";
        EXPECT_NE(context->UsbDevice, nullptr);
        EXPECT_NE(context->ActiveInterface, nullptr);
        EXPECT_EQ(context->PipeCount, 5u);
        EXPECT_EQ(context->RemoteWakeCapable, c.remoteWake);
        EXPECT_EQ(context->HighSpeed, c.highSpeed);
        EXPECT_EQ(context->MaximumTransferSize, 65536u);

        auto readQueue = queueWith(device, [](const WDF_IO_QUEUE_CONFIG& q) { return q.EvtIoRead == &EvtIsochIoRead; });
        auto writeQueue =
            queueWith(device, [](const WDF_IO_QUEUE_CONFIG& q) { return q.EvtIoWrite == &EvtIsochIoWrite; });
        ASSERT_NE(readQueue, nullptr);
        ASSERT_NE(writeQueue, nullptr);
        EXPECT_EQ(static_cast<WDFOBJECT>(context->IsochReadQueue), readQueue->handle());
        EXPECT_EQ(static_cast<WDFOBJECT>(context->IsochWriteQueue), writeQueue->handle());
    }
}

// The limit shows in what a bulk write of a given length does.
TEST(TransferLimit, ComesFromMaximumTransferSize)
{
    struct Case {
        std::uint32_t value;
        std::size_t accepted;  // a write of this length goes through
        std::size_t refused;   // and one of this length is refused
    };
    const Case cases[] = {
        {0, 65536, 65537},
        {4096, 4096, 4097},
        {0xFFFFFFFFu, 65537, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto options = driverOptions();
        options.maximumTransferSize = c.value;
        DriverRig rig(instrument::defaultInstrument(), options);
        auto handle = rig.open("\\1");

        auto accepted = rig.machine().write(handle, pattern(c.accepted, 1));
        EXPECT_EQ(accepted.status, STATUS_SUCCESS);
        EXPECT_EQ(accepted.information, c.accepted);

        if (c.refused != 0) {
            rig.device().clearRecords();
            auto refused = rig.machine().write(handle, pattern(c.refused, 2));
            EXPECT_EQ(refused.status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(refused.information, 0u);
            EXPECT_TRUE(rig.device().transfers(0x01).empty()) << "refused before anything is sent";
        }
    }
}

TEST(TransferLimit, WithoutTheRegistryValueTheDeviceDoesNotStart)
{
    auto options = driverOptions();
    options.maximumTransferSize.reset();
    host::Machine machine(options);
    auto plugged = machine.plug(instrument::defaultInstrument());
    EXPECT_FALSE(plugged.started());
    EXPECT_EQ(plugged.status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(machine.interfacePaths(GUID_DEVINTERFACE_CORVANE).empty());
    expectNoViolations(machine);
}

TEST(DeviceStart, FailsWhenTheConfigurationSizeQueryAnswersZero)
{
    auto description = instrument::defaultInstrument();
    description.configSizeAnswer = 0;
    host::Machine machine(driverOptions());
    auto plugged = machine.plug(description);
    EXPECT_FALSE(plugged.started());
    EXPECT_EQ(plugged.status, STATUS_BUFFER_TOO_SMALL);
    expectNoViolations(machine);
}

TEST(DeviceStart, ARestartReusesTheUsbTargetAndSelectsAgain)
{
    DriverRig rig;
    auto& machine = rig.machine();
    auto countObjects = [&](const char* typeName) {
        std::size_t n = 0;
        for (const auto& object : machine.kernel().objects().live()) {
            n += std::strcmp(object->typeName(), typeName) == 0;
        }
        return n;
    };
    auto countSelections = [&] {
        std::size_t n = 0;
        for (const auto& setup : rig.device().setups()) {
            n += setup.setup.requestType == 0x00 && setup.setup.request == 0x09;
        }
        return n;
    };
    // The configuration blocks held under the USB target.
    auto blocks = [&] {
        std::vector<void*> held;
        for (const auto& object : machine.kernel().objects().live()) {
            auto memory = std::dynamic_pointer_cast<fw::Memory>(object);
            auto parent = memory ? memory->parent() : nullptr;
            if (parent && std::strcmp(parent->typeName(), "WDFUSBDEVICE") == 0) {
                held.push_back(memory->buffer());
            }
        }
        return held;
    };
    auto storedBlock = [&]() -> void* {
        fw::Kernel::Scope scope(machine.kernel());
        return GetDeviceContext(machine.device(rig.id())->deviceHandle())->ConfigDescriptor;
    };
    ASSERT_EQ(countObjects("WDFUSBDEVICE"), 1u);
    auto selectionsBefore = countSelections();
    void* firstBlock = storedBlock();
    ASSERT_EQ(blocks(), std::vector<void*>{firstBlock});

    ASSERT_EQ(machine.restart(rig.id()), STATUS_SUCCESS);

    EXPECT_EQ(countObjects("WDFUSBDEVICE"), 1u);
    EXPECT_EQ(countSelections(), selectionsBefore + 1);
    // The block is read again into a new memory object; the earlier one stays with the target,
    // so a control request still reading it during the restart never sees freed memory.
    void* secondBlock = storedBlock();
    EXPECT_NE(secondBlock, firstBlock);
    auto held = blocks();
    EXPECT_EQ(held.size(), 2u);
    EXPECT_NE(std::find(held.begin(), held.end(), firstBlock), held.end());
    EXPECT_NE(std::find(held.begin(), held.end(), secondBlock), held.end());

    // The pipes found after the restart belong to the new selection and carry data.
    auto out = rig.open("\\1");
    auto in = rig.open("\\129");
    expectLoopbackCarries(machine, out, in, 700, 3);
}

// A restart selects the configuration again and the framework replaces the pipes: what was
// bound to, or queued for, a pipe of the earlier selection must not touch it.
TEST(DeviceStart, HandlesAndRecoveriesFromBeforeARestartLeaveTheOldPipesAlone)
{
    DriverRig rig;
    auto& machine = rig.machine();
    auto oldIn = rig.open("\\129");
    auto oldOut = rig.open("\\1");
    auto pending = machine.startRead(oldIn, 600);  // in flight during the restart
    machine.runFor(2000);
    ASSERT_FALSE(machine.done(pending));
    const auto recoveries = machine.kernel().counters().workItemsRun.load();
    const auto pipeResets = rig.device().pipeResets(0x81);
    const auto portResets = rig.device().portResets();

    ASSERT_EQ(machine.restart(rig.id()), STATUS_SUCCESS);
    auto ended = machine.wait(pending);
    EXPECT_FALSE(ended.pending);
    machine.settle();  // its recovery has run
    // The stopped stage's recovery finds its pipe replaced and does nothing: no pipe reset,
    // and so no device reset.
    EXPECT_EQ(machine.kernel().counters().workItemsRun.load(), recoveries + 1);
    EXPECT_EQ(rig.device().pipeResets(0x81), pipeResets);
    EXPECT_EQ(rig.device().portResets(), portResets);

    for (auto handle : {oldIn, oldOut}) {
        EXPECT_EQ(machine.write(handle, pattern(10, 1)).status, STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(machine.read(handle, 10).status, STATUS_INVALID_DEVICE_STATE);
        auto reset = machine.deviceIoControl(handle, IOCTL_CORVANE_RESET_PIPE, {}, 0);
        EXPECT_EQ(reset.status, STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(reset.information, 0u);
    }

    auto in = rig.open("\\129");
    auto out = rig.open("\\1");
    expectLoopbackCarries(machine, out, in, 600, 2);
}

// Stages still in flight when a restart selects the configuration again fail as the old pipes
// go, and their recoveries may run while the selection is replacing the pipes. A recovery must
// then touch no pipe at all, even when a pipe reset would fail and lead to a device reset that
// stops and starts every pipe.
// A handle holds its pipe from open to close: a restart deletes the pipes it replaces, and the
// one a handle is bound to stays referenced (its handle value names no other object) until the
// handle's close, which releases it. Pipes no handle holds go at once.
TEST(DeviceStart, AHandleHoldsItsPipeAcrossARestartUntilItIsClosed)
{
    DriverRig rig;
    auto& machine = rig.machine();
    auto pipes = [&] {
        std::vector<std::weak_ptr<fw::Object>> found;
        for (auto& o : machine.kernel().objects().live()) {
            if (std::string(o->typeName()) == "WDFUSBPIPE") {
                found.push_back(o);
            }
        }
        return found;
    };
    auto heldOldPipes = [](const std::vector<std::weak_ptr<fw::Object>>& old) {
        int held = 0;
        for (const auto& weak : old) {
            if (auto o = weak.lock()) {
                EXPECT_TRUE(o->deleted()) << o->describe();
                held += o->references() > 0 ? 1 : 0;
            }
        }
        return held;
    };
    auto in = rig.open("\\129");
    auto device = rig.open("");
    const auto before = pipes();
    ASSERT_EQ(before.size(), 5u);

    ASSERT_EQ(machine.restart(rig.id()), STATUS_SUCCESS);
    EXPECT_EQ(heldOldPipes(before), 1);
    EXPECT_EQ(machine.read(in, 16).status, STATUS_INVALID_DEVICE_STATE);

    machine.close(in);
    machine.close(device);
    EXPECT_EQ(heldOldPipes(before), 0);
    for (const auto& weak : before) {
        EXPECT_TRUE(weak.expired());
    }
}

// Threaded: an open whose pipe reset is still waiting on the device when a restart begins on
// another program thread. The restart's selection waits until the open has bound its handle;
// the handle then names a replaced pipe and is refused, and a new open works.
TEST(DeviceStart, ARestartWaitsForAFileCreateUnderWay)
{
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
            DriverRig rig(instrument::defaultInstrument(), threadedDriverOptions(seed));
            auto& machine = rig.machine();
            rig.device().delayCompletions(3000);
            host::OpenResult opened;
            std::thread opener([&] { opened = machine.open(rig.path() + "\\129"); });
            std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
            EXPECT_EQ(machine.restart(rig.id()), STATUS_SUCCESS);
            opener.join();
            rig.device().delayCompletions(0);
            if (opened.ok()) {
                // Bound before the restart (its pipe was replaced) or after it.
                const auto reset = machine.deviceIoControl(opened.handle, IOCTL_CORVANE_RESET_PIPE, {}, 0);
                EXPECT_TRUE(reset.status == STATUS_INVALID_DEVICE_STATE || reset.status == STATUS_SUCCESS)
                    << std::hex << reset.status;
                machine.close(opened.handle);
            } else {
                EXPECT_EQ(opened.status, STATUS_OBJECT_NAME_NOT_FOUND) << std::hex << opened.status;
            }
            auto out = rig.open("\\1");
            auto in = rig.open("\\129");
            expectLoopbackCarries(machine, out, in, 600, unsigned(round));
        }
    }
}

// Threaded: a device reset (stop the pipes, reset the port, start them) still waiting on the
// device when a restart begins on another program thread. The stop callback leaves the control
// request alone, so the restart's stop waits for it to complete and the selection never meets
// the reset; an interrupt read at the pipe meanwhile is acknowledged, and ends. The reset
// arrives before, during or after the stop, depending on the round.
TEST(DeviceStart, ARestartWaitsForADeviceResetUnderWay)
{
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
            DriverRig rig(instrument::defaultInstrument(), threadedDriverOptions(seed));
            auto& machine = rig.machine();
            auto control = rig.open("");
            auto events = rig.open("\\131");
            const auto eventRead = machine.startRead(events, 64);
            const auto portResets = rig.device().portResets();
            rig.device().delayCompletions(3000);
            host::OperationId resetOp = 0;
            std::thread resetter(
                [&] { resetOp = machine.startDeviceIoControl(control, IOCTL_CORVANE_RESET_DEVICE, {}, 0); });
            std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
            EXPECT_EQ(machine.restart(rig.id()), STATUS_SUCCESS);
            resetter.join();
            const auto reset = machine.wait(resetOp);
            rig.device().delayCompletions(0);
            EXPECT_EQ(reset.status, STATUS_SUCCESS) << std::hex << reset.status;
            EXPECT_EQ(rig.device().portResets(), portResets + 1);
            // Cancelled by the reset or the restart, or answered by the instrument before either.
            EXPECT_FALSE(machine.wait(eventRead).pending);
            machine.close(events);
            machine.close(control);
            auto out = rig.open("\\1");
            auto in = rig.open("\\129");
            expectLoopbackCarries(machine, out, in, 600, unsigned(round));
        }
    }
}

// Threaded: the configuration-descriptor control code and the bound-pipe check of routing read
// the configuration without its lock, on one program thread each, while restarts replace it from
// another. The restart's power-down waits for the requests they serve, so a selection never runs
// beside them (ThreadSanitizer reports it if one does): every answer is the device's whole block,
// and a handle from before a restart, once refused, stays refused.
TEST(DeviceStart, ARestartNeverRunsBesideTheConfigurationReadsOfTheDefaultQueue)
{
    constexpr int kRequests = 200;
    // Each restart waits for a write the writer made since the one before, so that restarts meet
    // writes on a handle however the threads are scheduled (one core, a sanitizer build); the writer
    // goes on until one has been refused.
    constexpr int kMostWrites = 50 * kRequests;
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const auto description = instrument::defaultInstrument();
        DriverRig rig(description, threadedDriverOptions(seed));
        auto& machine = rig.machine();
        auto control = rig.open("");
        std::atomic<int> running{2};
        std::atomic<int> writes{0};
        int refusals = 0;

        std::thread asker([&] {
            for (int n = 0; n < kRequests; ++n) {
                auto config = machine.deviceIoControl(control, IOCTL_CORVANE_GET_CONFIG_DESCRIPTOR, {},
                                                      description.configDescriptor.size());
                EXPECT_EQ(config.status, STATUS_SUCCESS) << std::hex << config.status;
                config.data.resize(config.information);
                EXPECT_EQ(config.data, description.configDescriptor) << n;
            }
            running--;
        });
        std::thread writer([&] {
            std::optional<host::Handle> out;
            for (int n = 0; n < kRequests || (refusals == 0 && n < kMostWrites); ++n) {
                if (!out) {
                    // An open while a restart is under way may find no interface.
                    const auto opened = machine.open(rig.path() + "\\1");
                    if (opened.ok()) {
                        out = opened.handle;
                    }
                    continue;
                }
                // A write at the pipe as a restart stops it may fail; one refused is refused again.
                const auto written = machine.write(*out, Bytes(64, 0x5A));
                EXPECT_FALSE(written.pending) << n;
                writes++;
                if (written.status == STATUS_INVALID_DEVICE_STATE) {
                    refusals++;
                    EXPECT_EQ(machine.write(*out, Bytes(64, 0x5A)).status, STATUS_INVALID_DEVICE_STATE) << n;
                    machine.close(*out);
                    out.reset();
                }
            }
            if (out) {
                machine.close(*out);
            }
            running--;
        });
        for (int seen = 0; running > 0;) {
            if (writes.load() == seen) {
                std::this_thread::yield();
                continue;
            }
            seen = writes.load();
            EXPECT_EQ(machine.restart(rig.id()), STATUS_SUCCESS);
        }
        asker.join();
        writer.join();
        EXPECT_GT(refusals, 0) << "no write met a restart";
        machine.close(control);
    }
}

TEST(DeviceStart, RecoveriesRunningWhileARestartReplacesThePipesTouchNoPipe)
{
    DriverRig rig;
    auto& machine = rig.machine();
    auto in = rig.open("\\129");
    auto events = rig.open("\\131");
    const auto pending = {machine.startRead(in, 3000), machine.startRead(events, 4096)};
    machine.runFor(2000);
    for (auto op : pending) {
        ASSERT_FALSE(machine.done(op));
    }
    rig.device().failPipeResets(instrument::kStatusUnsuccessful, 10);
    const auto pipeResets = rig.device().pipeResets(0x81) + rig.device().pipeResets(0x83);
    const auto portResets = rig.device().portResets();

    ASSERT_EQ(machine.restart(rig.id()), STATUS_SUCCESS);
    for (auto op : pending) {
        auto ended = machine.wait(op);
        EXPECT_FALSE(ended.pending);
        EXPECT_FALSE(NT_SUCCESS(ended.status));
    }
    machine.settle();
    EXPECT_EQ(rig.device().pipeResets(0x81) + rig.device().pipeResets(0x83), pipeResets);
    EXPECT_EQ(rig.device().portResets(), portResets);

    rig.device().clearFaults();
    auto out = rig.open("\\1");
    auto newIn = rig.open("\\129");
    expectLoopbackCarries(machine, out, newIn, 600, 5);
}

TEST(DeviceAdd, TwoInstrumentsAreIndependentDevices)
{
    host::Machine machine(driverOptions());
    auto high = plugInstrument(machine, instrument::defaultInstrument());
    auto full = plugInstrument(machine, instrument::fullSpeedInstrument());
    ASSERT_TRUE(NT_SUCCESS(high.status) && high.id != 0);
    ASSERT_TRUE(NT_SUCCESS(full.status) && full.id != 0);
    ASSERT_NE(high.path, full.path);

    auto highControl = machine.open(high.path).handle;
    auto fullControl = machine.open(full.path).handle;
    EXPECT_EQ(readLe32(ioctlOutput(machine, highControl, IOCTL_CORVANE_GET_HIGH_SPEED, 4), 0), 1u);
    EXPECT_EQ(readLe32(ioctlOutput(machine, fullControl, IOCTL_CORVANE_GET_HIGH_SPEED, 4), 0), 0u);

    // Data written to one instrument's loopback is not seen by the other's.
    auto data = pattern(300, 4);
    ASSERT_EQ(machine.write(machine.open(high.path + "\\1").handle, data).information, data.size());
    EXPECT_TRUE(liveInstrument(machine, full.id).loopbackContents().empty());
    EXPECT_EQ(liveInstrument(machine, high.id).loopbackContents(), data);

    // Removing one leaves the other working.
    machine.unplug(high.id);
    auto fullOut = machine.open(full.path + "\\1").handle;
    EXPECT_EQ(machine.write(fullOut, data).status, STATUS_SUCCESS);
    expectNoViolations(machine);
}

TEST(DeviceRemoval, UnpluggingWithHandlesAndPendingIoLeavesNothing)
{
    host::Machine machine(driverOptions());
    auto plugged = plugInstrument(machine, instrument::defaultInstrument());
    ASSERT_TRUE(NT_SUCCESS(plugged.status));
    auto in = machine.open(plugged.path + "\\129").handle;
    auto control = machine.open(plugged.path).handle;
    auto pendingRead = machine.startRead(in, 1000);  // the loopback is empty: the read waits
    machine.runFor(5000);
    ASSERT_FALSE(machine.done(pendingRead));

    machine.unplug(plugged.id);

    auto result = machine.wait(pendingRead);
    EXPECT_FALSE(result.pending);
    EXPECT_FALSE(NT_SUCCESS(result.status));
    EXPECT_TRUE(machine.devices().empty());
    EXPECT_TRUE(machine.interfacePaths(GUID_DEVINTERFACE_CORVANE).empty());
    machine.close(in);
    machine.close(control);
    machine.settle();
    // Only the driver object outlives its devices.
    for (const auto& object : machine.kernel().objects().live()) {
        EXPECT_STREQ(object->typeName(), "WDFDRIVER") << object->describe();
    }
    expectNoViolations(machine);
}

TEST(ZeroLengthTransfers, AreCompletedWithoutReachingTheDriver)
{
    DriverRig rig;
    // On a handle bound to no pipe the driver would refuse any read or write.
    auto unbound = rig.open("");
    auto bulkOut = rig.open("\\1");
    auto bulkIn = rig.open("\\129");
    rig.device().clearRecords();

    for (auto handle : {unbound, bulkOut, bulkIn}) {
        auto read = rig.machine().read(handle, 0);
        EXPECT_EQ(read.status, STATUS_SUCCESS);
        EXPECT_EQ(read.information, 0u);
        auto write = rig.machine().write(handle, {});
        EXPECT_EQ(write.status, STATUS_SUCCESS);
        EXPECT_EQ(write.information, 0u);
    }
    EXPECT_TRUE(rig.device().transfers(0x01).empty());
    EXPECT_TRUE(rig.device().transfers(0x81).empty());
}

}  // namespace
}  // namespace corvane_test
