/*
 * Reads and writes bytes in memory and turns them into typed values. MemoryStream works directly
 * on a buffer the caller keeps alive; ResourceStream wraps a MemoryStream around a module resource
 * and copies its state after each read, write and seek. StreamReader sits on top and assembles
 * numbers and strings by byteOrder. Its typed calls return no error: a short transfer marks the
 * stream failed, so the caller has to look at the stream's state.
 */
#include "gp/ByteStream.h"

#include "gp/ByteOrder.h"

#include <cstring>
#include <stdexcept>

namespace {

oslayer::ModuleHandle g_module = nullptr;

} // namespace

void gpSetModuleHandle(oslayer::ModuleHandle module)
{
    g_module = module;
}

oslayer::ModuleHandle gpModuleHandle()
{
    return g_module;
}

bool MemoryStream::open(const void* data, uint32_t size)
{
    data_ = static_cast<const uint8_t*>(data);
    writable_ = nullptr;
    // A null buffer opens as an empty stream, not as an error.
    size_ = data ? size : 0;
    position_ = 0;
    state_ = ByteStreamOpen;
    return true;
}

bool MemoryStream::openWritable(void* data, uint32_t size)
{
    open(data, size);
    // Set after open(), which clears writable_.
    writable_ = static_cast<uint8_t*>(data);
    return true;
}

void MemoryStream::close()
{
    data_ = nullptr;
    writable_ = nullptr;
    size_ = 0;
    position_ = 0;
    state_ = ByteStreamClosed;
}

uint32_t MemoryStream::read(void* buffer, uint32_t count)
{
    if (!usable() || !buffer)
        return 0;
    // The sum is taken in 64 bits so a huge count cannot wrap. At position 6 of 8, asking for 4
    // copies 2 and marks the stream failed; asking for 2 copies 2 and marks it at its end.
    if (static_cast<uint64_t>(position_) + count > size_) {
        state_ = ByteStreamFailed;
        // position_ never exceeds size_, so this cannot wrap below 0.
        count = size_ - position_;
    }
    if (count > 0)
        std::memcpy(buffer, data_ + position_, count);
    position_ += count;
    if (position_ == size_ && state_ != ByteStreamFailed)
        state_ = ByteStreamAtEnd;
    return count;
}

uint32_t MemoryStream::write(const void* buffer, uint32_t count)
{
    if (!usable() || !buffer)
        return 0;
    if (!writable_) {
        // A read-only buffer takes nothing.
        state_ = ByteStreamFailed;
        return 0;
    }
    if (static_cast<uint64_t>(position_) + count > size_) {
        state_ = ByteStreamFailed;
        count = size_ - position_;
    }
    if (count > 0)
        std::memcpy(writable_ + position_, buffer, count);
    position_ += count;
    if (position_ == size_ && state_ != ByteStreamFailed)
        state_ = ByteStreamAtEnd;
    return count;
}

int32_t MemoryStream::position() const
{
    return state_ != ByteStreamClosed ? static_cast<int32_t>(position_) : -1;
}

// Returns the state from before the call, neither the new position nor success. Origins 0, 1 and 2
// count from the start, the position and the end, so with 10 bytes, offset -4 and origin 2 land on
// 6. A target outside 0 to size_ fails the stream and leaves the position alone.
int32_t MemoryStream::seek(int32_t offset, int32_t origin)
{
    const int32_t before = state_;
    if (state_ == ByteStreamClosed)
        return before;
    // A relative move is refused on an unusable stream, while the other origins can reopen it
    // below.
    if (origin == 1 && !usable())
        return before;
    int64_t target;
    switch (origin) {
    case 0:
        target = offset;
        break;
    case 1:
        target = static_cast<int64_t>(position_) + offset;
        break;
    case 2:
        target = static_cast<int64_t>(size_) + offset;
        break;
    default:
        target = position_;
        break;
    }
    if (target < 0 || target > static_cast<int64_t>(size_)) {
        state_ = ByteStreamFailed;
        return before;
    }
    position_ = static_cast<uint32_t>(target);
    if (!usable())
        state_ = ByteStreamOpen;
    return before;
}

// Closes the current resource first, so a failed open leaves the stream closed. The entry's bytes
// are used in place, not copied.
bool ResourceStream::open(oslayer::ModuleHandle module, uint16_t id, const char* typeName)
{
    close();
    const oslayer::ResourceEntry* entry = oslayer::findResource(module, typeName, id);
    if (!entry)
        return false;
    inner_ = std::make_unique<MemoryStream>();
    inner_->open(entry->data, entry->size);
    state_ = inner_->state();
    if (usable())
        return true;
    inner_.reset();
    state_ = ByteStreamClosed;
    return false;
}

void ResourceStream::close()
{
    inner_.reset();
    state_ = ByteStreamClosed;
}

uint32_t ResourceStream::read(void* buffer, uint32_t count)
{
    if (!inner_ || !usable())
        return 0;
    const uint32_t n = inner_->read(buffer, count);
    state_ = inner_->state();
    return n;
}

// The inner stream was opened read-only, so a write with a buffer takes nothing and fails the
// stream.
uint32_t ResourceStream::write(const void* buffer, uint32_t count)
{
    if (!inner_ || !usable())
        return 0;
    const uint32_t n = inner_->write(buffer, count);
    state_ = inner_->state();
    return n;
}

int32_t ResourceStream::position() const
{
    if (!inner_ || !usable())
        return -1;
    return inner_->position();
}

int32_t ResourceStream::seek(int32_t offset, int32_t origin)
{
    const int32_t before = state_;
    if (!inner_)
        return before;
    if (origin == 1 && !usable())
        return before;
    inner_->seek(offset, origin);
    state_ = inner_->state();
    return before;
}

// A value's bytes as the stream holds them: little-endian for byte order 1,
// big-endian otherwise. A short read leaves the missing bytes 0.
void StreamReader::readValue(void* out, uint32_t size)
{
    // Also covers a null stream, which reads as 0. If just 01 02 of four bytes arrive, the value
    // is 0x01020000 big-endian and 0x201 little-endian.
    std::memset(out, 0, size);
    if (stream)
        stream->read(out, size);
}

void StreamReader::writeValue(const void* in, uint32_t size)
{
    if (stream)
        stream->write(in, size);
}

int8_t StreamReader::readS8()
{
    return static_cast<int8_t>(readU8());
}

uint8_t StreamReader::readU8()
{
    uint8_t v;
    readValue(&v, 1);
    return v;
}

uint16_t StreamReader::readU16()
{
    uint8_t b[2];
    readValue(b, 2);
    return byteOrder == 1 ? zorvik::bytes::loadLE16(b) : zorvik::bytes::loadBE16(b);
}

int32_t StreamReader::readS32()
{
    return static_cast<int32_t>(readU32());
}

uint32_t StreamReader::readU32()
{
    uint8_t b[4];
    readValue(b, 4);
    return byteOrder == 1 ? zorvik::bytes::loadLE32(b) : zorvik::bytes::loadBE32(b);
}

float StreamReader::readFloat()
{
    uint32_t bits = readU32();
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}

// Reads a 32-bit length and then that many bytes. If the stream runs dry the result is just
// shorter; a length of 0xFFFFFFFF throws before any text is read.
std::string StreamReader::readString()
{
    const uint32_t length = readU32();
    if (length == 0xFFFFFFFFu)
        throw std::length_error("string too long");
    std::string text;
    if (length == 0 || !stream || !stream->usable())
        return text;
    // The length is outside input: grow with the bytes actually there instead of
    // trusting it for one allocation.
    uint32_t left = length;
    char chunk[4096];
    while (left > 0 && stream->usable()) {
        // A length of 10000 is read as 4096, 4096 and 1808 bytes.
        const uint32_t want = left < sizeof chunk ? left : static_cast<uint32_t>(sizeof chunk);
        const uint32_t got = stream->read(chunk, want);
        text.append(chunk, got);
        left -= got;
        if (got < want)
            break;
    }
    return text;
}

// Returns a new[] array that the caller must delete[]. The length is one byte, so the text has at
// most 255 characters; zeroing first keeps it terminated and defined after a short read.
char* StreamReader::readShortString()
{
    const uint8_t length = readU8();
    char* text = new char[static_cast<std::size_t>(length) + 1];
    std::memset(text, 0, static_cast<std::size_t>(length) + 1);
    if (length > 0 && stream)
        stream->read(text, length);
    text[length] = '\0';
    return text;
}

uint32_t StreamReader::readBytes(void* buffer, uint32_t count)
{
    if (!stream || !buffer)
        return 0;
    return stream->read(buffer, count);
}

void StreamReader::writeU8(uint8_t value)
{
    writeValue(&value, 1);
}

void StreamReader::writeBool(bool value)
{
    writeU8(value ? 1 : 0);
}

void StreamReader::writeU16(uint16_t value)
{
    uint8_t b[2];
    byteOrder == 1 ? zorvik::bytes::storeLE16(b, value) : zorvik::bytes::storeBE16(b, value);
    writeValue(b, 2);
}

void StreamReader::writeU32(uint32_t value)
{
    uint8_t b[4];
    byteOrder == 1 ? zorvik::bytes::storeLE32(b, value) : zorvik::bytes::storeBE32(b, value);
    writeValue(b, 4);
}

void StreamReader::writeFloat(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    writeU32(bits);
}

// Mirrors readString(): the length in byteOrder, then the bytes with no terminator. With byte
// order 1, "abc" becomes 03 00 00 00 61 62 63.
void StreamReader::writeString(const std::string& value)
{
    writeU32(static_cast<uint32_t>(value.size()));
    if (!value.empty())
        writeBytes(value.data(), static_cast<uint32_t>(value.size()));
}

uint32_t StreamReader::writeBytes(const void* buffer, uint32_t count)
{
    if (!stream || !buffer)
        return 0;
    return stream->write(buffer, count);
}
