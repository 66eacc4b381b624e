#include "platform/files.hpp"

#include <fcntl.h>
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

int create_directories(const std::string& path) {
    if (path.empty()) return ENOENT;
    // Walk the components from the root; mkdir each prefix and accept one that is already a directory.
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        std::string prefix = path.substr(0, pos);
        if (prefix.empty() || prefix.back() == '/') continue;  // the root, or a doubled slash
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        int err = errno;
        if (err != EEXIST) return err;
        struct stat st{};
        if (::stat(prefix.c_str(), &st) != 0) return errno;
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    }
    return 0;
}

Outcome<UniqueFd> open_regular_file(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Error::runtime(os_error_text(errno));
    UniqueFd file(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return Error::runtime(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return Error::runtime("not a regular file");
    return file;
}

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

int seek_to_start(int fd) noexcept { return ::lseek(fd, 0, SEEK_SET) == 0 ? 0 : errno; }

int write_all(int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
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
