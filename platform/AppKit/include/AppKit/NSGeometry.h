// Foundation's geometry records as AppKit uses them: Core Graphics' records under their Foundation
// names, as on the platform. Screen and window frames have their origin at the bottom-left corner
// of the primary screen, y growing upwards, as on the platform. Views are simplified: a view's
// frame origin is its top-left corner in its superview (as a flipped view).
#pragma once

#include <CoreGraphics/CGGeometry.h>

typedef CGPoint NSPoint;
typedef CGSize NSSize;
typedef CGRect NSRect;

inline NSPoint NSMakePoint(CGFloat x, CGFloat y) {
    return {x, y};
}
inline NSSize NSMakeSize(CGFloat w, CGFloat h) {
    return {w, h};
}
inline NSRect NSMakeRect(CGFloat x, CGFloat y, CGFloat w, CGFloat h) {
    return {{x, y}, {w, h}};
}
inline CGFloat NSWidth(const NSRect& r) {
    return r.size.width;
}
inline CGFloat NSHeight(const NSRect& r) {
    return r.size.height;
}
inline CGFloat NSMinX(const NSRect& r) {
    return r.origin.x;
}
inline CGFloat NSMinY(const NSRect& r) {
    return r.origin.y;
}
inline CGFloat NSMaxX(const NSRect& r) {
    return r.origin.x + r.size.width;
}
inline CGFloat NSMaxY(const NSRect& r) {
    return r.origin.y + r.size.height;
}
inline CGFloat NSMidX(const NSRect& r) {
    return r.origin.x + r.size.width / 2;
}
inline CGFloat NSMidY(const NSRect& r) {
    return r.origin.y + r.size.height / 2;
}
