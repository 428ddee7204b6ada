/*
 * Interprets fuzz input as a sequence of operations on a rig. runScript() takes the speed, the
 * rig's seed and an optional delay from the front of the input; ScriptRun::run() then turns a byte
 * into a step, whose arguments come from the bytes that follow. The steps share two lists: opens_,
 * from which pick() chooses a handle, and operations_, from which pickOperation() chooses a
 * started operation. Indices from the input are reduced to the list's size, so any byte is a valid
 * choice. Started operations also go to the rig, whose finish() checks them at the end.
 */
#include "script.h"

#include "corvane_public.h"

#include <algorithm>
#include <array>

namespace fuzzrig {

namespace {

struct Open {
    host::Handle handle;
    Pipe pipe;
};

// Byte i of a write past the input's part is i * 7 + 3 (mod 256): a table of one period,
// appended a run at a time up to `length` (the buffer is written once, not zeroed first).
void appendPattern(Bytes& data, std::size_t length)
{
    static const auto period = [] {
        std::array<std::uint8_t, 256> p{};
        for (std::size_t i = 0; i < p.size(); i++) {
            p[i] = static_cast<std::uint8_t>(i * 7 + 3);
        }
        return p;
    }();
    data.reserve(length);
    while (data.size() < length) {
        // The place in the table follows from the whole buffer's size, so the pattern does not
        // depend on how much the input supplied. With 300 bytes present, at is 44 and the next
        // byte is 44 * 7 + 3 = 311, or 55 mod 256, the same as for i = 300.
        const std::size_t at = data.size() % period.size();
        const std::size_t run = std::min(period.size() - at, length - data.size());
        data.insert(data.end(), period.begin() + at, period.begin() + at + run);
    }
}

class ScriptRun {
public:
    ScriptRun(Input& input, const ScriptLimits& limits, instrument::Speed speed, Rig& rig)
        : input_(input), limits_(limits), speed_(speed), rig_(rig)
    {}

    void run()
    {
        // Emptiness is tested only between steps; a step that runs out midway reads zeros for its
        // remaining numbers.
        for (int step = 0; step < limits_.operations && !input_.empty(); step++) {
            const std::uint8_t op = input_.byte();
            if (limits_.lifecycle) {
                lifecycleStep(op);
            } else {
                transferStep(op);
            }
        }
    }

private:
    void transferStep(std::uint8_t op)
    {
        switch (op % 6) {
        case 0: open(); break;
        case 1: startRead(); break;
        case 2: startWrite(); break;
        case 3: enableRecords(); break;
        case 4: runFor(); break;
        default: waitFor(); break;
        }
    }

    void lifecycleStep(std::uint8_t op)
    {
        // The first six operations match transferStep(), but the modulus differs, so the same
        // input is another script: byte 6 is a cancel here and an open there.
        switch (op % 13) {
        case 0: open(); break;
        case 1: startRead(); break;
        case 2: startWrite(); break;
        case 3: enableRecords(); break;
        case 4: runFor(); break;
        case 5: waitFor(); break;
        case 6: cancel(); break;
        case 7: close(); break;
        case 8: resetPipe(); break;
        case 9: control(IOCTL_CORVANE_RESET_DEVICE, "device reset"); break;
        case 10: powerCycle(); break;
        case 11: restart(); break;
        default: rig_.unplug(); break;
        }
    }

    const Open* pick()
    {
        // The byte is consumed even with nothing open. The returned pointer is good only until
        // open() or close() changes opens_.
        const std::uint8_t index = input_.byte();
        return opens_.empty() ? nullptr : &opens_[index % opens_.size()];
    }

    host::OperationId pickOperation()
    {
        const std::uint8_t index = input_.byte();
        // Counts back from the newest: with three operations, index 0 gives the latest and index 4
        // the middle one (4 % 3 = 1). Ended operations stay in the list and can be picked again.
        return operations_.empty() ? 0 : operations_[operations_.size() - 1 - index % operations_.size()];
    }

    void open()
    {
        const Pipe pipe = static_cast<Pipe>(input_.byte() % kPipeKinds);
        if (host::Handle handle = rig_.open(pipeName(pipe))) {
            opens_.push_back(Open{handle, pipe});
        } else {
            check(!rig_.plugged(), "open of a standard pipe failed while the device was there");
        }
    }

    void startRead()
    {
        const Open* o = pick();
        // Read before the null test, so a read without a handle still uses up its length bytes;
        // the buffer's bytes are not consumed then.
        const std::size_t length = transferLength(input_, speed_);
        if (o == nullptr) {
            return;
        }
        // The buffer starts with the input's bytes, so that records an IN engine must
        // overwrite start out as anything at all.
        Bytes buffer = input_.bytes(input_.byte());
        // Cuts or pads to exactly length: 3 input bytes and a length of 8 leave five bytes of
        // 0xA5.
        buffer.resize(length, 0xA5);
        remember(rig_.machine().startRead(o->handle, std::move(buffer)), length, "read");
    }

    void startWrite()
    {
        const Open* o = pick();
        const std::size_t length = transferLength(input_, speed_);
        if (o == nullptr) {
            return;
        }
        // The front of the buffer (where packet records are) is the input's; the rest a
        // pattern. An OUT engine in record mode reads packet lengths from there.
        Bytes data = input_.bytes(input_.byte());
        // appendPattern() only grows a buffer, so a longer one is cut here first.
        if (data.size() > length) {
            data.resize(length);
        }
        appendPattern(data, length);
        remember(rig_.machine().startWrite(o->handle, std::move(data)), length, "write");
    }

    void enableRecords() { control(IOCTL_CORVANE_ENABLE_PACKET_RECORDS, "enable packet records"); }
    void resetPipe() { control(IOCTL_CORVANE_RESET_PIPE, "pipe reset"); }

    void control(std::uint32_t code, const char* what)
    {
        const Open* o = pick();
        if (o == nullptr) {
            return;
        }
        auto op = rig_.machine().startDeviceIoControl(o->handle, code, {}, 0);
        // SIZE_MAX lifts the rig's limit on the reported byte count for this operation; its other
        // checks still apply.
        remember(op, SIZE_MAX, what);
        // Most of the time the caller waits, as a program does; otherwise it goes on.
        if (input_.byte() % 4 != 0) {
            rig_.wait(op, 1'000'000);
        }
    }

    void remember(host::OperationId op, std::size_t room, const char* what)
    {
        if (rig_.track(op, room, what)) {
            operations_.push_back(op);
        }
    }

    void runFor() { rig_.machine().runFor(std::uint64_t(input_.u16()) * 8); }

    void waitFor()
    {
        if (host::OperationId op = pickOperation()) {
            // At most 65535 * 16 = 1,048,560 microseconds. The u16 is read only when there is an
            // operation to wait for.
            rig_.wait(op, std::uint64_t(input_.u16()) * 16);
        }
    }

    void cancel()
    {
        if (host::OperationId op = pickOperation()) {
            // The operation stays in both lists: a cancelled one must still be seen to end.
            rig_.machine().cancel(op);
        }
    }

    void close()
    {
        const std::uint8_t index = input_.byte();
        if (!opens_.empty()) {
            auto it = opens_.begin() + index % opens_.size();
            rig_.close(it->handle);
            opens_.erase(it);
        }
    }

    void powerCycle()
    {
        if (!rig_.plugged()) {
            return;
        }
        auto& machine = rig_.machine();
        for (auto id : machine.devices()) {
            machine.suspend(id);
            machine.runFor(std::uint64_t(input_.byte()) * 100);
            machine.resume(id);
        }
    }

    void restart()
    {
        if (!rig_.plugged()) {
            return;
        }
        for (auto id : rig_.machine().devices()) {
            rig_.machine().restart(id);
        }
    }

    Input& input_;
    const ScriptLimits& limits_;
    instrument::Speed speed_;
    Rig& rig_;
    std::vector<Open> opens_;
    std::vector<host::OperationId> operations_;
};

}  // namespace

void runScript(Input& input, const ScriptLimits& limits)
{
    // Bit 0 picks the speed, bits 1 to 7 are the seed, and bit 7 also asks for a delay byte: 0x85
    // means full speed, seed 66 and a delay.
    const std::uint8_t setup = input.byte();
    const auto speed = (setup & 1) ? instrument::Speed::Full : instrument::Speed::High;
    static const auto high = instrument::defaultInstrument();
    static const auto full = instrument::fullSpeedInstrument();
    Rig rig(speed == instrument::Speed::Full ? full : high, setup >> 1);
    check(rig.started(), "the instrument did not start");
    // A slow device now and then, so that completions and cancels meet.
    if (setup & 0x80) {
        rig.device().delayCompletions(std::uint64_t(input.byte()) * 10);
    }
    ScriptRun(input, limits, speed, rig).run();
    rig.finish();
}

}  // namespace fuzzrig
