// Device-control codes with arbitrary codes, input bytes and output lengths, on
// handles of every kind. Each record of the input is one call: handle, code,
// output length, input bytes. Besides the checker's rules: unknown codes fail,
// nothing reports more bytes than the caller's output buffer holds, a vendor
// read returns what the device memory holds, and the fixed answers are right.

#include "rig.h"

#include "corvane_public.h"

#include <cstring>

namespace {

using fuzzrig::check;

// The eight codes the driver is held to know. codeOf picks from this table with % 8, so a code
// added here needs that modulus changed too, or it is never picked by index.
const std::uint32_t kCodes[] = {
    IOCTL_CORVANE_GET_CONFIG_DESCRIPTOR, IOCTL_CORVANE_RESET_DEVICE,       IOCTL_CORVANE_RESET_PIPE,
    IOCTL_CORVANE_VENDOR_REQUEST_IN,     IOCTL_CORVANE_VENDOR_REQUEST_OUT, IOCTL_CORVANE_GET_HIGH_SPEED,
    IOCTL_CORVANE_ENABLE_PACKET_RECORDS, IOCTL_CORVANE_GET_DRIVER_VERSION,
};

// Judges the final code rather than how it was drawn, so a changed or arbitrary code that happens
// to land on a table entry is still treated as known.
bool isKnown(std::uint32_t code)
{
    for (auto c : kCodes) {
        if (c == code) {
            return true;
        }
    }
    return false;
}

// One selector byte sets everything but the arbitrary code: bits 0-1 choose the case, bits 2-4 the
// table entry, bits 5-7 the bit to flip. Half of all selectors give a table code unchanged.
std::uint32_t codeOf(fuzzrig::Input& input)
{
    const std::uint8_t selector = input.byte();
    switch (selector % 4) {
    case 0: return input.u32();                                                       // anything
    // Flips one of bits 0, 4, 8 up to 28. Selector 0x25 takes entry 1, IOCTL_CORVANE_RESET_DEVICE,
    // and flips bit 4.
    case 1: return kCodes[(selector >> 2) % 8] ^ (1u << ((selector >> 5) * 4 % 32));  // a neighbour
    default: return kCodes[(selector >> 2) % 8];
    }
}

// Reads three bytes whichever case is chosen, so the length case does not shift the fields that
// follow.
std::size_t outputLengthOf(fuzzrig::Input& input)
{
    const std::uint8_t selector = input.byte();
    const std::uint16_t value = input.u16();
    switch (selector % 4) {
    case 0: return 0;
    case 1: return value % 64;
    case 2: return value;
    default: return std::size_t(value) * 16;  // past 65535
    }
}

fuzzrig::Bytes inputOf(fuzzrig::Input& input, std::uint32_t code)
{
    const std::uint8_t selector = input.byte();
    // Odd selectors send vendor codes down to the raw bytes below, so headers that are cut short
    // or senseless are tried as well.
    if ((code == IOCTL_CORVANE_VENDOR_REQUEST_IN || code == IOCTL_CORVANE_VENDOR_REQUEST_OUT) && selector % 2 == 0) {
        // A well-formed header aimed at the device memory, and a data stage.
        const std::uint8_t request =
            (selector & 0x04) ? input.byte() : (code == IOCTL_CORVANE_VENDOR_REQUEST_IN ? 1 : 2);
        const std::uint16_t index = input.u16() % 4200;
        const std::uint16_t length = input.u16() % 600;
        // Index and length go in low byte first: index 0x0234 becomes 0x34, 0x02 at offsets 6 and
        // 7. The data stage has its own length byte, so it need not agree with the length in the
        // header.
        fuzzrig::Bytes header{0,
                              0,
                              request,
                              0,
                              0,
                              0,
                              std::uint8_t(index),
                              std::uint8_t(index >> 8),
                              std::uint8_t(length),
                              std::uint8_t(length >> 8)};
        auto data = input.bytes(input.byte());
        header.insert(header.end(), data.begin(), data.end());
        return header;
    }
    return input.bytes(selector >> 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzrig::Input input(data, size);
    const bool fullSpeed = input.byte() & 1;
    // Built once per process and reused, while the rig is made anew for each input.
    static const auto high = instrument::defaultInstrument();
    static const auto full = instrument::fullSpeedInstrument();
    fuzzrig::Rig rig(fullSpeed ? full : high);
    check(rig.started(), "the instrument did not start");
    host::Handle handles[fuzzrig::kPipeKinds];
    for (int k = 0; k < fuzzrig::kPipeKinds; k++) {
        handles[k] = rig.open(fuzzrig::pipeName(static_cast<fuzzrig::Pipe>(k)));
        check(handles[k] != 0, "open of a standard pipe failed");
    }

    for (int call = 0; call < 24 && !input.empty(); call++) {
        const int kind = input.byte() % fuzzrig::kPipeKinds;
        const std::uint32_t code = codeOf(input);
        const std::size_t outputLength = outputLengthOf(input);
        const auto in = inputOf(input, code);
        // A copy taken before the call, so a vendor read is compared with what the memory held
        // when the request was made.
        const auto memoryBefore = rig.device().memory();

        const std::string what = "control code 0x" + [&] {
            char text[16];
            std::snprintf(text, sizeof text, "%08X", code);
            return std::string(text);
        }();
        auto op = rig.track(rig.machine().startDeviceIoControl(handles[kind], code, in, outputLength),
                            outputLength == 0 ? SIZE_MAX : outputLength, what);
        auto result = rig.collect(op, 2'000'000);
        check(!result.pending, [&] { return what + " did not end"; });
        if (!isKnown(code)) {
            check(!NT_SUCCESS(result.status), [&] { return what + " is no code of the driver's and succeeded"; });
            continue;
        }
        // A known code may fail, since its input, output length and handle are arbitrary. Only
        // successful answers are checked further.
        if (!NT_SUCCESS(result.status)) {
            continue;
        }
        if (code == IOCTL_CORVANE_GET_DRIVER_VERSION) {
            check(result.information == sizeof(CORVANE_DRIVER_VERSION) &&
                      std::memcmp(result.data.data(), CORVANE_DRIVER_VERSION, sizeof(CORVANE_DRIVER_VERSION)) == 0,
                  "the version answer is wrong");
        } else if (code == IOCTL_CORVANE_GET_HIGH_SPEED) {
            check(result.information == 4 && result.data.at(0) == (fullSpeed ? 0 : 1) && result.data.at(1) == 0,
                  "the speed answer is wrong");
        } else if (code == IOCTL_CORVANE_VENDOR_REQUEST_IN && in.size() >= 10 && in[2] == 1) {
            const std::size_t index = in[6] | in[7] << 8;
            // The range test must come first: it keeps std::equal inside the copy. Only the bytes
            // reported are compared, so a short read passes.
            check(index + result.information <= memoryBefore.size() &&
                      std::equal(result.data.begin(), result.data.begin() + std::ptrdiff_t(result.information),
                                 memoryBefore.begin() + std::ptrdiff_t(index)),
                  "a vendor read did not return the device memory");
        } else if (code == IOCTL_CORVANE_GET_CONFIG_DESCRIPTOR) {
            // Nine bytes is the length of a USB configuration descriptor header, and the byte at
            // offset 1 is its type, 2.
            check(result.information >= 9 && result.data.at(1) == 2, "the configuration descriptor answer is wrong");
        }
    }
    rig.finish();
    return 0;
}
