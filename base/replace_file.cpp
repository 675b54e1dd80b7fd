/*
 * Replaces a file through a temporary one beside it: writing, mode, flush and rename run only
 * while err is 0, so the first failure's errno is what comes back.
 */
#include "base/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/unique_fd.h"

namespace base {

namespace {

// A name beside `path` that no one can have prepared: a predictable one could be taken first.
std::string unique_name(const std::string& path) {
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    // sizeof counts the closing NUL: 63 - 2 = 61, the index of '9', the last of the 62 characters.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    std::string name = path + ".tmp-";
    for (int i = 0; i < 12; ++i) name += letters[pick(random)];
    return name;
}

}  // namespace

int replace_file(const std::string& path, std::string_view bytes, mode_t mode, Sync sync) {
    std::string tmp;
    UniqueFd fd;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        tmp = unique_name(path);
        fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) return errno;
    }
    if (!fd) return EEXIST;
    int err = 0;
    for (std::size_t done = 0; done < bytes.size() && !err;) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes would otherwise be repeated forever, so it ends the loop as EIO.
        if (n <= 0)
            err = n < 0 ? errno : EIO;
        else
            done += static_cast<std::size_t>(n);
    }
    // The umask can cut open's mode but not fchmod's; until here only the owner has access.
    if (!err && ::fchmod(fd.get(), mode) != 0) err = errno;
    if (!err && sync == Sync::to_disk && ::fsync(fd.get()) != 0) err = errno;
    // Closed even after a failure; release() keeps UniqueFd from closing the same number again.
    if (::close(fd.release()) != 0 && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err) ::unlink(tmp.c_str());
    return err;
}

}  // namespace base
