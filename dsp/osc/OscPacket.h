// OSC 1.0 packets as this system writes and reads them: messages and bundles,
// big-endian, 4-byte padded, argument tags 'i', 'f' and 's', 64-bit time tags.
//
// Threads: a writer lives while one packet is built, on whichever thread builds
// it. TOSCMessage records are filled on the network thread and handed to the
// audio thread through the port manager's packet ring; the reader and the
// scheduler are used on the audio thread only and never allocate.
//
// Every count, size and offset read from a datagram is checked against the
// bytes actually there: a bundle element whose size is negative or larger than
// the rest ends the walk, and each message is parsed within its own element.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "dsp/osc/UdpSocket.h"

namespace OSC {

class TError : public std::exception {
public:
    TError() = default;
    explicit TError(const char* text)
        : text_(text ? text : "")
    {
    }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

class TParseError : public TError {
public:
    TParseError()
        : TError("OSC: parse error")
    {
    }
};

constexpr uint64_t kTagImmediate = 1;
constexpr uint64_t kTagLatest = ~uint64_t(0) - 1; // 2^64 - 2
constexpr uint64_t kTagOneSecond = uint64_t(1) << 32;

/// Every tag written or read is kept within 1 .. 2^64-2.
constexpr uint64_t clampTag(uint64_t tag)
{
    return tag == 0 ? 1 : (tag == ~uint64_t(0) ? kTagLatest : tag);
}
/// Seconds on the shared clock to a clamped tag (NaN and negatives give 1).
uint64_t tagFromSeconds(double seconds);
double secondsFromTag(uint64_t tag);

} // namespace OSC

/// Builds one packet into a caller buffer of fixed capacity. Every write checks
/// the capacity; a packet that does not fit marks the writer failed, and the
/// caller must then drop it (ok() false, length() 0).
class TOSCPacketWriter {
public:
    void begin(uint8_t* buffer, int capacity);
    void beginBundle(uint64_t timeTag);
    void beginMessage(const char* address, int tagCount);
    void addFloat(float value);
    void addString(const char* text);
    void endMessage();
    int length() const { return failed_ ? 0 : int(pos_); }
    bool ok() const { return !failed_ && begin_ != nullptr; }

private:
    bool room(size_t bytes);
    bool nextTag(char tag);

    uint8_t* begin_ = nullptr;
    size_t capacity_ = 0;
    size_t pos_ = 0;
    size_t tagPos_ = 0;
    size_t tagEnd_ = 0;
    int mode_ = 0;
    size_t sizeSlot_ = 0;
    bool hasSizeSlot_ = false;
    bool failed_ = false;
};

class TOSCMessagePool;

/// One received datagram. Standalone records release their data with the given
/// function when destroyed; pooled records go back to their pool (dispose()).
class TOSCMessage {
public:
    using ReleaseFn = void (*)(void* data);

    TOSCMessage() = default;
    TOSCMessage(ReleaseFn release, uint8_t* data, int length, const TUdpAddress& sender);
    ~TOSCMessage();
    TOSCMessage(const TOSCMessage&) = delete;
    TOSCMessage& operator=(const TOSCMessage&) = delete;

    /// Re-fills a record over data it does not own (pooled records).
    void assign(uint8_t* data, int length, const TUdpAddress& sender);
    /// Hands the record back: to its pool, or deletes it.
    static void dispose(TOSCMessage* message);

    bool isBundle() const { return isBundle_; }
    uint64_t timeTag() const { return timeTag_; }
    const TUdpAddress& sender() const { return sender_; }
    const uint8_t* data() const { return data_; }
    int length() const { return int(end_); }

private:
    friend class TOSCPacketReader;
    friend class TOSCMessagePool;
    void detect();

    ReleaseFn release_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t end_ = 0;
    size_t pos_ = 0;
    bool isBundle_ = false;
    uint64_t timeTag_ = 1;
    TUdpAddress sender_;
    TOSCMessagePool* pool_ = nullptr;
};

/// The current message while a packet is walked. The try* reads never throw
/// and never allocate (for the audio thread); the plain reads throw
/// OSC::TParseError on a wrong or cut-short argument.
class TOSCPacketReader {
public:
    TOSCPacketReader() = default;

    /// Next message of the packet; false when no further message can be read.
    bool nextMessage(TOSCMessage& packet);

    const char* address() const { return address_; }
    bool hasAddress() const { return address_ != nullptr; }
    bool addressIs(const char* text) const;
    /// Number of type tags; negative without a well-formed type-tag string.
    int argumentCount() const { return count_; }
    /// Tags not read yet.
    int argumentsLeft() const { return count_ > 0 ? count_ - tagIndex_ : 0; }
    char nextTag() const { return argumentsLeft() > 0 ? char(tags_[tagIndex_]) : 0; }
    uint64_t timeTag() const { return timeTag_; }
    const TUdpAddress& sender() const { return sender_; }

    bool tryReadNumber(double& out);
    bool tryReadString(const char*& text, size_t& length);
    double readNumber();
    std::string readString();

private:
    void parse(const uint8_t* begin, const uint8_t* end);

    uint64_t timeTag_ = 0;
    TUdpAddress sender_;
    const char* address_ = nullptr;
    const uint8_t* tags_ = nullptr;
    const uint8_t* args_ = nullptr;
    const uint8_t* argsEnd_ = nullptr;
    int count_ = -1;
    int tagIndex_ = 0;
};

/// Received packets waiting for their time tag, earliest first; equal tags
/// leave in arrival order. Fixed room, never grows, never allocates after
/// construction.
class TOSCScheduler {
public:
    static constexpr int kFarFutureSeconds = 60;

    explicit TOSCScheduler(int capacity = 512);
    ~TOSCScheduler();
    TOSCScheduler(const TOSCScheduler&) = delete;
    TOSCScheduler& operator=(const TOSCScheduler&) = delete;

    /// Queues the packet under its tag. A tag more than kFarFutureSeconds past
    /// `now` (the current dispatch limit) is queued as due now, so that foreign
    /// or hostile tags cannot fill the queue for ever. When full, the packet is
    /// disposed of and false returned.
    bool push(TOSCMessage* message, uint64_t now = 0);
    /// The earliest packet when its tag is at most the limit (or when even the
    /// earliest tag lies more than kFarFutureSeconds past it).
    TOSCMessage* popDue(uint64_t limit);
    int size() const { return size_; }
    int capacity() const { return capacity_; }
    /// Packets disposed of because the queue was full; read from any thread.
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    struct Entry {
        uint64_t tag;
        uint64_t seq;
        TOSCMessage* message;
    };
    static bool before(const Entry& a, const Entry& b)
    {
        return a.tag != b.tag ? a.tag < b.tag : a.seq < b.seq;
    }

    Entry* heap_;
    int capacity_;
    int size_ = 0;
    uint64_t seq_ = 0;
    std::atomic<uint64_t> dropped_{0}; ///< written by the queue's one thread only
};
