// Memory for the parser library's calls. The library allocates through its own memory contexts and through
// malloc, and only some of its allocations fail softly: a failed allocation in its parser comes back as an
// "out of memory" error, but one while it sets up its contexts, builds the protobuf tree or unpacks it again
// ends the process (it prints "Terminating process due to FATAL error" and exits with status 1, or reads
// through the null pointer it was handed). So a call first makes sure that the address space the library may
// take is free, and is refused as out of memory when it is not.
#pragma once
#include <cstddef>
#include <string_view>

namespace velmora::sql::memory {

// What one call may take at most, by the size of its text: the library's parse tree, its protobuf form packed
// and unpacked again, the tree rebuilt for printing and the printed text. Measured at up to 400 bytes per
// byte of text (a list of one-letter column names, a list of `*`), over every shape of list, name, literal and
// statement tried; the fixed part holds the stack of a thread of our own and the library's per-thread setup.
inline constexpr std::size_t kPerTextByte = 512;
inline constexpr std::size_t kFixed = std::size_t{8} << 20;

inline constexpr std::size_t call_need(std::size_t text_bytes) noexcept {
    return kFixed + kPerTextByte * text_bytes;
}

// Whether `bytes` of address space can be had now: a mapping of that size, never touched, made and given
// back. It counts against the limits that make allocations fail (the address space and data limits, and the
// commit limit under strict overcommit), and costs a microsecond or so whatever its size; with none of them
// in force it is not made, and the answer is yes.
bool has_room(std::size_t bytes) noexcept;

// Whether an error the library reported is its allocator's: its "out of memory" errors, its scanner's
// "out of dynamic memory", or an error whose message it could not copy.
bool is_out_of_memory(const char* message) noexcept;

}  // namespace velmora::sql::memory
