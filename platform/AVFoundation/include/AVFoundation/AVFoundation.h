// Umbrella header of the AVFoundation subset the platform layer provides: capture device discovery.
#pragma once

#include <AVFoundation/AVCaptureDevice.h>
