// Containers that join the threads of the network-sync link.
//
//  network thread ──TRingBuffer<TOSCMessage*> (packet ring)──► audio thread
//  audio thread ────TRingBuffer<TOSCMessage*> (free records)──► network thread
//  audio / main thread ──TOSCOutputRing (preallocated slots)──► socket (audio thread flush)
//
// TRingBuffer is single-producer single-consumer: the producer writes a place
// and then publishes it with a release store of the write index; the consumer
// reads with an acquire load and frees the place with a release store of the
// read index. Nothing here allocates after construction except TCallbackList::add.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/osc/OscPacket.h"
#include "dsp/osc/OscPlatform.h"
#include "dsp/osc/UdpSocket.h"

template <class T> class TRingBuffer {
public:
    explicit TRingBuffer(size_t requested, const T& initial = T())
    {
        size_t size = 1;
        while (size < requested)
            size <<= 1;
        places_.assign(size, initial);
        mask_ = size - 1;
    }

    size_t size() const { return places_.size(); }
    /// Direct access to place i; only while no other thread uses the ring (set-up).
    T& place(size_t i) { return places_[i & mask_]; }
    size_t count() const
    {
        return (write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire)) & mask_;
    }
    size_t freePlaces() const { return size() - 1 - count(); }
    bool empty() const { return count() == 0; }

    /// Producer side.
    bool push(const T& value)
    {
        const size_t w = write_.load(std::memory_order_relaxed);
        if (((w + 1) & mask_) == read_.load(std::memory_order_acquire))
            return false;
        places_[w] = value;
        write_.store((w + 1) & mask_, std::memory_order_release);
        return true;
    }
    /// Producer side, in place: the place at the write index, or null when full.
    T* writePlace()
    {
        const size_t w = write_.load(std::memory_order_relaxed);
        if (((w + 1) & mask_) == read_.load(std::memory_order_acquire))
            return nullptr;
        return &places_[w];
    }
    void commitWrite()
    {
        write_.store((write_.load(std::memory_order_relaxed) + 1) & mask_, std::memory_order_release);
    }

    /// Consumer side.
    bool pop(T& out)
    {
        const size_t r = read_.load(std::memory_order_relaxed);
        if (r == write_.load(std::memory_order_acquire))
            return false;
        out = places_[r];
        read_.store((r + 1) & mask_, std::memory_order_release);
        return true;
    }
    /// Consumer side, in place: the place at the read index, or null when empty.
    T* readPlace()
    {
        const size_t r = read_.load(std::memory_order_relaxed);
        if (r == write_.load(std::memory_order_acquire))
            return nullptr;
        return &places_[r];
    }
    void commitRead()
    {
        read_.store((read_.load(std::memory_order_relaxed) + 1) & mask_, std::memory_order_release);
    }

private:
    std::vector<T> places_;
    size_t mask_ = 0;
    std::atomic<size_t> read_{0};
    std::atomic<size_t> write_{0};
};

/// Preallocated packet slots waiting to be sent. reserve/commit on the producer
/// thread, flush on the consumer thread; neither allocates.
class TOSCOutputRing {
public:
    struct Slot {
        TUdpAddress destination;
        uint8_t* buffer = nullptr;
        int capacity = 0;
        int length = 0;
    };

    TOSCOutputRing(size_t slots, int bufferSize);

    /// The slot buffer for a packet to the destination, or null when the ring
    /// is full or the destination has address or port 0 (nothing could be sent).
    uint8_t* reserve(const TUdpAddress& destination);
    int slotCapacity() const { return bufferSize_; }
    /// Publishes the reserved slot with the packet's length (> 0).
    void commit(int length);
    /// Sends the waiting slots in order. A slot whose send would block stays at
    /// the head for the next flush; a slot whose send fails otherwise is dropped,
    /// so an unreachable host cannot block the ring for good.
    void flush(IUdpSender& socket);

    size_t pending() const { return ring_.count(); }
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }

private:
    std::vector<uint8_t> storage_;
    TRingBuffer<Slot> ring_;
    int bufferSize_;
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> sent_{0};
};

/// Ordered list of {function, user data} under a lock. A function returns true
/// when it took the argument; the walk stops there. Functions must not add or
/// remove entries of the list that calls them.
template <class Arg> class TCallbackList {
public:
    using Function = bool (*)(void* userData, Arg argument);

    void add(Function function, void* userData)
    {
        OSC::TOSCLockGuard hold(mutex_);
        entries_.push_back({function, userData});
    }
    void remove(Function function, void* userData)
    {
        OSC::TOSCLockGuard hold(mutex_);
        std::erase_if(
            entries_, [&](const Entry& e) { return e.function == function && e.userData == userData; });
    }
    /// Blocking walk (not for the audio thread).
    bool call(Arg argument)
    {
        OSC::TOSCLockGuard hold(mutex_);
        return callLocked(argument);
    }
    /// Audio-thread form: the caller holds the lock through tryLock.
    bool tryLock() { return mutex_.tryLock(); }
    void unlock() { mutex_.unlock(); }
    bool callLocked(Arg argument)
    {
        for (const Entry& e : entries_)
            if (e.function && e.function(e.userData, argument))
                return true;
        return false;
    }
    size_t size()
    {
        OSC::TOSCLockGuard hold(mutex_);
        return entries_.size();
    }

private:
    struct Entry {
        Function function;
        void* userData;
    };
    std::vector<Entry> entries_;
    OSC::TOSCMutex mutex_;
};

/// One remote host. The address is one atomic word, so readers on any thread
/// need no lock. The identifier changes only when the list gives a hidden or
/// replaced entry to another host (see TOSCHostList).
class TOSCHost {
public:
    static constexpr size_t kMaxIdentifier = 243;

    bool isActive() const { return active_.load(std::memory_order_acquire); }
    const char* identifier() const { return identifier_; }
    TUdpAddress address() const
    {
        const uint64_t v = endpoint_.load(std::memory_order_acquire);
        return TUdpAddress(uint32_t(v >> 32), int32_t(uint32_t(v)));
    }
    /// Learnt from a "/__PONG" (true), or entered by the user, read from the
    /// settings or picked as time master (false). Only the first kind expires.
    bool isDiscovered() const { return discovered_.load(std::memory_order_acquire); }

private:
    friend class TOSCHostList;
    void setAddress(const TUdpAddress& a)
    {
        endpoint_.store((uint64_t(a.address) << 32) | uint32_t(a.port), std::memory_order_release);
    }

    std::atomic<bool> active_{false};
    char identifier_[kMaxIdentifier + 1] = {};
    std::atomic<uint64_t> endpoint_{0};
    std::atomic<bool> discovered_{false};
    uint64_t lastSeen_ = 0; ///< the list's change count at the last update (list lock)
    uint64_t lastRound_ = 0; ///< the ping round of the last answer (list lock)
};

/// The table of remote hosts: a fixed table of entries, and the change
/// listeners. Lookups are lock-free; changes take the list lock (the audio
/// thread only tries it).
///
/// The table cannot be locked up by strangers: hosts learnt from "/__PONG"
/// answers are at most kMaxPerSender per sender address, expire once they
/// have let kMissedRounds ping rounds go by without an answer, and a new
/// host finding the table full takes a hidden entry or else the learnt entry
/// seen longest ago. Hosts the user entered never expire and are never
/// replaced.
class TOSCHostList {
public:
    static constexpr int kCapacity = 64;
    /// Learnt hosts per sender address (several instances may share a computer).
    static constexpr int kMaxPerSender = 4;
    /// Unanswered ping rounds after which a learnt host is hidden.
    static constexpr int kMissedRounds = 3;
    enum UpdateResult {
        kUpdated = 0,
        kAdded = 1,
        kRefusedFull = -1,
        kRefusedBusy = -2,
        kRefusedEmpty = -3,
        kRefusedMoved = -4, ///< a learnt answer naming a listed host at another address or port
    };
    enum Origin { kEntered = 0, kDiscovered = 1 };

    TOSCHostList();

    /// Adds or updates the active entry with this identifier (made safe first:
    /// '|' and control characters become '_', at most 243 characters). A new
    /// identifier goes to a fresh entry, a hidden one, or (table full) the
    /// discovered entry seen longest ago; it is refused when every entry is an
    /// entered one. With tryOnly the call gives up instead of waiting for the
    /// lock (audio thread). An entered update of a discovered host makes it an
    /// entered one. A discovered update never moves a listed host to another
    /// IPv4 address or port (kRefusedMoved).
    int update(
        const char* identifier, const TUdpAddress& address, bool tryOnly = false, Origin origin = kEntered);
    bool deactivate(const char* identifier);
    TOSCHost* find(const char* identifier) const;
    /// Copies up to max active entries in list order; returns how many.
    int activeHosts(TOSCHost** out, int max) const;
    std::vector<TOSCHost*> activeHosts() const;
    int entryCount() const { return count_.load(std::memory_order_acquire); }
    /// Grows by one at every change; a cheap way to notice changes.
    uint32_t generation() const { return generation_.load(std::memory_order_acquire); }
    /// True when an active host has this IPv4 address (any port). Lock-free;
    /// any thread.
    bool hasAddress(uint32_t address) const;
    /// Makes an entry an entered one (it no longer expires nor is replaced).
    void keep(TOSCHost* host);

    /// A new ping goes out (main thread): hides every discovered host that has
    /// not answered the last kMissedRounds rounds; returns how many.
    int beginPingRound();
    uint64_t pingRound() const { return round_.load(std::memory_order_acquire); }

    using Listener = TCallbackList<TOSCHostList*>::Function;
    void addListener(Listener f, void* userData) { listeners_.add(f, userData); }
    void removeListener(Listener f, void* userData) { listeners_.remove(f, userData); }

    /// Writes the safe form of an identifier into out (kMaxIdentifier + 1 bytes).
    static void sanitise(const char* in, char* out);

private:
    TOSCHost* findLocked(const char* identifier) const;
    TOSCHost* placeForLocked(uint32_t address, Origin origin);
    void hideLocked(TOSCHost& host);

    std::unique_ptr<TOSCHost[]> entries_;
    std::atomic<int> count_{0};
    std::atomic<uint32_t> generation_{0};
    std::atomic<uint64_t> round_{0};
    uint64_t changes_ = 0; // list lock
    OSC::TOSCMutex mutex_;
    TCallbackList<TOSCHostList*> listeners_;
};

/// Preallocated received-datagram records (the network thread takes them, the
/// audio thread gives them back), so the audio thread never frees memory.
class TOSCMessagePool {
public:
    static constexpr int kDatagramSize = 4096;

    explicit TOSCMessagePool(int records);
    ~TOSCMessagePool();
    TOSCMessagePool(const TOSCMessagePool&) = delete;
    TOSCMessagePool& operator=(const TOSCMessagePool&) = delete;

    /// Network thread: a free record with a kDatagramSize buffer, or null.
    TOSCMessage* take();
    uint8_t* bufferOf(TOSCMessage* m) const;
    /// Any single thread at a time (the audio thread in the port manager).
    void recycle(TOSCMessage* m);
    int records() const { return records_; }
    size_t freeRecords() const { return free_.count(); }

private:
    int records_;
    std::unique_ptr<TOSCMessage[]> messages_;
    std::unique_ptr<uint8_t[]> buffers_;
    TRingBuffer<TOSCMessage*> free_;
};
