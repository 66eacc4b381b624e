// UDP sockets of the SNTP client: IPv4, bound to an ephemeral port, bounded send and receive waits.
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "platform/system.hpp"

namespace velmora::platform {

// The longest wait a socket time-out or a receive deadline is given, in milliseconds (about 24.8 days). Larger
// requests are clamped to it, so every wait stays bounded.
inline constexpr std::uint64_t kMaxSocketWaitMs = 0x7FFFFFFF;

// A close-on-exec UDP socket bound to 0.0.0.0:0. The error is the operating system's text.
base::Result<UniqueFd> udp_bind_any_ipv4();

// Sets the receive and then the send time-out, in milliseconds (clamped to kMaxSocketWaitMs).
base::Status udp_set_timeouts(int fd, std::uint64_t timeout_ms);

// The first IPv4 address of the host (an address literal or a name), resolved now.
base::Result<sockaddr_in> resolve_ipv4(const std::string& host, std::uint16_t port);

base::Status udp_send_to(int fd, const void* data, std::size_t size, const sockaddr_in& to);

// Receives the first datagram from `from` (address and port) into the buffer, discarding datagrams from any
// other sender, until one deadline timeout_ms from now (clamped to kMaxSocketWaitMs), however many other
// datagrams arrive. A datagram longer than the buffer is cut to it. Returns the received length.
// `interrupted` is asked before each slice of the wait (a slice ends early when a signal arrives); true ends the
// wait with ErrorKind::Interrupted, the caller's own error pending.
base::Result<std::size_t> udp_receive_from(int fd, void* buffer, std::size_t size, const sockaddr_in& from,
                                      std::uint64_t timeout_ms, const std::function<bool()>& interrupted);

}  // namespace velmora::platform
