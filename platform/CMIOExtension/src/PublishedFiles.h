// Files to remove when the process ends (internal to the platform layer): the socket and the
// descriptor of every device this process has published. They go at exit, on SIGTERM (see
// Termination.h) and when the service stops.
#pragma once

#include <string>

#pragma GCC visibility push(hidden)

namespace plimo_camera_service {

// The device's files in the service directory dir are this process's to remove.
void rememberPublished(const std::string& dir, const std::string& uid);
// Removes them now and forgets them.
void forgetPublished(const std::string& dir, const std::string& uid);

}  // namespace plimo_camera_service

#pragma GCC visibility pop
