// plimo-camera-extension: publishes the virtual camera and relays frames until the system ends it.
#include "PlimoExtensionProviderSource.h"

#include <CoreFoundation/CoreFoundation.h>

int main(int, char**) {
    // Nothing catches a set-up failure: the process ends before the service starts.
    auto providerSource = PlimoExtensionProviderSource::initWithClientQueue(nullptr);
    CMIOExtensionProvider::startServiceWithProvider(providerSource->provider());
    CFRunLoopRun();
    return 0;
}
