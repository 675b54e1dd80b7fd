// CoreMedia's basic types.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

typedef CFIndex CMItemCount;
typedef CFIndex CMItemIndex;
