// Umbrella header of the CoreVideo subset that the platform layer provides.
#pragma once

#include <CoreVideo/CVPixelBuffer.h>
#include <CoreVideo/CVReturn.h>
