// TEMPORARY: the service is not implemented yet; startServiceWithProvider publishes nothing.
#include "Server.h"

#include <cstdio>

std::shared_ptr<plimo_camera_service::Server> plimo_camera_service::Server::start(
    const std::shared_ptr<CMIOExtensionProvider>&) {
    std::fprintf(stderr, "camera service: not implemented yet, nothing published\n");
    return nullptr;
}
