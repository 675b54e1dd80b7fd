// Umbrella header of the Core Image subset of the platform layer.
#pragma once

#include <CoreImage/CIContext.h>
#include <CoreImage/CIImage.h>
