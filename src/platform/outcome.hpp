// The platform layer reports through the shared result type of base/result.hpp; these are its names here.
#pragma once
#include <string>

#include "base/result.hpp"

namespace velmora::platform {

using base::Done;
using base::Error;
using base::ErrorKind;
using base::Status;
template <class T>
using Outcome = base::Result<T>;

// The operating system's text for an errno value.
std::string os_error_text(int code);

}  // namespace velmora::platform
