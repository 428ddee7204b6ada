// Time in virtual microseconds: KeQueryPerformanceCounter, KeQuerySystemTime, KeQueryInterruptTime.
#include <wdm.h>

#include "framework/kernel.h"

// Derives all three clocks from the current kernel's scheduler, so they advance with virtual time
// and not with the host's clock. The frequency pointer is optional.
extern "C" LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency)
{
    fw::Kernel& k = fw::Kernel::require(__func__);
    if (frequency) {
        frequency->QuadPart = static_cast<LONGLONG>(k.options().performanceFrequency);
    }
    LARGE_INTEGER counter;
    counter.QuadPart = k.performanceCounter();
    return counter;
}

extern "C" void KeQuerySystemTime(PLARGE_INTEGER currentTime)
{
    fw::Kernel& k = fw::Kernel::require(__func__);
    // 100-ns units since 1601; the machine boots at 2026-12-31 00:00 UTC.
    const LONGLONG boot = 134'116'992'000'000'000LL;
    // Microseconds times ten gives 100-ns units: 1,500,000 us after boot adds 15,000,000.
    currentTime->QuadPart = boot + static_cast<LONGLONG>(k.scheduler().now()) * 10;
}

extern "C" ULONGLONG KeQueryInterruptTime(void)
{
    return fw::Kernel::require(__func__).scheduler().now() * 10;
}
