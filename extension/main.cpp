// plimo-camera-extension: publishes the virtual camera and relays frames until the system ends it.
#include "PlimoExtensionProviderSource.h"

#include <CoreFoundation/CFRunLoop.h>

int main(int, char**) {
    // Nothing catches a set-up failure: the process ends before the service starts.
    auto providerSource = PlimoExtensionProviderSource::initWithClientQueue(nullptr);
    CMIOExtensionProvider::startServiceWithProvider(providerSource->provider());
    // The service and the relay work on threads of their own; this thread runs only its run loop,
    // which in normal operation never returns.
    CFRunLoopRun();
    return 0;
}
