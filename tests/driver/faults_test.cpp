// Fault injection: every distinct call site of a scenario is made to fail
// once, in a fresh machine each time. Whatever fails, the request ends
// completed once with a failure status, and nothing is leaked (the checker's
// leak checks run when the machine goes).

#include "driver_fixture.h"

#include <algorithm>
#include <functional>

namespace corvane_test {
namespace {

// The call sites a scenario reaches after `prepare`, in first-seen order.
std::vector<std::string> sitesOf(const std::function<void(Bench&)>& prepare,
                                 const std::function<host::Result(Bench&)>& scenario,
                                 bool failsAnyway)
{
    Bench bench;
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
void sweep(const std::function<void(Bench&)>& prepare,
           const std::function<host::Result(Bench&)>& scenario, bool failsAnyway = false)
{
    auto sites = sitesOf(prepare, scenario, failsAnyway);
    ASSERT_FALSE(sites.empty());
    for (const auto& site : sites) {
        SCOPED_TRACE(site);
        Bench bench;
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
        std::function<void(Bench&)> prepare;
        std::function<host::Result(Bench&)> scenario;
    };
    const Case cases[] = {
        {"write of three stages", [](Bench&) {},
         [](Bench& b) { return b.machine().write(b.open("\\1"), pattern(600, 1)); }},
        {"read of three stages",
         [](Bench& b) { b.machine().write(b.open("\\1"), pattern(600, 2)); },
         [](Bench& b) { return b.machine().read(b.open("\\129"), 600); }},
        {"interrupt read", [](Bench&) {},
         [](Bench& b) { return b.machine().read(b.open("\\131"), 16); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sweep(c.prepare, c.scenario);
    }
}

// The recovery path itself: a stalled stage, then every site of the work item.
TEST(FaultSweep, RecoveryFailsCleanly)
{
    sweep([](Bench& b) { b.device().failTransfer(1, instrument::kUsbdXactError, 0x01, true); },
          [](Bench& b) {
              auto result = b.machine().write(b.open("\\1"), pattern(300, 3));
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
        {"config descriptor", IOCTL_CORVANE_GET_CONFIG_DESCRIPTOR, false, {}, 4096},
        {"reset device", IOCTL_CORVANE_RESET_DEVICE, false, {}, 0},
        {"reset pipe", IOCTL_CORVANE_RESET_PIPE, true, {}, 0},
        {"vendor in", IOCTL_CORVANE_VENDOR_REQUEST_IN, false, vendorHeader(0x01, 0, 0, 16), 16},
        {"vendor out", IOCTL_CORVANE_VENDOR_REQUEST_OUT, false,
         [] { auto h = vendorHeader(0x02, 0, 0, 2); h.push_back(1); h.push_back(2); return h; }(), 0},
        {"high speed", IOCTL_CORVANE_GET_HIGH_SPEED, false, {}, 4},
        {"packet records", IOCTL_CORVANE_ENABLE_PACKET_RECORDS, true, {}, 0},
        {"driver version", IOCTL_CORVANE_GET_DRIVER_VERSION, false, {}, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sweep([](Bench&) {},
              [&c](Bench& b) {
                  auto handle = b.open(c.bound ? "\\129" : "");
                  return b.machine().deviceIoControl(handle, c.code, c.input, c.outputLength);
              });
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
