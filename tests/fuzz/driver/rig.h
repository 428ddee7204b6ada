// What every driver fuzz target shares: a reader that takes the fuzzer's bytes
// front to back (so that seed files read like the operations they start), a
// machine with the real driver and one simulated instrument, and the checks
// that end every input. The rule checker has no failure hook here: a broken
// rule prints and aborts, which libFuzzer reports as a crash with its input.
#pragma once

#include "host/machine.h"
#include "instrument/description.h"
#include "instrument/instrument.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace fuzzrig {

using Bytes = std::vector<std::uint8_t>;

// Stops the run: the message and the input that led to it are what libFuzzer keeps.
[[noreturn]] void fail(const std::string& what);
inline void check(bool ok, const char* what)
{
    if (!ok) {
        fail(what);
    }
}
// A check whose message is made (by `message()`) only when it fails: most run on every call.
template <class Message, class = std::enable_if_t<std::is_invocable_v<Message>>>
void check(bool ok, Message&& message)
{
    if (!ok) {
        fail(message());
    }
}

// The fuzzer's bytes, read from the front; an exhausted input reads as zeros.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return position_ >= size_; }
    std::uint8_t byte();
    std::uint16_t u16();
    std::uint32_t u32();
    Bytes bytes(std::size_t count);
    Bytes rest();

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

// A machine in the deterministic mode with the real driver and one instrument.
class Rig {
public:
    explicit Rig(const instrument::Description& description, std::uint64_t seed = 1);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    host::Machine& machine() { return machine_; }
    bool started() const { return started_; }
    bool plugged() const { return started_ && !unplugged_; }
    const std::string& path() const { return path_; }
    instrument::Instrument& device();

    // Opens the interface path followed by `name`; 0 when the open fails.
    host::Handle open(const std::string& name);
    void close(host::Handle handle);
    // Remembers an operation for the checks of finish(); `room` is the most it may report.
    host::OperationId track(host::OperationId op, std::size_t room, const std::string& what);
    // Waits for a tracked operation and checks what it reports (its buffer is not copied: the
    // result's data is empty).
    host::Result wait(host::OperationId op, std::uint64_t limitUs);
    // The same, and once it has ended its result with the buffer itself: the machine forgets it
    // (the final checks have been made).
    host::Result collect(host::OperationId op, std::uint64_t limitUs);
    void unplug();
    // Closes every handle and unplugs; every operation must have ended by then.
    void finish();

private:
    struct Tracked {
        host::OperationId op;
        std::size_t room;
        std::string what;
        bool collected = false;
    };
    void checkResult(const Tracked& tracked, const host::Result& result);
    Tracked* find(host::OperationId op);

    host::Machine machine_;
    host::DeviceId id_ = 0;
    std::string path_;
    bool started_ = false;
    bool unplugged_ = false;
    bool finished_ = false;
    std::vector<host::Handle> handles_;
    std::vector<Tracked> operations_;
};

// The standard instrument's pipes by kind, and their names.
enum class Pipe { Control, BulkOut, BulkIn, Interrupt, IsoIn, IsoOut };
inline constexpr int kPipeKinds = 6;
std::string pipeName(Pipe pipe);

// A length for a transfer on the standard instrument, shaped by one selector byte
// so that packet and frame multiples (with and without records) come up often.
std::size_t transferLength(Input& input, instrument::Speed speed);

}  // namespace fuzzrig
