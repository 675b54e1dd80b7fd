// Replacing a file whole: the new bytes go to a fresh file beside it, which is then renamed over
// it, so a reader sees the old file or the new one, never part of one.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace base {

// Whether the new file reaches the disk before it takes the old one's place: state that must
// survive a power cut whole is flushed; what costs little to lose need not wait for the disk.
enum class Sync { to_disk, none };

// Writes `bytes` to a new file in the folder of `path`, gives it `mode`, flushes it as `sync` says
// and renames it to `path` (a link standing at `path` is replaced, not followed). The new file is
// created under a name of its own (O_CREAT | O_EXCL | O_NOFOLLOW): never a file, or a link to
// one, that someone placed there, nor another writer's. When a step fails it is removed.
// Returns 0, or the errno of the step that failed.
int replace_file(const std::string& path, std::string_view bytes, mode_t mode, Sync sync);

}  // namespace base
