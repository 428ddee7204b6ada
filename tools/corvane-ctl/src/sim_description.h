// The simulated instrument a user describes in a file for --sim FILE.
#pragma once

#include <string>

#include "instrument/description.h"

namespace corvane::ctl {

// "default", "fullspeed", or the path of a description file. CtlError says
// which line of the file is wrong and why.
instrument::Description simulatedDevice(const std::string& device);

// The description in text (name is used in error messages).
instrument::Description parseSimulatedDevice(const std::string& text, const std::string& name);

}  // namespace corvane::ctl
