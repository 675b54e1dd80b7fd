// plimo-camera-extension: publishes the virtual camera and relays frames until the system ends it.
#include "PlimoExtensionProviderSource.h"

#include <unistd.h>

int main(int, char**) {
    // Nothing catches a set-up failure: the process ends before the service starts.
    auto providerSource = PlimoExtensionProviderSource::initWithClientQueue(nullptr);
    CMIOExtensionProvider::startServiceWithProvider(providerSource->provider());
    // The service and the relay work on threads of their own; this thread only keeps the process
    // alive until the system ends it.
    for (;;) pause();
}
