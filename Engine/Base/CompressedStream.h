// The compressed patch-body stream and the patch text-line writer.
//
// A patch file is a 36-byte header followed by one zlib stream (zlib header,
// deflate data with window bits 15, memory level 8, default level and
// strategy, Adler-32 trailer) holding the indented text of the patch. There is
// no further framing. CompressedStream is a DiskFile whose ordinary reads and
// writes go through zlib while writeRaw/readRaw bypass it;
// CompressedMemoryStream is the same over a growable memory block, in which
// patches are composed before they are stored in one piece.
//
//   CompressedMemoryStream s;
//   s.openMemory(nullptr, 0, true);
//   s.writeRaw(header, 36);            // raw: before the body
//   writeXmlLine(s, 1, "<zone name=\"%s\">", name);
//   s.close();                         // finishes the zlib stream
//   file.write(s.data(), s.length());
//
// Reading stops quietly at the end of the stream or at damaged data; the
// text read so far is delivered and further reads give 0. Only a stream that
// reached its end with a matching Adler-32 is complete (bodyComplete); a
// reader that trusts the text checks it once the reads give 0. A failed raw
// write is remembered (hasFailed) and makes further compressed writes give 0,
// so a writer never reports a lost body as written.
//
// Threads: a stream is used by one thread at a time; each stream has its own
// staging buffers.
#pragma once

#include "Engine/Base/File.h"
#include "Engine/Base/MemoryBlock.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zorvik {

class CompressedStream : public DiskFile {
public:
    static constexpr std::size_t kStagingSize = 0x8000;

    CompressedStream();
    ~CompressedStream() override;

    /// 9 when unbuffered is asked for, 7 when open, 11 when the codec cannot
    /// be set up; otherwise the result of DiskFile::open (never unbuffered).
    int open(const LocationPath& path, bool write, bool create, bool unbuffered, int reserved = 0) override;
    /// Finishes a pending compressed run, then closes.
    void close() override;
    /// Decompressed bytes delivered (fewer at the end of the stream or on
    /// damaged data; 0 when closed).
    std::size_t read(void* buffer, std::size_t count, int reserved = 0) override;
    /// Bytes accepted; 0 when closed, not in write mode, count 0 or after a
    /// failed raw write.
    std::size_t write(const void* buffer, std::size_t count) override;
    /// Counts the line feeds of the decompressed text from raw position from,
    /// restores the raw position and restarts the codec.
    std::int64_t countLines(std::int64_t from) override;

    /// Finishes a pending compressed run (the raw bytes follow its trailer),
    /// then writes the bytes uncompressed.
    std::size_t writeRaw(const void* buffer, std::size_t count);
    /// Reads bytes uncompressed (the patch header).
    std::size_t readRaw(void* buffer, std::size_t count);

    bool isWriteMode() const { return m_writeMode; }
    /// True once reading reached the end of the zlib stream and its check
    /// value matched; false while reading, after damaged data and after a
    /// stream cut short.
    bool bodyComplete() const { return m_streamEnded; }
    /// True after a raw write came short or the codec failed while writing.
    bool hasFailed() const { return m_failed; }

protected:
    virtual std::size_t readRawBytes(void* buffer, std::size_t count);
    virtual std::size_t writeRawBytes(const void* buffer, std::size_t count);

    /// Initialises both codec states for the mode; false on failure.
    bool setupCodec(bool writeMode);
    /// Writes the rest of a pending run and the trailer.
    void finishRun();
    void endCodec();

private:
    z_stream m_deflate{};
    z_stream m_inflate{};
    bool m_deflateReady = false;
    bool m_inflateReady = false;
    bool m_pending = false;
    bool m_writeMode = false;
    bool m_failed = false;
    bool m_streamEnded = false;
    std::unique_ptr<unsigned char[]> m_inBuffer;
    std::unique_ptr<unsigned char[]> m_outBuffer;

    friend class CompressedMemoryStream;
};

class CompressedMemoryStream : public CompressedStream {
public:
    CompressedMemoryStream() = default;
    ~CompressedMemoryStream() override;

    /// Refused: a memory stream opens with openMemory.
    int open(const LocationPath&, bool, bool, bool, int = 0) override { return kFileRefused; }
    /// 0, or 11 when the codec or the memory cannot be set up. In write mode
    /// the stream starts empty; in read mode it holds a copy of the source.
    int openMemory(const void* source, std::size_t length, bool write);

    bool isOpen() const override { return m_hasPosition && m_block.isAllocated(); }
    std::int64_t tell() override { return static_cast<std::int64_t>(m_position); }
    /// Clamped to 0..length; 4 when clamped.
    int seek(std::int64_t distance, bool fromCurrent) override;
    std::int64_t size() override { return 0; }
    /// Finishes a pending run and clears the position; the bytes stay readable.
    void close() override;
    bool atEnd() override { return m_position >= m_length; }

    const void* data() const { return m_block.data(); }
    std::size_t length() const { return m_length; }

protected:
    std::size_t readRawBytes(void* buffer, std::size_t count) override;
    std::size_t writeRawBytes(const void* buffer, std::size_t count) override;

private:
    MemoryBlock m_block;
    std::size_t m_position = 0;
    std::size_t m_length = 0;
    bool m_memoryWriteMode = false;
    bool m_hasPosition = false;
};

/// Writes one line of patch text: level × the stream's indent width blanks,
/// the formatted text (any length) and a line feed, in one write through the
/// stream (so a compressed stream compresses it). Nothing is written when the
/// formatting fails. True when the whole line was written.
bool writeXmlLine(DiskFile& stream, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

/// True when the extension of the path's file item is one of WAV, AIF, AIFF,
/// SD2, QLX, QL2, SND (any case).
bool isSupportedSampleFile(const LocationPath& path);

} // namespace zorvik
