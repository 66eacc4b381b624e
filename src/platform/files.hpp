// File calls on POSIX: the temporary directory, making directories, the whole-file lock, truncating, seeking,
// writing and syncing. Functions returning int give 0 or the errno value of the failure.
#pragma once
#include <string>
#include <string_view>

namespace velmora::platform {

// The user's temporary directory: TMPDIR when it is set to an absolute path, otherwise /tmp. A relative TMPDIR
// is ignored, since it would make the lock files of two processes depend on their working directories.
std::string temp_directory();

// `directory/name`, without a second slash when the directory already ends in one.
std::string path_under(std::string_view directory, std::string_view name);

// Creates the directory and every missing parent, each new one with mode 0700; existing directories are kept.
int create_directories(const std::string& path);

// The exclusive whole-file lock (flock, which belongs to the open file description, so a second descriptor of
// the same file in this process conflicts with it and closing an unrelated descriptor does not drop it).
// wait=false fails at once with EWOULDBLOCK; wait=true may also give EINTR when a signal arrives.
int lock_whole_file(int fd, bool wait) noexcept;
int unlock_whole_file(int fd) noexcept;

int truncate_file(int fd) noexcept;
int seek_to_start(int fd) noexcept;
int write_all(int fd, std::string_view data) noexcept;  // retries partial writes and EINTR
int sync_file(int fd) noexcept;

}  // namespace velmora::platform
