// One SNTP exchange: the request, the reply's checks and its transmit timestamp.
#include "time/sntp.hpp"

#include "platform/udp.hpp"

namespace velmora::time {
namespace {

using base::Error;

// Seconds from 1900-01-01 (the NTP era origin) to 1970-01-01.
constexpr std::uint64_t kNtpToUnixSeconds = 2'208'988'800ULL;

// Performs one SNTP client exchange on a fresh UDP socket and turns the reply's transmit timestamp
// into Unix nanoseconds. sntp_now_ns binds the socket, sets its timeouts and resolves the server.
// It then sends a zeroed 48-byte request with only its first byte set and waits for a reply from
// the resolved address. decode_sntp_reply reads the reply's big-endian words at offsets 40 and 44.
// Each failing step is reported through prefixed with a message naming the step, except an
// interruption, which keeps its kind and message.
std::uint32_t big_endian_u32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// An interruption passes unchanged: its own error is already pending.
template <class T>
Error prefixed(const char* prefix, base::Result<T>&& failed) {
    Error error = std::move(failed).error();
    if (error.kind == base::ErrorKind::Interrupted) return error;
    return Error::runtime(prefix + std::move(error.message));
}

}  // namespace

Result<std::uint64_t> decode_sntp_reply(const unsigned char* reply, std::size_t received) {
    if (received < kSntpPacketSize) return Error::runtime("NTP response was shorter than 48 bytes");
    const std::uint64_t seconds = big_endian_u32(reply + 40);
    // The seconds count from 1900, so anything below the 1970 offset would underflow the
    // subtraction below.
    if (seconds < kNtpToUnixSeconds) return Error::runtime("NTP response predates Unix epoch");
    const std::uint64_t fraction = big_endian_u32(reply + 44);
    // fraction / 2**32 of a second, floored, in integers: fraction * 1e9 < 2**62.
    const std::uint64_t sub_second_ns = (fraction * 1'000'000'000ULL) >> 32;
    return (seconds - kNtpToUnixSeconds) * 1'000'000'000ULL + sub_second_ns;
}

Result<std::uint64_t> sntp_now_ns(const NtpServer& server, const std::function<bool()>& interrupted) {
    auto socket = platform::udp_bind_any_ipv4();
    if (!socket) return prefixed("failed to bind NTP socket: ", std::move(socket));
    const int fd = socket.value().get();
    if (auto set = platform::udp_set_timeouts(fd, server.timeout_ms); !set)
        return prefixed("failed to configure NTP socket: ", std::move(set));

    unsigned char request[kSntpPacketSize] = {};
    request[0] = 0x1B;  // leap indicator 0, version 3, mode 3 (client)
    auto address = platform::resolve_ipv4(server.server, server.port);
    // A failed resolution is reported under the send prefix.
    if (!address) return prefixed("failed to send NTP request: ", std::move(address));
    if (auto sent = platform::udp_send_to(fd, request, sizeof request, address.value()); !sent)
        return prefixed("failed to send NTP request: ", std::move(sent));

    unsigned char reply[kSntpPacketSize] = {};
    auto received = platform::udp_receive_from(fd, reply, sizeof reply, address.value(), server.timeout_ms,
                                              interrupted);
    if (!received) return prefixed("failed to receive NTP response: ", std::move(received));
    return decode_sntp_reply(reply, received.value());
}

}  // namespace velmora::time
