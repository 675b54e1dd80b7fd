// Prints what the main bundle answers, one line each: path, identifier (or "-"), description.
#include <Foundation/Foundation.h>

#include <cstdio>

int main() {
    auto bundle = NSBundle::mainBundle();
    std::printf("%s\n%s\n%s\n", bundle->bundlePath().c_str(),
                bundle->bundleIdentifier().value_or("-").c_str(), bundle->description().c_str());
    return 0;
}
