// Debug text of a Core Foundation object for log lines.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>

namespace camera {

// The object's description, or "None" for a null reference.
std::string describe(CFTypeRef object);

}  // namespace camera
