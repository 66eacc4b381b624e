// Where the named lock keeps its lock files, and what it trusts there: its two private directories under the
// temporary directory, and lock files that are plain files with one link.
#pragma once
#include <string>

#include "base/result.hpp"
#include "platform/system.hpp"

namespace velmora::lock {

// Opens the directory `<temp>/<first>/<second>` for use with open_lock_file, making the temporary directory's
// missing parts and the two directories of ours (mode 0700) when missing. Each of the two must be a directory
// (not a symbolic link) owned by this user that no other user can write to: in a shared temporary directory
// another user could make them first, then delete a held lock file or plant one. The temporary directory
// itself may be shared (and sticky, as /tmp is). The error is the operating system's text or the refusal alone.
base::Result<platform::UniqueFd> open_private_directory(const std::string& temp, const char* first, const char* second);

// Opens the file `name` of the directory for reading and writing, creating it with mode 0600 when missing,
// never truncating it, without following a symbolic link, close-on-exec. Anything but a regular file is refused
// with the text "not a regular file", and a file with more than one link (a hard link planted at the path would
// have its target cut and overwritten) with "the file has more than one link". The error is the operating
// system's text or the refusal alone.
base::Result<platform::UniqueFd> open_lock_file(int directory, const std::string& name);

}  // namespace velmora::lock
