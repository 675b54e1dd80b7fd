// The registry of the files this process has published, removed when it ends.
#include "PublishedFiles.h"

#include "Termination.h"
#include "camera_service/Directory.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

namespace plimo_camera_service {

namespace {

std::mutex& publishedFilesMutex() {
    static auto* m = new std::mutex;
    return *m;
}
// (directory, UID) of every device this process has published; guarded by publishedFilesMutex().
std::set<std::pair<std::string, std::string>>& publishedFiles() {
    static auto* files = new std::set<std::pair<std::string, std::string>>;
    return *files;
}

void removePublishedFiles() {
    std::lock_guard lock(publishedFilesMutex());
    for (const auto& [dir, uid] : publishedFiles()) removeDevice(dir, uid);
    publishedFiles().clear();
}

}  // namespace

void rememberPublished(const std::string& dir, const std::string& uid) {
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(removePublishedFiles);
        cleanUpOnTermination(removePublishedFiles);
    });
    std::lock_guard lock(publishedFilesMutex());
    publishedFiles().insert({dir, uid});
}

void forgetPublished(const std::string& dir, const std::string& uid) {
    std::lock_guard lock(publishedFilesMutex());
    publishedFiles().erase({dir, uid});
    removeDevice(dir, uid);
}

}  // namespace plimo_camera_service
