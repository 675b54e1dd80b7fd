// Umbrella header of CoreMediaIO: the hardware calls that clients use and the camera extension
// classes that an extension uses. It lives with the extension classes, the higher of the two
// folders that make up CoreMediaIO here.
#pragma once

#include <CoreMediaIO/CMIOExtension.h>
#include <CoreMediaIO/CMIOHardware.h>
