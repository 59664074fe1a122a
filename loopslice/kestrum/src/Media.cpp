/*
 * Reads big-endian integers and length-prefixed strings from a seekable byte source, backed either
 * by a memory block or by a window onto another source. Typed reads fetch raw bytes through the
 * source, then decode them with the free functions below. A window keeps no position of its own:
 * it shifts offsets by its start and shares its parent's cursor.
 */
#include "loopslice/kestrum/Media.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace NSKestrum {

uint8_t CMedia::readU8()
{
    uint8_t b = 0;
    read(1, &b);
    return b;
}

uint16_t CMedia::readBigU16()
{
    uint8_t b[2];
    read(2, b);
    return NSKestrum::readBigU16(b);
}

uint32_t CMedia::readBigU32()
{
    uint8_t b[4];
    read(4, b);
    return NSKestrum::readBigU32(b);
}

std::string CMedia::readString()
{
    const uint32_t length = readBigU32();
    // The length comes from the data, so it is checked against the bytes left before that much
    // memory is allocated.
    if (static_cast<int64_t>(length) > size() - position())
        throw XBadFormat();
    std::string s(length, '\0');
    if (length > 0)
        read(length, s.data());
    if (s.find('\0') != std::string::npos)
        throw XBadFormat();
    return s;
}

CMemoryMedia::CMemoryMedia(int64_t size, const void* block)
    : block_(static_cast<const uint8_t*>(block))
    , capacity_(size)
    , size_(size)
{
}

void CMemoryMedia::readAt(int64_t p, int64_t n, void* buffer)
{
    // Comparing n with size_ - p, rather than p + n with size_, cannot overflow once p is known to
    // be in range.
    if (p < 0 || n < 0 || p > size_ || n > size_ - p)
        throw XRead();
    if (n > 0)
        std::memcpy(buffer, block_ + p, static_cast<size_t>(n));
    position_ = p + n;
}

void CMemoryMedia::writeAt(int64_t p, int64_t n, const void* buffer)
{
    if (p < 0 || n < 0)
        throw XWrite();
    // The first write copies the block into own_ even when it fits, so the caller's memory is
    // never modified. With capacity 100 and a write ending at 300, grow is 300 and the new
    // capacity 400.
    if (!writable_ || p + n > capacity_) {
        const int64_t grow = p + n > capacity_ ? std::max<int64_t>(100, (p + n - capacity_) * 3 / 2) : 0;
        std::vector<uint8_t> bigger(static_cast<size_t>(capacity_ + grow));
        if (size_ > 0)
            std::memcpy(bigger.data(), block_, static_cast<size_t>(size_));
        own_.swap(bigger);
        capacity_ += grow;
        block_ = own_.data();
        writable_ = true;
    }
    if (n > 0)
        std::memcpy(own_.data() + p, buffer, static_cast<size_t>(n));
    size_ = std::max(size_, p + n);
    position_ = p + n;
}

CPartialMedia::CPartialMedia(CMedia& parent, int64_t start, int64_t length)
    : parent_(parent)
    , start_(start)
    , length_(length)
{
}

int64_t CPartialMedia::size() const
{
    // A length of -1 means the window runs to the parent's current end.
    return length_ == -1 ? parent_.size() - start_ : length_;
}

int64_t CPartialMedia::position() const
{
    return parent_.position() - start_;
}

void CPartialMedia::seek(int64_t p)
{
    if (p < 0 || (length_ != -1 && p > length_))
        throw XPosition();
    parent_.seek(start_ + p);
}

void CPartialMedia::readAt(int64_t p, int64_t n, void* buffer)
{
    if (length_ == -1 || p < 0 || n < 0 || p > length_ || n > length_ - p)
        throw XRead();
    parent_.readAt(start_ + p, n, buffer);
}

void CPartialMedia::writeAt(int64_t p, int64_t n, const void* buffer)
{
    if (length_ != -1 && (p < 0 || n < 0 || p + n >= length_))
        throw XWrite();
    parent_.writeAt(start_ + p, n, buffer);
}

bool toBool(uint8_t b)
{
    return b != 0;
}
uint16_t readBigU16(const uint8_t* b)
{
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
int32_t readBigS24(const uint8_t* b)
{
    // Only the top byte carries the sign: FF FF FE gives -65536 + 65280 + 254 = -2.
    return static_cast<int32_t>(static_cast<int8_t>(b[0])) * 65536 + (b[1] << 8) + b[2];
}
uint32_t readBigU32(const uint8_t* b)
{
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}
int32_t readLittleS24(const uint8_t* b)
{
    return static_cast<int32_t>(static_cast<int8_t>(b[2])) * 65536 + (b[1] << 8) + b[0];
}
uint32_t readLittleU32(const uint8_t* b)
{
    return (uint32_t(b[3]) << 24) | (uint32_t(b[2]) << 16) | (uint32_t(b[1]) << 8) | b[0];
}

double extendedToDouble(const uint8_t* b)
{
    const uint16_t s = readBigU16(b);
    const uint32_t hi = readBigU32(b + 2);
    const uint32_t lo = readBigU32(b + 6);
    if (s == 0 && hi == 0 && lo == 0)
        return 0.0;
    const int e = s & 0x7FFF;
    // The mantissa's top bit is an explicit integer bit, so hi scales by 2^-31. For 40 0E AC 44
    // followed by zeros, e - 16383 is 15 and the result is 44100.
    const double v = (lo * std::ldexp(1.0, -63) + hi * std::ldexp(1.0, -31)) * std::ldexp(1.0, e - 16383);
    return (s & 0x8000) ? -v : v;
}

CSpinLock::CSpinLock(bool takeNow)
{
    if (takeNow)
        lock();
}

bool CSpinLock::tryLock()
{
    // The old value tells who won: 0 means the lock was free and is now ours. Acquire pairs with
    // the release in unlock.
    return word_.exchange(1, std::memory_order_acquire) == 0;
}

void CSpinLock::lock()
{
    // Not recursive: a thread that locks again while holding the lock waits forever.
    while (!tryLock())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void CSpinLock::unlock()
{
    word_.exchange(0, std::memory_order_release);
}

} // namespace NSKestrum
