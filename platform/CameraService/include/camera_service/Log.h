// Log lines of the camera service on standard error ("YYYY-MM-DD HH:MM:SS,mmm    message").
// log() is for failures worth a line always; debugLog() only when debug logging is on (DEBUG set to
// a non-empty value, see base/log.h).
#pragma once

namespace plimo_camera_service {

void log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace plimo_camera_service
