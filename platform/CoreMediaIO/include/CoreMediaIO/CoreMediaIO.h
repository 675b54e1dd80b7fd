// Umbrella header of CoreMediaIO: the hardware calls that clients use and the camera extension
// classes that an extension uses.
#pragma once

#include <CoreMediaIO/CMIOExtension.h>
#include <CoreMediaIO/CMIOHardware.h>
