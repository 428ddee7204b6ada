// Plugging a simulated instrument into the simulated bus.
#pragma once

#include <memory>

#include "framework/device.h"
#include "framework/kernel.h"
#include "instrument/description.h"
#include "instrument/instrument.h"

namespace usb {

// The bus attachment of a new instrument built from `description`: the lower device that
// host::Machine::plug hands to the framework, and through which WdfUsbTargetDeviceCreate finds
// the instrument. Its bus frame counter starts at description.firstFrame now.
std::shared_ptr<fw::LowerDevice> attachInstrument(fw::Kernel& kernel, const instrument::Description& description);

// The live instrument behind a lower device made by attachInstrument; null for any other.
instrument::Instrument* instrumentOf(fw::LowerDevice& lower);
std::shared_ptr<instrument::Instrument> instrumentOf(const std::shared_ptr<fw::LowerDevice>& lower);

}  // namespace usb
