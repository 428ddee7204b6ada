// Fault injection: every distinct call site of a scenario is made to fail
// once, in a fresh machine each time. Whatever fails, the request ends
// completed once with a failure status, and nothing is leaked (the checker's
// leak checks run when the machine goes).

#include "driver_fixture.h"

#include <algorithm>
#include <functional>

namespace corvane_test {
namespace {

// A bench with one handle of each kind, opened before any fault is planned.
struct SweepBench : Bench {
    host::Handle control = open("");
    host::Handle out = open("\\1");
    host::Handle in = open("\\129");
    host::Handle events = open("\\131");
};

// The call sites a scenario reaches after `prepare`, in first-seen order.
std::vector<std::string> sitesOf(const std::function<void(SweepBench&)>& prepare,
                                 const std::function<host::Result(SweepBench&)>& scenario,
                                 bool failsAnyway)
{
    SweepBench bench;
    prepare(bench);
    auto before = bench.machine().faults().sites();
    auto result = scenario(bench);
    EXPECT_EQ(NT_SUCCESS(result.status), !failsAnyway) << "the scenario without faults";
    bench.machine().settle();
    std::vector<std::string> sites;
    for (const auto& site : bench.machine().faults().sites()) {
        if (std::find(before.begin(), before.end(), site) == before.end()) {
            sites.push_back(site);
        }
    }
    return sites;
}

// `failsAnyway`: the scenario's request fails by design (a stalled stage), and the
// sweep is about the failure path behind it.
void sweep(const std::function<void(SweepBench&)>& prepare,
           const std::function<host::Result(SweepBench&)>& scenario, bool failsAnyway = false)
{
    auto sites = sitesOf(prepare, scenario, failsAnyway);
    EXPECT_FALSE(sites.empty()) << "the scenario makes no call that can fail";
    for (const auto& site : sites) {
        SCOPED_TRACE(site);
        SweepBench bench;
        prepare(bench);
        bench.machine().faults().setPlan(checks::FaultPlan::atSite(site));
        auto result = scenario(bench);
        EXPECT_FALSE(result.pending);
        if (failsAnyway || bench.machine().faults().injected() > 0) {
            EXPECT_FALSE(NT_SUCCESS(result.status)) << "an injected failure was reported as success";
        }
        bench.machine().faults().setPlan(checks::FaultPlan::none());
        bench.machine().settle();
    }
}

TEST(FaultSweep, DeviceAddAndPrepareHardwareFailCleanly)
{
    std::vector<std::string> sites;
    {
        host::Machine machine(driverOptions());
        ASSERT_TRUE(machine.plug(instrument::defaultInstrument()).started());
        sites = machine.faults().sites();
        expectNoViolations(machine);
    }
    ASSERT_FALSE(sites.empty());
    for (const auto& site : sites) {
        SCOPED_TRACE(site);
        auto options = driverOptions();
        options.faults = checks::FaultPlan::atSite(site);
        host::Machine machine(options);
        auto plugged = machine.plug(instrument::defaultInstrument());
        ASSERT_EQ(machine.faults().injected(), 1u);
        EXPECT_FALSE(plugged.started());
        EXPECT_FALSE(NT_SUCCESS(plugged.status) && NT_SUCCESS(machine.driverEntryStatus()));
        EXPECT_TRUE(machine.interfacePaths(GUID_DEVINTERFACE_CORVANE).empty());
        if (plugged.id != 0) {
            machine.unplug(plugged.id);
        }
        expectNoViolations(machine);
    }
}

TEST(FaultSweep, BulkTransfersFailCleanly)
{
    struct Case {
        const char* name;
        std::function<void(SweepBench&)> prepare;
        std::function<host::Result(SweepBench&)> scenario;
    };
    const Case cases[] = {
        {"write of three stages", [](SweepBench&) {},
         [](SweepBench& b) { return b.machine().write(b.out, pattern(600, 1)); }},
        // The loopback is filled at the device side, so that the read's own sites are new.
        {"read of three stages",
         [](SweepBench& b) {
             auto data = pattern(600, 2);
             b.device().out(0x01, data.data(), data.size(), 0);
         },
         [](SweepBench& b) { return b.machine().read(b.in, 600); }},
        {"interrupt read", [](SweepBench&) {},
         [](SweepBench& b) { return b.machine().read(b.events, 16); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sweep(c.prepare, c.scenario);
    }
}

// The recovery path itself: a stalled stage, then every site of the work item.
TEST(FaultSweep, RecoveryFailsCleanly)
{
    sweep([](SweepBench& b) { b.device().failTransfer(1, instrument::kUsbdXactError, 0x01, true); },
          [](SweepBench& b) {
              auto result = b.machine().write(b.out, pattern(300, 3));
              b.machine().settle();  // the recovery work item runs
              return result;
          },
          true);
}

TEST(FaultSweep, ControlCodesFailCleanly)
{
    struct Case {
        const char* name;
        std::uint32_t code;
        bool bound;
        Bytes input;
        std::size_t outputLength;
    };
    const Case cases[] = {
        {"reset device", IOCTL_CORVANE_RESET_DEVICE, false, {}, 0},
        {"reset pipe", IOCTL_CORVANE_RESET_PIPE, true, {}, 0},
        {"vendor in", IOCTL_CORVANE_VENDOR_REQUEST_IN, false, vendorHeader(0x01, 0, 0, 16), 16},
        {"vendor out", IOCTL_CORVANE_VENDOR_REQUEST_OUT, false,
         [] { auto h = vendorHeader(0x02, 0, 0, 2); h.push_back(1); h.push_back(2); return h; }(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sweep([](SweepBench&) {},
              [&c](SweepBench& b) {
                  return b.machine().deviceIoControl(c.bound ? b.in : b.control, c.code, c.input,
                                                     c.outputLength);
              });
    }
}

// These are answered from memory: nothing they do can fail.
TEST(FaultSweep, CodesAnsweredFromMemoryMakeNoCallThatCanFail)
{
    const std::pair<std::uint32_t, std::size_t> codes[] = {
        {IOCTL_CORVANE_GET_CONFIG_DESCRIPTOR, 4096},
        {IOCTL_CORVANE_GET_HIGH_SPEED, 4},
        {IOCTL_CORVANE_ENABLE_PACKET_RECORDS, 0},
        {IOCTL_CORVANE_GET_DRIVER_VERSION, 32},
    };
    for (const auto& [code, outputLength] : codes) {
        SCOPED_TRACE(code);
        SweepBench bench;
        auto before = bench.machine().faults().sites();
        auto result = bench.machine().deviceIoControl(bench.in, code, {}, outputLength);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(bench.machine().faults().sites(), before);
    }
}

// Random failures over a mixed workload: whatever fails, nothing is left behind.
TEST(FaultSweep, RandomFailuresLeaveNothingBehind)
{
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        Bench bench;
        auto& machine = bench.machine();
        machine.faults().setPlan(checks::FaultPlan::random(seed, 0.05));
        auto out = machine.open(bench.path() + "\\1");
        auto in = machine.open(bench.path() + "\\129");
        auto control = machine.open(bench.path());
        for (int round = 0; round < 6; ++round) {
            if (out.ok()) {
                machine.write(out.handle, pattern(700, static_cast<std::uint32_t>(round)));
            }
            if (in.ok()) {
                auto read = machine.startRead(in.handle, 700);
                machine.runFor(3000);
                machine.cancel(read);
                EXPECT_FALSE(machine.wait(read).pending);
            }
            if (control.ok()) {
                machine.deviceIoControl(control.handle, IOCTL_CORVANE_VENDOR_REQUEST_IN,
                                        vendorHeader(0x01, 0, 0, 8), 8);
                machine.deviceIoControl(control.handle, IOCTL_CORVANE_RESET_DEVICE, {}, 0);
            }
        }
        machine.faults().setPlan(checks::FaultPlan::none());
        machine.settle();
    }
}

}  // namespace
}  // namespace corvane_test
