// The inflater of a patch body held in memory: the zlib stream behind the
// header, read in pieces straight from the caller's bytes.
//
// It delivers exactly the text the body's compressed stream would: the zlib
// header is checked as zlib checks it, the deflate data is inflated by zlib
// with the same window, and the Adler-32 trailer is compared with the check
// value of the delivered text, which is computed here in 32-byte steps
// (16-byte ones on a processor without AVX2).
// Reading stops quietly at the end of the stream or at damaged data; only a
// stream that reached its end with a matching trailer is complete.
//
//   PatchBodyInflater body;
//   if (body.open(bytes + 36, size - 36))
//       while (std::size_t n = body.read(buffer, sizeof buffer)) use(buffer, n);
//   bool whole = body.complete();
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

namespace zorvik {

/// The Adler-32 of bytes [data, data + size) continued from adler (1 to start).
std::uint32_t patchAdler32(std::uint32_t adler, const unsigned char* data, std::size_t size);

class PatchBodyInflater {
public:
    PatchBodyInflater() = default;
    ~PatchBodyInflater();
    PatchBodyInflater(const PatchBodyInflater&) = delete;
    PatchBodyInflater& operator=(const PatchBodyInflater&) = delete;

    /// Starts reading the stream in [data, data + size), which must stay in
    /// place while it is read. False when the codec cannot be set up or the
    /// body is longer than the codec takes in one piece (4 GiB); a damaged or
    /// empty body opens and reads nothing. Without withCheck the trailer is
    /// not compared (for a body already read whole once): the same text is
    /// delivered, and complete() then only means the stream's end was read.
    bool open(const void* data, std::size_t size, bool withCheck = true);
    /// Up to count bytes of text; 0 at the end, after damage and when closed.
    std::size_t read(void* buffer, std::size_t count);
    /// True once the stream's end was read and its check value matched
    /// (or was not asked for).
    bool complete() const { return m_state == State::Complete; }
    void close();

private:
    enum class State { Closed, Reading, Complete, Stopped };

    z_stream m_z{};
    bool m_codec = false;
    State m_state = State::Closed;
    std::uint32_t m_adler = 1;
    bool m_withCheck = true;
};

} // namespace zorvik
