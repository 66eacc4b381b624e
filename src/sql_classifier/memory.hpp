// Memory for the parser library's calls. The library allocates through its own memory contexts and through
// malloc, and only some of its allocations fail softly: a failed allocation in its parser comes back as an
// "out of memory" error, but one while it sets up its contexts, builds the protobuf tree or unpacks it again
// ends the process (it prints "Terminating process due to FATAL error" and exits with status 1, or reads
// through the null pointer it was handed, in packing as in unpacking). So a call first makes sure that the
// address space the library may take is free, and is refused as out of memory when it is not. Where memory
// still runs out (other threads took it during the call) while the library unpacks the tree for printing and
// it reports that, it leaks what it had unpacked, about 72 bytes per byte of text: nothing here can give it back.
#pragma once
#include <cstddef>
#include <string_view>

namespace velmora::sql::memory {

// What one call may take at most, by the size of its text and by the thread it runs on: the input's raw tree (kept
// until the comparison), its protobuf form packed and unpacked again for printing, the printed text and its own
// raw tree. Found by a search over shapes of text (bench/sql_room.py,
// which reruns it) as the growth of a new process's address space over one call: up to 674 bytes per byte of text
// with libpg_query 15 and 597 with 17 (lists of one-letter names, as ORDER BY keys or a select list, written
// without spaces, at about 64 KiB, just past a doubling of the library's buffers; ORDER BY keys, sums and arrays
// come next), and a fixed part of 5 MiB on the calling thread. A long literal, wherever it stands, takes at most 7
// bytes per byte of text, and a multi-column assignment at its bound adds less than 5 MiB (the most, 4.2 MiB, for
// 2,048 copies of a literal of 961 bytes). On a short-lived thread of our own the fixed part, 73 MiB, holds its stack and the allocator's arena
// for a new thread, which reserves 64 MiB of address space at once. The figure per byte keeps a quarter of margin,
// the fixed parts 30% or more.
inline constexpr std::size_t kPerTextByte = 848;
inline constexpr std::size_t kFixed = std::size_t{16} << 20;
inline constexpr std::size_t kFixedOnOwnThread = std::size_t{96} << 20;

inline constexpr std::size_t call_need(std::size_t text_bytes, bool on_own_thread) noexcept {
    return (on_own_thread ? kFixedOnOwnThread : kFixed) + kPerTextByte * text_bytes;
}

// Whether `bytes` of address space can be had now: a mapping of that size, never touched, made and given
// back. It counts against the limits that make allocations fail (the address space and data limits, and the
// commit limit under strict overcommit), and costs a microsecond or so whatever its size; with none of them
// in force it is not made, and the answer is yes.
bool has_room(std::size_t bytes) noexcept;

// Throws std::bad_alloc unless call_need(text_bytes, on_own_thread) can be had now: before the library reads a
// text, and before a thread of our own is started for it.
void require_room(std::size_t text_bytes, bool on_own_thread);

// Whether an error the library reported is its allocator's: its "out of memory" errors, its scanner's
// "out of dynamic memory", or an error whose message it could not copy.
bool is_out_of_memory(const char* message) noexcept;

}  // namespace velmora::sql::memory
