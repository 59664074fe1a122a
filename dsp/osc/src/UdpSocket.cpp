/*
 * Wraps IPv4 datagram sockets with host-order addresses, name lookup and an optional receiving
 * thread. An address is filled by name or by kind, then passed to open for binding or to send as
 * the target. With a callback, open also creates an eventfd and starts run, which polls both
 * descriptors and calls back when the socket reports something; the callback is expected to fetch
 * it with receive. stopReceiving writes to the eventfd to wake that thread and waits for it before
 * the destructor closes the descriptors.
 */
#include "dsp/osc/UdpSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::atomic<bool> gStarted{false};

int systemResolver(const char* name, uint32_t* addressOut)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    // The AF_INET hint is what makes the cast to sockaddr_in below valid. Just the first result is
    // used.
    const int rc = getaddrinfo(name, nullptr, &hints, &result);
    if (rc != 0 || result == nullptr) {
        if (result)
            freeaddrinfo(result);
        return (rc == EAI_NONAME || rc == EAI_NODATA) ? kUdpHostNotFound : kUdpGenericError;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    *addressOut = ntohl(in->sin_addr.s_addr);
    freeaddrinfo(result);
    return 0;
}

// Atomic, so the resolver can be swapped while another thread is looking up a name.
std::atomic<TUdpResolver> gResolver{&systemResolver};

sockaddr_in toSockaddr(const TUdpAddress& a)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(a.address);
    // The port is cut to 16 bits, so 65537 would become 1.
    sa.sin_port = htons(uint16_t(a.port));
    return sa;
}

} // namespace

bool udpStartup()
{
    // POSIX sockets need no process-wide start; the mark keeps the call pattern.
    gStarted.store(true);
    return true;
}

bool udpCleanup()
{
    gStarted.store(false);
    return true;
}

void udpSetResolver(TUdpResolver resolver)
{
    gResolver.store(resolver ? resolver : &systemResolver);
}

uint32_t udpLocalNetworkAddress()
{
    ifaddrs* list = nullptr;
    uint32_t found = 0;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* it = list; it; it = it->ifa_next) {
            if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET)
                continue;
            // Takes the first IPv4 interface in list order that is up and not loopback.
            if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0)
                continue;
            found = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
            break;
        }
        freeifaddrs(list);
    }
    // Zero stands for "none found" and falls back to 127.0.0.1.
    return found ? found : 0x7F000001u;
}

bool udpIsOwnAddress(uint32_t address)
{
    if ((address >> 24) == 127)
        return true;
    ifaddrs* list = nullptr;
    bool own = false;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* it = list; it && !own; it = it->ifa_next) {
            if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET)
                own = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr) == address;
        }
        freeifaddrs(list);
    }
    return own;
}

int TUdpAddress::fromHostName(const char* hostName, int32_t p)
{
    // Cleared before hostName is read, so hostName must not point at this object's own name.
    address = 0;
    port = 0;
    name[0] = 0;
    if (hostName == nullptr) {
        address = 0xFFFFFFFFu;
        return kUdpGenericError;
    }
    uint32_t resolved = 0;
    int rc = 0;
    if (std::strcmp(hostName, "localhost") == 0)
        resolved = udpLocalNetworkAddress();
    else
        rc = gResolver.load()(hostName, &resolved);
    if (rc != 0) {
        address = 0xFFFFFFFFu;
        port = 0;
        return rc == kUdpHostNotFound ? kUdpHostNotFound : kUdpGenericError;
    }
    address = resolved;
    port = p;
    std::snprintf(name, sizeof name, "%s", hostName);
    return 0;
}

int TUdpAddress::setSpecial(int kind, int32_t p)
{
    static constexpr uint32_t table[] = {0x00000000u, 0x7F000001u, 0xFFFFFFFFu};
    // A bad kind is refused before anything is written, so the address keeps its old value.
    if (kind < 0 || kind > 2)
        return kUdpBadSpecial;
    address = table[kind];
    port = p;
    name[0] = 0;
    return 0;
}

std::string TUdpAddress::toString() const
{
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xFFu, (address >> 16) & 0xFFu,
        (address >> 8) & 0xFFu, address & 0xFFu);
    return text;
}

void TUdpSocket::stopReceiving()
{
    if (stopFd_ >= 0) {
        // The eventfd is never read, so it stays readable and the stop is seen even if this write
        // comes before the thread reaches poll.
        const uint64_t one = 1;
        (void)!::write(stopFd_, &one, sizeof one);
    }
    if (started_) {
        wait(); // returns at once when called from the socket's own thread
        closeHandle();
        started_ = false;
    }
}

TUdpSocket::~TUdpSocket()
{
    // The thread polls both descriptors, so it is stopped before they are closed; a closed number
    // could be reused by an unrelated open.
    stopReceiving();
    if (stopFd_ >= 0)
        ::close(stopFd_);
    if (fd_ >= 0)
        ::close(fd_);
    stopFd_ = fd_ = -1;
    callback_ = nullptr;
    userData_ = nullptr;
}

int TUdpSocket::open(const TUdpAddress* localAddress, Callback callback, void* userData)
{
    if (fd_ >= 0)
        return kUdpGenericError;
    // Non-blocking, so a callback can call receive repeatedly until it answers kUdpWouldBlock.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return kUdpGenericError;
    const int on = 1;
    // Without this option the kernel refuses sends to a broadcast address.
    if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        return kUdpGenericError;
    if (localAddress) {
        const sockaddr_in sa = toSockaddr(*localAddress);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
            return errno == EADDRINUSE ? kUdpAddressInUse : kUdpGenericError;
    }
    // Without a callback there is no thread, and the caller has to call receive itself.
    if (!callback)
        return 0;
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0)
        return kUdpGenericError;
    // Set before start, because run reads both from the new thread.
    callback_ = callback;
    userData_ = userData;
    if (!started_) {
        if (!start(THREAD_PRIORITY_NORMAL, 0, false))
            return kUdpGenericError;
        started_ = true;
    }
    return 0;
}

void TUdpSocket::run()
{
    running_.store(true, std::memory_order_release);
    for (;;) {
        pollfd fds[2] = {{stopFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents != 0)
            break;
        if (fds[1].revents & (POLLNVAL))
            break;
        // Error conditions also go to the callback, since a receive call is what collects them.
        if (fds[1].revents == 0)
            continue;
        try {
            if (callback_)
                callback_(userData_);
        } catch (const UDP::Error&) {
            break;
        }
    }
    running_.store(false, std::memory_order_release);
}

int TUdpSocket::receive(void* buffer, int size, TUdpAddress* senderOut)
{
    if (fd_ < 0)
        return kUdpGenericError;
    if (size < 0)
        size = 0;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // MSG_TRUNC makes recvfrom return the datagram's full length even when the buffer is smaller,
    // which is how the size check below detects a cut one.
    const ssize_t n
        = ::recvfrom(fd_, buffer, size_t(size), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return kUdpWouldBlock;
        // The system error is carried in the result: subtracting kUdpGenericError and negating
        // gives errno back.
        return kUdpGenericError - errno;
    }
    if (senderOut) {
        senderOut->address = ntohl(from.sin_addr.s_addr);
        senderOut->port = ntohs(from.sin_port);
        senderOut->name[0] = 0;
    }
    if (n > size)
        return kUdpGenericError - EMSGSIZE;
    return int(n);
}

int TUdpSocket::send(const void* data, int length, const TUdpAddress& to)
{
    if (fd_ < 0 || length < 0)
        return kUdpGenericError;
    const sockaddr_in sa = toSockaddr(to);
    const ssize_t n = ::sendto(fd_, data, size_t(length), MSG_DONTWAIT | MSG_NOSIGNAL,
        reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) ? kUdpWouldBlock
                                                                             : kUdpGenericError;
    return int(n);
}

int32_t TUdpSocket::boundPort() const
{
    if (fd_ < 0)
        return 0;
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &length) != 0)
        return 0;
    // After binding to port 0 this is the port the kernel picked.
    return ntohs(sa.sin_port);
}
