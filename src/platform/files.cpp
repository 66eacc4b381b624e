// File calls on POSIX.
#include "platform/files.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace velmora::platform {

std::string temp_directory() {
    const char* dir = std::getenv("TMPDIR");
    if (dir && dir[0] == '/') return dir;
    return "/tmp";
}

// A directory already ending in a slash is joined as is: ("/tmp/", "x") and ("/tmp", "x") both
// give "/tmp/x", and an empty directory gives "/x".
std::string path_under(std::string_view directory, std::string_view name) {
    std::string path(directory);
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

int create_directories(const std::string& path) {
    // On every take but the first the directory is there, and one stat answers that.
    struct stat st{};
    // An existing entry that is not a directory is reported as ENOTDIR rather than taken as made.
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    // Any stat failure other than a missing entry, such as EACCES on a parent, is returned
    // unchanged.
    if (errno != ENOENT) return errno;
    if (::mkdir(path.c_str(), 0700) != 0) {
        int err = errno;
        if (err == EEXIST) return create_directories(path);  // made meanwhile by another taker: check its kind
        if (err != ENOENT) return err;
        // A parent is missing: make it, then this one.
        std::size_t end = path.find_last_not_of('/');
        std::size_t slash = end == std::string::npos ? end : path.rfind('/', end);
        if (slash == std::string::npos || slash == 0) return err;
        if (int parent = create_directories(path.substr(0, slash)); parent != 0) return parent;
        // EEXIST on this second try is accepted, as another taker may have made the directory once
        // its parent appeared.
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    return 0;
}

// EINTR is handed back here, not retried as in the calls below.
int lock_whole_file(int fd, bool wait) noexcept {
    return ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

int unlock_whole_file(int fd) noexcept {
    int rc;
    do {
        rc = ::flock(fd, LOCK_UN);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

int truncate_file(int fd) noexcept {
    int rc;
    do {
        rc = ::ftruncate(fd, 0);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

// lseek returns the new offset, which is 0 on success and -1 on failure, so comparing with 0 tests
// both.
int seek_to_start(int fd) noexcept { return ::lseek(fd, 0, SEEK_SET) == 0 ? 0 : errno; }

int write_all(int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that takes no bytes would repeat for ever, so it ends the loop as EIO.
        if (n == 0) return EIO;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int sync_file(int fd) noexcept {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

}  // namespace velmora::platform
