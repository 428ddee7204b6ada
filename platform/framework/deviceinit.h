// The opaque WDFDEVICE_INIT of the framework, as the host builds it for
// EvtDriverDeviceAdd.
#pragma once

#include <memory>

#include "framework/device.h"

struct WDFDEVICE_INIT {
    fw::DeviceInitData data;
    std::shared_ptr<fw::Device> created;  // set by WdfDeviceCreate
};
