// The lock directory's trust rules and the lock file's checks, on POSIX calls.
#include "lock/lock_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.hpp"

namespace velmora::lock {
namespace {

using platform::os_error_text;
using platform::path_under;
using platform::UniqueFd;

// Opens (making it when missing) the directory `name` of the directory `parent`, and checks that it can be
// trusted: ours, and writable by no one else.
base::Result<UniqueFd> open_private_child(int parent, const std::string& parent_path, const char* name) {
    const std::string path = path_under(parent_path, name);
    // EEXIST is accepted, because a directory that was already there is vetted by the same checks
    // below as a new one.
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return base::Error::runtime(os_error_text(errno));
    int fd;
    do {
        // O_NOFOLLOW and O_DIRECTORY make the open fail on a symbolic link or a non-directory
        // instead of following it. The open is retried when a signal interrupts it.
        fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        struct stat link{};
        // Tells a symbolic link apart from other failures by examining the entry itself without
        // following it.
        if ((err == ENOTDIR || err == ELOOP) && ::fstatat(parent, name, &link, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(link.st_mode))
            return base::Error::runtime(path + " is a symbolic link");
        return base::Error::runtime(os_error_text(err));
    }
    // Closes the descriptor on each error return below.
    UniqueFd dir(fd);
    struct stat st{};
    // The checks go through the open descriptor, so they apply to the directory actually opened.
    if (::fstat(fd, &st) != 0) return base::Error::runtime(os_error_text(errno));
    if (st.st_uid != ::geteuid()) return base::Error::runtime(path + " is owned by another user");
    // Group and other write bits are refused; a directory that already existed may carry any mode,
    // not the 0700 asked for above.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return base::Error::runtime(path + " can be written by other users");
    return dir;
}

}  // namespace

base::Result<UniqueFd> open_private_directory(const std::string& temp, const char* first, const char* second) {
    if (int err = platform::create_directories(temp); err != 0) return base::Error::runtime(os_error_text(err));
    int fd;
    do {
        fd = ::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return base::Error::runtime(os_error_text(errno));
    UniqueFd base(fd);
    // Each level is opened relative to its parent's descriptor rather than by its full path.
    auto outer = open_private_child(base.get(), temp, first);
    if (!outer) return outer;
    return open_private_child(outer.value().get(), path_under(temp, first), second);
}

base::Result<UniqueFd> open_lock_file(int directory, const std::string& name) {
    int fd;
    do {
        fd = ::openat(directory, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return base::Error::runtime(os_error_text(errno));
    UniqueFd file(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return base::Error::runtime(os_error_text(errno));
    // Anything but a regular file, such as a FIFO or a device, is refused.
    if (!S_ISREG(st.st_mode)) return base::Error::runtime("not a regular file");
    // Refuses a file that is also reachable under another name.
    if (st.st_nlink > 1) return base::Error::runtime("the file has more than one link");
    return file;
}

}  // namespace velmora::lock
