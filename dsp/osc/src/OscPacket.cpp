/*
 * Writes OSC packets into a caller's buffer, reads received ones and holds messages until their
 * time tag is due. The writer goes from begin() through an optional beginBundle() to
 * beginMessage(), one add call per announced tag and endMessage(); its first failure sticks, so
 * the result needs checking only at the end. The reader walks a received packet message by message
 * and hands out pointers into its data, which must stay in place meanwhile. The scheduler is a
 * binary heap that owns the messages pushed into it until popDue() passes them on.
 */
#include "dsp/osc/OscPacket.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#include "dsp/osc/OscContainers.h"
#include "gp/ByteOrder.h"

namespace OSC {

// Converts seconds to 32.32 fixed point: 1.5 s becomes 1.5 * 2^32 = 6442450944.
uint64_t tagFromSeconds(double seconds)
{
    // Written as a negated test so that NaN also ends here, along with zero and negative times.
    if (!(seconds > 0.0))
        return kTagImmediate;
    const double scaled = seconds * 4294967296.0;
    // Converting a double of 2^64 or more to uint64_t is undefined, so large values and infinity
    // must leave before the cast.
    if (scaled >= 18446744073709549568.0) // the largest double below 2^64
        return kTagLatest;
    return clampTag(uint64_t(scaled));
}

// A double carries 53 significant bits, so large tags lose their lowest bits and need not convert
// back to the same value.
double secondsFromTag(uint64_t tag)
{
    return double(clampTag(tag)) / 4294967296.0;
}

} // namespace OSC

namespace {

constexpr uint8_t kBundleMark[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0};

// Rounds up to a multiple of 4 with at least one NUL: 3 characters take 4 bytes, 4 characters take
// 8.
constexpr size_t padded(size_t n)
{
    return (n + 4) & ~size_t(3);
} // text plus 1..4 NULs

} // namespace

// ---------------------------------------------------------------- writer

void TOSCPacketWriter::begin(uint8_t* buffer, int capacity)
{
    begin_ = buffer;
    capacity_ = (buffer && capacity > 0) ? size_t(capacity) : 0;
    pos_ = tagPos_ = tagEnd_ = 0;
    mode_ = 0;
    hasSizeSlot_ = false;
    failed_ = begin_ == nullptr;
}

// Checks space for the coming bytes and makes a shortage permanent. pos_ never exceeds capacity_,
// so the subtraction cannot wrap.
bool TOSCPacketWriter::room(size_t bytes)
{
    if (failed_ || bytes > capacity_ - pos_) {
        failed_ = true;
        return false;
    }
    return true;
}

void TOSCPacketWriter::beginBundle(uint64_t timeTag)
{
    if (failed_)
        return;
    pos_ = 0;
    mode_ = 2;
    if (!room(16))
        return;
    std::memcpy(begin_, kBundleMark, 8);
    zorvik::bytes::storeBE64(begin_ + 8, OSC::clampTag(timeTag));
    pos_ = 16;
}

// Lays out the address and a zeroed tag area whose size follows from tagCount. For "/a/b" with two
// tags that is 8 bytes of address and 4 for the comma, two tags and a NUL. The tags themselves are
// filled in by the add calls.
void TOSCPacketWriter::beginMessage(const char* address, int tagCount)
{
    if (failed_)
        return;
    if (!address || tagCount < 0) {
        failed_ = true;
        return;
    }
    if (mode_ == 2) {
        if (!room(4))
            return;
        // The element's size is unknown until its arguments are written, so its place is
        // remembered and endMessage() fills it in.
        sizeSlot_ = pos_;
        hasSizeSlot_ = true;
        std::memset(begin_ + pos_, 0, 4);
        pos_ += 4;
    } else {
        mode_ = 1;
    }
    const size_t addressLength = std::strlen(address);
    const size_t addressBytes = padded(addressLength);
    const size_t tagBytes = padded(size_t(tagCount) + 1);
    if (addressLength > capacity_ || !room(addressBytes + tagBytes))
        return;
    std::memset(begin_ + pos_, 0, addressBytes + tagBytes);
    std::memcpy(begin_ + pos_, address, addressLength);
    pos_ += addressBytes;
    begin_[pos_] = ',';
    tagPos_ = pos_ + 1;
    tagEnd_ = tagPos_ + size_t(tagCount);
    pos_ += tagBytes;
}

// Fills the next announced tag. One argument more than announced fails the packet, since the tag
// area has no place for it.
bool TOSCPacketWriter::nextTag(char tag)
{
    if (failed_ || mode_ == 0 || tagPos_ >= tagEnd_) {
        failed_ = true;
        return false;
    }
    begin_[tagPos_++] = uint8_t(tag);
    return true;
}

void TOSCPacketWriter::addFloat(float value)
{
    // Space is checked before the tag is written, so a value that does not fit leaves no tag
    // behind.
    if (!room(4) || !nextTag('f'))
        return;
    zorvik::bytes::storeBEFloat(begin_ + pos_, value);
    pos_ += 4;
}

void TOSCPacketWriter::addString(const char* text)
{
    if (!text) {
        failed_ = true;
        return;
    }
    const size_t length = std::strlen(text);
    const size_t bytes = padded(length);
    if (length > capacity_ || !room(bytes) || !nextTag('s'))
        return;
    std::memset(begin_ + pos_, 0, bytes);
    std::memcpy(begin_ + pos_, text, length);
    pos_ += bytes;
}

void TOSCPacketWriter::endMessage()
{
    if (failed_)
        return;
    if (tagPos_ != tagEnd_) { // fewer arguments than announced tags
        failed_ = true;
        return;
    }
    if (mode_ == 2 && hasSizeSlot_) {
        // The size leaves out its own 4 bytes. In a bundle, "/a" with one float has its slot at 16
        // and ends at 32, which gives 32 - 16 - 4 = 12.
        zorvik::bytes::storeBE32(begin_ + sizeSlot_, uint32_t(pos_ - sizeSlot_ - 4));
        hasSizeSlot_ = false;
    }
}

// ---------------------------------------------------------------- received packets

TOSCMessage::TOSCMessage(ReleaseFn release, uint8_t* data, int length, const TUdpAddress& sender)
    : release_(release)
{
    assign(data, length, sender);
}

// The release function gets the data back only if both were given; pooled records are returned
// through dispose() instead.
TOSCMessage::~TOSCMessage()
{
    if (release_ && data_)
        release_(data_);
}

// Points the message at new data without copying the bytes, and restarts reading at the front. The
// previous data is not released here.
void TOSCMessage::assign(uint8_t* data, int length, const TUdpAddress& sender)
{
    data_ = data;
    end_ = (data && length > 0) ? size_t(length) : 0;
    sender_ = sender;
    detect();
}

void TOSCMessage::detect()
{
    pos_ = 0;
    isBundle_ = false;
    timeTag_ = OSC::kTagImmediate;
    // A bundle needs its full 16-byte header, the mark plus the time tag. Anything else is read as
    // a single message due immediately.
    if (end_ >= 16 && std::memcmp(data_, kBundleMark, 8) == 0) {
        isBundle_ = true;
        timeTag_ = OSC::clampTag(zorvik::bytes::loadBE64(data_ + 8));
        pos_ = 16;
    }
}

// The one way to give up a message whatever its origin: pooled ones return to their pool, others
// must have been created with new.
void TOSCMessage::dispose(TOSCMessage* message)
{
    if (!message)
        return;
    if (message->pool_)
        message->pool_->recycle(message);
    else
        delete message;
}

// ---------------------------------------------------------------- reader

bool TOSCPacketReader::nextMessage(TOSCMessage& packet)
{
    // Cleared first, so that a call that fails leaves nothing of the previous message behind.
    address_ = nullptr;
    tags_ = args_ = argsEnd_ = nullptr;
    count_ = -1;
    tagIndex_ = 0;
    const size_t end = packet.end_;
    if (packet.pos_ >= end || packet.data_ == nullptr)
        return false;
    const uint8_t* base = packet.data_;
    if (!packet.isBundle_) {
        if (base[packet.pos_] != '/')
            return false;
        parse(base + packet.pos_, base + end);
        // A plain packet holds one message, so the next call finds nothing left.
        packet.pos_ = end;
    } else {
        if (end - packet.pos_ < 4)
            return false;
        const int32_t size = int32_t(zorvik::bytes::loadBE32(base + packet.pos_));
        packet.pos_ += 4;
        const size_t left = end - packet.pos_;
        // A negative, empty or oversized element ends the walk; so does a nested bundle.
        if (size <= 0 || size_t(size) > left || base[packet.pos_] != '/') {
            packet.pos_ = end;
            return false;
        }
        // The element's own end is passed, so a broken message cannot read into the next one. With
        // a size of 12 at byte 16, the message covers bytes 20 to 31 and the next size is read at
        // 32.
        parse(base + packet.pos_, base + packet.pos_ + size_t(size));
        packet.pos_ += size_t(size);
    }
    timeTag_ = packet.timeTag_;
    sender_ = packet.sender_;
    // True even if parse() rejected the content; address_ is then null and addressIs() matches
    // nothing, while the walk can go on.
    return true;
}

void TOSCPacketReader::parse(const uint8_t* begin, const uint8_t* end)
{
    // Address: NUL-terminated, zero padding to a multiple of 4 within the element.
    const void* nul = std::memchr(begin, 0, size_t(end - begin));
    if (!nul)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(nul);
    const size_t addressBytes = padded(size_t(p - begin));
    if (addressBytes > size_t(end - begin))
        return;
    for (const uint8_t* q = p; q < begin + addressBytes; ++q)
        if (*q != 0)
            return;
    // Set before the tags are checked, so a message with missing or malformed tags still matches
    // by address. count_ then stays -1, whereas a lone comma gives 0.
    address_ = reinterpret_cast<const char*>(begin);
    const uint8_t* t = begin + addressBytes;
    // Type tags: ',' then the tags, NUL, zero padding. Anything else: no arguments.
    if (end - t < 4 || *t != ',')
        return;
    const void* tagNul = std::memchr(t, 0, size_t(end - t));
    if (!tagNul)
        return;
    const uint8_t* tn = static_cast<const uint8_t*>(tagNul);
    const size_t tagBytes = padded(size_t(tn - t));
    if (tagBytes > size_t(end - t))
        return;
    for (const uint8_t* q = tn; q < t + tagBytes; ++q)
        if (*q != 0)
            return;
    tags_ = t + 1;
    // The comma is not counted: for ",ff" the NUL is at offset 3, so the count is 2.
    count_ = int(tn - t - 1);
    args_ = t + tagBytes;
    argsEnd_ = end;
}

bool TOSCPacketReader::addressIs(const char* text) const
{
    return address_ && text && std::strcmp(address_, text) == 0;
}

// Reads an int or float argument as a double, which holds every 32-bit value of both exactly. On
// failure nothing advances, so the caller can try tryReadString() on the same argument.
bool TOSCPacketReader::tryReadNumber(double& out)
{
    if (argumentsLeft() <= 0 || argsEnd_ - args_ < 4)
        return false;
    const char tag = char(tags_[tagIndex_]);
    const uint32_t bits = zorvik::bytes::loadBE32(args_);
    if (tag == 'i') {
        out = double(int32_t(bits));
    } else if (tag == 'f') {
        out = double(std::bit_cast<float>(bits));
    } else {
        return false;
    }
    ++tagIndex_;
    args_ += 4;
    return true;
}

// Returns a pointer into the packet, with no copy; the text is NUL-terminated. The position moves
// only on success and includes the padding: "abcd" has length 4 but uses 8 bytes.
bool TOSCPacketReader::tryReadString(const char*& text, size_t& length)
{
    if (argumentsLeft() <= 0 || tags_[tagIndex_] != 's' || args_ >= argsEnd_)
        return false;
    const void* nul = std::memchr(args_, 0, size_t(argsEnd_ - args_));
    if (!nul)
        return false;
    const uint8_t* p = static_cast<const uint8_t*>(nul);
    const size_t bytes = padded(size_t(p - args_));
    if (bytes > size_t(argsEnd_ - args_))
        return false;
    for (const uint8_t* q = p; q < args_ + bytes; ++q)
        if (*q != 0)
            return false;
    text = reinterpret_cast<const char*>(args_);
    length = size_t(p - args_);
    ++tagIndex_;
    args_ += bytes;
    return true;
}

// For callers that require the argument: a wrong type or a missing value throws instead of
// returning false.
double TOSCPacketReader::readNumber()
{
    double value = 0;
    if (!tryReadNumber(value))
        throw OSC::TParseError();
    return value;
}

std::string TOSCPacketReader::readString()
{
    const char* text = nullptr;
    size_t length = 0;
    if (!tryReadString(text, length))
        throw OSC::TParseError();
    return std::string(text, length);
}

// ---------------------------------------------------------------- scheduler

TOSCScheduler::TOSCScheduler(int capacity)
    : heap_(new Entry[size_t(capacity > 0 ? capacity : 1)])
    , capacity_(capacity > 0 ? capacity : 1)
{
}

TOSCScheduler::~TOSCScheduler()
{
    // Messages still waiting belong to the scheduler. Pooled ones go back to their pool here, so
    // the pool must still exist.
    for (int i = 0; i < size_; ++i)
        TOSCMessage::dispose(heap_[i].message);
    delete[] heap_;
}

namespace {

uint64_t farLimit(uint64_t limit)
{
    const uint64_t margin = uint64_t(TOSCScheduler::kFarFutureSeconds) * OSC::kTagOneSecond;
    // Compared by subtraction because limit + margin could wrap around; near the top the result
    // stays at kTagLatest.
    return limit > OSC::kTagLatest - margin ? OSC::kTagLatest : limit + margin;
}

} // namespace

// Takes ownership of the message even when it returns false: with a full heap it is disposed of,
// and the caller must not touch it again.
bool TOSCScheduler::push(TOSCMessage* message, uint64_t now)
{
    if (!message)
        return false;
    if (size_ >= capacity_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        TOSCMessage::dispose(message);
        return false;
    }
    uint64_t tag = message->timeTag();
    // A tag implausibly far ahead is treated as due now, so it does not occupy a place for ages.
    // Passing 0 for now turns this off.
    if (now != 0 && tag > farLimit(now))
        tag = now;
    int i = size_++;
    const Entry entry{tag, seq_++, message};
    // Later parents move down until the new entry fits, and it is written once at the end. An
    // entry starting at index 4 is compared with index 1, then 0.
    while (i > 0) {
        const int parent = (i - 1) / 2;
        if (!before(entry, heap_[parent]))
            break;
        heap_[i] = heap_[parent];
        i = parent;
    }
    heap_[i] = entry;
    return true;
}

// Removes the first message if its tag is at or before limit, else returns null. The caller then
// owns it and calls again until null to get all that are due.
TOSCMessage* TOSCScheduler::popDue(uint64_t limit)
{
    if (size_ == 0)
        return nullptr;
    const uint64_t top = heap_[0].tag;
    // A tag beyond the far limit is released as well, which covers a clock that has jumped back
    // since the push: the message would otherwise block the heap for a long time.
    if (top > limit && top <= farLimit(limit))
        return nullptr;
    TOSCMessage* result = heap_[0].message;
    // The last entry fills the gap at the top: earlier children move up until it can be placed
    // without coming after either child.
    const Entry last = heap_[--size_];
    int i = 0;
    for (;;) {
        int child = 2 * i + 1;
        if (child >= size_)
            break;
        if (child + 1 < size_ && before(heap_[child + 1], heap_[child]))
            ++child;
        if (!before(heap_[child], last))
            break;
        heap_[i] = heap_[child];
        i = child;
    }
    // When the only entry was removed there is nothing to put back.
    if (size_ > 0)
        heap_[i] = last;
    return result;
}
