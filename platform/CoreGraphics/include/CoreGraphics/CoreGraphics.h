// Core Graphics: the geometry records and the colour space reference that Core Image and AppKit
// share (header only).
#pragma once

#include <CoreGraphics/CGColorSpace.h>
#include <CoreGraphics/CGGeometry.h>
