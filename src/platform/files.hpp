// File services of the named lock: the temporary directory, private directories and lock files, the whole-file
// lock and the metadata writes. Functions returning int give 0 or the errno value of the failure.
#pragma once
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/system.hpp"

namespace velmora::platform {

// The user's temporary directory: TMPDIR when it is set to an absolute path, otherwise /tmp. A relative TMPDIR
// is ignored, since it would make the lock files of two processes depend on their working directories.
std::string temp_directory();

// `directory/name`, without a second slash when the directory already ends in one.
std::string path_under(std::string_view directory, std::string_view name);

// Creates the directory and every missing parent, each new one with mode 0700; existing directories are kept.
int create_directories(const std::string& path);

// Opens the directory `<temp>/<first>/<second>` for use with open_lock_file, making the temporary directory's
// missing parts and the two directories of ours (mode 0700) when missing. Each of the two must be a directory
// (not a symbolic link) owned by this user that no other user can write to: in a shared temporary directory
// another user could make them first, then delete a held lock file or plant one. The temporary directory
// itself may be shared (and sticky, as /tmp is). The error is the operating system's text or the refusal alone.
base::Result<UniqueFd> open_private_directory(const std::string& temp, const char* first, const char* second);

// Opens the file `name` of the directory for reading and writing, creating it with mode 0600 when missing,
// never truncating it, without following a symbolic link, close-on-exec. Anything but a regular file is refused
// with the text "not a regular file", and a file with more than one link (a hard link planted at the path would
// have its target cut and overwritten) with "the file has more than one link". The error is the operating
// system's text or the refusal alone.
base::Result<UniqueFd> open_lock_file(int directory, const std::string& name);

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
