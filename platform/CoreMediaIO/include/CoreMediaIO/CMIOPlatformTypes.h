// The Core Foundation, CoreMedia and dispatch names that the camera service's headers mention.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreMedia/CoreMedia.h>
#include <dispatch/dispatch.h>
