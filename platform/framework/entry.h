// What a C entry point of the substitute knows of its caller.
#pragma once

// The driver's return address in the entry point it is written in: a fault plan
// can aim at one call site of the driver. A macro, since a helper function would
// see its own caller instead.
#define CALL_SITE __builtin_return_address(0)
