// What the service does when the system ends the extension (internal to the platform layer).
#pragma once

namespace plimo_camera_service {

// The system ends an extension with SIGTERM, whose default action skips the exit handlers: so
// the device's socket and descriptor would stay behind. From the first call on, SIGTERM runs
// `cleanup` on a thread of its own, then ends the process by SIGTERM as before. Only the first
// call counts, and only when the process left SIGTERM at its default action (its own handler
// wins).
void cleanUpOnTermination(void (*cleanup)());

}  // namespace plimo_camera_service
