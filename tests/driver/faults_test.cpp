// Fault injection: every distinct call site of a scenario, and then every one
// of its calls, is made to fail once, in a fresh machine each time. Whatever fails, the request ends
// completed once with a failure status, and nothing is leaked (the checker's
// leak checks run when the machine goes).

#include "driver_rig.h"

#include <algorithm>
#include <functional>

namespace corvane_test {
namespace {

// A rig with one handle of each kind, opened before any fault is planned.
struct SweepRig : DriverRig {
    host::Handle control = open("");
    host::Handle out = open("\\1");
    host::Handle in = open("\\129");
    host::Handle events = open("\\131");
};

using Prepare = std::function<void(SweepRig&)>;
using Scenario = std::function<host::Result(SweepRig&)>;

// What a fault-free run of a scenario reaches after `prepare`: the call sites it reaches (in
// first-seen order; one the preparation reached too, such as the pipe reset an open and the
// pipe-reset control code share, is among them) and the number of calls that could fail.
struct Reach {
    std::vector<std::string> sites;
    std::uint64_t calls = 0;
};

Reach reachOf(const Prepare& prepare, const Scenario& scenario, bool failsAnyway)
{
    SweepRig rig;
    prepare(rig);
    auto& faults = rig.machine().faults();
    faults.setPlan(checks::FaultPlan::none());  // starts the count of calls and sites
    auto result = scenario(rig);
    EXPECT_EQ(NT_SUCCESS(result.status), !failsAnyway) << "the scenario without faults";
    rig.machine().settle();
    Reach reach;
    reach.calls = faults.calls();
    reach.sites = faults.sitesSincePlan();
    return reach;
}

void runWithPlan(const Prepare& prepare, const Scenario& scenario, bool failsAnyway, const checks::FaultPlan& plan)
{
    SweepRig rig;
    prepare(rig);
    auto& faults = rig.machine().faults();
    faults.setPlan(plan);
    auto result = scenario(rig);
    EXPECT_FALSE(result.pending);
    if (failsAnyway || faults.injected() > 0) {
        EXPECT_FALSE(NT_SUCCESS(result.status)) << "an injected failure was reported as success";
    }
    faults.setPlan(checks::FaultPlan::none());
    rig.machine().settle();
}

// Fails each call site of the scenario once, then each of its calls by number (which
// also reaches a site's later calls, such as a request's third stage).
// `failsAnyway`: the scenario's request fails by design (a stalled stage), and the
// sweep is about the failure path behind it.
void sweep(const Prepare& prepare, const Scenario& scenario, bool failsAnyway = false)
{
    auto reach = reachOf(prepare, scenario, failsAnyway);
    EXPECT_FALSE(reach.sites.empty()) << "the scenario makes no call that can fail";
    for (const auto& site : reach.sites) {
        SCOPED_TRACE(site);
        runWithPlan(prepare, scenario, failsAnyway, checks::FaultPlan::atSite(site));
    }
    for (std::uint64_t n = 1; n <= reach.calls; ++n) {
        SCOPED_TRACE("call " + std::to_string(n));
        runWithPlan(prepare, scenario, failsAnyway, checks::FaultPlan::nth(n));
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
        // The failing step's own status comes back unchanged.
        const NTSTATUS injected = site.rfind("USB call:", 0) == 0 ? STATUS_UNSUCCESSFUL : STATUS_INSUFFICIENT_RESOURCES;
        if (site.find(":WdfDriverCreate@") != std::string::npos) {
            EXPECT_EQ(machine.driverEntryStatus(), injected);
        } else {
            EXPECT_EQ(plugged.status, injected);
        }
        EXPECT_TRUE(machine.interfacePaths(GUID_DEVINTERFACE_CORVANE).empty());
        if (plugged.id != 0) {
            machine.unplug(plugged.id);
        }
        expectNoViolations(machine);
    }
}

// By number, so that a call site used twice (the two isochronous queues) fails at each call.
TEST(FaultSweep, DeviceAddAndPrepareHardwareFailAtEveryCall)
{
    std::uint64_t calls = 0;
    {
        host::Machine machine(driverOptions());
        ASSERT_TRUE(machine.plug(instrument::defaultInstrument()).started());
        calls = machine.faults().calls();
    }
    ASSERT_GT(calls, 0u);
    for (std::uint64_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE(n);
        auto options = driverOptions();
        options.faults = checks::FaultPlan::nth(n);
        host::Machine machine(options);
        auto plugged = machine.plug(instrument::defaultInstrument());
        ASSERT_EQ(machine.faults().injected(), 1u);
        EXPECT_FALSE(plugged.started());
        EXPECT_TRUE(!NT_SUCCESS(plugged.status) || !NT_SUCCESS(machine.driverEntryStatus()));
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
        Prepare prepare;
        Scenario scenario;
    };
    const Case cases[] = {
        {"write of three stages", [](SweepRig&) {},
         [](SweepRig& b) { return b.machine().write(b.out, pattern(600, 1)); }},
        // The loopback is filled at the device side, so that the read's own sites are new.
        {"read of three stages",
         [](SweepRig& b) {
             auto data = pattern(600, 2);
             b.device().out(0x01, data.data(), data.size(), 0);
         },
         [](SweepRig& b) { return b.machine().read(b.in, 600); }},
        {"interrupt read", [](SweepRig&) {}, [](SweepRig& b) { return b.machine().read(b.events, 16); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sweep(c.prepare, c.scenario);
    }
}

// The recovery path itself: a stalled stage, then every site of the work item.
TEST(FaultSweep, RecoveryFailsCleanly)
{
    sweep([](SweepRig& b) { b.device().failTransfer(1, instrument::kUsbdXactError, 0x01, true); },
          [](SweepRig& b) {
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
         [] {
             auto h = vendorHeader(0x02, 0, 0, 2);
             h.push_back(1);
             h.push_back(2);
             return h;
         }(),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sweep([](SweepRig&) {},
              [&c](SweepRig& b) {
                  return b.machine().deviceIoControl(c.bound ? b.in : b.control, c.code, c.input, c.outputLength);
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
        SweepRig rig;
        auto before = rig.machine().faults().sites();
        auto result = rig.machine().deviceIoControl(rig.in, code, {}, outputLength);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(rig.machine().faults().sites(), before);
    }
}

// Random failures over a mixed workload: whatever fails, nothing is left behind.
TEST(FaultSweep, RandomFailuresLeaveNothingBehind)
{
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        DriverRig rig;
        auto& machine = rig.machine();
        machine.faults().setPlan(checks::FaultPlan::random(seed, 0.05));
        auto out = machine.open(rig.path() + "\\1");
        auto in = machine.open(rig.path() + "\\129");
        auto control = machine.open(rig.path());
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
                machine.deviceIoControl(control.handle, IOCTL_CORVANE_VENDOR_REQUEST_IN, vendorHeader(0x01, 0, 0, 8),
                                        8);
                machine.deviceIoControl(control.handle, IOCTL_CORVANE_RESET_DEVICE, {}, 0);
            }
        }
        machine.faults().setPlan(checks::FaultPlan::none());
        machine.settle();
    }
}

}  // namespace
}  // namespace corvane_test
