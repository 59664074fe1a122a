/*
 * Packs and unpacks zlib data on its way to and from a disk file or a memory block, with raw bytes
 * allowed in between. Opening prepares both codecs through setupCodec(); read() inflates from a
 * staging buffer filled by readRawBytes(), and write() deflates into another that writeRawBytes()
 * empties. The memory stream replaces those two functions and shares the rest. Compressed output
 * is complete only after finishRun(), which close() and writeRaw() call, and m_failed keeps a
 * write error until the next opening. Two free functions write indented XML lines and recognise
 * sample files by extension.
 */
#include "Engine/Base/CompressedStream.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace zorvik {

CompressedStream::CompressedStream()
    : m_inBuffer(new unsigned char[kStagingSize])
    , m_outBuffer(new unsigned char[kStagingSize])
{
}

CompressedStream::~CompressedStream()
{
    CompressedStream::close();
}

// Both codecs are built whatever the mode; writeMode only decides whether write() accepts data. An
// unfinished run and any staged input are dropped, so finishRun() has to come first where the
// output matters.
bool CompressedStream::setupCodec(bool writeMode)
{
    endCodec();
    m_writeMode = writeMode;
    m_pending = false;
    m_streamEnded = false;
    m_deflate = z_stream{};
    m_inflate = z_stream{};
    if (deflateInit2(&m_deflate, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    // Set before inflateInit is tried, so that endCodec() frees the deflate state if that fails.
    m_deflateReady = true;
    if (inflateInit(&m_inflate) != Z_OK) {
        endCodec();
        return false;
    }
    m_inflateReady = true;
    // With no input staged, the next read() starts by fetching bytes from the current raw
    // position.
    m_inflate.next_in = m_inBuffer.get();
    m_inflate.avail_in = 0;
    return true;
}

void CompressedStream::endCodec()
{
    if (m_deflateReady)
        deflateEnd(&m_deflate);
    if (m_inflateReady)
        inflateEnd(&m_inflate);
    m_deflateReady = false;
    m_inflateReady = false;
}

// Ends the zlib stream that write() began. Z_FINISH is repeated with an emptied buffer until
// Z_STREAM_END, because what deflate has held back may not fit one buffer. m_pending is cleared
// first, so a second call does nothing.
void CompressedStream::finishRun()
{
    if (!m_pending)
        return;
    m_pending = false;
    if (!m_deflateReady)
        return;
    m_deflate.next_in = nullptr;
    m_deflate.avail_in = 0;
    for (;;) {
        m_deflate.next_out = m_outBuffer.get();
        m_deflate.avail_out = static_cast<uInt>(kStagingSize);
        const int r = deflate(&m_deflate, Z_FINISH);
        if (r != Z_OK && r != Z_STREAM_END) {
            m_failed = true;
            break;
        }
        const std::size_t produced = kStagingSize - m_deflate.avail_out;
        if (produced && writeRawBytes(m_outBuffer.get(), produced) != produced)
            m_failed = true;
        if (r == Z_STREAM_END)
            break;
    }
}

int CompressedStream::open(const LocationPath& path, bool write, bool create, bool unbuffered, int)
{
    if (unbuffered)
        return kFileRefused;
    if (isOpen())
        return kFileAlreadyOpen;
    m_failed = false;
    // The codec comes before the file, so a zlib failure returns before anything is opened or
    // created.
    if (!setupCodec(write))
        return kFileSystemError;
    const int r = DiskFile::open(path, write, create, false);
    if (r != kFileOk)
        endCodec();
    return r;
}

void CompressedStream::close()
{
    // The tail of the stream needs both the deflate state and the open file, so it is written
    // before either goes.
    finishRun();
    endCodec();
    DiskFile::close();
}

std::size_t CompressedStream::read(void* buffer, std::size_t count, int reserved)
{
    if (reserved != 0 || !isOpen() || !m_inflateReady || count == 0)
        return 0;
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t delivered = 0;
    while (delivered < count) {
        // zlib counts in uInt, so larger requests are split: with a 32-bit uInt, 5,000,000,000
        // bytes are read as 4,294,967,295 and then 705,032,705.
        const std::size_t want = std::min<std::size_t>(count - delivered, UINT_MAX);
        m_inflate.next_out = out + delivered;
        m_inflate.avail_out = static_cast<uInt>(want);
        int r = Z_OK;
        for (;;) {
            if (m_inflate.avail_in == 0) {
                m_inflate.next_in = m_inBuffer.get();
                m_inflate.avail_in = static_cast<uInt>(readRawBytes(m_inBuffer.get(), kStagingSize));
            }
            // At the end of the data the refill brings 0 bytes and inflate, unable to progress,
            // answers Z_BUF_ERROR. That ends both loops, and the bytes decoded so far are still
            // delivered.
            r = inflate(&m_inflate, Z_NO_FLUSH);
            if (r != Z_OK || m_inflate.avail_out == 0)
                break;
        }
        delivered += want - m_inflate.avail_out;
        if (r == Z_STREAM_END)
            m_streamEnded = true; // zlib has compared the Adler-32 trailer
        if (r != Z_OK)
            break;
    }
    return delivered;
}

std::size_t CompressedStream::write(const void* buffer, std::size_t count)
{
    if (!isOpen() || !m_writeMode || count == 0 || !m_deflateReady || m_failed)
        return 0;
    m_pending = true;
    const auto* in = static_cast<const unsigned char*>(buffer);
    std::size_t accepted = 0;
    while (accepted < count) {
        const std::size_t piece = std::min<std::size_t>(count - accepted, UINT_MAX);
        m_deflate.next_in = const_cast<unsigned char*>(in + accepted);
        m_deflate.avail_in = static_cast<uInt>(piece);
        int r = Z_OK;
        // A completely filled output buffer means deflate may hold more, so it is called again
        // until room is left over. A small write often produces nothing here, as deflate keeps the
        // data back until later input or finishRun().
        do {
            m_deflate.next_out = m_outBuffer.get();
            m_deflate.avail_out = static_cast<uInt>(kStagingSize);
            r = deflate(&m_deflate, Z_NO_FLUSH);
            const std::size_t produced = kStagingSize - m_deflate.avail_out;
            if (produced && writeRawBytes(m_outBuffer.get(), produced) != produced) {
                // The body now has a hole: nothing later may claim success.
                m_failed = true;
                return 0;
            }
        } while (r == Z_OK && m_deflate.avail_out == 0);
        accepted += piece - m_deflate.avail_in;
        if (r != Z_OK || m_deflate.avail_in != 0)
            break;
    }
    return accepted;
}

std::size_t CompressedStream::writeRaw(const void* buffer, std::size_t count)
{
    if (!isOpen())
        return 0;
    if (m_pending) {
        // The raw bytes follow the finished stream; a later compressed write
        // starts a new one.
        finishRun();
        setupCodec(m_writeMode);
    }
    const std::size_t n = writeRawBytes(buffer, count);
    if (n != count)
        m_failed = true;
    return n;
}

// Reads at the underlying position, which read() moves ahead by up to kStagingSize bytes at a
// time; bytes already staged for inflate are not returned.
std::size_t CompressedStream::readRaw(void* buffer, std::size_t count)
{
    if (!isOpen())
        return 0;
    return readRawBytes(buffer, count);
}

// Counts the newlines in the decompressed data that starts at raw position from, stopping after
// 0x7FFFFFF bytes. The codec is rebuilt after each seek, since inflate state and staged input
// belong to the old position; from must therefore be the start of a zlib stream.
std::int64_t CompressedStream::countLines(std::int64_t from)
{
    if (!isOpen())
        return 0;
    const std::int64_t saved = tell();
    std::int64_t lines = 0;
    finishRun();
    if (seek(from, false) == 0 && setupCodec(m_writeMode)) {
        std::int64_t left = 0x7FFFFFF;
        char buf[1024];
        while (left > 0) {
            const std::size_t n
                = read(buf, static_cast<std::size_t>(std::min<std::int64_t>(left, sizeof buf)));
            if (n == 0)
                break;
            for (std::size_t i = 0; i < n; ++i)
                lines += buf[i] == '\n';
            left -= static_cast<std::int64_t>(n);
        }
    }
    seek(saved, false);
    setupCodec(m_writeMode);
    return lines;
}

std::size_t CompressedStream::readRawBytes(void* buffer, std::size_t count)
{
    return readPlain(buffer, count);
}

std::size_t CompressedStream::writeRawBytes(const void* buffer, std::size_t count)
{
    return writePlain(buffer, count);
}

// ---------------------------------------------------------------------------

CompressedMemoryStream::~CompressedMemoryStream()
{
    // Must run here: in the base destructor the memory versions of the raw functions are no longer
    // reachable, and the tail would not get into the block.
    CompressedMemoryStream::close();
}

int CompressedMemoryStream::openMemory(const void* source, std::size_t length, bool write)
{
    m_failed = false;
    if (!setupCodec(write))
        return kFileSystemError;
    m_block.free();
    m_position = 0;
    m_hasPosition = false;
    m_memoryWriteMode = write;
    if (write) {
        m_length = 0;
        if (m_block.allocate(2048, false) != kMemoryOk) {
            endCodec();
            return kFileSystemError;
        }
    } else {
        // The block is sized in 32 bits, hence the limit. The source is copied, so the caller need
        // not keep it after this call.
        if (length > UINT32_MAX || (length > 0 && !source)
            || m_block.allocate(static_cast<std::uint32_t>(length), false) != kMemoryOk) {
            endCodec();
            return kFileSystemError;
        }
        if (length)
            std::memcpy(m_block.data(), source, length);
        m_length = length;
    }
    m_hasPosition = true;
    return kFileOk;
}

// Moves within the stored, compressed bytes and clamps to 0..m_length. With 100 bytes held and
// position 90, a relative 20 gives 110, so the position becomes 100 and kFileSeekFailed is
// returned. The inflate state is not touched.
int CompressedMemoryStream::seek(std::int64_t distance, bool fromCurrent)
{
    if (!m_hasPosition)
        return kFileSeekFailed;
    std::int64_t target = fromCurrent ? static_cast<std::int64_t>(m_position) + distance : distance;
    int r = kFileOk;
    if (target < 0) {
        target = 0;
        r = kFileSeekFailed;
    } else if (target > static_cast<std::int64_t>(m_length)) {
        target = static_cast<std::int64_t>(m_length);
        r = kFileSeekFailed;
    }
    m_position = static_cast<std::size_t>(target);
    return r;
}

void CompressedMemoryStream::close()
{
    // finishRun() comes before m_hasPosition is cleared, because writeRawBytes() refuses to work
    // without a position. The block and m_length stay as they are after closing.
    if (m_hasPosition)
        finishRun();
    endCodec();
    m_hasPosition = false;
}

std::size_t CompressedMemoryStream::readRawBytes(void* buffer, std::size_t count)
{
    if (!m_hasPosition || m_position >= m_length)
        return 0;
    const std::size_t n = std::min(count, m_length - m_position);
    std::memcpy(buffer, static_cast<const char*>(m_block.data()) + m_position, n);
    m_position += n;
    return n;
}

std::size_t CompressedMemoryStream::writeRawBytes(const void* buffer, std::size_t count)
{
    // Written strictly sequentially: only at the end of the data.
    if (!m_hasPosition || !m_memoryWriteMode || m_position != m_length || count == 0)
        return 0;
    const std::uint64_t need = static_cast<std::uint64_t>(m_position) + count;
    if (need > UINT32_MAX)
        return 0;
    std::uint64_t size = m_block.size();
    // Doubles the block until the data fits: 2048 bytes holding 2000 grow for 3000 more (5000
    // needed) to 4096 and then 8192. The floor of 2048 keeps a block of size 0 from looping for
    // ever.
    while (size < need)
        size = std::max<std::uint64_t>(size * 2, 2048);
    size = std::min<std::uint64_t>(size, UINT32_MAX);
    if (size != m_block.size() && m_block.reallocate(static_cast<std::uint32_t>(size), false) != kMemoryOk)
        return 0;
    std::memcpy(static_cast<char*>(m_block.data()) + m_position, buffer, count);
    m_position += count;
    m_length = m_position;
    return count;
}

// ---------------------------------------------------------------------------

bool writeXmlLine(DiskFile& stream, int level, const char* format, ...)
{
    if (!format)
        return false;
    std::va_list args;
    va_start(args, format);
    // The first vsnprintf only measures and uses up its argument list, so it gets a copy and args
    // stays usable for the real pass.
    std::va_list measure;
    va_copy(measure, args);
    const int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0) {
        va_end(args);
        return false;
    }
    const std::size_t indent
        = level > 0 ? static_cast<std::size_t>(level) * static_cast<std::size_t>(stream.indentWidth()) : 0;
    std::string line(indent, ' ');
    // The extra byte takes vsnprintf's terminator and is then overwritten by the newline. Level 2
    // with an indent width of 4 puts 8 spaces before the text; a level of 0 or less puts none.
    line.resize(indent + static_cast<std::size_t>(n) + 1);
    const int written = std::vsnprintf(&line[indent], static_cast<std::size_t>(n) + 1, format, args);
    va_end(args);
    if (written != n)
        return false;
    line[indent + static_cast<std::size_t>(n)] = '\n';
    return stream.write(line.data(), line.size()) == line.size();
}

// Judges by the extension alone, in either case; the file is not opened.
bool isSupportedSampleFile(const LocationPath& path)
{
    String ext = path.extension();
    ext.toUpper();
    for (const char* known : {"WAV", "AIF", "AIFF", "SD2", "QLX", "QL2", "SND"})
        if (std::strcmp(ext.c_str(), known) == 0)
            return true;
    return false;
}

} // namespace zorvik
