// Foundation's geometry records as AppKit uses them. Screen and window frames have their origin at
// the bottom-left corner of the primary screen, y growing upwards, as on the platform. Views are
// simplified: a view's frame origin is its top-left corner in its superview (as a flipped view).
#pragma once

typedef double CGFloat;

struct NSPoint {
    CGFloat x = 0, y = 0;
    bool operator==(const NSPoint&) const = default;
};
struct NSSize {
    CGFloat width = 0, height = 0;
    bool operator==(const NSSize&) const = default;
};
struct NSRect {
    NSPoint origin;
    NSSize size;
    bool operator==(const NSRect&) const = default;
};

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
