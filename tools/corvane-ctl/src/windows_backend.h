// The back end on Windows: the real driver through SetupAPI, CreateFile,
// DeviceIoControl, ReadFile and WriteFile with overlapped I/O, and CancelIoEx.
#pragma once

#include <memory>

#include "backend.h"

namespace corvane::ctl {

// timeoutMs bounds every wait, so that a device that never answers does not
// hang the tool; such an operation is reported as unable to finish.
std::unique_ptr<Backend> makeWindowsBackend(unsigned timeoutMs);

}  // namespace corvane::ctl
