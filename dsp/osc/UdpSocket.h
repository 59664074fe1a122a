// IPv4 datagram sockets for the network-sync link.
//
// A TUdpSocket owns one receive thread. The thread sleeps in poll() on the
// socket and on an eventfd; the destructor writes the eventfd, which wakes the
// thread and ends it. While datagrams are waiting the callback is called again
// (poll is level-triggered), so a callback may read one datagram or drain all.
// send() may be called from any thread; it never blocks (the socket is
// non-blocking) and reports a full send buffer as kUdpWouldBlock.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "gp/Thread.h"

namespace UDP {

/// A receive callback may throw this to end its socket's receive loop.
class Error : public std::runtime_error {
public:
    explicit Error(const char* what)
        : std::runtime_error(what)
    {
    }
};

} // namespace UDP

// Result codes of this layer: 0 or a byte count on success, else one of these.
constexpr int kUdpGenericError = -50000; ///< also the base of -50000 - errno
constexpr int kUdpBadSpecial = -49999; ///< unknown special-address kind
constexpr int kUdpHostNotFound = -49997; ///< name resolution: unknown host
constexpr int kUdpAddressInUse = -49996; ///< bind: port already taken
constexpr int kUdpWouldBlock = -9999; ///< nothing waiting / send buffer full

/// Starts and stops the socket layer for the process (reference-free, idempotent).
bool udpStartup();
bool udpCleanup();

/// Host-name resolver used by TUdpAddress::fromHostName; replaceable so that
/// tests never query a name server. Returns 0 and the address in host order,
/// kUdpHostNotFound or kUdpGenericError.
using TUdpResolver = int (*)(const char* name, uint32_t* addressOut);
void udpSetResolver(TUdpResolver resolver); // nullptr restores the system resolver

/// IPv4 address (host byte order), port and the name it was resolved from.
struct TUdpAddress {
    uint32_t address = 0;
    int32_t port = 0;
    char name[256] = {};

    TUdpAddress() = default;
    TUdpAddress(uint32_t a, int32_t p)
        : address(a)
        , port(p)
    {
    }
    /// Copies keep address and port only; the copy's name is empty.
    TUdpAddress(const TUdpAddress& o)
        : address(o.address)
        , port(o.port)
    {
    }
    TUdpAddress& operator=(const TUdpAddress& o)
    {
        address = o.address;
        port = o.port;
        name[0] = 0;
        return *this;
    }

    /// Resolves a host name. "localhost" means this computer's network address
    /// (the first configured non-loopback interface), not 127.0.0.1.
    /// On failure address is 0xFFFFFFFF and port 0.
    int fromHostName(const char* hostName, int32_t port);
    /// Kind 0 any (0.0.0.0), 1 loopback, 2 limited broadcast; else kUdpBadSpecial.
    int setSpecial(int kind, int32_t port);
    /// Dotted text, most significant byte first.
    std::string toString() const;
    void clear()
    {
        address = 0;
        port = 0;
        name[0] = 0;
    }
    /// Address or port 0: nothing can be sent there.
    bool isMissing() const { return address == 0 || port == 0; }
    bool sameEndpoint(const TUdpAddress& o) const { return address == o.address && port == o.port; }
};

/// This computer's network address from the interface table (first interface
/// that is up, IPv4 and not loopback); 127.0.0.1 when there is none.
uint32_t udpLocalNetworkAddress();
/// True when the address belongs to this computer (127.0.0.0/8 or any of its
/// configured IPv4 interface addresses).
bool udpIsOwnAddress(uint32_t address);

/// Where output rings send their datagrams; TUdpSocket is the real one.
class IUdpSender {
public:
    virtual ~IUdpSender() = default;
    virtual int send(const void* data, int length, const TUdpAddress& to) = 0;
};

class TUdpSocket : public Thread, public IUdpSender {
public:
    using Callback = void (*)(void* userData);

    TUdpSocket() = default;
    ~TUdpSocket() override;
    TUdpSocket(const TUdpSocket&) = delete;
    TUdpSocket& operator=(const TUdpSocket&) = delete;

    /// Opens the socket (broadcast enabled, non-blocking), binds it when a local
    /// address is given and starts the receive thread when a callback is given.
    int open(const TUdpAddress* localAddress, Callback callback, void* userData);
    /// One datagram into buffer; the length, or a result code. A datagram longer
    /// than size is consumed and reported as -50000 - EMSGSIZE.
    int receive(void* buffer, int size, TUdpAddress* senderOut);
    int send(const void* data, int length, const TUdpAddress& to) override;

    /// Ends the receive thread and waits for it; the socket stays open for sending.
    void stopReceiving();

    bool isOpen() const { return fd_ >= 0; }
    bool isRunning() const { return running_.load(std::memory_order_acquire); }
    /// The port the socket is bound to (0 when not bound or closed).
    int32_t boundPort() const;

    /// The receive loop (the thread body); not called directly.
    void run() override;

private:
    std::atomic<bool> running_{false};
    Callback callback_ = nullptr;
    void* userData_ = nullptr;
    int fd_ = -1;
    int stopFd_ = -1;
    bool started_ = false;
};
