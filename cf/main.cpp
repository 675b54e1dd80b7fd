// Run on its own, the holder library makes a 640x480 surface and shows the holder and its view.
#include "cf/cf.h"

#include <iostream>

int main() {
    cf::IOSurface surface({{cf::key::kIOSurfaceWidth, 640}, {cf::key::kIOSurfaceHeight, 480}});
    std::cout << surface.description() << "\n";
    cf::ObjectViewPtr view = surface.objc_object();
    std::cout << (view ? view->description() : std::string("none")) << "\n";
    return surface.empty() ? 1 : 0;
}
