// UDP sockets of the SNTP client on POSIX calls.
#include "platform/udp.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora::platform {

base::Result<UniqueFd> udp_bind_any_ipv4() {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return base::Error::runtime(os_error_text(errno));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
        return base::Error::runtime(os_error_text(errno));
    return fd;
}

base::Status udp_set_timeouts(int fd, std::uint64_t timeout_ms) {
    std::uint64_t ms = std::min(timeout_ms, kMaxSocketWaitMs);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;  // a zero time-out would mean "wait for ever"
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
        if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return base::Error::runtime(os_error_text(errno));
    }
    return base::Done{};
}

base::Result<sockaddr_in> resolve_ipv4(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // A C resolver would read the name only up to an embedded NUL and quietly ask for another host.
    if (host.find('\0') != std::string::npos) return base::Error::runtime(std::string(::gai_strerror(EAI_NONAME)));
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        int err = errno;
        return base::Error::runtime(rc == EAI_SYSTEM ? os_error_text(err) : std::string(::gai_strerror(rc)));
    }
    sockaddr_in out{};
    bool have = false;
    if (found && found->ai_addr && found->ai_addrlen >= sizeof out && found->ai_addr->sa_family == AF_INET) {
        out = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        have = true;
    }
    ::freeaddrinfo(found);
    if (!have) return base::Error::runtime("no address found for the host");
    return out;
}

base::Status udp_send_to(int fd, const void* data, std::size_t size, const sockaddr_in& to) {
    ssize_t n;
    do {
        n = ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::Error::runtime(os_error_text(errno));
    return base::Done{};
}

// The longest slice of a receive wait: a signal delivered to another thread of the process does not wake this
// one, so the interruption check must come round on its own.
constexpr std::uint64_t kReceiveSliceNs = 100'000'000;

base::Result<std::size_t> udp_receive_from(int fd, void* buffer, std::size_t size, const sockaddr_in& from,
                                      std::uint64_t timeout_ms, const std::function<bool()>& interrupted) {
    const std::uint64_t deadline = monotonic_ns() + std::min(timeout_ms, kMaxSocketWaitMs) * 1'000'000ULL;
    for (;;) {
        std::uint64_t now = monotonic_ns();
        if (now >= deadline) return base::Error::runtime(os_error_text(EAGAIN));
        if (interrupted && interrupted()) return base::Error{base::ErrorKind::Interrupted, {}};
        // Round the remainder up so that the last wait is not cut short to zero.
        auto wait_ms = static_cast<int>((std::min(deadline - now, kReceiveSliceNs) + 999'999) / 1'000'000);
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return base::Error::runtime(os_error_text(errno));
        }
        if (ready == 0) continue;  // the deadline check above reports the time-out
        sockaddr_in sender{};
        socklen_t sender_len = sizeof sender;
        ssize_t n = ::recvfrom(fd, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), &sender_len);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return base::Error::runtime(os_error_text(errno));
        }
        if (sender_len >= sizeof sender && sender.sin_family == AF_INET &&
            sender.sin_addr.s_addr == from.sin_addr.s_addr && sender.sin_port == from.sin_port)
            return static_cast<std::size_t>(n);
        std::memset(buffer, 0, size);  // a discarded datagram leaves nothing behind
    }
}

}  // namespace velmora::platform
