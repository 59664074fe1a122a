#pragma once
// Byte sources and sinks, and the typed reader/writer on top of them.
//
// ByteStream: a source or sink of bytes with a position and a state word
//   0 closed (or failed to open), 1 open inside the data, 2 open with the last
//   transfer ending exactly at the end, 3 a transfer was cut short at the end or
//   a seek went out of range. Transfers happen only in states 1 and 2.
// MemoryStream serves a caller's buffer (not owned, never grown); ResourceStream
//   serves the bytes of a resource of a program module (oslayer/Resources.h).
// StreamReader reads and writes typed values over a ByteStream with a byte-order
//   flag: 1 transfers values as stored (little-endian); any other value swaps
//   every multi-byte value (big-endian). A read beyond the end delivers what is
//   there, zero for the missing bytes, and leaves the stream in state 3: callers
//   check the state after a record (ok()). A read never goes past the data.
//
// Threads: a stream and its reader belong to one thread at a time.

#include "oslayer/Resources.h"

#include <cstdint>
#include <memory>
#include <string>

enum ByteStreamState : int32_t {
    ByteStreamClosed = 0,
    ByteStreamOpen = 1,
    ByteStreamAtEnd = 2,
    ByteStreamFailed = 3,
};

class ByteStream {
public:
    virtual ~ByteStream() = default;
    /// True when the state is not 0.
    virtual bool isOk() const { return state_ != ByteStreamClosed; }
    /// Bytes read into `buffer` (fewer at the end; 0 when not usable).
    virtual uint32_t read(void* buffer, uint32_t count) = 0;
    /// Bytes written from `buffer` (fewer at the end; 0 when not usable).
    virtual uint32_t write(const void* buffer, uint32_t count) = 0;
    /// The position, or -1 when not ok.
    virtual int32_t position() const = 0;
    /// Moves the position (origin 0 start, 1 current, 2 end; others keep it);
    /// returns the state before the seek.
    virtual int32_t seek(int32_t offset, int32_t origin) = 0;

    int32_t state() const { return state_; }
    /// States 1 and 2.
    bool usable() const { return state_ == ByteStreamOpen || state_ == ByteStreamAtEnd; }

protected:
    int32_t state_ = ByteStreamClosed;
};

class MemoryStream : public ByteStream {
public:
    MemoryStream() = default;
    /// Opens over the caller's buffer (state 1, position 0). Returns true.
    bool open(const void* data, uint32_t size);
    /// Opens over a buffer that may also be written.
    bool openWritable(void* data, uint32_t size);
    void close();

    uint32_t read(void* buffer, uint32_t count) override;
    uint32_t write(const void* buffer, uint32_t count) override;
    int32_t position() const override;
    int32_t seek(int32_t offset, int32_t origin) override;
    uint32_t size() const { return size_; }

private:
    const uint8_t* data_ = nullptr;
    uint8_t* writable_ = nullptr;
    uint32_t size_ = 0;
    uint32_t position_ = 0;
};

class ResourceStream : public ByteStream {
public:
    ResourceStream() = default;
    ~ResourceStream() override { close(); }
    /// Opens the resource (type name, id) of the module; true when found and usable.
    /// Resources are read-only: writes transfer nothing.
    bool open(oslayer::ModuleHandle module, uint16_t id, const char* typeName);
    void close();

    uint32_t read(void* buffer, uint32_t count) override;
    uint32_t write(const void* buffer, uint32_t count) override;
    int32_t position() const override;
    int32_t seek(int32_t offset, int32_t origin) override;

private:
    std::unique_ptr<MemoryStream> inner_;
};

class StreamReader {
public:
    explicit StreamReader(ByteStream* source = nullptr)
        : stream(source)
    {
    }
    virtual ~StreamReader() = default;

    int8_t readS8();
    uint8_t readU8();
    uint16_t readU16();
    int32_t readS32();
    uint32_t readU32();
    /// Four bytes widened to 64 bits.
    uint64_t readU32Wide() { return readU32(); }
    float readFloat();
    /// A 32-bit length, then the bytes. A length of 0xFFFFFFFF throws std::length_error
    /// ("string too long"); a length beyond the bytes left gives what is there and state 3.
    std::string readString();
    /// An 8-bit length, then the bytes, into a new terminated buffer (delete[] by the caller).
    char* readShortString();
    /// Raw bytes (no swapping); the number read.
    uint32_t readBytes(void* buffer, uint32_t count);

    void writeU8(uint8_t value);
    void writeBool(bool value);
    void writeU16(uint16_t value);
    void writeU32(uint32_t value);
    void writeFloat(float value);
    /// A 32-bit length, then the bytes (nothing more for an empty text).
    void writeString(const std::string& value);
    uint32_t writeBytes(const void* buffer, uint32_t count);

    /// True when there is a stream in state 1 or 2.
    bool ok() const { return stream && stream->usable(); }

    ByteStream* stream;
    int32_t byteOrder = 1;

private:
    void readValue(void* out, uint32_t size);
    void writeValue(const void* in, uint32_t size);
};

/// The one class reads and writes; the writer's name is kept for callers that use it.
using StreamWriter = StreamReader;

/// A StreamReader with its own ResourceStream.
class ResourceFile : public StreamReader {
public:
    ResourceFile()
        : StreamReader(&resource_)
    {
    }
    ~ResourceFile() override { resource_.close(); }
    bool open(oslayer::ModuleHandle module, uint16_t id, const char* typeName)
    {
        return resource_.open(module, id, typeName);
    }
    ResourceStream& resourceStream() { return resource_; }

private:
    ResourceStream resource_;
};

/// A StreamReader with its own MemoryStream.
class MemoryReader : public StreamReader {
public:
    MemoryReader()
        : StreamReader(&memory_)
    {
    }
    ~MemoryReader() override { memory_.close(); }
    bool open(const void* data, uint32_t size) { return memory_.open(data, size); }
    bool openWritable(void* data, uint32_t size) { return memory_.openWritable(data, size); }
    MemoryStream& memoryStream() { return memory_; }

private:
    MemoryStream memory_;
};

/// The module whose resources the platform library opens (set by the application).
void gpSetModuleHandle(oslayer::ModuleHandle module);
oslayer::ModuleHandle gpModuleHandle();
