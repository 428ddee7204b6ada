// The device-control codes: each code's success and failure rows, with the
// exact status and information, and what the instrument saw.

#include "driver_rig.h"

#include "framework/iotarget.h"

#include <cstring>

namespace corvane_test {
namespace {

// Sends device-control codes to the driver of a simulated instrument and compares the status, the
// information count, the returned bytes and what the instrument recorded. Several tests are
// tables: each row goes through IoctlRig::control() on a handle with or without a pipe, the result
// is checked first and the device's records after it. Rows that count traffic or disturb the
// device get a rig of their own, so that nothing carries over; the codes answered from memory
// share one. Injected faults are set once the rig stands, so they meet the request under test and
// not the start-up.
constexpr std::uint32_t kNextFunctionCode = 0x220020;

// Gives each test the same pair of handles, one without a pipe and one bound to a pipe. The
// records are cleared after both are open, which lets a test expect setups() to be empty or to
// hold exactly its own request.
struct IoctlRig : DriverRig {
    IoctlRig(instrument::Description d = instrument::defaultInstrument()) : DriverRig(std::move(d))
    {
        unbound = open("");
        // The number in the name is the endpoint address in decimal: 129 is 0x81, the address
        // whose resets the pipe tests count.
        bulkIn = open("\\129");
        device().clearRecords();
    }
    // outputLength is the room the caller offers; how much of it was filled comes back separately
    // as the result's information.
    host::Result control(host::Handle h, std::uint32_t code, Bytes input, std::size_t outputLength)
    {
        return machine().deviceIoControl(h, code, std::move(input), outputLength);
    }
    host::Handle unbound = 0;
    host::Handle bulkIn = 0;
};

// The first argument is taken by value, so a header shared by several rows, such as header8, stays
// as it was when one row appends to it.
Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Codes whose answer comes from memory: one row per output length.
TEST(DeviceControl, AnswersFromMemoryWithTheMinimumOutputLengths)
{
    auto description = instrument::defaultInstrument();
    const std::size_t total = description.configDescriptor.size();
    // Six characters and the closing zero make the 7 bytes reported by "version, 32". The code
    // still demands room for 32: an output of 31 could hold the answer and is refused all the
    // same.
    const Bytes version{'1', '.', '0', '.', '1', '0', 0};

    struct Case {
        const char* name;
        std::uint32_t code;
        std::size_t outputLength;
        NTSTATUS status;
        std::uint64_t information;
        Bytes answer;  // the first `information` bytes of the output
    };
    // The rows sit on both sides of each limit, for instance 4 and 3 bytes for the speed. Too
    // short an output gets information 0: neither a partial copy nor the size that was needed.
    const Case cases[] = {
        {"config, exact", IOCTL_CORVANE_GET_CONFIG_DESCRIPTOR, total, STATUS_SUCCESS, total,
         description.configDescriptor},
        {"config, larger", IOCTL_CORVANE_GET_CONFIG_DESCRIPTOR, total + 100, STATUS_SUCCESS, total,
         description.configDescriptor},
        {"config, one short", IOCTL_CORVANE_GET_CONFIG_DESCRIPTOR, total - 1, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"config, none", IOCTL_CORVANE_GET_CONFIG_DESCRIPTOR, 0, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"speed, 4", IOCTL_CORVANE_GET_HIGH_SPEED, 4, STATUS_SUCCESS, 4, {1, 0, 0, 0}},
        {"speed, 3", IOCTL_CORVANE_GET_HIGH_SPEED, 3, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"speed, none", IOCTL_CORVANE_GET_HIGH_SPEED, 0, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"version, 32", IOCTL_CORVANE_GET_DRIVER_VERSION, 32, STATUS_SUCCESS, 7, version},
        {"version, 31", IOCTL_CORVANE_GET_DRIVER_VERSION, 31, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"version, none", IOCTL_CORVANE_GET_DRIVER_VERSION, 0, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"next function", kNextFunctionCode, 32, STATUS_INVALID_DEVICE_REQUEST, 0, {}},
        {"other device type", 0x00070000, 32, STATUS_INVALID_DEVICE_REQUEST, 0, {}},
    };
    IoctlRig rig(description);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // These codes concern the device as a whole, so the bound and the unbound handle must get
        // the same answer.
        for (auto handle : {rig.unbound, rig.bulkIn}) {
            auto result = rig.control(handle, c.code, {}, c.outputLength);
            EXPECT_EQ(result.status, c.status);
            EXPECT_EQ(result.information, c.information);
            if (NT_SUCCESS(c.status)) {
                // An ASSERT, because the next line builds a range of `information` bytes and would
                // run past shorter data. The data may be longer than that; only its front is the
                // answer.
                ASSERT_GE(result.data.size(), c.information);
                EXPECT_EQ(Bytes(result.data.begin(), result.data.begin() + c.information), c.answer);
            }
        }
    }
    // None of these reached the device.
    EXPECT_TRUE(rig.device().setups().empty());
}

// Full speed is a successful answer of four zero bytes, not an error: the counterpart of {1, 0, 0,
// 0} for the default instrument.
TEST(DeviceControl, ReportsFullSpeedAsZero)
{
    IoctlRig rig(instrument::fullSpeedInstrument());
    auto result = rig.control(rig.unbound, IOCTL_CORVANE_GET_HIGH_SPEED, {}, 4);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 4u);
    EXPECT_EQ(readLe32(result.data, 0), 0u);
}

// The two codes refuse an unbound handle with different statuses, and callers can see which. The
// last column also shows that turning on packet records resets no pipe.
TEST(DeviceControl, PipeCodesNeedAHandleBoundToAPipe)
{
    struct Case {
        const char* name;
        std::uint32_t code;
        bool bound;
        NTSTATUS status;
        unsigned pipeResets;
    };
    const Case cases[] = {
        {"reset pipe, unbound", IOCTL_CORVANE_RESET_PIPE, false, STATUS_INVALID_PARAMETER, 0},
        {"reset pipe, bound", IOCTL_CORVANE_RESET_PIPE, true, STATUS_SUCCESS, 1},
        {"packet records, unbound", IOCTL_CORVANE_ENABLE_PACKET_RECORDS, false, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"packet records, bound", IOCTL_CORVANE_ENABLE_PACKET_RECORDS, true, STATUS_SUCCESS, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each row keeps the pipe reset count absolute: a reset made by an earlier
        // row would otherwise show up in a later one.
        IoctlRig rig;
        auto result = rig.control(c.bound ? rig.bulkIn : rig.unbound, c.code, {}, 0);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.information, 0u);
        EXPECT_EQ(rig.device().pipeResets(0x81), c.pipeResets);
    }
}

// The status of the failed pipe reset must reach the caller unchanged, not replaced by a general
// failure.
TEST(DeviceControl, ResetPipeReportsAFailedReset)
{
    IoctlRig rig;
    rig.device().failPipeResets(STATUS_DEVICE_DATA_ERROR, 1);
    auto result = rig.control(rig.bulkIn, IOCTL_CORVANE_RESET_PIPE, {}, 0);
    EXPECT_EQ(result.status, STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(result.information, 0u);
}

// Follows one reset from a waiting read to a second reset. Whether the connection query fails, the
// port reset fails or all goes well, the pipes must have been stopped, must carry data afterwards,
// and the driver must accept another reset.
TEST(DeviceControl, ResetDeviceStopsThePipesResetsThePortAndRestartsThePipes)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing;
        // each receives the row's own instrument.
        void (*fault)(instrument::Instrument&);
        NTSTATUS status;
        // Growth of the instrument's count. It is 0 when the query fails and also when the port
        // reset itself fails, since a failed reset is not counted.
        unsigned portResets;
    };
    const Case cases[] = {
        {"healthy", [](instrument::Instrument&) {}, STATUS_SUCCESS, 1},
        {"connection query fails",
         [](instrument::Instrument& d) { d.failConnectionQuery(STATUS_DEVICE_NOT_CONNECTED, 1); },
         STATUS_DEVICE_NOT_CONNECTED, 0},
        {"port reset fails", [](instrument::Instrument& d) { d.failPortResets(STATUS_IO_DEVICE_ERROR, 1); },
         STATUS_IO_DEVICE_ERROR, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IoctlRig rig;
        auto& machine = rig.machine();
        // A read that waits on the loopback is cancelled when the pipes stop.
        auto pending = machine.startRead(rig.bulkIn, 512);
        machine.runFor(2000);
        // The read must still be waiting here. Had it already ended, its failure further down
        // would say nothing about the pipes being stopped.
        ASSERT_FALSE(machine.done(pending));
        // Port resets are compared with a count taken just before the request, so earlier ones do
        // not matter.
        auto portResetsBefore = rig.device().portResets();
        c.fault(rig.device());

        auto result = rig.control(rig.unbound, IOCTL_CORVANE_RESET_DEVICE, {}, 0);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.information, 0u);
        EXPECT_EQ(rig.device().portResets(), portResetsBefore + c.portResets);

        auto stopped = machine.wait(pending);
        EXPECT_FALSE(stopped.pending);
        EXPECT_FALSE(NT_SUCCESS(stopped.status)) << "the pipes were not stopped";
        machine.settle();

        // The pipes run again whatever became of the reset.
        rig.device().clearFaults();
        // Uses the bulkIn handle opened before the reset, so it also shows that a handle survives
        // the reset. The faults are cleared first, or a leftover one could spoil this check or the
        // second reset.
        expectLoopbackCarries(machine, rig.open("\\1"), rig.bulkIn, 300, 7);

        // A reset that has ended, however it ended, leaves the way open for the next one.
        auto again = rig.control(rig.unbound, IOCTL_CORVANE_RESET_DEVICE, {}, 0);
        EXPECT_EQ(again.status, STATUS_SUCCESS);
        // One more than the first attempt left: two above the starting count in the healthy row,
        // one above it in the failing rows.
        EXPECT_EQ(rig.device().portResets(), portResetsBefore + c.portResets + 1);
    }
}

TEST(DeviceControl, ResetDeviceOnAnUnpluggedInstrumentReportsTheConnectionQuery)
{
    IoctlRig rig;
    rig.device().unplug();  // gone from the bus; the device object is still there
    auto portResets = rig.device().portResets();
    auto result = rig.control(rig.unbound, IOCTL_CORVANE_RESET_DEVICE, {}, 0);
    // The hub answers the query, with no device on the port: no port reset is asked for.
    EXPECT_EQ(result.status, STATUS_DEVICE_DOES_NOT_EXIST) << std::hex << result.status;
    EXPECT_EQ(result.information, 0u);
    EXPECT_EQ(rig.device().portResets(), portResets);

    // The pipes were stopped for the reset and are started again all the same.
    std::size_t pipes = 0;
    for (const auto& object : rig.machine().kernel().objects().live()) {
        // Other live objects can be I/O targets too, so the type name picks out the pipes; the
        // null test comes first because the cast fails for everything else.
        if (auto pipe = std::dynamic_pointer_cast<fw::IoTarget>(object);
            pipe && std::strcmp(object->typeName(), "WDFUSBPIPE") == 0) {
            ++pipes;
            EXPECT_EQ(pipe->state(), WdfIoTargetStarted) << object->describe();
        }
    }
    // Without this count the loop would also pass if it found no pipe at all.
    EXPECT_EQ(pipes, 5u);
}

// The input begins with a 10-byte header: request at byte 2, then value, index and Length as
// little-endian pairs at 4, 6 and 8. For header8 the bytes 0x34, 0x12 give value 0x1234, and index
// 16 is where the instrument starts reading its memory.
TEST(DeviceControl, VendorInReadsDeviceMemoryWithTheHeadersSetupPacket)
{
    struct Case {
        const char* name;
        Bytes input;
        std::size_t outputLength;
        NTSTATUS status;
        std::uint64_t information;
        bool sent;
        // Follows the output buffer and not Length: with Length 8 and an output of 40 the host
        // offers 40 bytes, the setup packet still says 8, and 8 come back. Length 0 leaves the
        // stage out.
        std::size_t dataStage;     // bytes of the data stage the host offered
        std::size_t memoryOffset;  // where the answer comes from
    };
    const Bytes header8 = vendorHeader(0x01, 0x1234, 16, 8);
    const Case cases[] = {
        {"exact", header8, 8, STATUS_SUCCESS, 8, true, 8, 16},
        {"buffer longer than Length", header8, 40, STATUS_SUCCESS, 8, true, 40, 16},
        {"trailing input ignored", concat(header8, {9, 9, 9}), 8, STATUS_SUCCESS, 8, true, 8, 16},
        {"Length 0: no data stage", vendorHeader(0x01, 0, 0, 0), 1, STATUS_SUCCESS, 0, true, 0, 0},
        {"Length 0 still needs output", vendorHeader(0x01, 0, 0, 0), 0, STATUS_BUFFER_TOO_SMALL, 0, false, 0, 0},
        {"no output", header8, 0, STATUS_BUFFER_TOO_SMALL, 0, false, 0, 0},
        {"input of 9", Bytes(header8.begin(), header8.begin() + 9), 8, STATUS_BUFFER_TOO_SMALL, 0, false, 0, 0},
        {"no input", {}, 8, STATUS_BUFFER_TOO_SMALL, 0, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IoctlRig rig;
        auto memory = pattern(4096, 11);
        rig.device().setMemory(0, memory);

        auto result = rig.control(rig.unbound, IOCTL_CORVANE_VENDOR_REQUEST_IN, c.input, c.outputLength);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.information, c.information);

        auto setups = rig.device().setups();
        // A refused request must fail before anything is sent. There is then no setup packet to
        // look at, so the row ends here.
        if (!c.sent) {
            EXPECT_TRUE(setups.empty());
            continue;
        }
        ASSERT_EQ(setups.size(), 1u);
        const auto& s = setups[0];
        // The top bit is the direction: 0xC0 is a vendor request to the device that reads, 0x40 in
        // the OUT test the same that writes.
        EXPECT_EQ(s.setup.requestType, 0xC0);
        EXPECT_EQ(s.setup.request, c.input[2]);
        EXPECT_EQ(s.setup.value, c.input[4] | c.input[5] << 8);
        EXPECT_EQ(s.setup.index, c.input[6] | c.input[7] << 8);
        EXPECT_EQ(s.setup.length, c.input[8] | c.input[9] << 8);
        EXPECT_EQ(s.dataLength, c.dataStage);
        ASSERT_GE(result.data.size(), c.information);
        EXPECT_EQ(Bytes(result.data.begin(), result.data.begin() + c.information),
                  Bytes(memory.begin() + c.memoryOffset, memory.begin() + c.memoryOffset + c.information));
    }
}

// With METHOD_BUFFERED the answer lands on the header; the setup packet was taken first.
TEST(DeviceControl, VendorInTakesTheHeaderBeforeTheAnswerOverwritesIt)
{
    IoctlRig rig;
    // The 16 answer bytes cover the whole 10-byte header. If the setup packet were read after
    // them, value and length would both be 0xA5A5.
    rig.device().setMemory(0, Bytes(64, 0xA5));
    auto result = rig.control(rig.unbound, IOCTL_CORVANE_VENDOR_REQUEST_IN, vendorHeader(0x01, 0x0102, 0, 16), 16);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 16u);
    EXPECT_EQ(Bytes(result.data.begin(), result.data.begin() + 16), Bytes(16, 0xA5));
    auto setups = rig.device().setups();
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_EQ(setups[0].setup.value, 0x0102);
    EXPECT_EQ(setups[0].setup.length, 16);
}

// The data stage is whatever follows the 10-byte header, written at the index, here 100.
// Information counts the bytes sent, but a non-empty output buffer caps it: with room for 2 it
// reports 2, although all 4 reach the device.
TEST(DeviceControl, VendorOutWritesTheBytesAfterTheHeader)
{
    struct Case {
        const char* name;
        Bytes input;
        std::size_t outputLength;
        NTSTATUS status;
        std::uint64_t information;
        bool sent;
        std::size_t dataStage;
    };
    const Bytes payload{0xDE, 0xAD, 0xBE, 0xEF};
    // 14 bytes of input: the 10-byte header with Length 4, then the payload.
    const Bytes fourBytes = concat(vendorHeader(0x02, 7, 100, 4), payload);
    const Case cases[] = {
        {"four bytes", fourBytes, 0, STATUS_SUCCESS, 4, true, 4},
        {"four bytes, larger output", fourBytes, 8, STATUS_SUCCESS, 4, true, 4},
        // The count is copied back into an output buffer: never beyond the caller's.
        {"four bytes, output of 2", fourBytes, 2, STATUS_SUCCESS, 2, true, 4},
        {"header only", vendorHeader(0x02, 0, 100, 0), 0, STATUS_SUCCESS, 0, true, 0},
        {"input of 9", Bytes(9, 0), 0, STATUS_BUFFER_TOO_SMALL, 0, false, 0},
        {"no input", {}, 0, STATUS_BUFFER_TOO_SMALL, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IoctlRig rig;
        auto result = rig.control(rig.bulkIn, IOCTL_CORVANE_VENDOR_REQUEST_OUT, c.input, c.outputLength);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.information, c.information);
        auto setups = rig.device().setups();
        if (!c.sent) {
            EXPECT_TRUE(setups.empty());
            continue;
        }
        ASSERT_EQ(setups.size(), 1u);
        EXPECT_EQ(setups[0].setup.requestType, 0x40);
        EXPECT_EQ(setups[0].setup.request, 0x02);
        EXPECT_EQ(setups[0].setup.value, c.input[4] | c.input[5] << 8);
        EXPECT_EQ(setups[0].setup.index, 100);
        EXPECT_EQ(setups[0].setup.length, c.input[8] | c.input[9] << 8);
        EXPECT_EQ(setups[0].dataLength, c.dataStage);
        auto memory = rig.device().memory();
        // Compares dataStage bytes, not the reported count, so the row with an output of 2 still
        // proves that all four arrived. For "header only" both ranges are empty.
        EXPECT_EQ(Bytes(memory.begin() + 100, memory.begin() + 100 + c.dataStage),
                  Bytes(c.input.begin() + 10, c.input.begin() + 10 + c.dataStage));
    }
}

// The driver does not judge these requests itself: each is sent once and the device stalls it,
// even three data bytes under a Length of 1. The caller gets a failure with information 0.
TEST(DeviceControl, VendorTransfersTheDeviceRefusesReportItsStatus)
{
    struct Case {
        const char* name;
        std::uint32_t code;
        Bytes input;
        std::size_t outputLength;
    };
    const Case cases[] = {
        {"unknown IN request", IOCTL_CORVANE_VENDOR_REQUEST_IN, vendorHeader(0x07, 0, 0, 8), 8},
        {"IN beyond the memory", IOCTL_CORVANE_VENDOR_REQUEST_IN, vendorHeader(0x01, 0, 5000, 8), 8},
        {"unknown OUT request", IOCTL_CORVANE_VENDOR_REQUEST_OUT, concat(vendorHeader(0x09, 0, 0, 2), {1, 2}), 0},
        {"OUT data longer than Length", IOCTL_CORVANE_VENDOR_REQUEST_OUT,
         concat(vendorHeader(0x02, 0, 0, 1), {1, 2, 3}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IoctlRig rig;
        auto result = rig.control(rig.unbound, c.code, c.input, c.outputLength);
        EXPECT_FALSE(NT_SUCCESS(result.status));
        EXPECT_EQ(result.information, 0u);
        auto setups = rig.device().setups();
        ASSERT_EQ(setups.size(), 1u);
        EXPECT_TRUE(setups[0].stalled);
    }
}

// Both directions run on one rig, so the OUT request also shows that the driver still answers
// after the failed IN.
TEST(DeviceControl, VendorTransfersOnAnUnpluggedInstrumentFail)
{
    IoctlRig rig;
    rig.device().unplug();
    auto in = rig.control(rig.unbound, IOCTL_CORVANE_VENDOR_REQUEST_IN, vendorHeader(0x01, 0, 0, 8), 8);
    EXPECT_FALSE(NT_SUCCESS(in.status));
    EXPECT_EQ(in.information, 0u);
    auto out = rig.control(rig.unbound, IOCTL_CORVANE_VENDOR_REQUEST_OUT, concat(vendorHeader(0x02, 0, 0, 1), {1}), 0);
    EXPECT_FALSE(NT_SUCCESS(out.status));
    EXPECT_EQ(out.information, 0u);
}

// A device whose block claims more (wTotalLength) than it delivered: the answer
// is bounded by what the driver holds, never read past it.
TEST(DeviceControl, ConfigDescriptorClaimingMoreThanDeliveredIsCopiedOnlyAsFarAsHeld)
{
    auto description = instrument::defaultInstrument();
    const auto delivered = description.configDescriptor.size();
    // Little-endian, so with the next byte the block claims 0x0FFF, or 4095, bytes. The vector
    // keeps its size; only the claim changes.
    description.configDescriptor[2] = 0xFF;  // wTotalLength claims 0x??FF bytes
    description.configDescriptor[3] = 0x0F;
    description.configSizeAnswer = static_cast<std::uint16_t>(delivered);

    IoctlRig rig(description);
    // An output of 0x1000 has room for all 4095 claimed bytes, so the buffer cannot be what limits
    // the copy; only the held size can.
    auto result = rig.control(rig.unbound, IOCTL_CORVANE_GET_CONFIG_DESCRIPTOR, {}, 0x1000);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, delivered);
    // The expected bytes include the altered length field: the block is returned as delivered,
    // with its claim uncorrected.
    EXPECT_EQ(Bytes(result.data.begin(), result.data.begin() + delivered), description.configDescriptor);

    // The minimum output is the held size too: one byte less than delivered is refused, while
    // exactly that many would do.
    auto shortOutput = rig.control(rig.unbound, IOCTL_CORVANE_GET_CONFIG_DESCRIPTOR, {}, delivered - 1);
    EXPECT_EQ(shortOutput.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortOutput.information, 0u);
}

}  // namespace
}  // namespace corvane_test
