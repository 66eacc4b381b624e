// One SNTP exchange per reading: a 48-byte client request, the server's transmit timestamp as Unix nanoseconds.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.hpp"

namespace velmora::time {

using base::Result;

struct NtpServer {
    std::string server;  // a host name or address literal, resolved at every reading
    std::uint16_t port = 123;
    std::uint64_t timeout_ms = 1000;
};

inline constexpr std::size_t kSntpPacketSize = 48;

// Reads the transmit timestamp of a reply; only its length and the timestamp are looked at.
Result<std::uint64_t> decode_sntp_reply(const unsigned char* reply, std::size_t received);

// Asks the server once, on a new socket that is closed on every path. No retry, nothing cached. The wait for the
// reply ends early with ErrorKind::Interrupted when `interrupted` says so (it is asked between short slices).
Result<std::uint64_t> sntp_now_ns(const NtpServer& server, const std::function<bool()>& interrupted = {});

}  // namespace velmora::time
