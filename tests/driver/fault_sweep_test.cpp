// The failure paths of every driver scenario, learnt by sweeping: each call
// site that can fail is made to fail in a fresh machine, and a site first seen
// on a failure path is failed again behind the failures that led to it
// (checks::sweepFaults). Every run, in the deterministic and the threaded
// mode, must end with every operation finished, each request completed once,
// nothing left when the device goes and no rule broken (the checker fails the
// test otherwise). The number of points of each scenario is printed.

#include "driver_rig.h"

#include "checks/sweep.h"

#include <cctype>
#include <cstdio>
#include <functional>
#include <ostream>

namespace corvane_test {
namespace {

// One machine of a sweep run: the real driver, one instrument, the plan in force
// from arm() to disarm() (or from the start, for the plug scenario).
class World {
public:
    World(fw::Mode mode, const checks::FaultPlan& plugPlan, const instrument::Description& description)
        : machine_(optionsFor(mode, plugPlan))
    {
        plugged_ = plugInstrument(machine_, description);
    }

    host::Machine& machine() { return machine_; }
    instrument::Instrument& device() { return liveInstrument(machine_, plugged_.id); }
    bool started() const { return !plugged_.path.empty(); }

    // 0 when the open fails, as it may under an injected failure.
    host::Handle open(const std::string& pipe)
    {
        auto opened = machine_.open(plugged_.path + pipe);
        if (opened.ok()) {
            handles_.push_back(opened.handle);
        }
        return opened.handle;
    }
    void closeAll()
    {
        for (auto handle : handles_) {
            machine_.close(handle);
        }
    }

    host::OperationId track(host::OperationId op)
    {
        operations_.push_back(op);
        return op;
    }
    const std::vector<host::OperationId>& operations() const { return operations_; }

    void arm(const checks::FaultPlan& plan) { machine_.faults().setPlan(plan); }
    struct Armed {
        std::vector<std::string> sites;
        std::uint64_t injected = 0;
    };
    Armed disarm()
    {
        auto& faults = machine_.faults();
        Armed armed{faults.pointsSincePlan(), faults.injected()};
        faults.setPlan(checks::FaultPlan::none());
        return armed;
    }

    void unplug()
    {
        if (plugged_.id != 0 && !unplugged_) {
            machine_.unplug(plugged_.id);
            unplugged_ = true;
        }
    }

    // Lets what the scenario started run out, closes what is open and unplugs; every
    // operation has ended by then.
    void finish()
    {
        // A recovery may still be queued or running on another thread: the unplug meets it.
        machine_.settle();
        closeAll();
        unplug();
        machine_.settle();
        for (auto op : operations_) {
            EXPECT_TRUE(machine_.done(op)) << "an operation was still pending after the unplug";
        }
        if (!started()) {
            EXPECT_TRUE(machine_.interfacePaths(GUID_DEVINTERFACE_CORVANE).empty());
        }
        machine_.shutdown();
        expectNoViolations(machine_);
    }

private:
    static host::MachineOptions optionsFor(fw::Mode mode, const checks::FaultPlan& plan)
    {
        auto options = driverOptions();
        options.mode = mode;
        options.threads = 3;
        options.faults = plan;
        return options;
    }

    host::Machine machine_;
    Plugged plugged_;
    bool unplugged_ = false;
    std::vector<host::Handle> handles_;
    std::vector<host::OperationId> operations_;
};

// A scenario: `prepare` runs without faults, `act` with the plan in force and says
// whether things went as they go without a failure (checked when none was injected).
struct Scenario {
    const char* name;
    std::function<void(World&)> prepare;
    std::function<bool(World&)> act;
    bool failsInPlug = false;  // the plan is in force from the machine's start
    instrument::Description (*device)() = instrument::defaultInstrument;
};

bool succeeded(const host::Result& r)
{
    return !r.pending && NT_SUCCESS(r.status);
}

host::Result control(World& w, host::Handle h, std::uint32_t code, Bytes input, std::size_t outputLength)
{
    return w.machine().wait(w.track(w.machine().startDeviceIoControl(h, code, std::move(input), outputLength)));
}

// The isochronous buffers: whole frames of the standard high-speed device (8 packets of
// 512 bytes a frame), with a 16-byte record per packet in front when asked.
Bytes isochBuffer(std::uint32_t frames, bool records, bool write)
{
    const std::uint32_t packets = frames * 8;
    Bytes buffer(std::size_t(packets) * (512 + (records ? 16 : 0)), 0x3C);
    if (records && write) {
        for (std::uint32_t k = 0; k < packets; k++) {
            std::fill_n(buffer.begin() + k * 16, 16, 0);
            buffer[k * 16 + 12] = 0x00;  // PacketLength 512, little-endian
            buffer[k * 16 + 13] = 0x02;
        }
    }
    return buffer;
}

Scenario isochScenario(const char* name, bool write, bool records)
{
    return {name, [](World&) {},
            [write, records](World& w) {
                const host::Handle h = w.open(write ? "\\3" : "\\130");
                if (h == 0) {
                    return false;
                }
                if (records && !succeeded(control(w, h, IOCTL_CORVANE_ENABLE_PACKET_RECORDS, {}, 0))) {
                    return false;
                }
                auto buffer = isochBuffer(8, records, write);
                auto op = w.track(write ? w.machine().startWrite(h, std::move(buffer))
                                        : w.machine().startRead(h, std::move(buffer)));
                auto r = w.machine().wait(op);
                return succeeded(r) && r.information == 8 * 8 * 512;
            }};
}

Scenario heldScenario(const char* name, bool cancelHeld)
{
    return {name, [](World&) {},
            [cancelHeld](World& w) {
                const host::Handle h = w.open("\\130");
                if (h == 0 || !succeeded(control(w, h, IOCTL_CORVANE_ENABLE_PACKET_RECORDS, {}, 0))) {
                    return false;
                }
                std::vector<host::OperationId> ops;
                for (int i = 0; i < 3; i++) {
                    ops.push_back(w.track(w.machine().startRead(h, isochBuffer(400, true, false))));
                }
                if (cancelHeld) {
                    w.machine().cancel(ops[2]);
                }
                bool whole = true;
                for (int i = 0; i < 3; i++) {
                    auto r = w.machine().wait(ops[i]);
                    whole = whole && (cancelHeld && i == 2 ? r.status == STATUS_CANCELLED
                                                           : succeeded(r) && r.information == 400 * 8 * 512);
                }
                return whole;
            }};
}

Scenario codeScenario(const char* name, std::uint32_t code, const char* pipe, Bytes input, std::size_t outputLength)
{
    return {name, [](World&) {},
            [=](World& w) {
                const host::Handle h = w.open(pipe);
                return h != 0 && succeeded(control(w, h, code, input, outputLength));
            }};
}

// Starts one operation of each kind that stays pending for a while: a bulk read with
// nothing to read, an interrupt read, an isochronous read with records and one without.
std::vector<host::OperationId> startPendingIo(World& w)
{
    std::vector<host::OperationId> ops;
    const host::Handle bulk = w.open("\\129");
    const host::Handle events = w.open("\\131");
    const host::Handle isoIn = w.open("\\130");
    const host::Handle isoOut = w.open("\\3");
    if (bulk) {
        ops.push_back(w.track(w.machine().startRead(bulk, 600)));
    }
    if (events) {
        ops.push_back(w.track(w.machine().startRead(events, 16)));
        ops.push_back(w.track(w.machine().startRead(events, 16)));
    }
    if (isoIn && succeeded(control(w, isoIn, IOCTL_CORVANE_ENABLE_PACKET_RECORDS, {}, 0))) {
        ops.push_back(w.track(w.machine().startRead(isoIn, isochBuffer(16, true, false))));
    }
    if (isoOut) {
        ops.push_back(w.track(w.machine().startWrite(isoOut, isochBuffer(16, false, true))));
    }
    w.machine().runFor(2500);
    return ops;
}

bool allEnded(World& w, const std::vector<host::OperationId>& ops)
{
    bool ended = true;
    for (auto op : ops) {
        ended = ended && !w.machine().wait(op, 100'000).pending;
    }
    return ended;
}

const Bytes kVendorOut = [] {
    auto h = vendorHeader(0x02, 0, 16, 4);
    h.insert(h.end(), {1, 2, 3, 4});
    return h;
}();

std::vector<Scenario> scenarios()
{
    std::vector<Scenario> list = {
        {"plug", [](World&) {}, [](World& w) { return w.started(); }, true},
        {"open every pipe", [](World&) {},
         [](World& w) {
             bool all = true;
             for (const char* pipe : {"", "\\1", "\\129", "\\131", "\\130", "\\3"}) {
                 all = w.open(pipe) != 0 && all;
             }
             return all;
         }},
        codeScenario("GET_CONFIG_DESCRIPTOR", IOCTL_CORVANE_GET_CONFIG_DESCRIPTOR, "", {}, 4096),
        codeScenario("RESET_DEVICE", IOCTL_CORVANE_RESET_DEVICE, "", {}, 0),
        codeScenario("RESET_PIPE", IOCTL_CORVANE_RESET_PIPE, "\\129", {}, 0),
        codeScenario("VENDOR_REQUEST_IN", IOCTL_CORVANE_VENDOR_REQUEST_IN, "", vendorHeader(0x01, 0, 0, 64), 64),
        codeScenario("VENDOR_REQUEST_OUT", IOCTL_CORVANE_VENDOR_REQUEST_OUT, "", kVendorOut, 0),
        codeScenario("GET_HIGH_SPEED", IOCTL_CORVANE_GET_HIGH_SPEED, "", {}, 4),
        codeScenario("ENABLE_PACKET_RECORDS", IOCTL_CORVANE_ENABLE_PACKET_RECORDS, "\\130", {}, 0),
        codeScenario("GET_DRIVER_VERSION", IOCTL_CORVANE_GET_DRIVER_VERSION, "", {}, 32),
        {"bulk write in stages", [](World&) {},
         [](World& w) {
             const host::Handle h = w.open("\\1");
             auto r = h ? w.machine().wait(w.track(w.machine().startWrite(h, pattern(700, 1)))) : host::Result{};
             return succeeded(r) && r.information == 700;
         }},
        {"bulk read in stages",
         [](World& w) {
             auto data = pattern(700, 2);
             w.device().out(0x01, data.data(), data.size(), 0);
         },
         [](World& w) {
             const host::Handle h = w.open("\\129");
             auto r = h ? w.machine().wait(w.track(w.machine().startRead(h, 700))) : host::Result{};
             return succeeded(r) && r.data == pattern(700, 2);
         }},
        {"interrupt read", [](World&) {},
         [](World& w) {
             const host::Handle h = w.open("\\131");
             return h && succeeded(w.machine().wait(w.track(w.machine().startRead(h, 16))));
         }},
        {"recovery after a stalled stage",
         [](World& w) { w.device().failTransfer(2, instrument::kUsbdXactError, 0x01, true); },
         [](World& w) {
             const host::Handle h = w.open("\\1");
             if (h == 0) {
                 return false;
             }
             auto failed = w.machine().wait(w.track(w.machine().startWrite(h, pattern(600, 3))));
             w.machine().settle();  // the recovery work item runs
             auto after = w.machine().wait(w.track(w.machine().startWrite(h, pattern(300, 4))));
             return !failed.pending && !NT_SUCCESS(failed.status) && succeeded(after);
         }},
        isochScenario("isochronous read", false, false),
        isochScenario("isochronous read with records", false, true),
        isochScenario("isochronous write", true, false),
        isochScenario("isochronous write with records", true, true),
        // Three reads of 400 frames with packet records (100 sub-requests each): the third waits
        // for frames of the window, and is cancelled in one run, released as the first one's
        // frames pass in the other.
        heldScenario("isochronous reads held behind the window", false),
        heldScenario("a held isochronous read cancelled", true),
        {"cancel with I/O pending", [](World&) {},
         [](World& w) {
             auto ops = startPendingIo(w);
             for (auto op : ops) {
                 w.machine().cancel(op);
             }
             return allEnded(w, ops);
         }},
        {"close with I/O pending", [](World&) {},
         [](World& w) {
             auto ops = startPendingIo(w);
             w.closeAll();
             w.machine().runFor(1000);
             w.unplug();
             return allEnded(w, ops);
         }},
        {"unplug with I/O pending", [](World&) {},
         [](World& w) {
             auto ops = startPendingIo(w);
             w.unplug();
             return allEnded(w, ops);
         }},
        {"device reset with I/O pending", [](World&) {},
         [](World& w) {
             auto ops = startPendingIo(w);
             const host::Handle h = w.open("");
             const bool reset = h && succeeded(control(w, h, IOCTL_CORVANE_RESET_DEVICE, {}, 0));
             for (auto op : ops) {
                 w.machine().cancel(op);
             }
             return allEnded(w, ops) && reset;
         }},
    };
    return list;
}

struct Case {
    Scenario scenario;
    fw::Mode mode;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.scenario.name;
}

std::vector<Case> cases()
{
    std::vector<Case> all;
    for (auto mode : {fw::Mode::Deterministic, fw::Mode::Threaded}) {
        for (auto& s : scenarios()) {
            all.push_back(Case{s, mode});
        }
    }
    return all;
}

std::vector<std::string> runOnce(const Case& c, const checks::FaultPlan& plan)
{
    const auto& s = c.scenario;
    World w(c.mode, s.failsInPlug ? plan : checks::FaultPlan::none(), s.device());
    if (!s.failsInPlug) {
        EXPECT_TRUE(w.started()) << "the instrument did not start without faults";
        s.prepare(w);
        w.arm(plan);
    }
    const bool asWithoutFaults = w.started() && s.act(w);
    auto armed = w.disarm();
    if (armed.injected == 0) {
        EXPECT_TRUE(asWithoutFaults) << "with no failure injected, the scenario did not go as it should";
    }
    w.finish();
    return armed.sites;
}

class DriverFaultSweep : public ::testing::TestWithParam<Case> {};

TEST_P(DriverFaultSweep, EveryFailurePathEndsCleanly)
{
    const Case& c = GetParam();
    auto runs = checks::sweepFaults([&](const checks::FaultPlan& plan) {
        SCOPED_TRACE(plan.sites.empty() ? std::string("no fault") : "failing " + plan.sites.back());
        return runOnce(c, plan);
    });
    std::size_t behind = 0;
    std::size_t reached = 0;
    for (const auto& run : runs) {
        behind += run.after.empty() ? 0 : 1;
        reached += run.injected ? 1 : 0;
    }
    std::printf("fault sweep, %s mode, %s: %zu points (%zu behind an earlier failure), %zu reached\n",
                c.mode == fw::Mode::Threaded ? "threaded" : "deterministic", c.scenario.name, runs.size(), behind,
                reached);
    RecordProperty("points", int(runs.size()));
    RecordProperty("behind_an_earlier_failure", int(behind));
    // In the deterministic mode a run goes the way the run that found its site went.
    if (c.mode == fw::Mode::Deterministic) {
        for (const auto& run : runs) {
            EXPECT_TRUE(run.injected) << run.site << " was not reached again";
        }
    }
}

std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    std::string name = info.param.mode == fw::Mode::Threaded ? "Threaded_" : "Deterministic_";
    for (const char* p = info.param.scenario.name; *p; p++) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, DriverFaultSweep, ::testing::ValuesIn(cases()), caseName);

}  // namespace
}  // namespace corvane_test
