#include <CoreImage/CIImage.h>

namespace {

using Transform = CIImage::Transform;

// Each orientation as the turn a viewer applies, in centred coordinates with y down:
// Right turns clockwise, Left anticlockwise, LeftMirrored transposes.
const Transform kTurns[9] = {
    {1, 0, 0, 1},    // (no orientation 0)
    {1, 0, 0, 1},    // Up
    {-1, 0, 0, 1},   // UpMirrored
    {-1, 0, 0, -1},  // Down
    {1, 0, 0, -1},   // DownMirrored
    {0, 1, 1, 0},    // LeftMirrored
    {0, -1, 1, 0},   // Right
    {0, -1, -1, 0},  // RightMirrored
    {0, 1, -1, 0},   // Left
};

bool orientation_transform(int orientation, Transform* out) {
    if (orientation < 1 || orientation > 8) {  // Up .. Left
        return false;
    }
    *out = kTurns[orientation];
    return true;
}

Transform compose(const Transform& after, const Transform& before) {
    return {after.m00 * before.m00 + after.m01 * before.m10,
            after.m00 * before.m01 + after.m01 * before.m11,
            after.m10 * before.m00 + after.m11 * before.m10,
            after.m10 * before.m01 + after.m11 * before.m11};
}

}  // namespace

CIImage::CIImage(IOSurfaceRef surface, Transform transform)
    : surface_(surface), transform_(transform) {
    CFRetain(surface_);
}

CIImage::~CIImage() {
    CFRelease(surface_);
}

std::shared_ptr<CIImage> CIImage::imageWithIOSurface(IOSurfaceRef surface) {
    if (!surface) return nullptr;
    return std::make_shared<CIImage>(surface, Transform{});
}

std::shared_ptr<CIImage> CIImage::imageWithIOSurface(IOSurfaceRef surface, const CIImageOptions&) {
    // The only option the application passes is the colour space, and no colour is managed here.
    return imageWithIOSurface(surface);
}

std::shared_ptr<CIImage> CIImage::imageByApplyingOrientation(int orientation) const {
    Transform turn;
    if (!orientation_transform(orientation, &turn)) {
        return std::make_shared<CIImage>(surface_, transform_);
    }
    return std::make_shared<CIImage>(surface_, compose(turn, transform_));
}

std::shared_ptr<CIImage> CIImage::imageByApplyingCGOrientation(
    CGImagePropertyOrientation orientation) const {
    return imageByApplyingOrientation(static_cast<int>(orientation));
}

CGRect CIImage::extent() const {
    auto width = static_cast<CGFloat>(IOSurfaceGetWidth(surface_));
    auto height = static_cast<CGFloat>(IOSurfaceGetHeight(surface_));
    if (transform_.m00 == 0) std::swap(width, height);  // a quarter turn swaps the sides
    return CGRectMake(0, 0, width, height);
}

std::string CIImage::description() const {
    CGRect e = extent();
    return "<CIImage: IOSurface " + std::to_string(IOSurfaceGetID(surface_)) + " extent [0 0 " +
           std::to_string(static_cast<long>(e.size.width)) + " " +
           std::to_string(static_cast<long>(e.size.height)) + "]>";
}
