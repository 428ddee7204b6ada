// What PAGED_CODE and ASSERT call in kernel code.
#include <wdm.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework/kernel.h"

extern "C" void PlatformPagedCodeCheck(const char* function)
{
    fw::requireIrqlAtMost(PASSIVE_LEVEL, function);
}

extern "C" void PlatformAssertFailed(const char* expression, const char* file, int line)
{
    std::string where = std::string(file) + ":" + std::to_string(line);
    // With a kernel current, the failure becomes a report and, if that returns, execution
    // continues past the assertion. Without one there is nothing to report to, so the text goes to
    // stderr and the process aborts.
    if (auto* k = fw::Kernel::current()) {
        k->report(checks::rule::Assertion, expression, where, "assertion failed");
        return;
    }
    std::fprintf(stderr, "assertion failed: %s at %s\n", expression, where.c_str());
    std::abort();
}
