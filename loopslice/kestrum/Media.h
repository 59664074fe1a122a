#pragma once
// Media: random-access byte stores the loop readers work on. Every loop file
// is read through a CMemoryMedia over the caller's buffer and through
// CPartialMedia windows onto its chunks; a window never reads past its end.
//
// Positions and sizes are 64-bit so that no offset read from a file can wrap.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "loopslice/kestrum/Exceptions.h"

namespace NSKestrum {

class CMedia {
public:
    virtual ~CMedia() = default;
    virtual int64_t size() const = 0;
    virtual int64_t position() const = 0;
    virtual void seek(int64_t p) = 0;
    /// Copies n bytes from position p; the position becomes p + n.
    virtual void readAt(int64_t p, int64_t n, void* buffer) = 0;
    /// Copies n bytes to position p; the position becomes p + n.
    virtual void writeAt(int64_t p, int64_t n, const void* buffer) = 0;

    void read(int64_t n, void* buffer) { readAt(position(), n, buffer); }
    void skip(int64_t n)
    {
        if (n != 0)
            seek(position() + n);
    }
    uint8_t readU8();
    uint16_t readBigU16();
    uint32_t readBigU32();
    /// A big-endian 32-bit length, then that many bytes, none of them 0.
    std::string readString();
};

/// A media over a block the caller owns and keeps alive. Reads outside the
/// block raise XRead.
class CMemoryMedia : public CMedia {
public:
    CMemoryMedia(int64_t size, const void* block);
    int64_t size() const override { return size_; }
    int64_t position() const override { return position_; }
    void seek(int64_t p) override { position_ = p; }
    void readAt(int64_t p, int64_t n, void* buffer) override;
    /// Grows into a block of its own when the write goes past the capacity.
    void writeAt(int64_t p, int64_t n, const void* buffer) override;

private:
    const uint8_t* block_;
    std::vector<uint8_t> own_;
    bool writable_ = false;
    int64_t position_ = 0;
    int64_t capacity_;
    int64_t size_;
};

/// A window onto another media: start offset and length (-1: up to the end
/// of the parent, in which case every read is refused).
class CPartialMedia : public CMedia {
public:
    CPartialMedia(CMedia& parent, int64_t start, int64_t length);
    int64_t size() const override;
    int64_t position() const override;
    void seek(int64_t p) override;
    void readAt(int64_t p, int64_t n, void* buffer) override;
    void writeAt(int64_t p, int64_t n, const void* buffer) override;

private:
    CMedia& parent_;
    int64_t start_;
    int64_t length_;
};

bool toBool(uint8_t b);
uint16_t readBigU16(const uint8_t* b);
int32_t readBigS24(const uint8_t* b);
uint32_t readBigU32(const uint8_t* b);
int32_t readLittleS24(const uint8_t* b);
uint32_t readLittleU32(const uint8_t* b);
/// IEEE 754 80-bit extended, big-endian, as double (AIFF sample rates).
double extendedToDouble(const uint8_t* b);

/// The library's only synchronisation primitive: one word, 0 free, 1 taken.
/// lock() sleeps 2 ms between attempts; the audio side only uses tryLock().
class CSpinLock {
public:
    explicit CSpinLock(bool takeNow = false);
    CSpinLock(const CSpinLock&) = delete;
    CSpinLock& operator=(const CSpinLock&) = delete;
    bool tryLock();
    void lock();
    void unlock();

private:
    std::atomic<int32_t> word_{0};
};

/// Holds a CSpinLock for a scope (blocking).
class CSpinLockGuard {
public:
    explicit CSpinLockGuard(CSpinLock& lock)
        : lock_(lock)
    {
        lock_.lock();
    }
    ~CSpinLockGuard() { lock_.unlock(); }
    CSpinLockGuard(const CSpinLockGuard&) = delete;
    CSpinLockGuard& operator=(const CSpinLockGuard&) = delete;

private:
    CSpinLock& lock_;
};

} // namespace NSKestrum
