// The bus's frame counter, derived from the kernel's virtual clock: 1-ms frames of eight
// 125-us microframes. Microframe numbers here are 64-bit and never wrap; the 32-bit frame
// numbers the stack reports are their low bits.
#pragma once

#include <cstdint>

namespace usb {

class BusClock {
public:
    static constexpr std::uint64_t kMicroframeUs = 125;

    BusClock(std::uint64_t attachUs, std::uint32_t firstFrame)
        : attachUs_(attachUs), base_(static_cast<std::uint64_t>(firstFrame) * 8)
    {}

    std::uint64_t microframeAt(std::uint64_t us) const
    {
        return base_ + (us > attachUs_ ? (us - attachUs_) / kMicroframeUs : 0);
    }
    // Virtual time at which a microframe begins (attach time for microframes before it).
    std::uint64_t startOf(std::uint64_t microframe) const
    {
        return microframe > base_ ? attachUs_ + (microframe - base_) * kMicroframeUs : attachUs_;
    }
    // The 64-bit frame that a 32-bit frame number names: the one nearest to `nearFrame`.
    static std::int64_t unwrapFrame(std::uint32_t frame, std::uint64_t nearFrame)
    {
        const auto delta = static_cast<std::int32_t>(frame - static_cast<std::uint32_t>(nearFrame));
        return static_cast<std::int64_t>(nearFrame) + delta;
    }

private:
    std::uint64_t attachUs_;
    std::uint64_t base_;
};

}  // namespace usb
