// Completions from several worker threads at once (run under ThreadSanitizer in the tsan
// build): loopback traffic in order, isochronous URBs cancelled while they run.
#include "usb_rig.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "usb/bus.h"

namespace usbtest {
namespace {

fw::KernelOptions threaded(std::uint64_t seed)
{
    fw::KernelOptions o;
    o.mode = fw::Mode::Threaded;
    o.seed = seed;
    o.threads = 4;
    return o;
}

TEST(UsbThreaded, LoopbackStaysInOrderWhileCompletionsComeFromManyThreads)
{
    UsbRig rig(instrument::defaultInstrument(), threaded(3));
    constexpr int kCount = 24;
    std::vector<std::unique_ptr<Transfer>> reads, writes;
    for (int i = 0; i < kCount; ++i) {
        reads.push_back(std::make_unique<Transfer>(rig, rig.pipe(0x81), 64));
        reads.back()->bulk(USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 64);
        ASSERT_TRUE(reads.back()->send());
    }
    for (int i = 0; i < kCount; ++i) {
        writes.push_back(std::make_unique<Transfer>(rig, rig.pipe(0x01), 64));
        const Bytes data = pattern(64, 100 + i);
        std::memcpy(writes.back()->buffer().data(), data.data(), 64);
        writes.back()->bulk(USBD_SHORT_TRANSFER_OK, 64);
        ASSERT_TRUE(writes.back()->send());
    }
    ASSERT_TRUE(rig.runUntil(
        [&] {
            for (auto& r : reads)
                if (!r->done()) return false;
            for (auto& w : writes)
                if (!w->done()) return false;
            return true;
        },
        10'000'000));
    for (int i = 0; i < kCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reads[i]->completion().calls.load(), 1);
        EXPECT_EQ(reads[i]->completion().status, STATUS_SUCCESS);
        EXPECT_EQ(reads[i]->buffer(), pattern(64, 100 + i));
    }
}

TEST(UsbThreaded, IsochronousUrbsCancelledWhileRunningEachCompleteOnce)
{
    UsbRig rig(instrument::defaultInstrument(), threaded(5));
    constexpr int kCount = 16;
    std::vector<std::unique_ptr<Transfer>> urbs;
    const std::uint64_t start = rig.frame() + 3;
    for (int i = 0; i < kCount; ++i) {
        urbs.push_back(std::make_unique<Transfer>(rig, rig.pipe(0x82), 16 * 512, GET_ISO_URB_SIZE(16)));
        urbs.back()->isoch(USBD_TRANSFER_DIRECTION_IN, static_cast<ULONG>(start + 2 * i), 16, 512);
        ASSERT_TRUE(urbs.back()->send());
    }
    for (int i = 0; i < kCount; i += 2) {
        const std::uint64_t at = rig.startOfFrame(start + i) + 500;
        if (rig.now() < at) rig.runFor(at - rig.now());
        WdfRequestCancelSentRequest(urbs[i]->request());
    }
    ASSERT_TRUE(rig.runUntil(
        [&] {
            for (auto& u : urbs)
                if (!u->done()) return false;
            return true;
        },
        10'000'000));
    for (int i = 0; i < kCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(urbs[i]->completion().calls.load(), 1);
        const NTSTATUS s = urbs[i]->completion().status;
        EXPECT_TRUE(s == STATUS_SUCCESS || s == STATUS_CANCELLED) << std::hex << s;
        if (i % 2 == 1) {
            EXPECT_EQ(s, STATUS_SUCCESS);
        }
    }
}

TEST(UsbThreaded, CancelsRacingWithDataLoseAndDuplicateNothing)
{
    UsbRig rig(instrument::defaultInstrument(), threaded(7));
    constexpr int kCount = 32;
    std::vector<std::unique_ptr<Transfer>> reads;
    for (int i = 0; i < kCount; ++i) {
        reads.push_back(std::make_unique<Transfer>(rig, rig.pipe(0x81), 48));
        reads.back()->bulk(USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 48);
        ASSERT_TRUE(reads.back()->send());
    }
    const Bytes data = pattern(kCount * 48, 21);
    Transfer write(rig, rig.pipe(0x01), data.size());
    std::memcpy(write.buffer().data(), data.data(), data.size());
    write.bulk(USBD_SHORT_TRANSFER_OK, static_cast<ULONG>(data.size()));
    ASSERT_TRUE(write.send());
    // Cancel every other read while the write's data is being handed out.
    for (int i = 0; i < kCount; i += 2) WdfRequestCancelSentRequest(reads[i]->request());
    rig.runUntil(
        [&] {
            if (!write.done()) return false;
            for (auto& r : reads)
                if (!r->done()) return false;
            return true;
        },
        10'000'000);
    // Reads that got no data are still waiting on an empty loopback: cancel them now.
    for (auto& r : reads) {
        if (!r->done()) WdfRequestCancelSentRequest(r->request());
    }
    ASSERT_TRUE(rig.runUntil(
        [&] {
            for (auto& r : reads)
                if (!r->done()) return false;
            return write.done();
        },
        10'000'000));
    Bytes got;
    for (auto& r : reads) {
        EXPECT_EQ(r->completion().calls.load(), 1);
        const NTSTATUS s = r->completion().status;
        EXPECT_TRUE(s == STATUS_SUCCESS || s == STATUS_CANCELLED);
        const ULONG n = r->urb()->UrbBulkOrInterruptTransfer.TransferBufferLength;
        if (s == STATUS_SUCCESS) got.insert(got.end(), r->buffer().begin(), r->buffer().begin() + n);
        if (s == STATUS_CANCELLED) {
            EXPECT_EQ(n, 0u);
        }
    }
    const Bytes rest = rig.device().loopbackContents();
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, data);
}

TEST(UsbThreaded, UnplugRacingWithTrafficCompletesEverythingOnce)
{
    UsbRig rig(instrument::defaultInstrument(), threaded(11));
    std::vector<std::unique_ptr<Transfer>> all;
    const std::uint64_t start = rig.frame() + 2;
    for (int i = 0; i < 8; ++i) {
        all.push_back(std::make_unique<Transfer>(rig, rig.pipe(0x82), 8 * 512, GET_ISO_URB_SIZE(8)));
        all.back()->isoch(USBD_TRANSFER_DIRECTION_IN, static_cast<ULONG>(start + i), 8, 512);
        all.push_back(std::make_unique<Transfer>(rig, rig.pipe(0x01), 64));
        all.back()->bulk(USBD_SHORT_TRANSFER_OK, 64);
        all.push_back(std::make_unique<Transfer>(rig, rig.pipe(0x81), 64));
        all.back()->bulk(USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 64);
    }
    for (auto& t : all) ASSERT_TRUE(t->send());
    rig.runFor(4300);
    rig.unplug();
    ASSERT_TRUE(rig.runUntil(
        [&] {
            for (auto& t : all)
                if (!t->done()) return false;
            return true;
        },
        10'000'000));
    for (auto& t : all) {
        EXPECT_EQ(t->completion().calls.load(), 1);
        const NTSTATUS s = t->completion().status;
        EXPECT_TRUE(s == STATUS_SUCCESS || s == STATUS_DEVICE_NOT_CONNECTED) << std::hex << s;
    }
}

// The stack opens and closes pipe handles (a configuration selected on one thread) while
// URBs naming a handle closed before look it up (sent from another): the stack's table of
// open pipes is shared by both (ThreadSanitizer sees any access without its lock), and each
// of those URBs is refused for its stale handle.
TEST(UsbThreaded, PipeHandlesOpenedOnOneThreadWhileUrbsLookTheirsUpOnAnother)
{
    UsbRig rig(instrument::defaultInstrument(), threaded(13));
    auto bus = std::dynamic_pointer_cast<usb::Attachment>(rig.lower());
    ASSERT_NE(bus, nullptr);
    usb::Endpoint spare;
    spare.address = 0x8F;  // on no URB's way: opening it restarts no schedule they use
    spare.type = UsbdPipeTypeBulk;
    spare.maxPacketSize = 512;
    // Closed at once: later handles are larger, so looking it up walks where they are added.
    const USBD_PIPE_HANDLE stale = bus->openPipe(spare);
    bus->closePipe(stale);
    std::atomic<bool> go{false};
    std::atomic<bool> sent{false};
    std::thread selector([&] {
        while (!go.load()) {
        }
        // For as long as the URBs are being sent, however long the machine takes for them.
        for (int i = 0; i < 400 || !sent.load(); ++i) {
            bus->closePipe(bus->openPipe(spare));
        }
    });
    constexpr int kCount = 40;
    std::vector<std::unique_ptr<Transfer>> urbs;
    for (int i = 0; i < kCount; ++i) {
        urbs.push_back(std::make_unique<Transfer>(rig, rig.pipe(0x01), 16));
        urbs.back()->bulk(USBD_SHORT_TRANSFER_OK, 16);
        urbs.back()->urb()->UrbBulkOrInterruptTransfer.PipeHandle = stale;
    }
    go.store(true);
    for (auto& u : urbs) {
        EXPECT_TRUE(u->send());
    }
    sent.store(true);
    selector.join();
    ASSERT_TRUE(rig.runUntil(
        [&] {
            for (auto& u : urbs)
                if (!u->done()) return false;
            return true;
        },
        10'000'000));
    for (auto& u : urbs) {
        EXPECT_EQ(u->completion().calls.load(), 1);
        EXPECT_EQ(u->completion().usbd, USBD_STATUS_INVALID_PIPE_HANDLE);
    }
}

// Two program threads send ASAP isochronous URBs at once, each on its own endpoint, from the
// first on: the stack's record of where each endpoint's schedule goes on is shared by both (its
// first entries go in as the other thread looks its own up: ThreadSanitizer sees an access
// without its lock), and each endpoint's URBs still follow each other frame by frame.
TEST(UsbThreaded, AsapUrbsOfTwoEndpointsSentFromTwoThreadsEachFollowTheirOwn)
{
    constexpr int kRounds = 8;
    constexpr int kCount = 6;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        UsbRig rig(instrument::defaultInstrument(), threaded(17 + round));
        struct Stream {
            std::uint8_t address;
            ULONG flags;
            std::vector<std::unique_ptr<Transfer>> urbs;
        };
        Stream streams[2] = {{0x82, USBD_TRANSFER_DIRECTION_IN, {}}, {0x03, 0, {}}};
        for (Stream& st : streams) {
            for (int i = 0; i < kCount; ++i) {
                st.urbs.push_back(std::make_unique<Transfer>(rig, rig.pipe(st.address), 8 * 64, GET_ISO_URB_SIZE(8)));
                st.urbs.back()->isoch(st.flags | USBD_START_ISO_TRANSFER_ASAP, 0, 8, 64);
            }
        }
        std::atomic<int> ready{0};
        auto sendAll = [&](Stream& st) {
            fw::Kernel::Scope scope(rig.kernel());
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            for (auto& u : st.urbs) EXPECT_TRUE(u->send());
        };
        std::thread other([&] { sendAll(streams[1]); });
        sendAll(streams[0]);
        other.join();
        ASSERT_TRUE(rig.runUntil(
            [&] {
                for (Stream& st : streams)
                    for (auto& u : st.urbs)
                        if (!u->done()) return false;
                return true;
            },
            10'000'000));
        for (Stream& st : streams) {
            SCOPED_TRACE(int(st.address));
            for (int i = 0; i < kCount; ++i) {
                EXPECT_EQ(st.urbs[i]->completion().calls.load(), 1);
                if (i > 0) {
                    EXPECT_EQ(st.urbs[i]->urb()->UrbIsochronousTransfer.StartFrame,
                              st.urbs[i - 1]->urb()->UrbIsochronousTransfer.StartFrame + 1);
                }
            }
        }
    }
}

}  // namespace
}  // namespace usbtest
