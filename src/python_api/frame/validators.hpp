// Shared argument validators: the same checks and texts everywhere a name, count or option is checked.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "python_api/frame/error.hpp"

namespace velmora::py {

// ValueError "<field> must be a non-empty string" when the value is empty or only Unicode white space.
// The value is only tested; callers keep the untrimmed text.
Status require_non_empty_string(std::string_view field, std::string_view value);

// ValueError "<field> must be positive" when the count is 0.
Status require_positive(std::string_view field, std::uint64_t value);

// An integer from 0 to 2**64-1 that is not a bool; any ordinary failure becomes
// ValueError "<field> must be a non-negative integer" (KeyboardInterrupt and the like pass unchanged).
PyResult<std::uint64_t> extract_non_negative_integer(PyObject* o, std::string_view field);

// ValueError: unsupported <option> "<value>"; expected one of a, b, c
PythonError unsupported_option_error(std::string_view option, std::string_view value,
                                     std::span<const std::string_view> allowed);
inline PythonError unsupported_option_error(std::string_view option, std::string_view value,
                                            std::initializer_list<std::string_view> allowed) {
    return unsupported_option_error(option, value, std::span<const std::string_view>(allowed.begin(), allowed.size()));
}

// The quoted form of a text: double quotes, with backslash escapes for \ " tab LF CR NUL and \u{hex} for
// combining and non-printable characters.
std::string quoted(std::string_view text);

// Loads the Unicode database `quoted` reads; the module's execution calls it once.
Status load_unicode_categories();

// True when the pending Python exception is an ordinary Exception (not KeyboardInterrupt, SystemExit,
// GeneratorExit or an internal fault), which a "any failure" conversion may replace.
bool pending_error_is_replaceable() noexcept;

// Drops a pending ordinary Exception so that another attempt can run; an interrupt, an exit request or an
// internal fault is not dropped but returned.
Status clear_replaceable_error();

}  // namespace velmora::py
